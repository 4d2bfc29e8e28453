/*
 * Turns the end signals of a network reply or a process into coroutines that also end on
 * cancellation or time-out. Both public functions connect those signals to a shared Outcome, let
 * settleWithin add the timer and the token, and stop the operation themselves if something other
 * than its own end came first. The first reason to settle becomes the result, even if the
 * operation ends while it is being stopped.
 */
#include "KivoKit/Support/Await.h"

#include "KivoKit/Support/Wakeup.h"

#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <optional>

namespace KivoKit {

namespace {

// Collects the first of several wake-up reasons.
struct Outcome {
    std::shared_ptr<detail::WakeSignal> wake = detail::WakeSignal::create();
    std::optional<WaitResult> result;

    // If the reply finishes and the token is cancelled before the waiter resumes, the result stays
    // finished.
    void settle(WaitResult r) {
        if (!result)
            result = r;
        wake->signal();
    }
};

// A destroyed process counts as ended, since the QPointer is then null.
bool processEnded(const QPointer<QProcess>& process) {
    return !process || process->state() == QProcess::NotRunning;
}

// Waits until the process is no longer running or `limit` passes (zero: no limit). Returns whether it ended.
QCoro::Task<bool> waitForEnd(QPointer<QProcess> process, std::chrono::milliseconds limit) {
    if (processEnded(process))
        co_return true;
    auto wake = detail::WakeSignal::create();
    QObject context;
    QObject::connect(process.data(), &QProcess::stateChanged, &context, [wake](QProcess::ProcessState state) {
        if (state == QProcess::NotRunning)
            wake->signal();
    });
    QObject::connect(process.data(), &QObject::destroyed, &context, [wake] { wake->signal(); });
    QTimer timer;
    timer.setSingleShot(true);
    // With a zero limit the timer never starts, and only the end of the process resumes the wait.
    if (limit > std::chrono::milliseconds::zero()) {
        QObject::connect(&timer, &QTimer::timeout, &context, [wake] { wake->signal(); });
        timer.start(limit);
    }
    co_await wake->wait();
    // Asked again, because the wake-up may have come from the timer.
    co_return processEnded(process);
}

// Waits until `outcome` settles; settles it as TimedOut after `timeout` (zero: none) and as Cancelled when
// `token` is cancelled, whichever comes first.
QCoro::Task<WaitResult> settleWithin(std::shared_ptr<Outcome> outcome, CancellationToken token,
                                     std::chrono::milliseconds timeout) {
    QObject context;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    if (timeout > std::chrono::milliseconds::zero()) {
        QObject::connect(&timer, &QTimer::timeout, &context,
                         [outcome] { outcome->settle(WaitResult::timedOut); });
        timer.start(timeout);
    }
    // A token that is already cancelled settles the outcome right here, before the wait begins.
    CancelCallbackGuard guard(token, [outcome] { outcome->settle(WaitResult::cancelled); });
    co_await outcome->wake->wait();
    // Only settle() raises this signal, and it sets the result first, so there is a value to read.
    co_return *outcome->result;
}

} // namespace

QCoro::Task<WaitResult> awaitReply(QNetworkReply* reply, CancellationToken token,
                                   std::chrono::milliseconds timeout) {
    QPointer<QNetworkReply> guarded(reply);
    // A null or already finished reply gives finished even when the token is cancelled.
    if (!guarded || guarded->isFinished())
        co_return WaitResult::finished;

    auto outcome = std::make_shared<Outcome>();
    std::optional<WaitResult> result;
    {
        QObject context;
        QObject::connect(reply, &QNetworkReply::finished, &context,
                         [outcome] { outcome->settle(WaitResult::finished); });
        QObject::connect(reply, &QObject::destroyed, &context,
                         [outcome] { outcome->settle(WaitResult::finished); });
        result = co_await settleWithin(outcome, token, timeout);
    } // our connections end here, so the abort below does not report back to us
    // The reply may have finished or been destroyed between the time-out and this resumption, so
    // its state is checked again.
    if (*result != WaitResult::finished && guarded && !guarded->isFinished())
        guarded->abort();
    co_return *result;
}

QCoro::Task<WaitResult> awaitProcess(QProcess* process, CancellationToken token,
                                     std::chrono::milliseconds timeout, std::chrono::milliseconds killGrace) {
    QPointer<QProcess> guarded(process);
    if (processEnded(guarded))
        co_return WaitResult::finished;

    auto outcome = std::make_shared<Outcome>();
    std::optional<WaitResult> result;
    {
        QObject context;
        QObject::connect(process, &QProcess::stateChanged, &context, [outcome](QProcess::ProcessState state) {
            if (state == QProcess::NotRunning)
                outcome->settle(WaitResult::finished);
        });
        QObject::connect(process, &QObject::destroyed, &context,
                         [outcome] { outcome->settle(WaitResult::finished); });
        result = co_await settleWithin(outcome, token, timeout);
    }
    // From here on neither the token nor the time-out counts: with a time-out of 10 s and a
    // killGrace of 5 s, a process that ignores terminate() is killed after about 15 s. A zero
    // killGrace kills it right after the request.
    if (*result != WaitResult::finished && !processEnded(guarded)) {
        guarded->terminate();
        const bool ended =
            killGrace > std::chrono::milliseconds::zero() && co_await waitForEnd(guarded, killGrace);
        if (!ended && !processEnded(guarded)) {
            guarded->kill();
            co_await waitForEnd(guarded, std::chrono::milliseconds::zero());
        }
    }
    co_return *result;
}

} // namespace KivoKit
