// The model's system refresh, daemon control, sleep monitor and stop on quit.

#include "VantorMac/App/VantorModel.h"

#include "VantorMac/Daemon/DaemonEnvironment.h"
#include "VantorMac/System/InstalledCommand.h"
#include "VantorMac/System/UserAccount.h"

#include "KivoKit/Support/ScopeExit.h"
#include "KivoKit/Support/Timeout.h"

#include <QFileInfo>
#include <QPointer>

namespace VantorMac {

namespace {

// Settings key that records that automatic registration was tried. Under another name the old mark
// would no longer be found, and the registration would run once more.
constexpr char loginItemAutoRegisteredKey[] = "loginItemAutoRegistered";
// How often the sleep monitor asks the daemon for its sessions.
constexpr auto sleepMonitorInterval = std::chrono::seconds(5);

} // namespace

// ---- System refresh ----

void VantorModel::refreshSystemState() {
    // Time-dependent texts ("已绑定 N 天") move on when the user looks again.
    updateDerived();
    // One refresh at a time: a call made while another runs is dropped, not queued.
    if (m_uiPreviewEnabled || m_refreshTask)
        return;
    // The handle must exist before the coroutine starts, which needs its token and clears the
    // field when it ends.
    m_refreshTask.emplace();
    runRefresh(m_refreshTask->token());
}

// Reads the dependencies, then the login item, since the steps after them decide by both; then it
// may register the login item and start the daemon, and counts sessions last. The model can be
// destroyed or the refresh cancelled during any co_await, so both are checked after each one
// before a member is touched.
QCoro::Task<void> VantorModel::runRefresh(KivoKit::CancellationToken token) {
    QPointer<VantorModel> self(this);
    KivoKit::ScopeExit clear{[self, token] {
        // Only our own handle: the model may be gone, or a later refresh may hold the field.
        if (self && self->m_refreshTask && !token.isCancelled())
            self->m_refreshTask.reset();
    }};

    // The local copy keeps the probe alive should the model go while the snapshot is under way.
    const auto dependencyProbe = m_dependencyProbe;
    DependencySnapshot dependencies = co_await dependencyProbe->snapshot();
    if (!self || token.isCancelled())
        co_return;
    setDependencies(std::move(dependencies));

    const auto loginItemManager = m_loginItemManager;
    LoginItemStatus loginItem = co_await loginItemManager->currentStatus();
    if (!self || token.isCancelled())
        co_return;
    setLoginItem(std::move(loginItem));

    // An item that is already enabled needs nothing. Passing false limits this to one attempt,
    // remembered in the settings.
    if (m_credentialsExist && m_dependencies.kivo.isAvailable() &&
        m_loginItem.kind() == LoginItemStatus::Kind::disabled) {
        co_await registerLoginItemAutomatically(false);
        if (!self || token.isCancelled())
            co_return;
    }

    // A daemon the user stopped stays stopped: stopDaemon() sets the hold, and refreshes leave the
    // daemon alone until restartDaemon() clears it.
    if (m_credentialsExist && m_autostartDaemon && !m_daemonHeldByUser) {
        const bool credentialsNewer =
            m_daemonStatusProbe.credentialFileIsNewerThanDaemonStart(accessKeyPath());
        // Three outcomes: true replaces a daemon that started before the credential file last
        // changed; false starts one where none is up and none is owned; empty leaves things as
        // they are. The ownership check also covers a start still under way, when the daemon may
        // not yet count as up.
        std::optional<bool> replace;
        if (credentialsNewer)
            replace = true;
        else if (!daemonIsUp() && !m_daemonOwned)
            replace = false;
        if (replace) {
            try {
                co_await startDaemon(*replace);
            } catch (const std::exception&) {
                // The supervisor's failed state report tells the user.
            }
            if (!self || token.isCancelled())
                co_return;
        }
    }

    // A copy, so that the call does not depend on the model's member while it is suspended.
    const DaemonStatusProbe probe = m_daemonStatusProbe;
    const int sessions = co_await probe.activeSessionCount();
    if (!self || token.isCancelled())
        co_return;
    setActiveSessionCount(sessions);
}

QCoro::Task<void> VantorModel::registerLoginItemAutomatically(bool force) {
    if (!m_automaticallyRegisterLoginItem)
        co_return;
    // `force` passes over the earlier mark, but not the setting checked above.
    if (!force && m_defaults->value(QLatin1String(loginItemAutoRegisteredKey)).toBool())
        co_return;
    // Marked before the attempt, so a failed registration is not retried on every refresh.
    m_defaults->setValue(QLatin1String(loginItemAutoRegisteredKey), true);
    // Writes the mark to disk now, so that it survives the app ending during the attempt.
    m_defaults->sync();
    QPointer<VantorModel> self(this);
    const auto manager = m_loginItemManager;
    LoginItemStatus status = co_await manager->setEnabled(true);
    if (self)
        setLoginItem(std::move(status));
}

DaemonLaunchSpec VantorModel::daemonLaunchSpec(const QString& executablePath,
                                               bool forceReplaceExisting) const {
    DaemonEnvironment::Inputs inputs;
    inputs.appEnvironment = environment();
    inputs.homePath = m_userHomePath;
    inputs.kivoHomePath = m_kivoHomePath;
    inputs.serverURL = m_serverURL;
    inputs.shell = UserAccount::loginShell();
    inputs.userName = UserAccount::loginName();
    // Of the augmented environment only PATH is used; without one, `searchPath` keeps its default.
    const EnvironmentMap augmented = m_augmentedEnvironment();
    if (augmented.contains(QStringLiteral("PATH")))
        inputs.searchPath = augmented.value(QStringLiteral("PATH"));

    DaemonLaunchSpec spec;
    spec.executablePath = executablePath;
    spec.arguments = {QStringLiteral("daemon"), QStringLiteral("start-sync")};
    spec.environment = DaemonEnvironment::forDaemon(inputs);
    spec.logPath = m_kivoHomePath + QStringLiteral("/logs/vantor-daemon.log");
    // An empty machine ID is passed as absent, not as an empty string.
    spec.identity =
        DaemonIdentity{m_serverURL, QString::fromLatin1(kivoCliVersion),
                       m_machineID.isEmpty() ? std::nullopt : std::optional<QString>(m_machineID)};
    spec.credentialsPath = accessKeyPath();
    spec.replaceExistingDaemon = forceReplaceExisting;
    return spec;
}

// Gives false without trying when there are no credentials or no command is found. Exceptions from
// the start pass through to the caller, and both callers here catch them.
QCoro::Task<bool> VantorModel::startDaemon(bool forceReplaceExisting) {
    if (!m_credentialsExist)
        co_return false;
    // A configured path wins, and the locator is then not asked.
    const std::optional<QString> executable =
        m_daemonCommandPath ? m_daemonCommandPath : m_commandLocator(QStringLiteral("kivo"));
    if (!executable)
        co_return false;
    DaemonLaunchSpec spec = daemonLaunchSpec(*executable, forceReplaceExisting);
    // Claimed before the wait, so a refresh running meanwhile does not take the daemon for unowned
    // and begin a second start. It is given back below if nothing was launched.
    m_daemonOwned = true;
    QPointer<VantorModel> self(this);
    bool launched = false;
    if (m_daemonStart)
        launched = co_await m_daemonStart(std::move(spec));
    else
        launched = co_await m_daemon->start(std::move(spec));
    if (self && !launched)
        m_daemonOwned = false;
    co_return launched;
}

void VantorModel::refreshPermissions() {
    if (m_uiPreviewEnabled)
        return;
    const auto probe = m_permissionProbe;
    applyPermissions(probe->snapshot(), ++m_permissionGeneration);
}

void VantorModel::requestAutomationAuthorization() {
    // Shares the counter with refreshPermissions(), so a plain snapshot begun earlier cannot
    // overwrite the answer to this request.
    const auto probe = m_permissionProbe;
    applyPermissions(probe->requestAutomationAccess(), ++m_permissionGeneration);
}

// With requests 1 and 2 both in flight the counter stands at 2: whenever request 1 finishes, 1 !=
// 2 and its result is dropped.
QCoro::Task<void> VantorModel::applyPermissions(QCoro::Task<PermissionSnapshot> snapshot,
                                                quint64 generation) {
    QPointer<VantorModel> self(this);
    const auto probe = m_permissionProbe; // keeps the probe alive while its task runs
    PermissionSnapshot result = co_await std::move(snapshot);
    // Only the newest request decides: an older probe that finishes late holds an older picture.
    if (self && generation == m_permissionGeneration)
        setPermissions(std::move(result));
}

void VantorModel::toggleLoginItem() {
    // The pointer is a parameter, not a capture: parameters are copied into the coroutine's frame,
    // while captures would die with the temporary lambda at its first suspension.
    [](QPointer<VantorModel> self) -> QCoro::Task<void> {
        const bool enable = !self->m_loginItem.isEnabled();
        const auto manager = self->m_loginItemManager;
        LoginItemStatus status = co_await manager->setEnabled(enable);
        if (self)
            self->setLoginItem(std::move(status));
    }(QPointer<VantorModel>(this));
}

// ---- Daemon state, sleep monitor ----

void VantorModel::handleDaemonState(const DaemonState& state) {
    // Stored first, because updateSleepAssertion() at the end decides by daemonIsUp().
    setDaemonState(state);
    switch (state.kind) {
    case DaemonState::Kind::failed:
        appendActivity(QStringLiteral("后台服务异常：") + state.message);
        break;
    case DaemonState::Kind::restarting:
        appendActivity(QStringLiteral("后台服务已退出，正在自动重启"));
        break;
    case DaemonState::Kind::external:
        // Another process's daemon is not the app's, so a claim made by startDaemon() is dropped.
        m_daemonOwned = false;
        break;
    default:
        break;
    }
    updateSleepAssertion();
}

void VantorModel::updateSleepAssertion() {
    // The assertion is not taken here: the monitor does that once it knows of a running session.
    if (daemonIsUp() && m_preventSleep) {
        startSleepMonitor();
        return;
    }
    // The monitor is cancelled before the assertion is released; one left running could switch it
    // on again with its next answer.
    if (m_sleepMonitorTask) {
        m_sleepMonitorTask->cancel();
        m_sleepMonitorTask.reset();
    }
    if (!m_sleepAssertion->setActive(false))
        setErrorMessage(QStringLiteral("无法释放防休眠 assertion。"));
}

void VantorModel::startSleepMonitor() {
    // A new monitor asks for the sessions at once, where the old one might still be sleeping out
    // its five seconds.
    if (m_sleepMonitorTask)
        m_sleepMonitorTask->cancel();
    m_sleepMonitorTask.emplace();
    runSleepMonitor(m_sleepMonitorTask->token());
}

QCoro::Task<void> VantorModel::runSleepMonitor(KivoKit::CancellationToken token) {
    QPointer<VantorModel> self(this);
    KivoKit::Clock* clock = m_clock;
    for (;;) {
        if (!self || token.isCancelled() || !daemonIsUp())
            co_return;
        const DaemonStatusProbe probe = m_daemonStatusProbe;
        const int sessions = co_await probe.activeSessionCount(token);
        // A replaced or cancelled monitor must not write its (possibly cut-short) answer over a newer one.
        if (!self || token.isCancelled())
            co_return;
        setActiveSessionCount(sessions);
        // With no session the assertion is released, with one or more it is held. `m_preventSleep`
        // is read again because it may have changed during the wait.
        if (!m_sleepAssertion->setActive(sessions >= 1 && m_preventSleep))
            setErrorMessage(QStringLiteral("无法创建防休眠 assertion。"));
        try {
            // Cancelling cuts the sleep short. The exception needs no handling, as the loop's
            // first check then ends the task.
            co_await clock->sleep(sleepMonitorInterval, token);
        } catch (const KivoKit::CancelledError&) {
        }
    }
}

// ---- Daemon control ----

void VantorModel::restartDaemon() {
    // Lifts the hold left by stopDaemon(), so later refreshes may start the daemon again too.
    m_daemonHeldByUser = false;
    [](QPointer<VantorModel> self) -> QCoro::Task<void> {
        // Unlike stopDaemon(), this passes true for `forceExternal`, and the start below asks for
        // replacement as well.
        co_await self->stopSupervisedDaemon(true);
        if (!self)
            co_return;
        // Cleared between stop and start, as startDaemon() claims ownership only once it has
        // credentials and a command; if it returns early, none is left claimed.
        self->m_daemonOwned = false;
        try {
            co_await self->startDaemon(true);
        } catch (const std::exception&) {
            // Reported through the supervisor's failed state.
        }
    }(QPointer<VantorModel>(this));
}

void VantorModel::stopDaemon() {
    // Both flags change before the stop begins, so a refresh that reaches its autostart step
    // meanwhile finds the hold and starts nothing.
    m_daemonOwned = false;
    m_daemonHeldByUser = true;
    [](QPointer<VantorModel> self) -> QCoro::Task<void> {
        co_await self->stopSupervisedDaemon(false);
    }(QPointer<VantorModel>(this));
}

QCoro::Task<void> VantorModel::stopSupervisedDaemon(bool forceExternal) {
    // Not a coroutine itself: it returns the chosen stop's task for the caller to await.
    if (m_daemonStop)
        return m_daemonStop(forceExternal);
    return m_daemon->stop(forceExternal);
}

// ---- Quit ----

void VantorModel::stopForApplicationTermination(KivoKit::Clock::Duration timeout,
                                                std::function<void()> completion) {
    if (m_pairingTask)
        m_pairingTask->cancel();
    if (m_timerTask) {
        m_timerTask->cancel();
        m_timerTask.reset();
    }
    m_daemonOwned = false;

    std::function<QCoro::Task<void>(KivoKit::CancellationToken)> stop;
    if (m_terminationStopper) {
        // Holds its own copy of the stopper, so it does not reach back into the model when it
        // runs.
        stop = [stopper = m_terminationStopper](KivoKit::CancellationToken) {
            return stopper();
        };
    } else {
        // The operation may run after the model is gone; there is then nothing left to stop
        // through it.
        QPointer<VantorModel> self(this);
        stop = [self](KivoKit::CancellationToken) -> QCoro::Task<void> {
            if (self)
                co_await self->stopSupervisedDaemon(false);
        };
    }
    // Everything needed after the wait is passed as a parameter and lives in the coroutine's
    // frame, so `done` can still run if the model has been destroyed by then. An empty `done` is
    // allowed.
    [](KivoKit::Clock* clock, KivoKit::Clock::Duration limit,
       std::function<QCoro::Task<void>(KivoKit::CancellationToken)> operation,
       std::function<void()> done) -> QCoro::Task<void> {
        co_await KivoKit::runWithTimeout(*clock, limit, std::move(operation));
        if (done)
            done();
    }(m_clock, timeout, std::move(stop), std::move(completion));
}

} // namespace VantorMac
