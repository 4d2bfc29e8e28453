#pragma once

#include "VantorMac/App/ModelErrors.h"
#include "VantorMac/Crypto/TerminalPairingClient.h"
#include "VantorMac/Daemon/DaemonState.h"
#include "VantorMac/Daemon/DaemonStatusProbe.h"
#include "VantorMac/Daemon/DaemonSupervisor.h"
#include "VantorMac/System/CommandRunning.h"
#include "VantorMac/System/DependencyProbe.h"
#include "VantorMac/System/LoginItemManaging.h"
#include "VantorMac/System/PermissionProbe.h"
#include "VantorMac/System/SleepAssertion.h"
#include "VantorMac/System/TerminalCommandOpener.h"

#include "KivoKit/Crypto/Box.h"
#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Support/Clock.h"

#include <QCoroTask>
#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QSettings>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <QVariant>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace VantorMac {

// The components the app can install, in install order.
enum class InstallableComponent { kivo, codex, claude, commandLineTools };

// How long one install may run (npm downloads, a toolchain install).
inline constexpr std::chrono::milliseconds installTimeout = std::chrono::minutes(10);

// Construction values of VantorModel. Collaborators left empty get the application's real ones; the seams
// below the collaborators let tests drive time, the desktop and the daemon.
struct VantorModelOptions {
    using TerminationStopper = std::function<QCoro::Task<void>()>;
    using PasteboardWriter = std::function<bool(const QString& text)>;
    using UrlOpener = std::function<bool(const QUrl& url)>;
    using WallClock = std::function<QDateTime()>;
    using EnvironmentProvider = std::function<EnvironmentMap()>;

    std::optional<QUrl> serverURLOverride;
    std::optional<QString> homePathOverride; // loses against KIVO_HOME_DIR
    std::shared_ptr<TerminalPairingClienting> pairingClient;
    std::shared_ptr<DependencyProbing> dependencyProbe;
    std::shared_ptr<LoginItemManaging> loginItemManager;
    std::shared_ptr<PermissionProbing> permissionProbe;
    std::shared_ptr<TerminalCommandOpening> terminalCommandOpener;
    bool autostartDaemon = true;
    std::optional<bool> automaticallyRegisterLoginItem; // default: unless the Kivo home is isolated
    std::optional<bool> migrateLegacyLaunchAgent;       // default: unless the Kivo home is isolated
    std::optional<QString> legacyLaunchAgentPlistPath;  // default: LaunchAgentMigration::legacyPlistPath()
    std::optional<QString> daemonCommandPath;
    std::shared_ptr<QSettings> defaults;           // holds "loginItemAutoRegistered"
    std::shared_ptr<CommandRunning> installRunner; // default: a runner with a 600 s time-out
    CommandLocator commandLocator;                 // default: InstalledCommand::find
    TerminationStopper terminationStopper;

    std::shared_ptr<CommandRunning> migrationRunner;   // default: the shared 4 s runner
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
    std::function<bool(const QString& path)> protectFile; // sets 0600; default: QFile::setPermissions
    PasteboardWriter pasteboardWriter;                    // default: the system clipboard
    UrlOpener urlOpener;                                  // default: the desktop's file manager / browser
    QString toolchainInstallCommand;                      // default: from the distribution (os-release)
};

// The application's single observable state object. Lives on the main thread: the panel reads its properties
// and calls its operations there; operations with asynchronous work start their own task and return at once.
// Every property notifies only when its value really changes. Values the panel reads cross into QML as text
// names (enumerations), maps (snapshots) and invalid variants (absent optionals); C++ users read the typed
// accessors.
class VantorModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString screen READ screenName NOTIFY screenChanged)
    Q_PROPERTY(bool credentialsExist READ credentialsExist NOTIFY credentialsExistChanged)
    Q_PROPERTY(QString accountFingerprint READ accountFingerprint NOTIFY accountFingerprintChanged)
    Q_PROPERTY(bool isPairing READ isPairing NOTIFY isPairingChanged)
    Q_PROPERTY(bool isAccountReplacementPending READ isAccountReplacementPending WRITE
                   setAccountReplacementPending NOTIFY isAccountReplacementPendingChanged)
    Q_PROPERTY(QVariant pairingCode READ pairingCodeValue NOTIFY pairingCodeChanged)
    Q_PROPERTY(QVariant pairingURL READ pairingURLValue NOTIFY pairingURLChanged)
    Q_PROPERTY(QImage qrImage READ qrImage NOTIFY qrImageChanged)
    Q_PROPERTY(QDateTime pairingExpiresAt READ pairingExpiresAt NOTIFY pairingExpiresAtChanged)
    Q_PROPERTY(int secondsRemaining READ secondsRemaining NOTIFY secondsRemainingChanged)
    Q_PROPERTY(bool codeUnavailable READ codeUnavailable NOTIFY codeUnavailableChanged)
    Q_PROPERTY(QVariant errorMessage READ errorMessageValue NOTIFY errorMessageChanged)
    Q_PROPERTY(bool hasErrorMessage READ hasErrorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(bool copied READ copied NOTIFY copiedChanged)
    Q_PROPERTY(QString daemonState READ daemonStateName NOTIFY daemonStateChanged)
    Q_PROPERTY(QVariant activeSessionCount READ activeSessionCountValue NOTIFY activeSessionCountChanged)
    Q_PROPERTY(QString machineID READ machineID NOTIFY machineIDChanged)
    Q_PROPERTY(QVariantMap dependencies READ dependenciesValue NOTIFY dependenciesChanged)
    Q_PROPERTY(QVariantMap permissions READ permissionsValue NOTIFY permissionsChanged)
    Q_PROPERTY(QString loginItem READ loginItemName NOTIFY loginItemChanged)
    Q_PROPERTY(bool preventSleep READ preventSleep WRITE setPreventSleep NOTIFY preventSleepChanged)
    Q_PROPERTY(QStringList recentActivity READ recentActivity NOTIFY recentActivityChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(QVariant boundSince READ boundSinceValue NOTIFY boundSinceChanged)
    Q_PROPERTY(bool uiPreviewEnabled READ uiPreviewEnabled CONSTANT)

    Q_PROPERTY(QString formattedCode READ formattedCode NOTIFY formattedCodeChanged)
    Q_PROPERTY(bool canAllowPairing READ canAllowPairing NOTIFY canAllowPairingChanged)
    Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY statusTitleChanged)
    Q_PROPERTY(bool needsSetup READ needsSetup NOTIFY needsSetupChanged)
    Q_PROPERTY(QString accountFingerprintDisplay READ accountFingerprintDisplay NOTIFY
                   accountFingerprintDisplayChanged)
    Q_PROPERTY(QString boundDaysText READ boundDaysText NOTIFY boundDaysTextChanged)
    Q_PROPERTY(
        bool needsPermissionAttention READ needsPermissionAttention NOTIFY needsPermissionAttentionChanged)
    Q_PROPERTY(
        bool hasInstallableComponents READ hasInstallableComponents NOTIFY hasInstallableComponentsChanged)

public:
    enum class Screen { status, setup, permissions };
    static std::optional<Screen> screenFromRawValue(const QString& raw);
    static QString rawValue(Screen screen);

    using Options = VantorModelOptions;
    using TerminationStopper = VantorModelOptions::TerminationStopper;
    using PasteboardWriter = VantorModelOptions::PasteboardWriter;
    using UrlOpener = VantorModelOptions::UrlOpener;
    using WallClock = VantorModelOptions::WallClock;
    using EnvironmentProvider = VantorModelOptions::EnvironmentProvider;

    explicit VantorModel(Options options = {}, QObject* parent = nullptr);
    ~VantorModel() override;

    // The built-in relay server.
    static const QUrl& productionServerURL();
    // KIVO_HOME_DIR names another folder than the default "~/.kivo" (links resolved).
    static bool hasIsolatedKivoHome();
    static bool hasIsolatedKivoHome(const EnvironmentMap& environment, const QString& userHomePath);
    // The Kivo home folder: KIVO_HOME_DIR ("~" expanded), else the override, else "~/.kivo".
    static QString kivoHomePath(const EnvironmentMap& environment,
                                const std::optional<QString>& homePathOverride, const QString& userHomePath);
    // The toolchain install command of the distribution described by an os-release text.
    static QString toolchainInstallCommand(const QString& osRelease);
    // The two login commands the panel offers; anything else is refused.
    static const QStringList& acceptedLoginCommands();

    // ---- Observed state (typed) ----
    Screen screen() const { return m_screen; }
    QString screenName() const { return rawValue(m_screen); }
    bool credentialsExist() const { return m_credentialsExist; }
    const QString& accountFingerprint() const { return m_accountFingerprint; }
    bool isPairing() const { return m_isPairing; }
    bool isAccountReplacementPending() const { return m_isAccountReplacementPending; }
    void setAccountReplacementPending(bool pending);
    const std::optional<QString>& pairingCode() const { return m_pairingCode; }
    const std::optional<QString>& pairingURL() const { return m_pairingURL; }
    const QImage& qrImage() const { return m_qrImage; }
    const QDateTime& pairingExpiresAt() const { return m_pairingExpiresAt; }
    int secondsRemaining() const { return m_secondsRemaining; }
    bool codeUnavailable() const { return m_codeUnavailable; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    bool hasErrorMessage() const { return m_errorMessage.has_value(); }
    const QString& statusMessage() const { return m_statusMessage; }
    bool copied() const { return m_copied; }
    const DaemonState& daemonState() const { return m_daemonState; }
    QString daemonStateName() const;
    const std::optional<int>& activeSessionCount() const { return m_activeSessionCount; }
    const QString& machineID() const { return m_machineID; }
    const DependencySnapshot& dependencies() const { return m_dependencies; }
    const PermissionSnapshot& permissions() const { return m_permissions; }
    const LoginItemStatus& loginItem() const { return m_loginItem; }
    QString loginItemName() const;
    bool preventSleep() const { return m_preventSleep; }
    void setPreventSleep(bool on);
    const QStringList& recentActivity() const { return m_recentActivity; }
    bool isWorking() const { return m_isWorking; }
    const std::optional<QDateTime>& boundSince() const { return m_boundSince; }
    bool uiPreviewEnabled() const { return m_uiPreviewEnabled; }

    // QML views of the optionals and snapshots.
    QVariant pairingCodeValue() const;
    QVariant pairingURLValue() const;
    QVariant errorMessageValue() const;
    QVariant activeSessionCountValue() const;
    QVariant boundSinceValue() const;
    QVariantMap dependenciesValue() const;
    QVariantMap permissionsValue() const;

    // Fixed at construction.
    const QUrl& serverURL() const { return m_serverURL; }
    const QString& kivoHomePath() const { return m_kivoHomePath; }
    QString accessKeyPath() const;
    QString settingsPath() const;
    bool daemonOwned() const { return m_daemonOwned; }
    bool hasRequestKeyPair() const { return m_requestKeyPair.has_value(); }
    bool isRefreshing() const { return m_refreshTask.has_value(); }
    bool isSleepMonitorRunning() const { return m_sleepMonitorTask.has_value(); }
    bool isPairingClockRunning() const { return m_timerTask.has_value(); }
    QUuid pairingSession() const { return m_pairingSession; }
    DaemonSupervisor& daemon() { return *m_daemon; }
    const DaemonStatusProbe& daemonStatusProbe() const { return m_daemonStatusProbe; }

    // ---- Derived values ----
    QString formattedCode() const;
    bool canAllowPairing() const;
    QString statusTitle() const;
    bool needsSetup() const;
    QString accountFingerprintDisplay() const;
    QString boundDaysText() const;
    bool needsPermissionAttention() const;
    bool hasInstallableComponents() const;

    // ---- State, activity, screens ----
    void appendActivity(const QString& text);
    void selectScreen(Screen screen);
    Q_INVOKABLE void selectScreen(const QString& rawScreen);
    void applyQAHook(const QString& value);

    // ---- Credentials and binding ----
    void loadCredentials();
    Q_INVOKABLE void confirmUnbind();
    // Throws PairingPersistenceError or CredentialFileError.
    void writeCredentials(const TerminalPairingOutcome& outcome);
    // Throws CredentialFileError.
    void persistSettings(const std::optional<QString>& machineID, const QUrl& serverURL);

    // ---- System refresh ----
    Q_INVOKABLE void refreshSystemState();
    QCoro::Task<void> registerLoginItemAutomatically(bool force);
    // Throws DaemonLaunchError.
    QCoro::Task<bool> startDaemon(bool forceReplaceExisting);
    DaemonLaunchSpec daemonLaunchSpec(const QString& executablePath, bool forceReplaceExisting) const;
    Q_INVOKABLE void refreshPermissions();
    Q_INVOKABLE void toggleLoginItem();
    Q_INVOKABLE void requestAutomationAuthorization();

    // ---- Daemon control, sleep monitor, termination ----
    void handleDaemonState(const DaemonState& state);
    Q_INVOKABLE void updateSleepAssertion();
    void startSleepMonitor();
    Q_INVOKABLE void restartDaemon();
    Q_INVOKABLE void stopDaemon();
    void stopForApplicationTermination(KivoKit::Clock::Duration timeout, std::function<void()> completion);

    // ---- Pairing ----
    Q_INVOKABLE void requestPairing();
    Q_INVOKABLE void startPairing();
    Q_INVOKABLE void cancelPairing();
    Q_INVOKABLE void copyCode();
    Q_INVOKABLE void clearError();
    // The text the panel shows for a pairing failure; absent when the failure is a cancellation, which the
    // user caused and needs no banner.
    static std::optional<QString> userMessage(std::exception_ptr error);

    // ---- Installs and terminal login ----
    void installComponents(const QList<InstallableComponent>& components);
    Q_INVOKABLE void installComponents(const QStringList& components);
    Q_INVOKABLE void installMissingComponents();
    Q_INVOKABLE void openLogs();
    Q_INVOKABLE void openTerminalLogin(const QString& command);
    static QString displayName(InstallableComponent component);
    static std::optional<InstallableComponent> componentFromName(const QString& name);

Q_SIGNALS:
    void screenChanged();
    void credentialsExistChanged();
    void accountFingerprintChanged();
    void isPairingChanged();
    void isAccountReplacementPendingChanged();
    void pairingCodeChanged();
    void pairingURLChanged();
    void qrImageChanged();
    void pairingExpiresAtChanged();
    void secondsRemainingChanged();
    void codeUnavailableChanged();
    void errorMessageChanged();
    void statusMessageChanged();
    void copiedChanged();
    void daemonStateChanged();
    void activeSessionCountChanged();
    void machineIDChanged();
    void dependenciesChanged();
    void permissionsChanged();
    void loginItemChanged();
    void preventSleepChanged();
    void recentActivityChanged();
    void isWorkingChanged();
    void boundSinceChanged();

    void formattedCodeChanged();
    void canAllowPairingChanged();
    void statusTitleChanged();
    void needsSetupChanged();
    void accountFingerprintDisplayChanged();
    void boundDaysTextChanged();
    void needsPermissionAttentionChanged();
    void hasInstallableComponentsChanged();

private:
    struct Derived {
        QString formattedCode;
        bool canAllowPairing = false;
        QString statusTitle;
        bool needsSetup = false;
        QString accountFingerprintDisplay;
        QString boundDaysText;
        bool needsPermissionAttention = false;
        bool hasInstallableComponents = false;
    };

    template <typename T> void assign(T& field, T value, void (VantorModel::*signal)()) {
        if (field == value)
            return;
        field = std::move(value);
        Q_EMIT(this->*signal)();
        updateDerived();
    }
    void updateDerived();
    Derived computeDerived() const;

    void setScreen(Screen screen);
    void setCredentialsExist(bool on);
    void setAccountFingerprint(QString fingerprint);
    void setIsPairing(bool on);
    void setPairingCode(std::optional<QString> code);
    void setPairingURL(std::optional<QString> url);
    void setQrImage(QImage image);
    void setPairingExpiresAt(QDateTime at);
    void setSecondsRemaining(int seconds);
    void setCodeUnavailable(bool on);
    void setErrorMessage(std::optional<QString> message);
    void setStatusMessage(QString message);
    void setCopied(bool on);
    void setDaemonState(DaemonState state);
    void setActiveSessionCount(std::optional<int> count);
    void setMachineID(QString id);
    void setDependencies(DependencySnapshot snapshot);
    void setPermissions(PermissionSnapshot snapshot);
    void setLoginItem(LoginItemStatus status);
    void setIsWorking(bool on);
    void setBoundSince(std::optional<QDateTime> since);

    QDateTime now() const;
    bool daemonIsUp() const;
    // The process environment, or the one the model was given; read afresh at each use.
    EnvironmentMap environment() const;

    QCoro::Task<void> runRefresh(KivoKit::CancellationToken token);
    QCoro::Task<void> applyPermissions(QCoro::Task<PermissionSnapshot> snapshot, quint64 generation);
    QCoro::Task<void> runSleepMonitor(KivoKit::CancellationToken token);
    QCoro::Task<void> runPairing(QUuid session, KivoKit::CancellationToken token);
    QCoro::Task<TerminalAuthPollResponse> pollPairingWithRetry(QByteArray requestID,
                                                               KivoKit::CancellationToken token);
    QCoro::Task<void> tickPairingClock(KivoKit::CancellationToken token);
    QCoro::Task<void> pairingAuthorized();
    QCoro::Task<void> stopSupervisedDaemon(bool forceExternal);
    void endPairingWindowAfterFailure(const std::exception_ptr& error, bool cancelled);
    QCoro::Task<void> runInstalls(QList<InstallableComponent> components, std::optional<QString> npm,
                                  EnvironmentMap environment);

    // Construction values.
    std::optional<EnvironmentMap> m_environmentOverride;
    QUrl m_serverURL;
    QString m_userHomePath;
    QString m_kivoHomePath;
    bool m_uiPreviewEnabled = false;
    bool m_autostartDaemon = true;
    bool m_automaticallyRegisterLoginItem = true;
    std::optional<QString> m_daemonCommandPath;
    QNetworkAccessManager* m_network = nullptr;
    std::shared_ptr<TerminalPairingClienting> m_pairingClient;
    std::shared_ptr<DependencyProbing> m_dependencyProbe;
    std::shared_ptr<LoginItemManaging> m_loginItemManager;
    std::shared_ptr<PermissionProbing> m_permissionProbe;
    std::shared_ptr<TerminalCommandOpening> m_terminalCommandOpener;
    std::shared_ptr<QSettings> m_defaults;
    std::shared_ptr<CommandRunning> m_installRunner;
    CommandLocator m_commandLocator;
    TerminationStopper m_terminationStopper;
    std::shared_ptr<SleepAssertion> m_sleepAssertion;
    KivoKit::Clock* m_clock;
    WallClock m_wallClock;
    EnvironmentProvider m_augmentedEnvironment;
    std::function<bool(const QString& path)> m_protectFile;
    PasteboardWriter m_pasteboardWriter;
    UrlOpener m_urlOpener;
    QString m_toolchainInstallCommand;
    DaemonStatusProbe m_daemonStatusProbe;
    std::unique_ptr<DaemonSupervisor> m_daemon;
    std::function<QCoro::Task<bool>(DaemonLaunchSpec)> m_daemonStart;
    std::function<QCoro::Task<void>(bool)> m_daemonStop;

    // Observed state.
    Screen m_screen = Screen::status;
    bool m_credentialsExist = false;
    QString m_accountFingerprint;
    bool m_isPairing = false;
    bool m_isAccountReplacementPending = false;
    std::optional<QString> m_pairingCode;
    std::optional<QString> m_pairingURL;
    QImage m_qrImage;
    QDateTime m_pairingExpiresAt;
    int m_secondsRemaining = 0;
    bool m_codeUnavailable = false;
    std::optional<QString> m_errorMessage;
    QString m_statusMessage;
    bool m_copied = false;
    DaemonState m_daemonState = DaemonState::stopped();
    std::optional<int> m_activeSessionCount;
    QString m_machineID;
    DependencySnapshot m_dependencies;
    PermissionSnapshot m_permissions;
    LoginItemStatus m_loginItem = LoginItemStatus::disabled();
    bool m_preventSleep = true;
    QStringList m_recentActivity;
    bool m_isWorking = false;
    std::optional<QDateTime> m_boundSince;
    Derived m_derived;

    // Internal state.
    std::optional<KivoKit::CancellationSource> m_pairingTask;
    std::optional<KivoKit::BoxKeyPair> m_requestKeyPair;
    std::optional<QByteArray> m_pairingBaselineCredentials;
    bool m_pairingHadExistingCredentials = false;
    std::optional<KivoKit::CancellationSource> m_timerTask;
    std::optional<KivoKit::CancellationSource> m_refreshTask;
    bool m_daemonOwned = false;
    // The user stopped the daemon: the refresh leaves it stopped until the user starts it again or pairs.
    bool m_daemonHeldByUser = false;
    std::optional<KivoKit::CancellationSource> m_sleepMonitorTask;
    QUuid m_pairingSession = QUuid::createUuid();
    quint64 m_permissionGeneration = 0;
    KivoKit::CancellationSource m_lifetime; // cancelled when the model goes
};

} // namespace VantorMac
