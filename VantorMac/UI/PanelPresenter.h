#pragma once

// The panel's view logic as seen from QML: every function takes the model's values as they cross into QML
// (the shared value types and enumerations, an invalid variant for "none") and returns what the layout
// shows: texts, flags, tints (PanelLogic::Tint, coloured by the style) and rows. The decisions themselves
// live in PanelLogic. Nothing crosses as a name: QML hands the typed values back unchanged.

#include "VantorMac/State/DaemonState.h"
#include "VantorMac/State/InstallationState.h"
#include "VantorMac/State/LoginItemStatus.h"
#include "VantorMac/State/PermissionSnapshot.h"
#include "VantorMac/State/Values.h"
#include "VantorMac/UI/PanelLogic.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

namespace VantorMac {

class PanelModel;

class PanelPresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
    Q_PROPERTY(int settingsRefreshDelayMs READ settingsRefreshDelayMs WRITE setSettingsRefreshDelayMs NOTIFY
                   settingsRefreshDelayMsChanged)
    Q_PROPERTY(QString kivoInstallTitle READ kivoInstallTitle CONSTANT)
    Q_PROPERTY(QString codexGuideUrl READ codexGuideUrl CONSTANT)
    Q_PROPERTY(QString claudeGuideUrl READ claudeGuideUrl CONSTANT)

public:
    // How long after a settings page was opened the permissions are read again.
    static constexpr int defaultSettingsRefreshDelayMs = 1000;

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
    // Our own Chinese texts as they are laid out: wrapping between phrases only.
    Q_INVOKABLE QString keepPhrasesTogether(const QString& text) const;

    // Panel shell.
    Q_INVOKABLE bool showsFooter(VantorMac::Screen screen) const;
    Q_INVOKABLE QString headerStatusLine(const QString& statusMessage, const QString& statusTitle) const;
    Q_INVOKABLE VantorMac::PanelLogic::Tint statusColor(bool isPairing, bool needsSetup,
                                                        bool credentialsExist,
                                                        const VantorMac::DaemonState& daemonState) const;
    // {text, accessibilityLabel, opensSystemSettings}
    Q_INVOKABLE QVariantMap loginItemButton(const VantorMac::LoginItemStatus& loginItem) const;
    // One entry per menu line, in order: {entry, title, separator, destructive}.
    Q_INVOKABLE QVariantList moreMenuEntries(bool credentialsExist,
                                             const VantorMac::DaemonState& daemonState) const;
    Q_INVOKABLE QString menuEntryTitle(VantorMac::PanelLogic::MenuEntry entry) const;
    // What a menu entry does to the model (every entry but the separator and unbind, which asks first).
    Q_INVOKABLE void chooseMenuEntry(VantorMac::PanelLogic::MenuEntry entry, QObject* model) const;
    Q_INVOKABLE QString replaceAccountMessage(const QString& accountFingerprintDisplay) const;

    // Status screen.
    Q_INVOKABLE VantorMac::PanelLogic::StatusBranch statusBranch(bool needsSetup, bool isPairing,
                                                                 bool credentialsExist) const;
    Q_INVOKABLE QString boundSubtitle(const QString& accountFingerprintDisplay,
                                      const QString& boundDaysText) const;
    Q_INVOKABLE QString permissionHintText(bool needsPermissionAttention,
                                           const VantorMac::PermissionSnapshot& permissions) const;
    // Rows {symbol, label, value, tint} and dividers {divider: true}; the sleep row carries sleepSwitch.
    Q_INVOKABLE QVariantList statusCardRows(bool credentialsExist, const QVariant& activeSessionCount,
                                            const VantorMac::DependencySnapshot& dependencies,
                                            bool preventSleep,
                                            const VantorMac::DaemonState& daemonState) const;
    // {title, icon, iconTint, detailKind, detailText, detailTint, url, loginCommand, showsText, showsAction}
    Q_INVOKABLE QVariantList wizardRows(const VantorMac::DependencySnapshot& dependencies) const;

    // Pairing card.
    Q_INVOKABLE QStringList codeCharacters(const QString& formattedCode) const;
    Q_INVOKABLE QString codeAccessibilityLabel(const QString& formattedCode) const;
    Q_INVOKABLE QString countdownText(int secondsRemaining, bool codeUnavailable) const;

    // Environment-check screen.
    // {symbol, title, detail, tint, mark, markTint}
    Q_INVOKABLE QVariantList setupRows(const VantorMac::DependencySnapshot& dependencies) const;
    // The buttons' flags, and the component lists the two install buttons hand to the model.
    Q_INVOKABLE QVariantMap setupButtons(const VantorMac::DependencySnapshot& dependencies,
                                         bool isWorking) const;

    // Permission screen.
    // {progress, countText, title, subtitle}
    Q_INVOKABLE QVariantMap readiness(const VantorMac::PermissionSnapshot& permissions) const;
    // {id, icon, title, detail, settingsURL, subitems [{id, text, tint}], actionKind, actionText, actionDark,
    // granted, requestsAuthorization}
    Q_INVOKABLE QVariantList permissionRows(const VantorMac::PermissionSnapshot& permissions,
                                            bool required) const;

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
    int m_settingsRefreshDelayMs = defaultSettingsRefreshDelayMs;
};

} // namespace VantorMac
