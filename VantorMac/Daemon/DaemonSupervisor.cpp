#include "VantorMac/Daemon/DaemonSupervisor.h"

#include "KivoKit/Support/SafeFile.h"
#include "KivoKit/Support/ScopeExit.h"
#include "KivoKit/Support/Wakeup.h"
#include "VantorMac/Daemon/DaemonEnvironment.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <vector>

#include <csignal>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcDaemon, "dev.vantor.app.daemon")

namespace VantorMac {

namespace {

// Kept on the process object: QProcess forgets the pid once the process has ended, and the group may outlive
// its leader.
constexpr char processGroupProperty[] = "vantorProcessGroup";
// Set once a stop has sent the terminate request: the daemon's grace has begun.
constexpr char terminateSentProperty[] = "vantorTerminateSent";

pid_t processGroup(const QProcess& process) {
    return static_cast<pid_t>(process.property(processGroupProperty).toLongLong());
}

// Signals the daemon's whole process group; the daemon alone should it have no group of its own.
void signalDaemon(QProcess& process, int signalNumber) {
    const pid_t group = processGroup(process);
    if (group > 0 && ::kill(-group, signalNumber) == 0)
        return;
    const qint64 pid = process.processId();
    if (pid > 0 && process.state() != QProcess::NotRunning)
        ::kill(static_cast<pid_t>(pid), signalNumber);
}

// Children that outlived the daemon, or ignored the terminate request with it, do not survive its stop.
void killLeftovers(const QProcess& process) {
    if (const pid_t group = processGroup(process); group > 0)
        ::kill(-group, SIGKILL);
}

// The log folder (0700) and the log opened for appending (0600: the daemon may log account details), never
// through a link planted at its path nor into a pipe. -1: the daemon runs without a log.
int openLog(const QString& path) {
    if (path.isEmpty())
        return -1;
    QString error;
    int fd = -1;
    if (KivoKit::SafeFile::createFolders(QFileInfo(path).absolutePath(), &error))
        fd = KivoKit::SafeFile::openForAppend(path, &error);
    if (fd < 0)
        qCWarning(lcDaemon).noquote() << "the daemon runs without its log:" << error;
    return fd;
}

} // namespace

// One start in progress; later starts with an equal spec wait for it and share its result.
struct DaemonSupervisor::StartOperation {
    explicit StartOperation(DaemonLaunchSpec s) : spec(std::move(s)) {}

    DaemonLaunchSpec spec;
    KivoKit::CancellationSource cancel;
    bool done = false;
    bool result = false;
    std::exception_ptr error;
    std::vector<std::shared_ptr<KivoKit::WakeSignal>> waiters;

    void finish(bool value, std::exception_ptr failure) {
        done = true;
        result = value;
        error = std::move(failure);
        for (auto& waiter : std::exchange(waiters, {}))
            waiter->signal();
    }

    static QCoro::Task<void> waitFor(std::shared_ptr<StartOperation> operation) {
        if (operation->done)
            co_return;
        auto wake = KivoKit::WakeSignal::create();
        operation->waiters.push_back(wake);
        co_await wake->wait();
    }

    bool get() const {
        if (error)
            std::rethrow_exception(error);
        return result;
    }
};

DaemonSupervisor::DaemonSupervisor(Configuration configuration, DaemonStatusProbe statusProbe,
                                   StateHandler stateHandler, ProcessFactory processFactory, QObject* parent)
    : QObject(parent), m_configuration(configuration), m_statusProbe(std::move(statusProbe)),
      m_stateHandler(std::move(stateHandler)), m_processFactory(std::move(processFactory)) {
    if (!m_configuration.clock)
        m_configuration.clock = &KivoKit::Clock::system();
}

DaemonSupervisor::~DaemonSupervisor() {
    for (auto* task : {&m_restartTask, &m_readinessTask, &m_monitorTask}) {
        if (*task)
            (*task)->cancel();
    }
    if (m_startTask)
        m_startTask->cancel.cancel();
    if (!m_process)
        return;
    m_process->disconnect(this);
    if (m_process->state() != QProcess::NotRunning) {
        // The app normally stops the daemon before it goes. If a stop already sent the terminate request, its
        // grace is spent (the quit ran out of time): kill at once rather than grant a second one.
        const bool graceSpent = m_killWithoutGrace || m_process->property(terminateSentProperty).toBool();
        if (!graceSpent) {
            signalDaemon(*m_process, SIGTERM);
            m_process->waitForFinished(static_cast<int>(m_configuration.terminateGrace.count()));
        }
        if (m_process->state() != QProcess::NotRunning) {
            signalDaemon(*m_process, SIGKILL);
            m_process->waitForFinished(-1);
        }
    }
    killLeftovers(*m_process);
}

void DaemonSupervisor::killWithoutGrace() {
    m_killWithoutGrace = true;
    if (m_process && m_process->state() != QProcess::NotRunning &&
        m_process->property(terminateSentProperty).toBool())
        signalDaemon(*m_process, SIGKILL);
}

QCoro::Task<void> DaemonSupervisor::sleep(std::chrono::milliseconds duration,
                                          KivoKit::CancellationToken token) {
    // Interrupted sleeps are not errors here: every loop re-checks its token after waking.
    KivoKit::Clock* clock = m_configuration.clock;
    try {
        co_await clock->sleep(duration, token);
    } catch (const KivoKit::CancelledError&) {
    }
}

DaemonSupervisor::Duration DaemonSupervisor::restartDelay(int failureCount) const {
    const Duration cap = m_configuration.restartDelayCap;
    Duration delay = m_configuration.restartDelay;
    // Doubling stops at the cap, so the product never overflows whatever the count.
    for (int step = 1; step < failureCount && delay < cap; ++step)
        delay *= 2;
    return std::min(delay, cap);
}

QString DaemonSupervisor::exitFailureMessage(int exitCode) {
    switch (exitCode) {
    case 1:
        return QStringLiteral("无法获得 daemon 锁，可能已有另一个 daemon 正在启动。");
    case 0:
        return QStringLiteral("已有 daemon 存在，但本地状态未确认连接。");
    default:
        return QStringLiteral("后台服务连续退出（exit code %1）。").arg(exitCode);
    }
}

bool DaemonSupervisor::matches(const std::optional<DaemonConnectionStatus>& status,
                               const std::optional<DaemonIdentity>& identity) {
    if (!status || !status->connected || !identity)
        return false;
    if (status->serverUrl != DaemonEnvironment::absoluteText(identity->serverURL))
        return false;
    if (status->cliVersion != identity->cliVersion)
        return false;
    return !identity->machineID || *identity->machineID == status->machineId;
}

void DaemonSupervisor::setState(const DaemonState& state) {
    if (state == m_currentState)
        return;
    m_currentState = state;
    if (m_stateHandler)
        m_stateHandler(state);
}

void DaemonSupervisor::fail(const QString& message) {
    setState(DaemonState::failed(message));
}

QCoro::Task<bool> DaemonSupervisor::start(DaemonLaunchSpec spec) {
    QPointer<DaemonSupervisor> self(this);
    const quint64 epoch = m_stopEpoch;
    while (m_startTask) {
        std::shared_ptr<StartOperation> running = m_startTask;
        if (running->spec == spec && !running->cancel.isCancelled()) {
            co_await StartOperation::waitFor(running);
            co_return running->get();
        }
        // Another spec: the start in progress gives up at its next step; ours runs once it has ended.
        running->cancel.cancel();
        co_await StartOperation::waitFor(running);
        if (!self || m_stopEpoch != epoch)
            co_return false; // a stop came while we waited: it wins
        if (m_startTask == running)
            m_startTask.reset();
    }

    auto operation = std::make_shared<StartOperation>(spec);
    m_startTask = operation;
    bool result = false;
    std::exception_ptr failure;
    try {
        result = co_await performStart(spec, operation->cancel.token());
    } catch (...) {
        failure = std::current_exception();
    }
    operation->finish(result, failure);
    if (self && m_startTask == operation)
        m_startTask.reset();
    co_return operation->get();
}

QCoro::Task<bool> DaemonSupervisor::performStart(DaemonLaunchSpec spec, KivoKit::CancellationToken token) {
    QPointer<DaemonSupervisor> self(this);
    const quint64 epoch = m_stopEpoch;
    // After every suspension: a stop, a quit or a newer start wins, and nothing is launched for this start.
    auto overtaken = [&] {
        return !self || token.isCancelled() || m_stopEpoch != epoch || !m_desiredRunning;
    };

    m_desiredRunning = true;
    m_consecutiveFailures = 0;
    m_killWithoutGrace = false;
    const DaemonStatusProbe probe = m_statusProbe;

    if (spec.replaceExistingDaemon) {
        for (auto* task : {&m_restartTask, &m_readinessTask, &m_monitorTask}) {
            if (*task)
                (*task)->cancel();
            task->reset();
        }
        ++m_generation; // the exit of the process ended here is not a failure
        co_await terminate(m_process);
        if (overtaken())
            co_return false;
        co_await probe.terminateLocalDaemon();
        if (overtaken())
            co_return false;
        if (m_currentState.is(DaemonState::Kind::external))
            setState(DaemonState::stopped());
        launchNewGeneration(spec);
        co_return true;
    }

    const std::optional<DaemonConnectionStatus> status = co_await probe.status(token);
    if (overtaken())
        co_return false;
    if (matches(status, spec.identity)) {
        if (spec.credentialsPath && probe.credentialFileIsNewerThanDaemonStart(*spec.credentialsPath)) {
            // Started before the current credentials: it would keep serving the old account.
            co_await probe.terminateLocalDaemon();
            if (overtaken())
                co_return false;
            launchNewGeneration(spec);
            co_return true;
        }
        if (m_restartTask)
            m_restartTask->cancel();
        m_restartTask.reset();
        setState(DaemonState::external(status->pid.value_or(0)));
        startMonitoring(spec);
        co_return false;
    }
    // No daemon, or one of another identity: ours runs next to it.
    launchNewGeneration(spec);
    co_return true;
}

DaemonSupervisor::ProcessHandle DaemonSupervisor::makeProcess() {
    std::unique_ptr<QProcess> made = m_processFactory ? m_processFactory() : std::make_unique<QProcess>();
    // A QProcess kills its child when destroyed: release it only once the child has ended.
    return ProcessHandle(made.release(), [](QProcess* process) {
        if (process->state() == QProcess::NotRunning) {
            process->deleteLater();
            return;
        }
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    });
}

void DaemonSupervisor::launch(const DaemonLaunchSpec& spec, quint64 generation) {
    if (m_process && m_process->state() != QProcess::NotRunning)
        return;

    ProcessHandle process = makeProcess();
    process->setProgram(spec.executablePath);
    process->setArguments(spec.arguments);
    QProcessEnvironment environment;
    for (auto it = spec.environment.cbegin(); it != spec.environment.cend(); ++it)
        environment.insert(it.key(), it.value());
    process->setProcessEnvironment(environment);
    const int logFd = openLog(spec.logPath);
    const KivoKit::ScopeExit closeLog{[logFd] {
        if (logFd >= 0)
            ::close(logFd);
    }};
    if (logFd >= 0) {
        // The child inherits the descriptor opened above, not a path that Qt would open again.
        process->setProcessChannelMode(QProcess::ForwardedChannels);
    } else {
        // Unread pipes would fill up and stall the daemon.
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
    }
    process->setStandardInputFile(QProcess::nullDevice());
    process->setChildProcessModifier([logFd] {
        // Between fork and exec: async-signal-safe calls only. A group of its own lets a stop reach the
        // daemon's children too, and keeps a terminal's Ctrl+C meant for the app away from the daemon.
        ::setpgid(0, 0);
        if (logFd >= 0) {
            ::dup2(logFd, STDOUT_FILENO);
            ::dup2(logFd, STDERR_FILENO);
        }
    });
    m_process = process;

    QPointer<DaemonSupervisor> self(this);
    std::weak_ptr<QProcess> weakProcess = process;
    connect(process.get(), &QProcess::finished, this,
            [self, weakProcess, generation, spec](int exitCode, QProcess::ExitStatus) {
                ProcessHandle ended = weakProcess.lock();
                if (!self || !ended)
                    return;
                // On a crash Qt reports the signal number as the exit code.
                self->processDidExit(ended, generation, spec, exitCode);
            });

    process->start();
    if (!process->waitForStarted(-1)) {
        const QString reason = process->errorString();
        if (m_process == process)
            m_process.reset();
        fail(QStringLiteral("无法启动后台服务：") + reason);
        throw DaemonLaunchError(reason);
    }
    process->setProperty(processGroupProperty, process->processId());
    setState(DaemonState::starting());
    if (m_readinessTask)
        m_readinessTask->cancel();
    m_readinessTask.emplace();
    waitForReadiness(process, spec, generation, m_readinessTask->token());
}

QCoro::Task<void> DaemonSupervisor::waitForReadiness(ProcessHandle process, DaemonLaunchSpec spec,
                                                     quint64 generation, KivoKit::CancellationToken token) {
    QPointer<DaemonSupervisor> self(this);
    KivoKit::Clock* clock = m_configuration.clock;
    const DaemonStatusProbe probe = m_statusProbe;
    const auto deadline = clock->now() + m_configuration.startupTimeout;
    auto current = [&] {
        return self && !token.isCancelled() && m_process == process && m_generation == generation &&
               process->state() != QProcess::NotRunning;
    };
    while (clock->now() < deadline && current()) {
        const std::optional<DaemonConnectionStatus> status = co_await probe.status(token);
        if (!current())
            co_return;
        if (matches(status, spec.identity)) {
            setState(
                DaemonState::running(status->pid.value_or(static_cast<std::int32_t>(process->processId()))));
            m_consecutiveFailures = 0;
            startMonitoring(spec);
            co_return;
        }
        co_await sleep(m_configuration.readinessPollInterval, token);
    }
    // Not ready in time: the state stays `starting` and no health checks run; its exit is still handled.
}

QCoro::Task<void> DaemonSupervisor::processDidExit(ProcessHandle process, quint64 generation,
                                                   DaemonLaunchSpec spec, int exitCode) {
    if (m_process != process || m_generation != generation)
        co_return; // an older launch
    if (m_readinessTask)
        m_readinessTask->cancel();
    m_readinessTask.reset();
    m_process.reset();
    if (!m_desiredRunning) {
        setState(DaemonState::stopped());
        co_return;
    }

    QPointer<DaemonSupervisor> self(this);
    const quint64 epoch = m_stopEpoch;
    const DaemonStatusProbe probe = m_statusProbe;
    const std::optional<DaemonConnectionStatus> status = co_await probe.status();
    // A stop, or a start that launched or adopted meanwhile, has taken over.
    if (!self || m_stopEpoch != epoch || m_generation != generation || m_process)
        co_return;
    if (!m_desiredRunning) {
        setState(DaemonState::stopped());
        co_return;
    }
    if (matches(status, spec.identity)) {
        setState(DaemonState::external(status->pid.value_or(0)));
        startMonitoring(spec);
        co_return;
    }
    const int failures = ++m_consecutiveFailures;
    if (failures < m_configuration.maximumConsecutiveFailures) {
        setState(DaemonState::restarting(exitCode));
        if (m_restartTask)
            m_restartTask->cancel();
        m_restartTask.emplace();
        relaunchAfterDelay(failures, spec, epoch, m_restartTask->token());
        co_return;
    }
    setState(DaemonState::failed(exitFailureMessage(exitCode)));
}

QCoro::Task<void> DaemonSupervisor::relaunchAfterDelay(int failureCount, DaemonLaunchSpec spec,
                                                       quint64 stopEpoch, KivoKit::CancellationToken token) {
    QPointer<DaemonSupervisor> self(this);
    co_await sleep(restartDelay(failureCount), token);
    if (!self || token.isCancelled() || m_stopEpoch != stopEpoch || !m_desiredRunning)
        co_return;
    relaunchNow(spec);
}

void DaemonSupervisor::launchNewGeneration(const DaemonLaunchSpec& spec) {
    // An own daemon that still runs (launched by a start while a relaunch was pending, or not ready yet when
    // a start came) keeps its generation: a new one would orphan its readiness wait and its exit.
    if (m_process && m_process->state() != QProcess::NotRunning)
        return;
    ++m_generation;
    launch(spec, m_generation);
}

void DaemonSupervisor::relaunchNow(const DaemonLaunchSpec& spec) {
    try {
        launchNewGeneration(spec);
    } catch (const DaemonLaunchError& error) {
        fail(QStringLiteral("无法重启后台服务：") + error.description);
    }
}

void DaemonSupervisor::startMonitoring(const DaemonLaunchSpec& spec) {
    if (m_monitorTask)
        m_monitorTask->cancel();
    m_activeSpec = spec;
    m_monitorTask.emplace();
    monitorStatus(spec, ++m_monitorId, m_monitorTask->token());
}

QCoro::Task<void> DaemonSupervisor::monitorStatus(DaemonLaunchSpec spec, quint64 monitorId,
                                                  KivoKit::CancellationToken token) {
    QPointer<DaemonSupervisor> self(this);
    const quint64 epoch = m_stopEpoch;
    const DaemonStatusProbe probe = m_statusProbe;
    auto ended = [&] {
        return !self || token.isCancelled() || m_stopEpoch != epoch || !m_desiredRunning;
    };
    int failedChecks = 0;
    while (!ended()) {
        co_await sleep(m_configuration.monitorInterval, token);
        if (ended())
            co_return;
        const std::optional<DaemonConnectionStatus> status = co_await probe.status(token);
        if (ended())
            co_return;
        if (matches(status, spec.identity)) {
            if (m_currentState.is(DaemonState::Kind::disconnected))
                setState(DaemonState::running(status->pid.value_or(0)));
            failedChecks = 0;
            continue;
        }
        ++failedChecks;
        if (m_currentState.is(DaemonState::Kind::running))
            setState(DaemonState::disconnected());
        if (failedChecks < m_configuration.maximumStatusFailures)
            continue;

        // This monitor ends here; the relaunched daemon gets a new one when it is ready.
        if (m_monitorId == monitorId)
            m_monitorTask.reset();
        if (m_currentState.is(DaemonState::Kind::external)) {
            // The outside daemon is left alone; ours runs next to it.
            setState(DaemonState::restarting(0));
            relaunchNow(spec);
        } else if (m_currentState.is(DaemonState::Kind::disconnected) ||
                   m_currentState.is(DaemonState::Kind::running)) {
            setState(DaemonState::restarting(0));
            ++m_generation; // the exit of the process ended here is not a failure
            co_await terminate(m_process);
            if (!self || m_stopEpoch != epoch || !m_desiredRunning)
                co_return; // stopped meanwhile: launch nothing
            relaunchNow(spec);
        }
        co_return;
    }
}

QCoro::Task<bool> DaemonSupervisor::waitUntilExit(ProcessHandle process, std::optional<Duration> timeout,
                                                  bool hurryable) {
    QPointer<DaemonSupervisor> self(this);
    KivoKit::Clock* clock = m_configuration.clock;
    const auto interval = m_configuration.exitPollInterval;
    const auto deadline = clock->now() + timeout.value_or(Duration::zero());
    while (!timeout || clock->now() < deadline) {
        if (process->state() == QProcess::NotRunning)
            co_return true;
        if (hurryable && self && self->m_killWithoutGrace)
            co_return false;
        try {
            co_await clock->sleep(interval);
        } catch (const KivoKit::CancelledError&) {
        }
    }
    co_return process->state() == QProcess::NotRunning;
}

QCoro::Task<void> DaemonSupervisor::terminate(ProcessHandle process, std::optional<Duration> grace) {
    QPointer<DaemonSupervisor> self(this);
    if (process && process->state() != QProcess::NotRunning) {
        process->setProperty(terminateSentProperty, true);
        bool ended = false;
        if (!m_killWithoutGrace) {
            signalDaemon(*process, SIGTERM);
            ended = co_await waitUntilExit(process, grace.value_or(m_configuration.terminateGrace), true);
        }
        if (!ended && process->state() != QProcess::NotRunning) {
            signalDaemon(*process, SIGKILL);
            // The wait is a member: without the supervisor the handle's deleter outlives the child instead.
            if (!self)
                co_return;
            co_await waitUntilExit(process, std::nullopt);
        }
        killLeftovers(*process);
    }
    if (!self)
        co_return;
    if (process && m_process == process)
        m_process.reset();
    // A launch that happened while we waited owns the state now.
    if (!m_process && !m_currentState.is(DaemonState::Kind::external))
        setState(DaemonState::stopped());
}

QCoro::Task<void> DaemonSupervisor::stop(bool forceExternal, std::optional<Duration> terminateGrace) {
    QPointer<DaemonSupervisor> self(this);
    m_desiredRunning = false;
    const quint64 epoch = ++m_stopEpoch;
    if (m_startTask) {
        m_startTask->cancel.cancel();
        m_startTask.reset();
    }
    for (auto* task : {&m_restartTask, &m_readinessTask, &m_monitorTask}) {
        if (*task)
            (*task)->cancel();
        task->reset();
    }

    const ProcessHandle own = m_process;
    if (own)
        setState(DaemonState::stopping());
    else if (!m_currentState.is(DaemonState::Kind::external))
        setState(DaemonState::stopped());
    co_await terminate(own, terminateGrace);
    if (!self || !forceExternal || own)
        co_return;
    const DaemonStatusProbe probe = m_statusProbe;
    co_await probe.terminateLocalDaemon();
    if (self && m_stopEpoch == epoch && !m_desiredRunning)
        setState(DaemonState::stopped());
}

} // namespace VantorMac
