/*
 * Tests sleeping on the real clock and on a manual clock that moves only through advance(). With
 * the manual clock the deadlines are exact and no real time has to pass, but resumed coroutines
 * still need the event loop. On both clocks a cancelled sleep ends in CancelledError.
 */
#include "KivoKit/Support/Clock.h"

#include "CoroutineTest.h"

#include <QElapsedTimer>

#include <vector>

using namespace KivoKit;
using namespace std::chrono_literals;
using VantorTest::runTask;
using VantorTest::spinUntil;

TEST(SystemClock, SleepsAtLeastTheDuration) {
    QElapsedTimer elapsed;
    elapsed.start();
    // The sleep is measured twice, by an independent timer and by the clock itself, so both must
    // have moved by 30 ms.
    const auto before = Clock::system().now();
    runTask(sleepFor(30ms));
    EXPECT_GE(elapsed.elapsed(), 30);
    EXPECT_GE(Clock::system().now() - before, 30ms);
}

TEST(SystemClock, CancellationBeforeAndWhileSleeping) {
    CancellationSource before;
    before.cancel();
    EXPECT_THROW(runTask(sleepFor(10s, before.token())), CancelledError);

    CancellationSource during;
    QTimer::singleShot(20, [&] { during.cancel(); });
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_THROW(runTask(sleepFor(10s, during.token())), CancelledError);
    // A wide margin for slow machines that still lies well below the 10 s, so it proves that
    // cancelling woke the sleep.
    EXPECT_LT(elapsed.elapsed(), 5000);
}

TEST(ManualClock, AdvanceResumesDueSleepsInDeadlineOrder) {
    ManualClock clock;
    const auto start = clock.now();
    std::vector<int> order;
    // The named lambda must outlive the tasks, which use its captures after they resume.
    auto sleeper = [&](int id, Clock::Duration d) -> QCoro::Task<void> {
        co_await clock.sleep(d);
        order.push_back(id);
    };
    // Started out of order; two share a deadline and keep their start order.
    auto a = sleeper(3, 300ms);
    auto b = sleeper(1, 100ms);
    auto c = sleeper(2, 200ms);
    auto d = sleeper(22, 200ms);
    auto e = sleeper(4, 1000ms);
    // Each task ran up to its sleep when it was created, so all five deadlines count from the same
    // start.
    EXPECT_EQ(clock.pendingSleeps(), 5);

    // One millisecond short of the earliest deadline, so nothing may wake.
    clock.advance(99ms);
    QCoreApplication::processEvents();
    EXPECT_TRUE(order.empty());

    // 99 + 201 = 300, so the deadlines 100, 200, 200 and 300 fall due in one step. A deadline
    // equal to the new time counts as reached, and only the sleep of 1000 is left.
    clock.advance(201ms);
    ASSERT_TRUE(spinUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 22, 3}));
    EXPECT_EQ(clock.pendingSleeps(), 1);
    EXPECT_EQ(clock.now() - start, 300ms);

    // 300 + 700 reaches exactly 1000, the last deadline.
    clock.advance(700ms);
    ASSERT_TRUE(spinUntil([&] { return order.size() == 5; }));
    EXPECT_EQ(clock.pendingSleeps(), 0);
}

TEST(ManualClock, CancelledSleepLeavesTheQueueAndThrows) {
    ManualClock clock;
    CancellationSource source;
    bool threw = false;
    auto body = [&]() -> QCoro::Task<void> {
        try {
            co_await clock.sleep(1s, source.token());
        } catch (const CancelledError&) {
            threw = true;
        }
    };
    auto task = body();
    EXPECT_EQ(clock.pendingSleeps(), 1);
    source.cancel();
    // The entry is removed inside cancel(), before the event loop runs again.
    EXPECT_EQ(clock.pendingSleeps(), 0);
    ASSERT_TRUE(spinUntil([&] { return threw; }));

    // A zero sleep completes without waiting for time to move.
    runTask(clock.sleep(0ms), 1s);
}
