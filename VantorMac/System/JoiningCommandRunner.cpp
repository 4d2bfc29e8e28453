#include "VantorMac/System/JoiningCommandRunner.h"

#include "KivoKit/Support/Wakeup.h"

#include <QHash>
#include <QList>

#include <utility>

namespace VantorMac {

namespace {

// Everything that makes two runs the same run.
struct RunKey {
    QString program;
    QStringList arguments;
    std::optional<EnvironmentMap> environment;
    std::optional<std::chrono::milliseconds> timeout;

    bool operator==(const RunKey&) const = default;
};

// One run under way, and whoever waits for its outcome.
struct PendingRun {
    RunKey key;
    QList<std::shared_ptr<KivoKit::WakeSignal>> waiters;
    CommandOutcome outcome; // set before the waiters are woken
};

} // namespace

struct JoiningCommandRunner::Shared {
    explicit Shared(CommandRunning& runner) : inner(runner) {}
    CommandRunning& inner;
    // Few runs are ever under way at once: a list searched in order is enough.
    QList<std::shared_ptr<PendingRun>> pending;
};

JoiningCommandRunner::JoiningCommandRunner(CommandRunning& inner) : d(std::make_shared<Shared>(inner)) {}

JoiningCommandRunner::~JoiningCommandRunner() = default;

CommandOutcome JoiningCommandRunner::syncRun(const QString& executablePath, const QStringList& arguments,
                                             const std::optional<EnvironmentMap>& environment) {
    return d->inner.syncRun(executablePath, arguments, environment);
}

int JoiningCommandRunner::runsInProgress() const {
    return int(d->pending.size());
}

QCoro::Task<CommandOutcome>
JoiningCommandRunner::run(QString executablePath, QStringList arguments,
                          std::optional<EnvironmentMap> environment,
                          std::optional<std::chrono::milliseconds> timeoutOverride) {
    return joinOrRun(d, std::move(executablePath), std::move(arguments), std::move(environment),
                     timeoutOverride);
}

QCoro::Task<CommandOutcome>
JoiningCommandRunner::joinOrRun(std::shared_ptr<Shared> d, QString executablePath, QStringList arguments,
                                std::optional<EnvironmentMap> environment,
                                std::optional<std::chrono::milliseconds> timeout) {
    RunKey key{std::move(executablePath), std::move(arguments), std::move(environment), timeout};
    std::shared_ptr<PendingRun> running;
    for (const std::shared_ptr<PendingRun>& candidate : std::as_const(d->pending)) {
        if (candidate->key == key) {
            running = candidate;
            break;
        }
    }
    if (running) {
        const auto wake = KivoKit::WakeSignal::create();
        running->waiters.append(wake);
        co_await wake->wait();
        co_return running->outcome;
    }

    auto run = std::make_shared<PendingRun>();
    run->key = key;
    d->pending.append(run);
    const CommandOutcome outcome =
        co_await d->inner.run(key.program, key.arguments, key.environment, key.timeout);
    run->outcome = outcome;
    // Taken out before the waiters resume, so a request made from here on starts a fresh run.
    d->pending.removeOne(run);
    for (const std::shared_ptr<KivoKit::WakeSignal>& waiter : std::as_const(run->waiters))
        waiter->signal();
    co_return outcome;
}

} // namespace VantorMac
