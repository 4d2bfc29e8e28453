#pragma once

// View logic of the panel: which branch shows, every text, tint, visibility and action. Kept free of Qt Quick
// so that it can be tested with plain values; the QML files only lay out what these functions decide.

#include "VantorMac/State/DaemonState.h"
#include "VantorMac/State/InstallationState.h"
#include "VantorMac/State/LoginItemStatus.h"
#include "VantorMac/State/Values.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace VantorMac {
namespace PanelLogic {
Q_NAMESPACE
// QML reads these enumerations by their scoped names only (Logic.Action.none): several share value names.
Q_CLASSINFO("RegisterEnumClassesUnscoped", "false")

// Named colours of the panel; the style gives each its colour. Secondary is the grey of neutral or pending
// items. The panel's QML indexes its colours by these values, in this order.
enum class Tint { primary, secondary, green, orange, blue, indigo };
Q_ENUM_NS(Tint)

// What a control of the panel does when pressed. Every control hands its action to PanelPresenter, which
// carries it out; the rows below name the action of each of their controls. QML reads them as
// Logic.Action.<name>.
enum class Action {
    none,
    // Panel shell
    goBack,
    openMenu,
    clearError,
    toggleLoginItem,
    openLoginItemSettings,
    quit,
    showPermissions,
    showSetup,
    restartDaemon,
    stopDaemon,
    askUnbind,
    confirmUnbind,
    replaceAccount,
    keepAccount,
    // Status screen
    allowPairing,
    regeneratePairing,
    cancelPairing,
    copyCode,
    openLogs,
    installMissingComponents,
    togglePreventSleep,
    openCodexGuide,
    openClaudeGuide,
    loginCodex,
    loginClaude,
    // Environment check
    installKivo,
    installCommandLineTools,
    // Permission screen (refreshPermissions: the screen came on display)
    refreshPermissions,
    requestAutomationAuthorization,
    enableLoginItem,
    openPermissionSettings,
};
Q_ENUM_NS(Action)

// ---- Panel shell ----

// Space the panel keeps from the edges of its screen.
inline constexpr int screenEdgeMargin = 8;
// The panel is never capped below this height: on a screen with less room it still opens, and scrolls.
inline constexpr int smallestPanelHeight = 240;

// How far the panel keeps from the edges of the free area: its margin, or the room for its shadow
// (`shadowMargin`, 0 without one) where that reaches further, so that the whole window stays inside.
int panelInset(int shadowMargin);
// The tallest the panel (its shadow not included) may be on a screen whose free area is `availableHeight`
// high: that height less the inset above and below, at least smallestPanelHeight. Content beyond it scrolls.
int maximumPanelHeight(int availableHeight, int shadowMargin = 0);

// Chinese text that wraps between phrases only, as a reader expects: no break between two Han characters
// (a line then breaks after punctuation or at a blank) nor between a numeral and the word that counts
// with it ("6 位"). A phrase wider than the line still breaks where it must.
QString keepPhrasesTogether(const QString& text);

// statusMessage wins as soon as it is not empty (a single blank counts).
QString headerStatusLine(const QString& statusMessage, const QString& statusTitle);

Tint statusColor(bool isPairing, bool needsSetup, bool credentialsExist, DaemonState::Kind daemon);

struct LoginItemButton {
    Q_GADGET
    Q_PROPERTY(QString text MEMBER text)
    Q_PROPERTY(QString accessibilityLabel MEMBER accessibilityLabel)
    Q_PROPERTY(bool isSwitch MEMBER isSwitch)
    Q_PROPERTY(bool on MEMBER on)
    Q_PROPERTY(VantorMac::PanelLogic::Action action MEMBER action)

public:
    QString prefix;
    QString state;
    QString text;                     // prefix + " · " + state
    QString accessibilityLabel;       // "开机自动启动，" + state
    bool opensSystemSettings = false; // true: the model is not called
    // A switch of the login item (every state but the one that needs the desktop's approval), on while
    // the app starts at login.
    bool isSwitch = false;
    bool on = false;
    Action action = Action::none;

    bool operator==(const LoginItemButton&) const = default;
};
LoginItemButton loginItemButton(LoginItemStatus::Kind kind);

enum class MenuEntry { permissions, setup, separator, restartDaemon, stopDaemon, startDaemon, unbind };
Q_ENUM_NS(MenuEntry)
QList<MenuEntry> moreMenuEntries(bool credentialsExist, DaemonState::Kind daemon);
QString menuEntryTitle(MenuEntry entry);
Action menuEntryAction(MenuEntry entry);

QString replaceAccountMessage(const QString& accountFingerprintDisplay);

// ---- Status screen ----

// The status screen shows one branch; its QML indexes the branches by these values, in this order.
enum class StatusBranch { setup, pairing, paired, unpaired };
Q_ENUM_NS(StatusBranch)
StatusBranch statusBranch(bool needsSetup, bool isPairing, bool credentialsExist);

QString boundSubtitle(const QString& accountFingerprintDisplay, const QString& boundDaysText);

// Empty while no permission needs attention.
QString permissionHintText(bool needsPermissionAttention, int grantedRequiredCount, int requiredCount);

// ---- Status card ----

struct StatusRow {
    QString symbol;
    QString label;
    QString value;
    Tint tint = Tint::secondary;
};

StatusRow taskRow(std::optional<int> activeSessionCount);
StatusRow codexRow(InstallationState::Kind state);
StatusRow claudeRow(InstallationState::Kind state);
StatusRow sleepRow(bool preventSleep);
StatusRow serviceRow(bool credentialsExist, DaemonState::Kind daemon);
QString componentValue(InstallationState::Kind state);
Tint componentTint(InstallationState::Kind state);

// ---- Pairing card ----

// The boxes of the code button: formattedCode without its blanks, one entry per character.
QStringList codeCharacters(const QString& formattedCode);
QString codeAccessibilityLabel(const QStringList& characters);
QString countdownText(int secondsRemaining, bool codeUnavailable);

// ---- Setup wizard card ----

enum class WizardDetailKind { none, text, link, loginButton };
Q_ENUM_NS(WizardDetailKind)

struct WizardDetail {
    WizardDetailKind kind = WizardDetailKind::none;
    QString text;
    Tint tint = Tint::secondary;
    QString url;          // Link
    QString loginCommand; // LoginButton
};

WizardDetail wizardDetail(const InstallationState& state, const QString& guideUrl,
                          const QString& loginCommand);

struct WizardRowItem {
    QString title;
    InstallationState DependencySnapshot::*component;
    QString guideUrl;
    QString loginCommand;
    // What the row's link and login button do (none: the row has neither).
    Action guideAction = Action::none;
    Action loginAction = Action::none;
};
QList<WizardRowItem> wizardRows();
// The action of a row's detail: its link, its login button, or none for a plain text.
Action wizardAction(const WizardRowItem& row, WizardDetailKind detail);
QString codexGuideUrl();
QString claudeGuideUrl();
QString codexLoginCommand();
QString claudeLoginCommand();

// ---- Environment-check screen ----

struct SetupRowItem {
    QString symbol;
    QString title;
    InstallationState DependencySnapshot::*component;
};
QList<SetupRowItem> setupRows();

bool callsForAttention(InstallationState::Kind state);
QString setupDetail(const InstallationState& state);

struct SetupButtons {
    Q_GADGET
    Q_PROPERTY(bool kivoInstallEnabled MEMBER kivoInstallEnabled)
    Q_PROPERTY(bool commandLineToolsShown MEMBER commandLineToolsShown)
    Q_PROPERTY(bool commandLineToolsEnabled MEMBER commandLineToolsEnabled)
    Q_PROPERTY(bool codexLoginShown MEMBER codexLoginShown)
    Q_PROPERTY(bool claudeLoginShown MEMBER claudeLoginShown)

public:
    bool kivoInstallEnabled = false;
    bool commandLineToolsShown = false;
    bool commandLineToolsEnabled = false;
    bool codexLoginShown = false;
    bool claudeLoginShown = false;

    bool operator==(const SetupButtons&) const = default;
};
SetupButtons setupButtons(InstallationState::Kind kivo, InstallationState::Kind commandLineTools,
                          InstallationState::Kind codex, InstallationState::Kind claude, bool isWorking);
QString kivoInstallTitle();

// ---- Permission pre-authorisation screen ----

// What a permission row offers. The two labels are not controls: a granted item, and an item with nothing to
// open or do, which shows its state instead of a button that would do nothing.
enum class PermissionActionKind {
    grantedLabel,
    stateLabel,
    openSettings,
    requestAuthorization,
    turnOnInPlace
};
Q_ENUM_NS(PermissionActionKind)

struct PermissionAction {
    PermissionActionKind kind = PermissionActionKind::grantedLabel;
    QString text;
    bool dark = false;         // dark capsule; false means light capsule (or a label)
    Tint tint = Tint::primary; // a label's words
};
// `hasSettingsPage`: the system has a page that grants the item. `turnsOnInPlace`: the app can grant it
// itself, without a page (turnsOnInPlace() below).
PermissionAction permissionAction(PermissionState state, bool required, bool supportsAuthorizationRequest,
                                  bool hasSettingsPage = true, bool turnsOnInPlace = false);
// What pressing a row's button does; none for the two labels.
Action permissionRowAction(PermissionActionKind kind);
// Start at login is the one item the app grants itself: the footer's switch turns on the same entry.
bool turnsOnInPlace(const QString& itemId);

struct Readiness {
    Q_GADGET
    Q_PROPERTY(double progress MEMBER progress)
    Q_PROPERTY(QString countText MEMBER countText)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString subtitle MEMBER subtitle)

public:
    double progress = 0.0; // 0...1, 0 when nothing is required yet
    QString countText;     // G "/" R; empty while nothing is known yet
    QString title;
    QString subtitle;

    bool operator==(const Readiness&) const = default;
};
Readiness readiness(int grantedRequiredCount, int requiredCount);

QString permissionIcon(const QString& itemId);
QString subitemStateText(PermissionState state);
Tint subitemTint(PermissionState state);

} // namespace PanelLogic
} // namespace VantorMac
