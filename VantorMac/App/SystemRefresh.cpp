#include "VantorMac/App/SystemRefresh.h"

#include "VantorMac/App/AppLogging.h"
#include "VantorMac/App/DaemonControl.h"
#include "VantorMac/State/PanelModel.h"

#include "KivoKit/Support/ScopeExit.h"

#include <QPointer>
#include <QSettings>

#include <utility>

namespace VantorMac {

SystemRefresh::SystemRefresh(PanelModel& state, std::shared_ptr<DependencyProbing> dependencyProbe,
                             std::shared_ptr<LoginItemManaging> loginItemManager,
                             std::shared_ptr<PermissionProbing> permissionProbe,
                             std::shared_ptr<QSettings> defaults, DaemonControl& daemon, Options options)
    : m_state(state), m_dependencyProbe(std::move(dependencyProbe)),
      m_loginItemManager(std::move(loginItemManager)), m_permissionProbe(std::move(permissionProbe)),
      m_defaults(std::move(defaults)), m_daemon(daemon), m_options(options), m_held(options.startHeld) {}

SystemRefresh::~SystemRefresh() {
    if (m_refreshTask)
        m_refreshTask->cancel();
}

void SystemRefresh::refreshSystemState() {
    // Time-dependent texts ("已绑定 N 天") move on when the user looks again.
    m_state.updateDerived();
    if (m_options.uiPreviewEnabled || m_refreshTask)
        return;
    if (m_held) {
        m_systemStateWanted = true;
        return;
    }
    m_refreshTask.emplace();
    runRefresh(m_refreshTask->token());
}

QCoro::Task<void> SystemRefresh::runRefresh(KivoKit::CancellationToken token) {
    QPointer<SystemRefresh> self(this);
    KivoKit::ScopeExit clear{[self, token] {
        // Only our own handle: the part may be gone, or a later refresh may hold the field.
        if (self && self->m_refreshTask && !token.isCancelled())
            self->m_refreshTask.reset();
    }};

    const auto dependencyProbe = m_dependencyProbe;
    DependencySnapshot dependencies = co_await dependencyProbe->snapshot();
    if (!self || token.isCancelled())
        co_return;
    m_state.setDependencies(std::move(dependencies));

    const auto loginItemManager = m_loginItemManager;
    LoginItemStatus loginItem = co_await loginItemManager->currentStatus();
    if (!self || token.isCancelled())
        co_return;
    m_state.setLoginItem(std::move(loginItem));

    if (m_state.credentialsExist() && m_state.dependencies().kivo.isAvailable() &&
        m_state.loginItem().kind() == LoginItemStatus::Kind::disabled) {
        co_await registerLoginItemAutomatically(false);
        if (!self || token.isCancelled())
            co_return;
    }

    if (m_state.credentialsExist() && m_options.autostartDaemon && !m_daemon.isHeldByUser()) {
        const bool credentialsNewer =
            m_daemon.statusProbe().credentialFileIsNewerThanDaemonStart(m_daemon.credentialsPath());
        std::optional<bool> replace;
        if (credentialsNewer)
            replace = true;
        else if (!m_state.daemonState().isUp() && !m_daemon.daemonOwned())
            replace = false;
        if (replace) {
            try {
                co_await m_daemon.startDaemon(*replace);
            } catch (const std::exception&) {
                // The supervisor's failed state report tells the user.
            }
            if (!self || token.isCancelled())
                co_return;
        }
    }

    const DaemonStatusProbe probe = m_daemon.statusProbe();
    const int sessions = co_await probe.activeSessionCount();
    if (!self || token.isCancelled())
        co_return;
    m_state.setActiveSessionCount(sessions);
    qCDebug(lcRefresh) << "system refresh done";
}

QCoro::Task<void> SystemRefresh::registerLoginItemAutomatically(bool force) {
    if (!m_options.automaticallyRegisterLoginItem)
        co_return;
    if (!force && m_defaults->value(QLatin1String(loginItemAutoRegisteredKey)).toBool())
        co_return;
    // Marked before the attempt, so a failed registration is not retried on every refresh.
    m_defaults->setValue(QLatin1String(loginItemAutoRegisteredKey), true);
    m_defaults->sync();
    QPointer<SystemRefresh> self(this);
    const auto manager = m_loginItemManager;
    LoginItemStatus status = co_await manager->setEnabled(true);
    if (self)
        m_state.setLoginItem(std::move(status));
}

void SystemRefresh::refreshPermissions() {
    // A request while a probe runs joins it: the tray, the panel coming on screen and the app becoming
    // active all ask at once, and each probe runs a dozen programs.
    if (m_options.uiPreviewEnabled || m_permissionsInFlight)
        return;
    if (m_held) {
        m_permissionsWanted = true;
        return;
    }
    const auto probe = m_permissionProbe;
    applyPermissions(probe->snapshot(), ++m_permissionGeneration);
}

void SystemRefresh::release() {
    if (!m_held)
        return;
    m_held = false;
    if (std::exchange(m_systemStateWanted, false))
        refreshSystemState();
    if (std::exchange(m_permissionsWanted, false))
        refreshPermissions();
}

void SystemRefresh::requestAutomationAuthorization() {
    const auto probe = m_permissionProbe;
    applyPermissions(probe->requestAutomationAccess(), ++m_permissionGeneration);
}

QCoro::Task<void> SystemRefresh::applyPermissions(QCoro::Task<PermissionSnapshot> snapshot,
                                                  quint64 generation) {
    m_permissionsInFlight = true;
    QPointer<SystemRefresh> self(this);
    const auto probe = m_permissionProbe; // keeps the probe alive while its task runs
    PermissionSnapshot result = co_await std::move(snapshot);
    // Only the newest request decides: an older probe that finishes late holds an older picture.
    if (self && generation == m_permissionGeneration) {
        m_permissionsInFlight = false;
        m_state.setPermissions(std::move(result));
    }
}

void SystemRefresh::toggleLoginItem() {
    [](QPointer<SystemRefresh> self) -> QCoro::Task<void> {
        const bool enable = !self->m_state.loginItem().isEnabled();
        const auto manager = self->m_loginItemManager;
        LoginItemStatus status = co_await manager->setEnabled(enable);
        if (self)
            self->m_state.setLoginItem(std::move(status));
    }(QPointer<SystemRefresh>(this));
}

void SystemRefresh::enableLoginItem() {
    [](QPointer<SystemRefresh> self) -> QCoro::Task<void> {
        const auto manager = self->m_loginItemManager;
        LoginItemStatus status = co_await manager->setEnabled(true);
        if (!self)
            co_return;
        // The permission row asked for it: unlike the footer's switch, a refusal says why.
        if (status.kind() == LoginItemStatus::Kind::unavailable)
            self->m_state.setErrorMessage(QStringLiteral("无法开启开机自动运行：") + status.message());
        self->m_state.setLoginItem(std::move(status));
        // A reading already under way may predate the change: this one starts afresh, and decides.
        if (!self->m_options.uiPreviewEnabled) {
            const auto probe = self->m_permissionProbe;
            self->applyPermissions(probe->snapshot(), ++self->m_permissionGeneration);
        }
    }(QPointer<SystemRefresh>(this));
}

} // namespace VantorMac
