#include "KivoKit/Support/Clock.h"

#include "KivoKit/Support/Wakeup.h"

#include <QTimer>

#include <algorithm>
#include <climits>
#include <map>

namespace KivoKit {

namespace {

// QTimer takes an int of milliseconds; longer sleeps are taken in slices of this length.
constexpr Clock::Duration longestTimerSlice{INT_MAX / 2};

QCoro::Task<void> sleepSlice(Clock::Duration duration, CancellationToken token) {
    auto wake = detail::WakeSignal::create();
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &timer, [wake] { wake->signal(); });
    CancelCallbackGuard guard(token, [wake] { wake->signal(); });
    timer.start(duration);
    co_await wake->wait();
    // A cancellation that arrived before the timer fired wins; one that arrives later is seen by the caller's
    // next check, as with any completed operation.
    if (timer.isActive())
        throw CancelledError();
}

} // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

Clock::TimePoint SystemClock::now() const {
    return std::chrono::steady_clock::now();
}

QCoro::Task<void> SystemClock::sleep(Duration duration, CancellationToken token) {
    token.throwIfCancelled();
    const TimePoint deadline = std::chrono::steady_clock::now() + std::max(duration, Duration::zero());
    for (;;) {
        const auto remaining = std::chrono::ceil<Duration>(deadline - std::chrono::steady_clock::now());
        co_await sleepSlice(std::clamp(remaining, Duration::zero(), longestTimerSlice), token);
        if (std::chrono::steady_clock::now() >= deadline)
            co_return;
    }
}

struct ManualClock::Impl {
    struct Sleeper {
        std::shared_ptr<detail::WakeSignal> wake;
        bool cancelled = false;
    };
    struct Core {
        TimePoint now{};
        // Sleepers with equal deadlines keep the order in which they started.
        std::multimap<TimePoint, std::shared_ptr<Sleeper>> sleepers;
    };
    std::shared_ptr<Core> core = std::make_shared<Core>();
};

ManualClock::ManualClock() : d(std::make_unique<Impl>()) {}

ManualClock::~ManualClock() {
    // Nothing can wake these sleepers any more: end them as cancelled rather than leave them hanging.
    auto sleepers = std::move(d->core->sleepers);
    for (auto& [deadline, sleeper] : sleepers) {
        sleeper->cancelled = true;
        sleeper->wake->signal();
    }
}

Clock::TimePoint ManualClock::now() const {
    return d->core->now;
}

QCoro::Task<void> ManualClock::sleep(Duration duration, CancellationToken token) {
    token.throwIfCancelled();
    auto core = d->core;
    if (duration <= Duration::zero())
        co_return;
    auto sleeper = std::make_shared<Impl::Sleeper>();
    sleeper->wake = detail::WakeSignal::create();
    auto entry = core->sleepers.emplace(core->now + duration, sleeper);
    std::weak_ptr<Impl::Core> weakCore = core;
    CancelCallbackGuard guard(token, [weakCore, entry, sleeper] {
        if (sleeper->wake->isSignalled())
            return; // already due
        sleeper->cancelled = true;
        if (auto c = weakCore.lock())
            c->sleepers.erase(entry);
        sleeper->wake->signal();
    });
    core.reset();
    co_await sleeper->wake->wait();
    if (sleeper->cancelled)
        throw CancelledError();
}

void ManualClock::advance(Duration by) {
    auto& core = *d->core;
    core.now += std::max(by, Duration::zero());
    // Signalled in deadline order; the queued resumptions run in the same order.
    while (!core.sleepers.empty() && core.sleepers.begin()->first <= core.now) {
        auto sleeper = core.sleepers.begin()->second;
        core.sleepers.erase(core.sleepers.begin());
        sleeper->wake->signal();
    }
}

int ManualClock::pendingSleeps() const {
    return int(d->core->sleepers.size());
}

QCoro::Task<void> sleepFor(Clock::Duration duration, CancellationToken token) {
    return Clock::system().sleep(duration, token);
}

} // namespace KivoKit
