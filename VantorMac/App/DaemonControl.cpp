/*
 * Connects the panel model to the supervisor that runs the Kivo daemon. Supervisor reports enter
 * through handleDaemonState, which stores them in the model and then re-evaluates the sleep
 * monitor, a polling coroutine that holds the sleep assertion while sessions are active. Launches
 * go the other way: a spec is built from the launch settings and the model's machine ID and handed
 * to the supervisor's start callback. The start, stop and restart paths share the ownership and
 * user-hold flags. Coroutines here hold a QPointer to this object, because it may be destroyed
 * while they are suspended.
 */
#include "VantorMac/App/DaemonControl.h"

#include "VantorMac/App/CredentialFiles.h"
#include "VantorMac/Daemon/DaemonEnvironment.h"
#include "VantorMac/KivoCli.h"
#include "VantorMac/State/PanelModel.h"
#include "VantorMac/System/SleepAssertion.h"
#include "VantorMac/System/UserAccount.h"

#include "KivoKit/Support/Timeout.h"

#include <QPointer>

#include <algorithm>

namespace VantorMac {

DaemonControl::DaemonControl(PanelModel& state, Supervisor supervisor, DaemonStatusProbe statusProbe,
                             std::shared_ptr<SleepAssertion> sleepAssertion, KivoKit::Clock& clock,
                             LaunchSettings launch, TerminationStopper terminationStopper)
    : m_state(state), m_supervisor(std::move(supervisor)), m_statusProbe(std::move(statusProbe)),
      m_sleepAssertion(std::move(sleepAssertion)), m_clock(clock), m_launch(std::move(launch)),
      m_terminationStopper(std::move(terminationStopper)) {}

// Cancelling ends a monitor that is still waiting: its loop tests the token before it touches the
// model again.
DaemonControl::~DaemonControl() {
    if (m_sleepMonitorTask)
        m_sleepMonitorTask->cancel();
}

QString DaemonControl::credentialsPath() const {
    return CredentialFiles::accessKeyPath(m_launch.kivoHomePath);
}

// ---- State reports and the sleep monitor ----

void DaemonControl::handleDaemonState(const DaemonState& state) {
    m_state.setDaemonState(state);
    switch (state.kind) {
    case DaemonState::Kind::failed:
        m_state.appendActivity(QStringLiteral("后台服务异常：") + state.message);
        break;
    case DaemonState::Kind::restarting:
        m_state.appendActivity(QStringLiteral("后台服务已退出，正在自动重启"));
        break;
    case DaemonState::Kind::external:
        m_daemonOwned = false;
        break;
    default:
        break;
    }
    // Must follow setDaemonState, because it reads isUp() back from the model. A report that the
    // daemon went down thus also releases the assertion.
    updateSleepAssertion();
}

void DaemonControl::updateSleepAssertion() {
    if (m_state.daemonState().isUp() && m_state.preventSleep()) {
        startSleepMonitor();
        return;
    }
    // The monitor is cancelled before the release; otherwise a probe still under way could switch
    // the assertion on again afterwards.
    if (m_sleepMonitorTask) {
        m_sleepMonitorTask->cancel();
        m_sleepMonitorTask.reset();
    }
    if (!m_sleepAssertion->setActive(false))
        m_state.setErrorMessage(QStringLiteral("无法释放防休眠 assertion。"));
}

// Also called while a monitor is running. Replacing it gives an immediate probe instead of waiting
// out the rest of the 5-second interval, and the old loop stops at its own cancelled token.
void DaemonControl::startSleepMonitor() {
    if (m_sleepMonitorTask)
        m_sleepMonitorTask->cancel();
    m_sleepMonitorTask.emplace();
    runSleepMonitor(m_sleepMonitorTask->token());
}

QCoro::Task<void> DaemonControl::runSleepMonitor(KivoKit::CancellationToken token) {
    QPointer<DaemonControl> self(this);
    KivoKit::Clock* clock = &m_clock;
    for (;;) {
        // This is also the exit after a cancelled sleep, whose exception is swallowed below. The
        // model is read only once self is known to exist.
        if (!self || token.isCancelled() || !m_state.daemonState().isUp())
            co_return;
        // The copy lives in the coroutine frame, so the probe outlasts this object if it is
        // destroyed during the await.
        const DaemonStatusProbe probe = m_statusProbe;
        const int sessions = co_await probe.activeSessionCount(token);
        // A replaced or cancelled monitor must not write its (possibly cut-short) answer over a newer one.
        if (!self || token.isCancelled())
            co_return;
        m_state.setActiveSessionCount(sessions);
        // The switch is read again because it may have changed during the probe. Two sessions with
        // the switch on hold the assertion; zero sessions release it while the loop keeps polling.
        if (!m_sleepAssertion->setActive(sessions >= 1 && m_state.preventSleep()))
            m_state.setErrorMessage(QStringLiteral("无法创建防休眠 assertion。"));
        try {
            co_await clock->sleep(sleepMonitorInterval, token);
        } catch (const KivoKit::CancelledError&) {
        }
    }
}

// ---- Starting and stopping ----

DaemonLaunchSpec DaemonControl::daemonLaunchSpec(const QString& executablePath,
                                                 bool forceReplaceExisting) const {
    DaemonEnvironment::Inputs inputs;
    inputs.appEnvironment = m_launch.environment();
    inputs.homePath = m_launch.userHomePath;
    inputs.kivoHomePath = m_launch.kivoHomePath;
    inputs.serverURL = m_launch.serverURL;
    inputs.shell = UserAccount::loginShell();
    inputs.userName = UserAccount::loginName();
    // Only PATH is taken from the augmented environment; without one there, searchPath keeps its
    // default.
    const EnvironmentMap augmented = m_launch.augmentedEnvironment();
    if (augmented.contains(QStringLiteral("PATH")))
        inputs.searchPath = augmented.value(QStringLiteral("PATH"));

    const QString& machineID = m_state.machineID();
    DaemonLaunchSpec spec;
    spec.executablePath = executablePath;
    spec.arguments = {QStringLiteral("daemon"), QStringLiteral("start-sync")};
    spec.environment = DaemonEnvironment::forDaemon(inputs);
    spec.logPath = m_launch.kivoHomePath + QStringLiteral("/logs/vantor-daemon.log");
    // An empty machine ID is passed as absent, so the identity never carries an empty string as an
    // ID.
    spec.identity = DaemonIdentity{m_launch.serverURL, QString::fromLatin1(kivoCliVersion),
                                   machineID.isEmpty() ? std::nullopt : std::optional<QString>(machineID)};
    spec.credentialsPath = credentialsPath();
    spec.replaceExistingDaemon = forceReplaceExisting;
    return spec;
}

QCoro::Task<bool> DaemonControl::startDaemon(bool forceReplaceExisting) {
    if (!m_state.credentialsExist())
        co_return false;
    // A configured command path wins; the lookup of "kivo" runs only without one.
    const std::optional<QString> executable = m_launch.daemonCommandPath
                                                  ? m_launch.daemonCommandPath
                                                  : m_launch.locateCommand(QStringLiteral("kivo"));
    if (!executable)
        co_return false;
    DaemonLaunchSpec spec = daemonLaunchSpec(*executable, forceReplaceExisting);
    // Set before the await, because a report of an external daemon during the launch clears the
    // flag, and setting it afterwards would undo that.
    m_daemonOwned = true;
    QPointer<DaemonControl> self(this);
    const auto start = m_supervisor.start;
    const bool launched = co_await start(std::move(spec));
    if (self && !launched)
        m_daemonOwned = false;
    co_return launched;
}

QCoro::Task<void> DaemonControl::stop(bool forceExternal) {
    return m_supervisor.stop(forceExternal);
}

void DaemonControl::restartDaemon() {
    m_heldByUser = false;
    // The pointer is a parameter, not a capture: the lambda object dies at the end of this
    // statement, while parameters are kept in the coroutine frame.
    [](QPointer<DaemonControl> self) -> QCoro::Task<void> {
        co_await self->stop(true);
        if (!self)
            co_return;
        // startDaemon can return early, without credentials or CLI, before it sets ownership, so
        // the flag is dropped here first.
        self->m_daemonOwned = false;
        try {
            co_await self->startDaemon(true);
        } catch (const std::exception&) {
            // Reported through the supervisor's failed state.
        }
    }(QPointer<DaemonControl>(this));
}

// Both flags change before the stop begins, so a refresh that runs meanwhile already sees the
// user's hold.
void DaemonControl::stopDaemon() {
    m_daemonOwned = false;
    m_heldByUser = true;
    [](QPointer<DaemonControl> self) -> QCoro::Task<void> {
        co_await self->stop(false);
    }(QPointer<DaemonControl>(this));
}

// The grace is the timeout less quitKillReserve, never below zero: a 5-second timeout leaves 4000
// ms, and one of a second or less leaves none. A custom stopper gets no grace; only runWithTimeout
// limits it.
void DaemonControl::stopForApplicationTermination(KivoKit::Clock::Duration timeout,
                                                  std::function<void()> completion) {
    m_daemonOwned = false;
    std::function<QCoro::Task<void>(KivoKit::CancellationToken)> stopOperation;
    if (m_terminationStopper) {
        stopOperation = [stopper = m_terminationStopper](KivoKit::CancellationToken) {
            return stopper();
        };
    } else {
        // The daemon's grace ends early enough for the kill and the app's exit to fit in the time limit.
        const auto grace =
            std::max(std::chrono::duration_cast<std::chrono::milliseconds>(timeout - quitKillReserve),
                     std::chrono::milliseconds::zero());
        QPointer<DaemonControl> self(this);
        stopOperation = [self, grace](KivoKit::CancellationToken) -> QCoro::Task<void> {
            if (!self)
                co_return;
            if (self->m_supervisor.stopWithin)
                co_await self->m_supervisor.stopWithin(grace);
            else
                co_await self->stop(false);
        };
    }
    [](KivoKit::Clock* clock, KivoKit::Clock::Duration limit,
       std::function<QCoro::Task<void>(KivoKit::CancellationToken)> operation,
       std::function<void()> done) -> QCoro::Task<void> {
        co_await KivoKit::runWithTimeout(*clock, limit, std::move(operation));
        if (done)
            done();
    }(&m_clock, timeout, std::move(stopOperation), std::move(completion));
}

void DaemonControl::killDaemonWithoutGrace() {
    if (m_supervisor.killWithoutGrace)
        m_supervisor.killWithoutGrace();
}

} // namespace VantorMac
