#pragma once

#include "VantorMac/State/DaemonState.h"
#include "VantorMac/State/InstallationState.h"
#include "VantorMac/State/LoginItemStatus.h"
#include "VantorMac/State/PermissionSnapshot.h"
#include "VantorMac/State/Values.h"

#include <QDateTime>
#include <QImage>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>

namespace VantorMac {

// Everything the panel binds to: VantorModel's observed state, the values derived from it, and the
// operations the panel calls. The state lives here once, with its change notifications and derivations;
// VantorModel runs the operations through its parts, the panel preview only records them.
//
// Lives on the main thread. Every property notifies only when its value really changes. Optional values
// cross into QML as an invalid variant when absent; C++ users read the typed accessors.
class PanelModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(VantorMac::Screen screen READ screen NOTIFY screenChanged)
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
    Q_PROPERTY(VantorMac::DaemonState daemonState READ daemonState NOTIFY daemonStateChanged)
    Q_PROPERTY(QVariant activeSessionCount READ activeSessionCountValue NOTIFY activeSessionCountChanged)
    Q_PROPERTY(QString machineID READ machineID NOTIFY machineIDChanged)
    Q_PROPERTY(VantorMac::DependencySnapshot dependencies READ dependencies NOTIFY dependenciesChanged)
    Q_PROPERTY(VantorMac::PermissionSnapshot permissions READ permissions NOTIFY permissionsChanged)
    Q_PROPERTY(VantorMac::LoginItemStatus loginItem READ loginItem NOTIFY loginItemChanged)
    Q_PROPERTY(bool preventSleep READ preventSleep WRITE setPreventSleep NOTIFY preventSleepChanged)
    Q_PROPERTY(QStringList recentActivity READ recentActivity NOTIFY recentActivityChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(QVariant boundSince READ boundSinceValue NOTIFY boundSinceChanged)
    Q_PROPERTY(bool uiPreviewEnabled READ uiPreviewEnabled NOTIFY uiPreviewEnabledChanged)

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
    using WallClock = std::function<QDateTime()>;

    // `wallClock`: the local date and time the activity log and the bound-days text read; empty: the real
    // one.
    explicit PanelModel(WallClock wallClock = {}, QObject* parent = nullptr);
    ~PanelModel() override;

    // The activity log keeps this many lines, newest first.
    static constexpr int activityLogLength = 8;

    // ---- Observed state ----
    Screen screen() const { return m_screen; }
    QString screenName() const { return rawValue(m_screen); }
    bool credentialsExist() const { return m_credentialsExist; }
    const QString& accountFingerprint() const { return m_accountFingerprint; }
    bool isPairing() const { return m_isPairing; }
    bool isAccountReplacementPending() const { return m_isAccountReplacementPending; }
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
    const std::optional<int>& activeSessionCount() const { return m_activeSessionCount; }
    const QString& machineID() const { return m_machineID; }
    const DependencySnapshot& dependencies() const { return m_dependencies; }
    const PermissionSnapshot& permissions() const { return m_permissions; }
    const LoginItemStatus& loginItem() const { return m_loginItem; }
    bool preventSleep() const { return m_preventSleep; }
    const QStringList& recentActivity() const { return m_recentActivity; }
    bool isWorking() const { return m_isWorking; }
    const std::optional<QDateTime>& boundSince() const { return m_boundSince; }
    bool uiPreviewEnabled() const { return m_uiPreviewEnabled; }

    // The optionals as QML sees them.
    QVariant pairingCodeValue() const;
    QVariant pairingURLValue() const;
    QVariant errorMessageValue() const;
    QVariant activeSessionCountValue() const;
    QVariant boundSinceValue() const;

    // ---- Derived values ----
    QString formattedCode() const;
    bool canAllowPairing() const;
    QString statusTitle() const;
    bool needsSetup() const;
    QString accountFingerprintDisplay() const;
    QString boundDaysText() const;
    bool needsPermissionAttention() const;
    bool hasInstallableComponents() const;
    // Whether the components and the permissions were read (set) once at least. Until then the status screen
    // shows what is not known yet: the components being checked, no readiness line.
    bool hasFirstReadings() const;
    // Whether they were not, and a reading of them is under way: what the status screen shows is about to
    // change. None where nothing reads them (a preview).
    virtual bool awaitsFirstReadings() const { return false; }

    // ---- Writing the state (the model's parts, and previews) ----
    void setScreen(Screen screen);
    void setCredentialsExist(bool on);
    void setAccountFingerprint(QString fingerprint);
    void setIsPairing(bool on);
    void setAccountReplacementPending(bool pending);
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
    void setPreventSleep(bool on);
    void setIsWorking(bool on);
    void setBoundSince(std::optional<QDateTime> since);
    void setUiPreviewEnabled(bool on);

    // Adds "HH:mm:ss · text" at the front of the activity log.
    void appendActivity(const QString& text);
    // The local date and time, from the model's wall clock.
    QDateTime now() const;
    // Recomputes the derived values; time-dependent ones ("已绑定 N 天") move on with the clock.
    void updateDerived();

    // ---- Operations the panel calls ----
    Q_INVOKABLE virtual void selectScreen(VantorMac::Screen screen) = 0;
    Q_INVOKABLE virtual void refreshSystemState() = 0;
    Q_INVOKABLE virtual void refreshPermissions() = 0;
    Q_INVOKABLE virtual void toggleLoginItem() = 0;
    // Turns start at login on (the permission screen's action for it) and reads the permissions again.
    Q_INVOKABLE virtual void enableLoginItem() = 0;
    Q_INVOKABLE virtual void requestAutomationAuthorization() = 0;
    Q_INVOKABLE virtual void restartDaemon() = 0;
    Q_INVOKABLE virtual void stopDaemon() = 0;
    Q_INVOKABLE virtual void updateSleepAssertion() = 0;
    Q_INVOKABLE virtual void requestPairing() = 0;
    Q_INVOKABLE virtual void startPairing() = 0;
    Q_INVOKABLE virtual void cancelPairing() = 0;
    Q_INVOKABLE virtual void copyCode() = 0;
    Q_INVOKABLE virtual void clearError() = 0;
    Q_INVOKABLE virtual void confirmUnbind() = 0;
    Q_INVOKABLE virtual void installComponents(const QList<VantorMac::InstallableComponent>& components) = 0;
    Q_INVOKABLE virtual void installMissingComponents() = 0;
    Q_INVOKABLE virtual void openLogs() = 0;
    Q_INVOKABLE virtual void openTerminalLogin(const QString& command) = 0;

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
    void uiPreviewEnabledChanged();
    // Both were read once now (hasFirstReadings()).
    void firstReadingsCame();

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

    // Marks one of the first readings as come, and says so once both have.
    void noteRead(bool& read);
    template <typename T> void assign(T& field, T value, void (PanelModel::*signal)()) {
        if (field == value)
            return;
        field = std::move(value);
        Q_EMIT(this->*signal)();
        updateDerived();
    }
    Derived computeDerived() const;

    WallClock m_wallClock;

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
    bool m_dependenciesRead = false;
    bool m_permissionsRead = false;
    LoginItemStatus m_loginItem = LoginItemStatus::disabled();
    bool m_preventSleep = true;
    QStringList m_recentActivity;
    bool m_isWorking = false;
    std::optional<QDateTime> m_boundSince;
    bool m_uiPreviewEnabled = false;
    Derived m_derived;
};

} // namespace VantorMac
