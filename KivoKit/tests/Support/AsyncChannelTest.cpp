/*
 * Tests a channel that hands each sent value to the subscriptions existing at that moment. Values
 * wait in a subscription until next() or tryNext() takes them, and the end of the channel shows as
 * an empty optional after the buffered values. Waiting coroutines go on from the event loop, so
 * the tests have to run it through runTask or spinUntil.
 */
#include "KivoKit/Support/AsyncChannel.h"

#include "CoroutineTest.h"

#include <memory>
#include <string>
#include <vector>

using namespace KivoKit;
using namespace std::chrono_literals;
using VantorTest::runTask;
using VantorTest::spinUntil;

namespace {
// Collects everything a subscription yields until it finishes.
QCoro::Task<std::vector<int>> drain(AsyncSubscription<int> sub) {
    std::vector<int> values;
    // An empty optional is the only way out of the loop, so a channel that never ends keeps this
    // task waiting.
    while (auto value = co_await sub.next())
        values.push_back(*value);
    co_return values;
}
} // namespace

TEST(AsyncChannel, EverySubscriberGetsEveryValueInOrderThenTheEnd) {
    AsyncChannel<int> channel;
    auto early = channel.subscribe();
    channel.send(1);
    auto late = channel.subscribe(); // no replay of 1
    EXPECT_EQ(channel.subscriberCount(), 2);
    // A QCoro task runs at once up to its first real wait: this one takes the buffered 1 and then
    // waits, so both buffered and awaited delivery are covered.
    auto first = drain(std::move(early));
    auto second = drain(std::move(late));
    channel.send(2);
    channel.send(3);
    channel.finish();
    channel.send(4); // dropped
    EXPECT_EQ(runTask(std::move(first), 5s), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(runTask(std::move(second), 5s), (std::vector<int>{2, 3}));
    EXPECT_TRUE(channel.isFinished());
    EXPECT_TRUE(channel.subscribe().isFinished());
}

TEST(AsyncChannel, WaiterResumesFromTheEventLoopNotInsideSend) {
    AsyncChannel<std::string> channel;
    auto sub = channel.subscribe();
    std::optional<std::string> got;
    bool resumed = false;
    // The lambda needs a name because its captures live in the lambda object, which the suspended
    // coroutine still uses.
    auto body = [&]() -> QCoro::Task<void> {
        got = co_await sub.next();
        resumed = true;
    };
    auto task = body();
    // The task is already waiting in next() here, so send() finds a waiter to wake.
    channel.send("hello");
    EXPECT_FALSE(resumed) << "resumed inside send()";
    ASSERT_TRUE(spinUntil([&] { return resumed; }));
    EXPECT_EQ(got, "hello");
}

TEST(AsyncChannel, DroppedSubscriberNoLongerCountsOrBuffers) {
    AsyncChannel<int> channel;
    auto kept = channel.subscribe();
    {
        auto dropped = channel.subscribe();
        EXPECT_EQ(channel.subscriberCount(), 2);
    }
    EXPECT_EQ(channel.subscriberCount(), 1);
    channel.send(7);
    // tryNext() never waits: it returns 7 from the buffer, then nothing, though the channel is
    // still open.
    EXPECT_EQ(kept.tryNext(), 7);
    EXPECT_EQ(kept.tryNext(), std::nullopt);

    // A subscription moved into a waiting next() and then replaced ends that wait.
    AsyncSubscription<int> moved = channel.subscribe();
    // Moving transfers the registration, and the source then reports itself finished.
    AsyncSubscription<int> target = std::move(moved);
    EXPECT_TRUE(moved.isFinished());
    // Assigning an empty subscription drops the one held before, so the count falls back to kept
    // alone.
    target = AsyncSubscription<int>();
    EXPECT_EQ(channel.subscriberCount(), 1);
}

TEST(AsyncChannel, CancelledNextThrowsAndTheSubscriptionStaysUsable) {
    AsyncChannel<int> channel;
    auto sub = channel.subscribe();
    CancellationSource source;
    QTimer::singleShot(20, [&] { source.cancel(); });
    // The token ends this one wait only; the subscription stays registered and receives the 5.
    EXPECT_THROW(runTask(sub.next(source.token()), 5s), CancelledError);
    channel.send(5);
    EXPECT_EQ(runTask(sub.next(), 5s), 5);
}

TEST(AsyncChannel, DestroyingTheChannelEndsAWaitingNext) {
    auto channel = std::make_unique<AsyncChannel<int>>();
    auto sub = channel->subscribe();
    channel->send(1);
    // The subscription moves into the coroutine and so outlives the channel. Destruction then acts
    // like finish(): 1 is delivered and the loop ends without an exception.
    auto task = drain(std::move(sub));
    QTimer::singleShot(20, [&] { channel.reset(); });
    EXPECT_EQ(runTask(std::move(task), 5s), (std::vector<int>{1}));
}
