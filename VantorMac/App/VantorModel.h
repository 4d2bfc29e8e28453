#pragma once

#include "VantorMac/App/ComponentInstaller.h"
#include "VantorMac/App/CredentialFileStore.h"
#include "VantorMac/App/DaemonControl.h"
#include "VantorMac/App/PairingFlow.h"
#include "VantorMac/App/SystemRefresh.h"
#include "VantorMac/Daemon/DaemonSupervisor.h"
#include "VantorMac/State/PanelModel.h"
#include "VantorMac/System/SleepAssertion.h"

#include "KivoKit/Support/Clock.h"

#include <QCoroTask>
#include <QSettings>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace VantorMac {

// Construction values of the model, for the composition root (AppLifecycle::makeModel). Anything left
// empty gets the application's real collaborator or setting; tests put fakes and seams here.
struct VantorModelOptions {
    using TerminationStopper = DaemonControl::TerminationStopper;
    using PasteboardWriter = PairingFlow::PasteboardWriter;
    using UrlOpener = ComponentInstaller::UrlOpener;
    using WallClock = PanelModel::WallClock;
    using EnvironmentProvider = std::function<EnvironmentMap()>;

    std::optional<QUrl> serverURLOverride;
    std::optional<QString> homePathOverride; // loses against KIVO_HOME_DIR
    std::shared_ptr<TerminalPairingClienting> pairingClient;
    std::shared_ptr<DependencyProbing> dependencyProbe;
    std::shared_ptr<LoginItemManaging> loginItemManager;
    std::shared_ptr<PermissionProbing> permissionProbe;
    std::shared_ptr<TerminalCommandOpening> terminalCommandOpener;
    bool autostartDaemon = true;
    // The refreshes wait for VantorModel::releaseRefreshes(); the app holds them while it starts.
    bool holdRefreshes = false;
    std::optional<bool> automaticallyRegisterLoginItem; // default: unless the Kivo home is isolated
    std::optional<bool> migrateLegacyLaunchAgent;       // default: unless the Kivo home is isolated
    std::optional<QString> legacyLaunchAgentPlistPath;  // default: LaunchAgentMigration::legacyPlistPath()
    std::optional<QString> daemonCommandPath;
    std::shared_ptr<QSettings> defaults;           // holds "loginItemAutoRegistered"
    std::shared_ptr<CommandRunning> installRunner; // default: a runner with the install time-out
    CommandLocator commandLocator;                 // default: InstalledCommand::find
    TerminationStopper terminationStopper;

    std::shared_ptr<CommandRunning> migrationRunner;   // default: the shared runner
    std::shared_ptr<CommandRunning> probeRunner;       // the default probes' runner; default: the shared one
    std::shared_ptr<SleepAssertion> sleepAssertion;    // default: a logind sleep inhibitor
    KivoKit::Clock* clock = &KivoKit::Clock::system(); // sleeps and waits; must outlive the model
    WallClock wallClock;                               // default: the local date and time
    std::optional<EnvironmentMap> environment;         // default: the process environment
    QString userHomePath;                              // default: the user's home folder
    EnvironmentProvider augmentedEnvironment;          // default: CommandRunner::augmentedEnvironment()
    // Replace the supervisor's start and stop (tests of the model's own decisions); empty: the supervisor.
    std::function<QCoro::Task<bool>(DaemonLaunchSpec)> daemonStart;
    std::function<QCoro::Task<void>(bool forceExternal)> daemonStop;
    DaemonSupervisor::Configuration supervisorConfiguration;
    DaemonSupervisor::ProcessFactory processFactory;
    std::chrono::milliseconds statusProbeGracePeriod = DaemonStatusProbe::defaultTerminationGracePeriod;
    CredentialFileStore::FileProtector protectFile; // sets 0600; default: QFile::setPermissions
    PasteboardWriter pasteboardWriter;              // default: the system clipboard
    UrlOpener urlOpener;                            // default: the desktop's file manager / browser
    QString toolchainInstallCommand;                // default: from the distribution (os-release)
};

// The application's single observable state object and the one the panel binds to. A thin façade: the
// state, its notifications and derivations come from PanelModel; each operation goes to the part that owns
// it (credential files, pairing flow, system refresh, daemon control with the sleep monitor, installs).
// Lives on the main thread; operations with asynchronous work start their own task and return at once.
class VantorModel final : public PanelModel {
    Q_OBJECT

public:
    using Screen = VantorMac::Screen;
    using Options = VantorModelOptions;

    // Everything the model is made of, settled and complete: the composition root builds it.
    struct Collaborators {
        // Settings.
        QUrl serverURL;
        QString userHomePath;
        QString kivoHomePath;
        bool uiPreviewEnabled = false;
        bool autostartDaemon = true;
        bool automaticallyRegisterLoginItem = true;
        // The first refresh (and any asked for meanwhile) waits for releaseRefreshes().
        bool holdRefreshes = false;
        std::optional<QString> daemonCommandPath;
        QString toolchainInstallCommand;
        // The app's environment, read afresh at each use.
        std::function<EnvironmentMap()> environment;
        std::function<EnvironmentMap()> augmentedEnvironment;
        // Removes a legacy launch agent at construction; empty: nothing to do.
        std::function<bool()> migrateLegacyLaunchAgent;

        std::shared_ptr<QNetworkAccessManager> network; // the pairing client's
        std::shared_ptr<TerminalPairingClienting> pairingClient;
        std::shared_ptr<DependencyProbing> dependencyProbe;
        std::shared_ptr<LoginItemManaging> loginItemManager;
        std::shared_ptr<PermissionProbing> permissionProbe;
        std::shared_ptr<TerminalCommandOpening> terminalCommandOpener;
        std::shared_ptr<QSettings> defaults;
        std::shared_ptr<CommandRunning> installRunner;
        CommandLocator commandLocator;
        std::shared_ptr<SleepAssertion> sleepAssertion;
        KivoKit::Clock* clock = nullptr;
        WallClock wallClock;
        CredentialFileStore::FileProtector protectFile;
        PairingFlow::PasteboardWriter pasteboardWriter;
        ComponentInstaller::UrlOpener urlOpener;
        DaemonControl::TerminationStopper terminationStopper;
        std::optional<DaemonStatusProbe> statusProbe;
        std::unique_ptr<DaemonSupervisor> supervisor;
        DaemonControl::Supervisor supervisorLink; // start and stop: the supervisor's, or a test's
    };

    explicit VantorModel(Collaborators collaborators, QObject* parent = nullptr);
    ~VantorModel() override;

    // The built-in relay server.
    static const QUrl& productionServerURL();
    // KIVO_HOME_DIR names another folder than the default "~/.kivo" (links resolved).
    static bool hasIsolatedKivoHome();
    static bool hasIsolatedKivoHome(const EnvironmentMap& environment, const QString& userHomePath);
    // The Kivo home folder: KIVO_HOME_DIR ("~" expanded), else the override, else "~/.kivo".
    static QString kivoHomePath(const EnvironmentMap& environment,
                                const std::optional<QString>& homePathOverride, const QString& userHomePath);
    static QString toolchainInstallCommand(const QString& osRelease) {
        return ComponentInstaller::toolchainInstallCommand(osRelease);
    }
    static std::optional<QString> userMessage(std::exception_ptr error) {
        return PairingFlow::userMessage(std::move(error));
    }

    const QUrl& serverURL() const { return m_serverURL; }
    const QString& kivoHomePath() const { return m_kivoHomePath; }
    const QString& userHomePath() const { return m_userHomePath; }
    QString accessKeyPath() const { return m_credentials->accessKeyPath(); }
    QString settingsPath() const { return m_credentials->settingsPath(); }

    // The parts.
    CredentialFileStore& credentials() { return *m_credentials; }
    DaemonControl& daemonControl() { return *m_daemonControl; }
    SystemRefresh& systemRefresh() { return *m_refresh; }
    PairingFlow& pairing() { return *m_pairing; }
    ComponentInstaller& installer() { return *m_installer; }

    // ---- Screens and the test hook ----
    void selectScreen(Screen screen) override;
    // "pairing" opens a pairing window unless bound, "permissions" shows that screen; only with an isolated
    // Kivo home.
    void applyQAHook(const QString& value);

    // ---- Credential files and binding ----
    void loadCredentials() { m_credentials->loadCredentials(); }
    void confirmUnbind() override { m_credentials->confirmUnbind(); }

    // ---- System refresh ----
    bool awaitsFirstReadings() const override;
    void refreshSystemState() override { m_refresh->refreshSystemState(); }
    void refreshPermissions() override { m_refresh->refreshPermissions(); }
    // Starts the refreshes held since construction (Collaborators::holdRefreshes).
    void releaseRefreshes() { m_refresh->release(); }
    void toggleLoginItem() override { m_refresh->toggleLoginItem(); }
    void enableLoginItem() override { m_refresh->enableLoginItem(); }
    void requestAutomationAuthorization() override { m_refresh->requestAutomationAuthorization(); }
    QCoro::Task<void> registerLoginItemAutomatically(bool force) {
        return m_refresh->registerLoginItemAutomatically(force);
    }

    // ---- Daemon control, sleep monitor, termination ----
    // Throws DaemonLaunchError.
    QCoro::Task<bool> startDaemon(bool forceReplaceExisting) {
        return m_daemonControl->startDaemon(forceReplaceExisting);
    }
    void handleDaemonState(const DaemonState& state) { m_daemonControl->handleDaemonState(state); }
    void updateSleepAssertion() override { m_daemonControl->updateSleepAssertion(); }
    void restartDaemon() override { m_daemonControl->restartDaemon(); }
    void stopDaemon() override { m_daemonControl->stopDaemon(); }
    // Stops pairing and the daemon the app started, at most `timeout` long; `completion` runs once.
    void stopForApplicationTermination(KivoKit::Clock::Duration timeout, std::function<void()> completion);

    // ---- Pairing ----
    void requestPairing() override { m_pairing->requestPairing(); }
    void startPairing() override { m_pairing->startPairing(); }
    void cancelPairing() override { m_pairing->cancelPairing(); }
    void copyCode() override { m_pairing->copyCode(); }
    void clearError() override { m_pairing->clearError(); }

    // ---- Installs and terminal login ----
    void installComponents(const QList<InstallableComponent>& components) override {
        m_installer->installComponents(components);
    }
    void installMissingComponents() override { m_installer->installMissingComponents(); }
    void openLogs() override { m_installer->openLogs(); }
    void openTerminalLogin(const QString& command) override { m_installer->openTerminalLogin(command); }

private:
    QUrl m_serverURL;
    QString m_userHomePath;
    QString m_kivoHomePath;
    std::function<EnvironmentMap()> m_environment;
    std::shared_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<DaemonSupervisor> m_supervisor;
    std::unique_ptr<DaemonControl> m_daemonControl;
    std::unique_ptr<CredentialFileStore> m_credentials;
    std::unique_ptr<SystemRefresh> m_refresh;
    std::unique_ptr<PairingFlow> m_pairing;
    std::unique_ptr<ComponentInstaller> m_installer;
};

} // namespace VantorMac
