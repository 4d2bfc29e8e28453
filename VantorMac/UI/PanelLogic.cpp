/*
 * Turns plain state values into what the panel shows and does: texts, tints, visibility flags, row
 * tables and Action values. The functions keep no state between calls, so a result depends on the
 * arguments and on constants alone. Rows are built in steps: a table pairs each title with a
 * member pointer into DependencySnapshot, wizardDetail() turns the component read through it into
 * a kind and text, and wizardAction() maps that kind to the row's action. Permission rows follow
 * the same path through permissionAction() and permissionRowAction(). The switches over
 * enumerations have no default branch, so a compiler can warn when a new value is left out.
 */
#include "VantorMac/UI/PanelLogic.h"

#include "VantorMac/KivoCli.h"
#include "VantorMac/State/SemanticVersion.h"

#include <algorithm>
#include <array>
#include <utility>

namespace VantorMac::PanelLogic {

namespace {

// Joins two parts of a line. Several literals below contain the same separator in their own text,
// so changing it here alone makes the lines differ.
const QString kDot = QStringLiteral(" · ");

} // namespace

// ---- Panel shell ----

int panelInset(int shadowMargin) {
    // The larger of the two, not their sum: a shadow margin of 20 gives 20, and a margin of 0
    // gives 8.
    return std::max(screenEdgeMargin, shadowMargin);
}

int maximumPanelHeight(int availableHeight, int shadowMargin) {
    // The inset counts twice, above and below: 900 with a shadow margin of 20 gives 860. With 250
    // and no shadow the difference is 234, so the floor of 240 applies and the result is more than
    // the insets leave.
    return std::max(availableHeight - 2 * panelInset(shadowMargin), smallestPanelHeight);
}

// Walks the text once and decides at each character from its two neighbours. "6 位数字" becomes 6,
// U+00A0, 位, U+2060, 数, U+2060, 字. The result holds characters the input did not, so it suits
// display but not comparing or searching.
QString keepPhrasesTogether(const QString& text) {
    // U+2060 WORD JOINER forbids a break and draws nothing; U+00A0 is a blank without a break.
    constexpr char32_t wordJoiner = 0x2060;
    constexpr char32_t noBreakSpace = 0x00A0;
    const auto isHan = [](char32_t c) {
        return QChar::script(c) == QChar::Script_Han;
    };
    const auto isDigit = [](char32_t c) {
        return c >= U'0' && c <= U'9';
    };
    // Whole code points, because a Han character outside the BMP is two QChars, and neither half
    // alone would be recognised as Han.
    const QList<uint> in = text.toUcs4();
    std::u32string out;
    // Each input character adds at most itself and one joiner, so twice the input length is the
    // upper bound and the string does not grow again in the loop.
    out.reserve(size_t(in.size()) * 2);
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char32_t c = in[i];
        // Neighbours come from the input, not from the output, so a joiner just written does not
        // hide the character before it. At either end 0 stands in, which is neither a digit nor
        // Han.
        const char32_t previous = i > 0 ? in[i - 1] : 0;
        const char32_t next = i + 1 < in.size() ? in[i + 1] : 0;
        // Only a single blank directly between an ASCII digit and a Han character is replaced.
        // With two blanks neither one qualifies, since each has a blank on one side, and the line
        // may still break there.
        if (c == U' ' && isDigit(previous) && isHan(next)) {
            out.push_back(noBreakSpace);
            continue;
        }
        // Chinese punctuation such as "，" belongs to the Common script, not to Han, so no joiner
        // is put next to it and the line can still break after it.
        if (isHan(previous) && isHan(c))
            out.push_back(wordJoiner);
        out.push_back(c);
    }
    return QString::fromStdU32String(out);
}

QString headerStatusLine(const QString& statusMessage, const QString& statusTitle) {
    return statusMessage.isEmpty() ? statusTitle : statusMessage;
}

// The first match wins, and pairing outranks setup here, the reverse of statusBranch(): with both
// true the tint is blue while the status screen shows its setup branch. The daemon counts only
// once credentials exist.
Tint statusColor(bool isPairing, bool needsSetup, bool credentialsExist, DaemonState::Kind daemon) {
    if (isPairing) {
        return Tint::blue;
    }
    if (needsSetup) {
        return Tint::orange;
    }
    if (!credentialsExist) {
        return Tint::secondary;
    }
    if (daemon == DaemonState::Kind::running || daemon == DaemonState::Kind::external) {
        return Tint::green;
    }
    // Also covers a daemon that is starting, restarting or stopping, which serviceRow() leaves in
    // the neutral tint.
    return Tint::orange;
}

LoginItemButton loginItemButton(LoginItemStatus::Kind kind) {
    LoginItemButton button;
    // The prefix for every state except requiresApproval, which replaces it below.
    button.prefix = QStringLiteral("开机自动启动");
    switch (kind) {
    case LoginItemStatus::Kind::enabled:
        button.state = QStringLiteral("已开启");
        break;
    case LoginItemStatus::Kind::disabled:
        button.state = QStringLiteral("已关闭");
        break;
    case LoginItemStatus::Kind::requiresApproval:
        button.prefix = QStringLiteral("登录项");
        button.state = QStringLiteral("需在系统设置允许");
        button.opensSystemSettings = true;
        break;
    case LoginItemStatus::Kind::unavailable:
        button.state = QStringLiteral("受限");
        break;
    }
    // Has to follow the switch, which settles the state and may replace the prefix.
    button.text = button.prefix + kDot + button.state;
    // Uses the fixed words rather than the prefix: for requiresApproval the button shows "登录项"
    // while a screen reader still hears that this is about starting at login.
    button.accessibilityLabel = QStringLiteral("开机自动启动，") + button.state;
    // An unavailable login item therefore counts as a switch too, one that is off, and its action
    // is still toggleLoginItem.
    button.isSwitch = !button.opensSystemSettings;
    button.on = kind == LoginItemStatus::Kind::enabled;
    button.action = button.opensSystemSettings ? Action::openLoginItemSettings : Action::toggleLoginItem;
    return button;
}

QList<MenuEntry> moreMenuEntries(bool credentialsExist, DaemonState::Kind daemon) {
    QList<MenuEntry> entries{MenuEntry::permissions, MenuEntry::setup};
    if (!credentialsExist) {
        return entries;
    }
    // Restarting is offered in every daemon state once credentials exist, an external daemon
    // included.
    entries << MenuEntry::separator << MenuEntry::restartDaemon;
    // At most one of stop and start appears. An external daemon gets neither, and every state
    // other than running and external, the transitional ones included, gets start.
    if (daemon == DaemonState::Kind::running) {
        entries << MenuEntry::stopDaemon;
    } else if (daemon != DaemonState::Kind::external) {
        entries << MenuEntry::startDaemon;
    }
    entries << MenuEntry::separator << MenuEntry::unbind;
    return entries;
}

QString menuEntryTitle(MenuEntry entry) {
    switch (entry) {
    case MenuEntry::permissions:
        return QStringLiteral("权限预授权");
    case MenuEntry::setup:
        return QStringLiteral("环境检查");
    case MenuEntry::separator:
        return {};
    case MenuEntry::restartDaemon:
        return QStringLiteral("重启后台服务");
    case MenuEntry::stopDaemon:
        return QStringLiteral("停止后台服务");
    case MenuEntry::startDaemon:
        return QStringLiteral("启动后台服务");
    case MenuEntry::unbind:
        return QStringLiteral("解除绑定…");
    }
    // Reached only by a value outside the enumeration, such as a cast integer. The similar returns
    // after the other switches serve the same purpose.
    return {};
}

Action menuEntryAction(MenuEntry entry) {
    switch (entry) {
    case MenuEntry::permissions:
        return Action::showPermissions;
    case MenuEntry::setup:
        return Action::showSetup;
    case MenuEntry::separator:
        return Action::none;
    // Start and restart share one action, so the two entries differ in their titles only.
    case MenuEntry::restartDaemon:
    case MenuEntry::startDaemon:
        return Action::restartDaemon;
    case MenuEntry::stopDaemon:
        return Action::stopDaemon;
    case MenuEntry::unbind: // asks first
        return Action::askUnbind;
    }
    return Action::none;
}

QString replaceAccountMessage(const QString& accountFingerprintDisplay) {
    return QStringLiteral("本机已有 Kivo 凭据（账号 ") + accountFingerprintDisplay +
           QStringLiteral("）。新的手机账号会替换它，操作无法自动撤销。");
}

// ---- Status screen ----

StatusBranch statusBranch(bool needsSetup, bool isPairing, bool credentialsExist) {
    // Setup comes first on purpose: a missing component blocks even an open pairing window.
    if (needsSetup) {
        return StatusBranch::setup;
    }
    if (isPairing) {
        return StatusBranch::pairing;
    }
    // Credentials decide only when neither setup nor pairing applies.
    return credentialsExist ? StatusBranch::paired : StatusBranch::unpaired;
}

QString boundSubtitle(const QString& accountFingerprintDisplay, const QString& boundDaysText) {
    const QString account = QStringLiteral("账号 ") + accountFingerprintDisplay;
    // The separator is added only when something follows it, so the line does not end in a
    // dangling dot.
    return boundDaysText.isEmpty() ? account : account + kDot + boundDaysText;
}

QString permissionHintText(bool needsPermissionAttention, int grantedRequiredCount, int requiredCount) {
    // The flag alone decides whether the hint shows; the two counts are printed as they come and
    // are not compared here.
    if (!needsPermissionAttention) {
        return {};
    }
    return QStringLiteral("远程就绪度 %1/%2 · 出门前去授权").arg(grantedRequiredCount).arg(requiredCount);
}

// ---- Status card ----

QString componentValue(InstallationState::Kind state) {
    switch (state) {
    case InstallationState::Kind::available:
        return QStringLiteral("可用");
    case InstallationState::Kind::upgradeRequired:
        return QStringLiteral("需要升级");
    case InstallationState::Kind::checking:
        return QStringLiteral("检查中");
    case InstallationState::Kind::missing:
        return QStringLiteral("未安装");
    case InstallationState::Kind::loginMissing:
        return QStringLiteral("请在 Mac 登录");
    }
    return {};
}

Tint componentTint(InstallationState::Kind state) {
    // Checking counts as not available, so a row is orange until its check has ended.
    return state == InstallationState::Kind::available ? Tint::green : Tint::orange;
}

StatusRow taskRow(std::optional<int> activeSessionCount) {
    StatusRow row{QStringLiteral("waveform.path"), QStringLiteral("正在运行"), {}, Tint::secondary};
    // No value means that the count is not known yet, which is different from zero: an empty
    // optional reads "检测中", 0 or less reads "空闲", and 3 reads "3 个任务" in indigo.
    if (!activeSessionCount) {
        row.value = QStringLiteral("检测中");
    } else if (*activeSessionCount >= 1) {
        row.value = QString::number(*activeSessionCount) + QStringLiteral(" 个任务");
        row.tint = Tint::indigo;
    } else {
        row.value = QStringLiteral("空闲");
    }
    return row;
}

StatusRow codexRow(InstallationState::Kind state) {
    return {QStringLiteral("terminal"), QStringLiteral("Codex"), componentValue(state), componentTint(state)};
}

StatusRow claudeRow(InstallationState::Kind state) {
    return {QStringLiteral("sparkles"), QStringLiteral("Claude Code"), componentValue(state),
            componentTint(state)};
}

StatusRow sleepRow(bool preventSleep) {
    return {QStringLiteral("moon"), QStringLiteral("运行任务时防止睡眠"),
            preventSleep ? QStringLiteral("开启") : QStringLiteral("关闭"), Tint::secondary};
}

StatusRow serviceRow(bool credentialsExist, DaemonState::Kind daemon) {
    StatusRow row{QStringLiteral("cloud"), QStringLiteral("服务"), {}, Tint::secondary};
    // Without credentials the daemon's state is ignored, even if one is running.
    if (!credentialsExist) {
        row.value = QStringLiteral("待绑定");
        return row;
    }
    // Restarting, starting and stopping set no tint and so keep the neutral one from the
    // initialiser. Orange is left to the states that are not on their way to another: failed,
    // stopped and disconnected.
    switch (daemon) {
    case DaemonState::Kind::running:
        row.value = QStringLiteral("正常");
        row.tint = Tint::green;
        break;
    case DaemonState::Kind::external:
        row.value = QStringLiteral("外部 daemon · 正常");
        row.tint = Tint::green;
        break;
    case DaemonState::Kind::restarting:
        row.value = QStringLiteral("恢复中");
        break;
    case DaemonState::Kind::failed:
        row.value = QStringLiteral("异常");
        row.tint = Tint::orange;
        break;
    case DaemonState::Kind::stopped:
        row.value = QStringLiteral("已停止");
        row.tint = Tint::orange;
        break;
    case DaemonState::Kind::starting:
        row.value = QStringLiteral("启动中");
        break;
    case DaemonState::Kind::disconnected:
        row.value = QStringLiteral("服务未连接");
        row.tint = Tint::orange;
        break;
    case DaemonState::Kind::stopping:
        row.value = QStringLiteral("停止中");
        break;
    }
    return row;
}

// ---- Pairing card ----

QStringList codeCharacters(const QString& formattedCode) {
    QStringList characters;
    for (qsizetype i = 0; i < formattedCode.size(); ++i) {
        const QChar c = formattedCode.at(i);
        // Only the plain blank U+0020 is dropped; any other white space would get a box of its
        // own. "123 456" gives six entries.
        if (c == QLatin1Char(' ')) {
            continue;
        }
        // Keep surrogate pairs together so that a character outside the BMP stays one box.
        if (c.isHighSurrogate() && i + 1 < formattedCode.size() && formattedCode.at(i + 1).isLowSurrogate()) {
            characters << formattedCode.mid(i, 2);
            // Steps over the low surrogate just taken, which would otherwise become a second
            // entry.
            ++i;
        } else {
            // A surrogate without its partner also ends up here and is kept as an entry of its
            // own.
            characters << QString(c);
        }
    }
    return characters;
}

QString codeAccessibilityLabel(const QStringList& characters) {
    // The blanks between the characters make a screen reader speak them one by one instead of as
    // one large number.
    return QStringLiteral("连接码 ") + characters.join(QLatin1Char(' '));
}

QString countdownText(int secondsRemaining, bool codeUnavailable) {
    // Times below zero read "0:00". Seconds are padded to two digits and minutes are not capped:
    // 125 gives "2:05" and 3600 gives "60:00".
    const int s = std::max(secondsRemaining, 0);
    const QString time = QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    // The hint that a tap copies the code is left out while there is no code to copy.
    return time + (codeUnavailable ? QStringLiteral(" 后失效") : QStringLiteral(" 后失效 · 点击数字可复制"));
}

// ---- Setup wizard card ----

WizardDetail wizardDetail(const InstallationState& state, const QString& guideUrl,
                          const QString& loginCommand) {
    WizardDetail detail;
    // Orange holds for every state but available, which resets it to the neutral tint.
    detail.tint = Tint::orange;
    switch (state.kind()) {
    case InstallationState::Kind::available:
        detail.kind = WizardDetailKind::text;
        detail.tint = Tint::secondary;
        // Shows just the version number found in the version string. When firstSemanticVersion()
        // finds none, the whole string is shown, so the text does not stop after "已安装".
        detail.text =
            state.version().isEmpty()
                ? QStringLiteral("已安装")
                : QStringLiteral("已安装 ") + firstSemanticVersion(state.version()).value_or(state.version());
        break;
    case InstallationState::Kind::upgradeRequired:
        detail.kind = WizardDetailKind::text;
        // The needed version is kivo's, whichever component the state belongs to, so this text
        // only fits the kivo row.
        detail.text = QStringLiteral("当前 ") +
                      (state.version().isEmpty() ? QStringLiteral("未知") : state.version()) +
                      QStringLiteral("，需要 ") + QLatin1String(kivoCliVersion);
        break;
    case InstallationState::Kind::checking:
        // Not tabled for the wizard: the card only shows once nothing is checking any more.
        detail.kind = WizardDetailKind::text;
        detail.text = QStringLiteral("检测中");
        break;
    case InstallationState::Kind::missing:
        // An empty guide URL marks a component without an installation page; its text points to
        // the button below the rows instead of being a link.
        if (!guideUrl.isEmpty()) {
            detail.kind = WizardDetailKind::link;
            detail.text = QStringLiteral("未找到 · 点击查看安装方法");
            detail.url = guideUrl;
        } else {
            detail.kind = WizardDetailKind::text;
            detail.text = QStringLiteral("未找到 · 点下方按钮安装");
        }
        break;
    case InstallationState::Kind::loginMissing:
        // Without a login command there is nothing to press, so the kind is none and the text
        // stays empty.
        if (!loginCommand.isEmpty()) {
            detail.kind = WizardDetailKind::loginButton;
            detail.text = QStringLiteral("已安装 · 还没登录，点击登录");
            detail.loginCommand = loginCommand;
        } else {
            detail.kind = WizardDetailKind::none;
        }
        break;
    }
    return detail;
}

namespace {
// Shared by wizardRows() and the getters below, so that both hand out the same text.
const QString kCodexGuide = QStringLiteral("https://developers.openai.com/codex/cli/");
const QString kClaudeGuide = QStringLiteral("https://docs.anthropic.com/en/docs/claude-code/overview");
const QString kCodexLogin = QStringLiteral("codex login");
const QString kClaudeLogin = QStringLiteral("claude auth login");
} // namespace

QString codexGuideUrl() {
    return kCodexGuide;
}
QString claudeGuideUrl() {
    return kClaudeGuide;
}
QString codexLoginCommand() {
    return kCodexLogin;
}
QString claudeLoginCommand() {
    return kClaudeLogin;
}

// The member pointers keep the table independent of any snapshot: a row's state is read as
// snapshot.*component. A guide URL has to come with a guide action, and a login command with a
// login action, because wizardDetail() decides from the strings whether there is something to
// press while wizardAction() returns the action. Rows with empty strings keep both actions at
// none.
QList<WizardRowItem> wizardRows() {
    return {
        {QStringLiteral("后台服务 kivo"), &DependencySnapshot::kivo, {}, {}},
        {QStringLiteral("Codex"), &DependencySnapshot::codex, kCodexGuide, kCodexLogin,
         Action::openCodexGuide, Action::loginCodex},
        {QStringLiteral("Claude Code"), &DependencySnapshot::claude, kClaudeGuide, kClaudeLogin,
         Action::openClaudeGuide, Action::loginClaude},
        {QStringLiteral("Git"), &DependencySnapshot::git, {}, {}},
        {QStringLiteral("Xcode 命令行工具"), &DependencySnapshot::commandLineTools, {}, {}},
    };
}

// Expects the kind that wizardDetail() returned for this same row; a kind from another row could
// lead to an action of none.
Action wizardAction(const WizardRowItem& row, WizardDetailKind detail) {
    switch (detail) {
    case WizardDetailKind::link:
        return row.guideAction;
    case WizardDetailKind::loginButton:
        return row.loginAction;
    case WizardDetailKind::none:
    case WizardDetailKind::text:
        break;
    }
    return Action::none;
}

// ---- Environment-check screen ----

QList<SetupRowItem> setupRows() {
    // Lists the same components in the same order as wizardRows(). The symbols have to be in the
    // table of PanelIcons.cpp, since an unknown name is drawn as an empty, transparent image.
    return {
        {QStringLiteral("terminal"), QStringLiteral("后台服务 kivo"), &DependencySnapshot::kivo},
        {QStringLiteral("terminal"), QStringLiteral("Codex"), &DependencySnapshot::codex},
        {QStringLiteral("sparkles"), QStringLiteral("Claude Code"), &DependencySnapshot::claude},
        {QStringLiteral("arrow.triangle.branch"), QStringLiteral("Git"), &DependencySnapshot::git},
        {QStringLiteral("wrench.and.screwdriver"), QStringLiteral("Xcode 命令行工具"),
         &DependencySnapshot::commandLineTools},
    };
}

bool callsForAttention(InstallationState::Kind state) {
    // A component still being checked calls for attention as well, just as componentTint() paints
    // it orange.
    return state != InstallationState::Kind::available;
}

QString setupDetail(const InstallationState& state) {
    switch (state.kind()) {
    case InstallationState::Kind::available:
        // Shows the version string whole, where wizardDetail() cuts it down to the version number.
        return state.version().isEmpty() ? QStringLiteral("已安装")
                                         : QStringLiteral("已安装 ") + state.version();
    case InstallationState::Kind::upgradeRequired:
        return QStringLiteral("当前 ") +
               (state.version().isEmpty() ? QStringLiteral("未知") : state.version()) +
               QStringLiteral("，需要 ") + QLatin1String(kivoCliVersion);
    case InstallationState::Kind::checking:
        return QStringLiteral("检测中");
    case InstallationState::Kind::missing:
        return QStringLiteral("未找到");
    case InstallationState::Kind::loginMissing:
        return QStringLiteral("已安装，但未登录");
    }
    return {};
}

SetupButtons setupButtons(InstallationState::Kind kivo, InstallationState::Kind commandLineTools,
                          InstallationState::Kind codex, InstallationState::Kind claude, bool isWorking) {
    SetupButtons buttons;
    // Any state but available allows the installation, so the same button serves a missing kivo
    // and one that needs an upgrade.
    buttons.kivoInstallEnabled = !isWorking && kivo != InstallationState::Kind::available;
    buttons.commandLineToolsShown = commandLineTools == InstallationState::Kind::missing;
    // Set even when the button is hidden, so it means something only together with
    // commandLineToolsShown. The login buttons have no such flag: work in progress does not
    // disable them here.
    buttons.commandLineToolsEnabled = !isWorking;
    buttons.codexLoginShown = codex == InstallationState::Kind::loginMissing;
    buttons.claudeLoginShown = claude == InstallationState::Kind::loginMissing;
    return buttons;
}

QString kivoInstallTitle() {
    return QStringLiteral("安装 kivo ") + QLatin1String(kivoCliVersion);
}

// ---- Permission pre-authorisation screen ----

PermissionAction permissionAction(PermissionState state, bool required, bool supportsAuthorizationRequest,
                                  bool hasSettingsPage, bool turnsOnInPlace) {
    using K = PermissionActionKind;
    // Granted is settled first, so nothing below can offer a button for an item that needs none.
    if (state == PermissionState::granted)
        return {K::grantedLabel, QStringLiteral("已授权"), false, Tint::green};
    // An optional item is never offered the request, even if it supports one.
    const bool askable = state == PermissionState::denied || state == PermissionState::unknown;
    if (askable && supportsAuthorizationRequest)
        return {K::requestAuthorization, QStringLiteral("请求授权"), true};
    // The button's words for the state, whatever it then does.
    PermissionAction action{K::openSettings, QStringLiteral("无法检测"), false};
    // Only denied, optional and unknown get this far. Since the first two are handled by name,
    // `required` matters for unknown alone: a required item reads "去查看" on a dark capsule, any
    // other keeps "无法检测" on a light one.
    if (state == PermissionState::optional)
        action.text = QStringLiteral("可选");
    else if (state == PermissionState::denied)
        action = {K::openSettings, QStringLiteral("去授权"), true};
    else if (required)
        action = {K::openSettings, QStringLiteral("去查看"), true};
    // Replaces the kind and keeps the words and the capsule. It has to come before the test for a
    // settings page: an item the app grants itself may have no such page and would otherwise turn
    // into a label.
    if (turnsOnInPlace) {
        action.kind = K::turnOnInPlace;
        return action;
    }
    // The words change along with the kind: a denied item reads "未授权", its state, instead of
    // "去授权", which would invite a press that does nothing.
    if (!hasSettingsPage)
        return {K::stateLabel, subitemStateText(state), false, subitemTint(state)};
    return action;
}

Action permissionRowAction(PermissionActionKind kind) {
    switch (kind) {
    case PermissionActionKind::requestAuthorization:
        return Action::requestAutomationAuthorization;
    case PermissionActionKind::turnOnInPlace:
        return Action::enableLoginItem;
    case PermissionActionKind::openSettings:
        return Action::openPermissionSettings;
    case PermissionActionKind::grantedLabel:
    case PermissionActionKind::stateLabel:
        break;
    }
    return Action::none;
}

bool turnsOnInPlace(const QString& itemId) {
    // The comparison is case-sensitive, and permissionIcon() looks up the same id, so the two have
    // to change together.
    return itemId == QLatin1String("loginItem");
}

Readiness readiness(int grantedRequiredCount, int requiredCount) {
    const int g = grantedRequiredCount;
    const int r = requiredCount;
    Readiness result;
    // The division is done in double, since 3 / 4 in integers would give 0 instead of 0.75. A
    // required count of 0 or less is caught first, which avoids dividing by zero, and the clamp
    // keeps the progress bar within its ends.
    result.progress = r > 0 ? std::clamp(double(g) / double(r), 0.0, 1.0) : 0.0;
    // No count while the permissions are still being read: "0/1" would read as a result.
    result.countText = r > 0 ? QStringLiteral("%1/%2").arg(g).arg(r) : QString();
    // Nothing required means that the permissions have not been read yet, not that all are
    // granted, so this returns before the text that says everything is ready.
    if (r <= 0) {
        result.title = QStringLiteral("远程就绪度 检测中");
        result.subtitle = QStringLiteral("正在检查这台 Mac 的授权状态…");
        return result;
    }
    result.title = QStringLiteral("远程就绪度 %1/%2").arg(g).arg(r);
    // With 3 of 5 granted, 2 are missing and the subtitle names that number.
    const int missing = r - g;
    result.subtitle = missing == 0
                          ? QStringLiteral("可以放心出门了")
                          : QStringLiteral("还差 %1 项必需权限，完成后就可以放心出门了").arg(missing);
    return result;
}

QString permissionIcon(const QString& itemId) {
    // Each symbol has to be a name from the table in PanelIcons.cpp. The array size must follow
    // the number of rows: with too few rows the rest would hold null pointers, and with too many
    // it does not compile.
    static const std::array<std::pair<const char*, const char*>, 10> table{{
        {"fullDiskAccess", "externaldrive"},
        {"automation", "gearshape.2"},
        {"developerTools", "wrench"},
        {"gitSSH", "key"},
        {"loginItem", "power"},
        {"xcodeLicense", "doc.text"},
        {"accessibility", "hand.point.up"},
        {"screenRecording", "display"},
        {"localNetwork", "wifi"},
        {"notifications", "bell"},
    }};
    for (const auto& [id, symbol] : table) {
        if (itemId == QLatin1String(id)) {
            return QLatin1String(symbol);
        }
    }
    // An id without an entry gets this general symbol, so a new permission item still shows an
    // icon.
    return QStringLiteral("switch.2");
}

// Also supplies the words of a permission row that has no settings page, through
// permissionAction().
QString subitemStateText(PermissionState state) {
    switch (state) {
    case PermissionState::granted:
        return QStringLiteral("已授权");
    case PermissionState::denied:
        return QStringLiteral("未授权");
    case PermissionState::optional:
        return QStringLiteral("可选");
    case PermissionState::unknown:
        return QStringLiteral("无法检测");
    }
    return {};
}

Tint subitemTint(PermissionState state) {
    switch (state) {
    case PermissionState::granted:
        return Tint::green;
    case PermissionState::denied:
        return Tint::orange;
    case PermissionState::optional:
    // Unknown stays neutral like optional: only a permission known to be denied is orange.
    case PermissionState::unknown:
        break;
    }
    return Tint::secondary;
}

} // namespace VantorMac::PanelLogic
