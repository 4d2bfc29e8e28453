#pragma once

// The panel's view logic as seen from QML: every function takes the model's values as they cross into QML
// (text names for enumerations, maps for snapshots, an invalid variant for "none") and returns what the
// layout shows. The decisions themselves live in PanelLogic.
//
// Model values the panel reads (names of VantorModel, types as QML sees them):
//   screen "status" | "setup" | "permissions"; daemonState "running" | "external" | "restarting" | "failed" |
//   "stopped" | "starting" | "disconnected" | "stopping"; loginItem "enabled" | "requiresApproval" |
//   "disabled" | "unavailable"; dependencies {kivo, codex, claude, git, commandLineTools: {state, version}}
//   with state "available" | "upgradeRequired" | "checking" | "missing" | "loginMissing";
//   permissions {items: [{id, title, detail, required, state, settingsURL, supportsAuthorizationRequest,
//   subitems: [{id, title, state}]}], requiredCount, grantedRequiredCount}; optional values (errorMessage,
//   activeSessionCount, pairingCode) are an invalid variant when absent; qrImage is a QImage (null: none).

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariant>

namespace VantorMac {

class PanelPresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
    Q_PROPERTY(int settingsRefreshDelayMs READ settingsRefreshDelayMs WRITE setSettingsRefreshDelayMs NOTIFY
                   settingsRefreshDelayMsChanged)
    Q_PROPERTY(QString kivoInstallTitle READ kivoInstallTitle CONSTANT)
    Q_PROPERTY(QString codexGuideUrl READ codexGuideUrl CONSTANT)
    Q_PROPERTY(QString claudeGuideUrl READ claudeGuideUrl CONSTANT)

public:
    explicit PanelPresenter(QObject* parent = nullptr);

    bool reduceMotion() const { return m_reduceMotion; }
    void setReduceMotion(bool on);
    int settingsRefreshDelayMs() const { return m_settingsRefreshDelayMs; }
    void setSettingsRefreshDelayMs(int ms);
    QString kivoInstallTitle() const;
    QString codexGuideUrl() const;
    QString claudeGuideUrl() const;

    // Whether a model value is present (an optional that holds something).
    Q_INVOKABLE bool hasValue(const QVariant& value) const;
    // A named colour, optionally at a fraction of its own opacity.
    Q_INVOKABLE QColor tint(const QString& name, double opacity = 1.0) const;

    // Panel shell.
    Q_INVOKABLE bool showsFooter(const QString& screen) const;
    Q_INVOKABLE QString headerStatusLine(const QString& statusMessage, const QString& statusTitle) const;
    Q_INVOKABLE QString statusColor(bool isPairing, bool needsSetup, bool credentialsExist,
                                    const QString& daemonState) const;
    Q_INVOKABLE QVariantMap loginItemButton(const QString& loginItem) const;
    Q_INVOKABLE QVariantList moreMenuEntries(bool credentialsExist, const QString& daemonState) const;
    Q_INVOKABLE QString menuEntryTitle(const QString& id) const;
    Q_INVOKABLE QString replaceAccountMessage(const QString& accountFingerprintDisplay) const;

    // Status screen.
    Q_INVOKABLE QString statusBranch(bool needsSetup, bool isPairing, bool credentialsExist) const;
    Q_INVOKABLE QString boundSubtitle(const QString& accountFingerprintDisplay,
                                      const QString& boundDaysText) const;
    Q_INVOKABLE QString permissionHintText(bool needsPermissionAttention, const QVariant& permissions) const;
    Q_INVOKABLE QVariantList statusCardRows(bool credentialsExist, const QVariant& activeSessionCount,
                                            const QVariant& dependencies, bool preventSleep,
                                            const QString& daemonState) const;
    Q_INVOKABLE QVariantList wizardRows(const QVariant& dependencies) const;

    // Pairing card.
    Q_INVOKABLE QStringList codeCharacters(const QString& formattedCode) const;
    Q_INVOKABLE QString codeAccessibilityLabel(const QString& formattedCode) const;
    Q_INVOKABLE QString countdownText(int secondsRemaining, bool codeUnavailable) const;

    // Environment-check screen.
    Q_INVOKABLE QVariantList setupRows(const QVariant& dependencies) const;
    Q_INVOKABLE QVariantMap setupButtons(const QVariant& dependencies, bool isWorking) const;

    // Permission screen.
    Q_INVOKABLE QVariantMap readiness(const QVariant& permissions) const;
    Q_INVOKABLE QVariantList permissionRows(const QVariant& permissions, bool required) const;

    // The panel's refresh: the system state, and the permissions unless the model is a UI preview.
    Q_INVOKABLE void refresh(QObject* model) const;

    // Platform actions.
    Q_INVOKABLE void openUrl(const QString& url) const;
    // Opens an item's settings link (when it has one) and asks the model for a new snapshot a second later.
    Q_INVOKABLE void openSettings(const QString& url, QObject* model) const;
    Q_INVOKABLE void openLoginItemSettings();
    Q_INVOKABLE void requestQuit();

Q_SIGNALS:
    void reduceMotionChanged();
    void settingsRefreshDelayMsChanged();
    // The application became active again (the user came back to it).
    void becameActive();
    // The quit button was pressed; without a receiver the application quits directly.
    void quitRequested();
    // The login item needs approval in the desktop's settings; without a receiver the autostart folder opens.
    void loginItemSettingsRequested();

private:
    bool m_reduceMotion = false;
    int m_settingsRefreshDelayMs = 1000;
};

} // namespace VantorMac
