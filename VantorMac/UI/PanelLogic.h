#pragma once

#include "VantorMac/KivoCli.h"

// View logic of the panel: which branch shows, every text, tint, visibility and action. Kept free of Qt Quick
// and of the model's own types so that it can be tested with plain values; the QML files only lay out what
// these functions decide.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace VantorMac::PanelLogic {

// Named colours of the panel. Secondary is the grey of neutral or pending items.
enum class Tint { Primary, Secondary, Green, Orange, Blue, Indigo };

enum class Screen { Status, Setup, Permissions };

enum class DaemonKind { Running, External, Restarting, Failed, Stopped, Starting, Disconnected, Stopping };

enum class InstallKind { Available, UpgradeRequired, Checking, Missing, LoginMissing };

struct Install {
    InstallKind kind = InstallKind::Checking;
    QString version; // meaningful for Available and UpgradeRequired
};

enum class PermissionState { Granted, Denied, Optional, Unknown };

enum class LoginItemKind { Enabled, RequiresApproval, Disabled, Unavailable };

// The pinned Kivo CLI version the screens name.
inline constexpr auto kRequiredKivoVersion = kivoCliVersion;

// Text names used across the QML boundary ("running", "upgradeRequired", ...). Unknown names give nothing.
std::optional<Screen> screenFromName(const QString& name);
std::optional<DaemonKind> daemonKindFromName(const QString& name);
std::optional<InstallKind> installKindFromName(const QString& name);
std::optional<PermissionState> permissionStateFromName(const QString& name);
std::optional<LoginItemKind> loginItemKindFromName(const QString& name);
QString tintName(Tint tint);

// ---- Panel shell ----

// The permission screen stands alone: no footer (and, by its content, no header).
bool showsFooter(Screen screen);

// statusMessage wins as soon as it is not empty (a single blank counts).
QString headerStatusLine(const QString& statusMessage, const QString& statusTitle);

Tint statusColor(bool isPairing, bool needsSetup, bool credentialsExist, DaemonKind daemon);

struct LoginItemButton {
    QString prefix;
    QString state;
    QString text;                     // prefix + " · " + state
    QString accessibilityLabel;       // "开机自动启动，" + state
    bool opensSystemSettings = false; // true: the model is not called
};
LoginItemButton loginItemButton(LoginItemKind kind);

enum class MenuEntry { Permissions, Setup, Separator, RestartDaemon, StopDaemon, StartDaemon, Unbind };
QList<MenuEntry> moreMenuEntries(bool credentialsExist, DaemonKind daemon);
QString menuEntryTitle(MenuEntry entry);

QString replaceAccountMessage(const QString& accountFingerprintDisplay);

// ---- Status screen ----

enum class StatusBranch { Setup, Pairing, Paired, Unpaired };
StatusBranch statusBranch(bool needsSetup, bool isPairing, bool credentialsExist);

QString boundSubtitle(const QString& accountFingerprintDisplay, const QString& boundDaysText);

// Empty while no permission needs attention.
QString permissionHintText(bool needsPermissionAttention, int grantedRequiredCount, int requiredCount);

// ---- Status card ----

struct StatusRow {
    QString symbol;
    QString label;
    QString value;
    Tint tint = Tint::Secondary;
};

StatusRow taskRow(std::optional<int> activeSessionCount);
StatusRow codexRow(InstallKind state);
StatusRow claudeRow(InstallKind state);
StatusRow sleepRow(bool preventSleep);
StatusRow serviceRow(bool credentialsExist, DaemonKind daemon);
QString componentValue(InstallKind state);
Tint componentTint(InstallKind state);

// ---- Pairing card ----

// The boxes of the code button: formattedCode without its blanks, one entry per character.
QStringList codeCharacters(const QString& formattedCode);
QString codeAccessibilityLabel(const QStringList& characters);
QString countdownText(int secondsRemaining, bool codeUnavailable);

// ---- Setup wizard card ----

enum class WizardDetailKind { None, Text, Link, LoginButton };

struct WizardDetail {
    WizardDetailKind kind = WizardDetailKind::None;
    QString text;
    Tint tint = Tint::Secondary;
    QString url;          // Link
    QString loginCommand; // LoginButton
};

WizardDetail wizardDetail(const Install& state, const QString& guideUrl, const QString& loginCommand);

struct WizardRowItem {
    QString title;
    QString component; // key in the dependency snapshot
    QString guideUrl;
    QString loginCommand;
};
QList<WizardRowItem> wizardRows();
QString codexGuideUrl();
QString claudeGuideUrl();

// The first "digits.digits.digits" in a version text, or nothing.
std::optional<QString> firstSemanticVersion(const QString& text);

// ---- Environment-check screen ----

struct SetupRowItem {
    QString symbol;
    QString title;
    QString component;
};
QList<SetupRowItem> setupRows();

bool callsForAttention(InstallKind state);
QString setupDetail(const Install& state);

struct SetupButtons {
    bool kivoInstallEnabled = false;
    bool commandLineToolsShown = false;
    bool commandLineToolsEnabled = false;
    bool codexLoginShown = false;
    bool claudeLoginShown = false;
};
SetupButtons setupButtons(InstallKind kivo, InstallKind commandLineTools, InstallKind codex,
                          InstallKind claude, bool isWorking);
QString kivoInstallTitle();

// ---- Permission pre-authorisation screen ----

enum class PermissionActionKind { GrantedLabel, OpenSettings, RequestAuthorization };

struct PermissionAction {
    PermissionActionKind kind = PermissionActionKind::GrantedLabel;
    QString text;
    bool dark = false; // dark capsule; false means light capsule (or the label)
};
PermissionAction permissionAction(PermissionState state, bool required, bool supportsAuthorizationRequest);

struct Readiness {
    double progress = 0.0; // 0...1, 0 when nothing is required yet
    QString countText;     // G "/" max(R, 1)
    QString title;
    QString subtitle;
};
Readiness readiness(int grantedRequiredCount, int requiredCount);

QString permissionIcon(const QString& itemId);
QString subitemStateText(PermissionState state);
Tint subitemTint(PermissionState state);

} // namespace VantorMac::PanelLogic
