#pragma once

#include "VantorMac/System/DependencyProbe.h"
#include "VantorMac/System/LoginItemManaging.h"
#include "VantorMac/System/PermissionProbe.h"

#include "KivoKit/Support/Cancellation.h"

#include <QCoroTask>
#include <QObject>

#include <memory>
#include <optional>

class QSettings;

namespace VantorMac {

class DaemonControl;
class PanelModel;

// The model's view of the system: probes the components and the login item, registers the login item once
// on its own, starts or replaces the daemon when the credentials call for it, reads the session count, and
// reads the permissions. Nothing runs while the panel is a preview.
class SystemRefresh : public QObject {
public:
    struct Options {
        bool uiPreviewEnabled = false;
        bool autostartDaemon = true;
        bool automaticallyRegisterLoginItem = true;
        // Refreshes asked for before release() wait for it (see release()).
        bool startHeld = false;
    };

    // The user-defaults key that records the one automatic login-item registration.
    static constexpr char loginItemAutoRegisteredKey[] = "loginItemAutoRegistered";

    SystemRefresh(PanelModel& state, std::shared_ptr<DependencyProbing> dependencyProbe,
                  std::shared_ptr<LoginItemManaging> loginItemManager,
                  std::shared_ptr<PermissionProbing> permissionProbe, std::shared_ptr<QSettings> defaults,
                  DaemonControl& daemon, Options options);
    ~SystemRefresh() override;

    // One refresh at a time: a call while one runs does nothing.
    void refreshSystemState();
    bool isRefreshing() const { return m_refreshTask.has_value(); }
    // Registers the login item unless it was done once already (`force` skips that rule); never in an
    // isolated Kivo home.
    QCoro::Task<void> registerLoginItemAutomatically(bool force);

    // Reads the permissions; a call while a reading (or an automation request) runs joins it.
    void refreshPermissions();
    bool isReadingPermissions() const { return m_permissionsInFlight; }
    // Always starts its own request, whose fresh reading then decides.
    void requestAutomationAuthorization();
    void toggleLoginItem();
    // Registers the login item, then reads the permissions afresh; a refusal shows in the error banner.
    void enableLoginItem();

    // Runs the refreshes asked for while held, in the order the app asks for them at start (the system
    // state, then the permissions), each once. The app holds them while it brings up its first frame: they
    // start a dozen programs that would compete with it. Does nothing when not held.
    void release();
    bool isHeld() const { return m_held; }

private:
    QCoro::Task<void> runRefresh(KivoKit::CancellationToken token);
    QCoro::Task<void> applyPermissions(QCoro::Task<PermissionSnapshot> snapshot, quint64 generation);

    PanelModel& m_state;
    std::shared_ptr<DependencyProbing> m_dependencyProbe;
    std::shared_ptr<LoginItemManaging> m_loginItemManager;
    std::shared_ptr<PermissionProbing> m_permissionProbe;
    std::shared_ptr<QSettings> m_defaults;
    DaemonControl& m_daemon;
    Options m_options;

    std::optional<KivoKit::CancellationSource> m_refreshTask;
    quint64 m_permissionGeneration = 0;
    bool m_permissionsInFlight = false;
    bool m_held = false;
    bool m_systemStateWanted = false;
    bool m_permissionsWanted = false;
};

} // namespace VantorMac
