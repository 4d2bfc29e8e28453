#pragma once

#include "KivoKit/Support/Cancellation.h"

#include <QCoroTask>

#include <chrono>

namespace KivoKit {

// A monotonic clock with a cancellable sleep. Tests swap in a `ManualClock` so that time-outs and back-offs
// run without waiting.
class Clock {
public:
    using Duration = std::chrono::milliseconds;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Completes after `duration` on this clock; throws CancelledError when `token` is cancelled first.
    virtual QCoro::Task<void> sleep(Duration duration, CancellationToken token = {}) = 0;

    // The process-wide steady clock (QTimer based sleeps).
    static Clock& system();
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override;
    QCoro::Task<void> sleep(Duration duration, CancellationToken token = {}) override;
};

// Time moves only when a test calls `advance`; sleeps whose deadline is reached resume in deadline order.
class ManualClock final : public Clock {
public:
    ManualClock();
    ~ManualClock() override;
    TimePoint now() const override;
    QCoro::Task<void> sleep(Duration duration, CancellationToken token = {}) override;

    void advance(Duration by);
    int pendingSleeps() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Shorthand for Clock::system().sleep(...).
QCoro::Task<void> sleepFor(Clock::Duration duration, CancellationToken token = {});

} // namespace KivoKit
