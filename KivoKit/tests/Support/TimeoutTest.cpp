/*
 * Checks what runWithTimeout reports when an operation ends, throws or outlasts its limit, on a
 * hand-driven clock, so an hour-long sleep costs no real hour. A Qt timer advances that clock
 * while runTask drives the coroutine, and the operation sleeps on the same clock. A shared flag
 * records whether the operation saw its token cancelled.
 */
#include "KivoKit/Support/Timeout.h"

#include "CoroutineTest.h"

#include <memory>

using namespace KivoKit;
using namespace std::chrono_literals;
using VantorTest::runTask;
using VantorTest::spinUntil;

namespace {

// Drives the manual clock in steps while `task` runs, as real time would.
template <typename T> T runAdvancing(ManualClock& clock, QCoro::Task<T> task, Clock::Duration step) {
    QTimer ticker;
    // The callback refers to `clock` and `step`; `ticker` is a local, so the clock stops moving
    // when this call returns.
    QObject::connect(&ticker, &QTimer::timeout, [&] { clock.advance(step); });
    ticker.start(1);
    return runTask(std::move(task));
}

} // namespace

TEST(RunWithTimeout, WhicheverEndsFirstDecides) {
    const struct {
        const char* name;
        Clock::Duration operationTakes;
        bool operationThrows;
        bool finishedInTime;
    } cases[] = {
        {"operation first", 1s, false, true},
        {"operation throws first", 1s, true, true},
        {"time-out first", 1h, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        // Shared ownership lets the operation set the flag even after runWithTimeout has returned,
        // which is why the last check waits for it.
        auto seenCancel = std::make_shared<bool>(false);
        const auto start = clock.now();
        const bool inTime = runAdvancing(
            clock,
            runWithTimeout(clock, 5s,
                           [&clock, c, seenCancel](CancellationToken token) -> QCoro::Task<void> {
                               try {
                                   co_await clock.sleep(c.operationTakes, token);
                               } catch (const CancelledError&) {
                                   *seenCancel = true;
                                   throw;
                               }
                               // An operation that throws still counts as finished in time: the
                               // row expects true, not the exception.
                               if (c.operationThrows)
                                   throw std::runtime_error("boom");
                           }),
            100ms);
        EXPECT_EQ(inTime, c.finishedInTime);
        const auto took = clock.now() - start;
        EXPECT_GE(took, c.finishedInTime ? c.operationTakes : 5s);
        // The clock moves in 100ms steps, so an end may be noticed a little late: 1s must give
        // less than 2s, and the 5s limit less than 6s.
        EXPECT_LT(took, (c.finishedInTime ? c.operationTakes : 5s) + 1s);
        // The loser is asked to stop: a timed-out operation sees its token cancelled.
        EXPECT_TRUE(spinUntil([&] { return *seenCancel == !c.finishedInTime; }, 2s));
    }
}
