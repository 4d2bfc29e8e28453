#include "KivoKit/Support/Timeout.h"

#include "KivoKit/Support/OnceGate.h"
#include "KivoKit/Support/Wakeup.h"

#include <memory>

namespace KivoKit {

namespace {

// What the two racers (the operation and the timer) share; whichever claims the gate first resumes the
// caller, the other one's claim fails and it ends without effect.
struct TimeoutRace {
    OnceGate gate;
    bool finishedInTime = false;
    std::shared_ptr<detail::WakeSignal> wake = detail::WakeSignal::create();
    CancellationSource operation;
    CancellationSource timer;
};

QCoro::Task<void> runOperation(std::shared_ptr<TimeoutRace> race,
                               std::function<QCoro::Task<void>(CancellationToken)> operation) {
    try {
        co_await operation(race->operation.token());
    } catch (...) {
        // The caller waits for the end, whichever way it comes.
    }
    if (race->gate.claim()) {
        race->finishedInTime = true;
        race->timer.cancel();
        race->wake->signal();
    }
}

QCoro::Task<void> runTimer(std::shared_ptr<TimeoutRace> race, Clock* clock, Clock::Duration timeout) {
    try {
        co_await clock->sleep(timeout, race->timer.token());
    } catch (const CancelledError&) {
    }
    if (race->gate.claim()) {
        race->operation.cancel();
        race->wake->signal();
    }
}

} // namespace

QCoro::Task<bool> runWithTimeout(Clock& clock, Clock::Duration timeout,
                                 std::function<QCoro::Task<void>(CancellationToken)> operation) {
    auto race = std::make_shared<TimeoutRace>();
    runOperation(race, std::move(operation));
    runTimer(race, &clock, timeout);
    co_await race->wake->wait();
    co_return race->finishedInTime;
}

} // namespace KivoKit
