/*
 * Tests a gate that lets one holder in at a time. enter() yields a Pass, and giving up that Pass
 * hands the gate to the longest waiting caller. Waiters are queued as soon as enter() is called
 * but resume from the event loop, which is why the tests spin before looking at results.
 */
#include "KivoKit/Support/AsyncGate.h"

#include "CoroutineTest.h"

#include <memory>
#include <vector>

using namespace KivoKit;
using namespace std::chrono_literals;
using VantorTest::runTask;
using VantorTest::spinUntil;

TEST(AsyncGate, OneHolderAndFifoHandOver) {
    AsyncGate gate;
    std::vector<int> entered;
    // Each pass is stored under its waiter's id, outside the coroutine, so the gate stays held
    // after enter() has returned.
    std::vector<AsyncGate::Pass> passes(4);
    auto first = runTask(gate.enter(), 1s);
    EXPECT_TRUE(first);
    EXPECT_TRUE(gate.isHeld());

    auto enter = [&](int id) -> QCoro::Task<void> {
        passes[id] = co_await gate.enter();
        entered.push_back(id);
    };
    auto a = enter(1);
    auto b = enter(2);
    auto c = enter(3);
    EXPECT_EQ(gate.waiterCount(), 3);
    // Gives a waiter that was wrongly let in the chance to show itself.
    QCoreApplication::processEvents();
    EXPECT_TRUE(entered.empty());

    first.release();
    ASSERT_TRUE(spinUntil([&] { return entered.size() == 1; }));
    EXPECT_TRUE(gate.isHeld()) << "handed over, not released";
    // A newcomer does not overtake the queue.
    auto late = enter(0);
    // Waiter 0 joined while 2 and 3 were queued, so it must come last: 1, 2, 3, 0.
    passes[1].release();
    ASSERT_TRUE(spinUntil([&] { return entered.size() == 2; }));
    // Overwriting a pass gives up the gate just as release() does.
    passes[2] = {};
    ASSERT_TRUE(spinUntil([&] { return entered.size() == 3; }));
    passes[3].release();
    ASSERT_TRUE(spinUntil([&] { return entered.size() == 4; }));
    EXPECT_EQ(entered, (std::vector<int>{1, 2, 3, 0}));
    // With nobody waiting the gate becomes free at once, without the event loop.
    passes[0].release();
    EXPECT_FALSE(gate.isHeld());
}

TEST(AsyncGate, CancelledWaiterLeavesTheQueue) {
    AsyncGate gate;
    auto holder = runTask(gate.enter(), 1s);
    CancellationSource source;
    bool cancelled = false;
    bool secondEntered = false;
    auto waitCancelled = [&]() -> QCoro::Task<void> {
        try {
            auto pass = co_await gate.enter(source.token());
        } catch (const CancelledError&) {
            cancelled = true;
        }
    };
    auto waitSecond = [&]() -> QCoro::Task<void> {
        // The pass is local, so it is given up when the coroutine ends; the later wait for a free
        // gate depends on that.
        auto pass = co_await gate.enter();
        secondEntered = true;
    };
    auto a = waitCancelled();
    auto b = waitSecond();
    EXPECT_EQ(gate.waiterCount(), 2);
    source.cancel();
    // The waiter leaves the queue inside cancel(); its exception may arrive later, hence the spin
    // below.
    EXPECT_EQ(gate.waiterCount(), 1);
    ASSERT_TRUE(spinUntil([&] { return cancelled; }));
    holder.release();
    ASSERT_TRUE(spinUntil([&] { return secondEntered; }));
    ASSERT_TRUE(spinUntil([&] { return !gate.isHeld(); })) << "the second waiter's pass was released";

    CancellationSource before;
    before.cancel();
    // The gate is free here, yet a token cancelled beforehand still wins over entering.
    EXPECT_THROW(runTask(gate.enter(before.token()), 1s), CancelledError);
}

TEST(AsyncGate, DestroyingTheGateEndsItsWaitersAndOutlivingPassesAreHarmless) {
    auto gate = std::make_unique<AsyncGate>();
    auto holder = runTask(gate->enter(), 1s);
    auto waiter = gate->enter();
    // The delay lets runTask start waiting first, so the gate disappears under a waiter, which
    // must get CancelledError and not hang.
    QTimer::singleShot(20, [&] { gate.reset(); });
    EXPECT_THROW(runTask(std::move(waiter), 5s), CancelledError);
    holder.release(); // the gate is gone: nothing to hand over
    EXPECT_FALSE(holder);
}
