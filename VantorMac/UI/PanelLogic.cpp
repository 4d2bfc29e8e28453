#include "VantorMac/UI/PanelLogic.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <utility>

namespace VantorMac::PanelLogic {

namespace {

template <typename E, std::size_t N>
std::optional<E> lookup(const std::array<std::pair<const char*, E>, N>& table, const QString& name) {
    for (const auto& [text, value] : table) {
        if (name == QLatin1String(text)) {
            return value;
        }
    }
    return std::nullopt;
}

const QString kDot = QStringLiteral(" · ");

} // namespace

std::optional<Screen> screenFromName(const QString& name) {
    static const std::array<std::pair<const char*, Screen>, 3> table{{
        {"status", Screen::Status},
        {"setup", Screen::Setup},
        {"permissions", Screen::Permissions},
    }};
    return lookup(table, name);
}

std::optional<DaemonKind> daemonKindFromName(const QString& name) {
    static const std::array<std::pair<const char*, DaemonKind>, 8> table{{
        {"running", DaemonKind::Running},
        {"external", DaemonKind::External},
        {"restarting", DaemonKind::Restarting},
        {"failed", DaemonKind::Failed},
        {"stopped", DaemonKind::Stopped},
        {"starting", DaemonKind::Starting},
        {"disconnected", DaemonKind::Disconnected},
        {"stopping", DaemonKind::Stopping},
    }};
    return lookup(table, name);
}

std::optional<InstallKind> installKindFromName(const QString& name) {
    static const std::array<std::pair<const char*, InstallKind>, 5> table{{
        {"available", InstallKind::Available},
        {"upgradeRequired", InstallKind::UpgradeRequired},
        {"checking", InstallKind::Checking},
        {"missing", InstallKind::Missing},
        {"loginMissing", InstallKind::LoginMissing},
    }};
    return lookup(table, name);
}

std::optional<PermissionState> permissionStateFromName(const QString& name) {
    static const std::array<std::pair<const char*, PermissionState>, 4> table{{
        {"granted", PermissionState::Granted},
        {"denied", PermissionState::Denied},
        {"optional", PermissionState::Optional},
        {"unknown", PermissionState::Unknown},
    }};
    return lookup(table, name);
}

std::optional<LoginItemKind> loginItemKindFromName(const QString& name) {
    static const std::array<std::pair<const char*, LoginItemKind>, 4> table{{
        {"enabled", LoginItemKind::Enabled},
        {"requiresApproval", LoginItemKind::RequiresApproval},
        {"disabled", LoginItemKind::Disabled},
        {"unavailable", LoginItemKind::Unavailable},
    }};
    return lookup(table, name);
}

QString tintName(Tint tint) {
    switch (tint) {
    case Tint::Primary:
        return QStringLiteral("primary");
    case Tint::Secondary:
        return QStringLiteral("secondary");
    case Tint::Green:
        return QStringLiteral("green");
    case Tint::Orange:
        return QStringLiteral("orange");
    case Tint::Blue:
        return QStringLiteral("blue");
    case Tint::Indigo:
        return QStringLiteral("indigo");
    }
    return QStringLiteral("secondary");
}

// ---- Panel shell ----

bool showsFooter(Screen screen) {
    return screen != Screen::Permissions;
}

QString headerStatusLine(const QString& statusMessage, const QString& statusTitle) {
    return statusMessage.isEmpty() ? statusTitle : statusMessage;
}

Tint statusColor(bool isPairing, bool needsSetup, bool credentialsExist, DaemonKind daemon) {
    if (isPairing) {
        return Tint::Blue;
    }
    if (needsSetup) {
        return Tint::Orange;
    }
    if (!credentialsExist) {
        return Tint::Secondary;
    }
    if (daemon == DaemonKind::Running || daemon == DaemonKind::External) {
        return Tint::Green;
    }
    return Tint::Orange;
}

LoginItemButton loginItemButton(LoginItemKind kind) {
    LoginItemButton button;
    button.prefix = QStringLiteral("开机自动启动");
    switch (kind) {
    case LoginItemKind::Enabled:
        button.state = QStringLiteral("已开启");
        break;
    case LoginItemKind::Disabled:
        button.state = QStringLiteral("已关闭");
        break;
    case LoginItemKind::RequiresApproval:
        button.prefix = QStringLiteral("登录项");
        button.state = QStringLiteral("需在系统设置允许");
        button.opensSystemSettings = true;
        break;
    case LoginItemKind::Unavailable:
        button.state = QStringLiteral("受限");
        break;
    }
    button.text = button.prefix + kDot + button.state;
    button.accessibilityLabel = QStringLiteral("开机自动启动，") + button.state;
    return button;
}

QList<MenuEntry> moreMenuEntries(bool credentialsExist, DaemonKind daemon) {
    QList<MenuEntry> entries{MenuEntry::Permissions, MenuEntry::Setup};
    if (!credentialsExist) {
        return entries;
    }
    entries << MenuEntry::Separator << MenuEntry::RestartDaemon;
    if (daemon == DaemonKind::Running) {
        entries << MenuEntry::StopDaemon;
    } else if (daemon != DaemonKind::External) {
        entries << MenuEntry::StartDaemon;
    }
    entries << MenuEntry::Separator << MenuEntry::Unbind;
    return entries;
}

QString menuEntryTitle(MenuEntry entry) {
    switch (entry) {
    case MenuEntry::Permissions:
        return QStringLiteral("权限预授权");
    case MenuEntry::Setup:
        return QStringLiteral("环境检查");
    case MenuEntry::Separator:
        return {};
    case MenuEntry::RestartDaemon:
        return QStringLiteral("重启后台服务");
    case MenuEntry::StopDaemon:
        return QStringLiteral("停止后台服务");
    case MenuEntry::StartDaemon:
        return QStringLiteral("启动后台服务");
    case MenuEntry::Unbind:
        return QStringLiteral("解除绑定…");
    }
    return {};
}

QString replaceAccountMessage(const QString& accountFingerprintDisplay) {
    return QStringLiteral("本机已有 Kivo 凭据（账号 ") + accountFingerprintDisplay +
           QStringLiteral("）。新的手机账号会替换它，操作无法自动撤销。");
}

// ---- Status screen ----

StatusBranch statusBranch(bool needsSetup, bool isPairing, bool credentialsExist) {
    // Setup comes first on purpose: a missing component blocks even an open pairing window.
    if (needsSetup) {
        return StatusBranch::Setup;
    }
    if (isPairing) {
        return StatusBranch::Pairing;
    }
    return credentialsExist ? StatusBranch::Paired : StatusBranch::Unpaired;
}

QString boundSubtitle(const QString& accountFingerprintDisplay, const QString& boundDaysText) {
    const QString account = QStringLiteral("账号 ") + accountFingerprintDisplay;
    return boundDaysText.isEmpty() ? account : account + kDot + boundDaysText;
}

QString permissionHintText(bool needsPermissionAttention, int grantedRequiredCount, int requiredCount) {
    if (!needsPermissionAttention) {
        return {};
    }
    return QStringLiteral("远程就绪度 %1/%2 · 出门前去授权").arg(grantedRequiredCount).arg(requiredCount);
}

// ---- Status card ----

QString componentValue(InstallKind state) {
    switch (state) {
    case InstallKind::Available:
        return QStringLiteral("可用");
    case InstallKind::UpgradeRequired:
        return QStringLiteral("需要升级");
    case InstallKind::Checking:
        return QStringLiteral("检查中");
    case InstallKind::Missing:
        return QStringLiteral("未安装");
    case InstallKind::LoginMissing:
        return QStringLiteral("请在 Mac 登录");
    }
    return {};
}

Tint componentTint(InstallKind state) {
    return state == InstallKind::Available ? Tint::Green : Tint::Orange;
}

StatusRow taskRow(std::optional<int> activeSessionCount) {
    StatusRow row{QStringLiteral("waveform.path"), QStringLiteral("正在运行"), {}, Tint::Secondary};
    if (!activeSessionCount) {
        row.value = QStringLiteral("检测中");
    } else if (*activeSessionCount >= 1) {
        row.value = QString::number(*activeSessionCount) + QStringLiteral(" 个任务");
        row.tint = Tint::Indigo;
    } else {
        row.value = QStringLiteral("空闲");
    }
    return row;
}

StatusRow codexRow(InstallKind state) {
    return {QStringLiteral("terminal"), QStringLiteral("Codex"), componentValue(state), componentTint(state)};
}

StatusRow claudeRow(InstallKind state) {
    return {QStringLiteral("sparkles"), QStringLiteral("Claude Code"), componentValue(state),
            componentTint(state)};
}

StatusRow sleepRow(bool preventSleep) {
    return {QStringLiteral("moon"), QStringLiteral("运行任务时防止睡眠"),
            preventSleep ? QStringLiteral("开启") : QStringLiteral("关闭"), Tint::Secondary};
}

StatusRow serviceRow(bool credentialsExist, DaemonKind daemon) {
    StatusRow row{QStringLiteral("cloud"), QStringLiteral("服务"), {}, Tint::Secondary};
    if (!credentialsExist) {
        row.value = QStringLiteral("待绑定");
        return row;
    }
    switch (daemon) {
    case DaemonKind::Running:
        row.value = QStringLiteral("正常");
        row.tint = Tint::Green;
        break;
    case DaemonKind::External:
        row.value = QStringLiteral("外部 daemon · 正常");
        row.tint = Tint::Green;
        break;
    case DaemonKind::Restarting:
        row.value = QStringLiteral("恢复中");
        break;
    case DaemonKind::Failed:
        row.value = QStringLiteral("异常");
        row.tint = Tint::Orange;
        break;
    case DaemonKind::Stopped:
        row.value = QStringLiteral("已停止");
        row.tint = Tint::Orange;
        break;
    case DaemonKind::Starting:
        row.value = QStringLiteral("启动中");
        break;
    case DaemonKind::Disconnected:
        row.value = QStringLiteral("服务未连接");
        row.tint = Tint::Orange;
        break;
    case DaemonKind::Stopping:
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
        if (c == QLatin1Char(' ')) {
            continue;
        }
        // Keep surrogate pairs together so that a character outside the BMP stays one box.
        if (c.isHighSurrogate() && i + 1 < formattedCode.size() && formattedCode.at(i + 1).isLowSurrogate()) {
            characters << formattedCode.mid(i, 2);
            ++i;
        } else {
            characters << QString(c);
        }
    }
    return characters;
}

QString codeAccessibilityLabel(const QStringList& characters) {
    return QStringLiteral("连接码 ") + characters.join(QLatin1Char(' '));
}

QString countdownText(int secondsRemaining, bool codeUnavailable) {
    const int s = std::max(secondsRemaining, 0);
    const QString time = QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    return time + (codeUnavailable ? QStringLiteral(" 后失效") : QStringLiteral(" 后失效 · 点击数字可复制"));
}

// ---- Setup wizard card ----

std::optional<QString> firstSemanticVersion(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("[0-9]+\\.[0-9]+\\.[0-9]+"));
    const auto match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(0);
}

WizardDetail wizardDetail(const Install& state, const QString& guideUrl, const QString& loginCommand) {
    WizardDetail detail;
    detail.tint = Tint::Orange;
    switch (state.kind) {
    case InstallKind::Available:
        detail.kind = WizardDetailKind::Text;
        detail.tint = Tint::Secondary;
        detail.text =
            state.version.isEmpty()
                ? QStringLiteral("已安装")
                : QStringLiteral("已安装 ") + firstSemanticVersion(state.version).value_or(state.version);
        break;
    case InstallKind::UpgradeRequired:
        detail.kind = WizardDetailKind::Text;
        detail.text = QStringLiteral("当前 ") +
                      (state.version.isEmpty() ? QStringLiteral("未知") : state.version) +
                      QStringLiteral("，需要 ") + QLatin1String(kRequiredKivoVersion);
        break;
    case InstallKind::Checking:
        // Not tabled for the wizard: the card only shows once nothing is checking any more.
        detail.kind = WizardDetailKind::Text;
        detail.text = QStringLiteral("检测中");
        break;
    case InstallKind::Missing:
        if (!guideUrl.isEmpty()) {
            detail.kind = WizardDetailKind::Link;
            detail.text = QStringLiteral("未找到 · 点击查看安装方法");
            detail.url = guideUrl;
        } else {
            detail.kind = WizardDetailKind::Text;
            detail.text = QStringLiteral("未找到 · 点下方按钮安装");
        }
        break;
    case InstallKind::LoginMissing:
        if (!loginCommand.isEmpty()) {
            detail.kind = WizardDetailKind::LoginButton;
            detail.text = QStringLiteral("已安装 · 还没登录，点击登录");
            detail.loginCommand = loginCommand;
        } else {
            detail.kind = WizardDetailKind::None;
        }
        break;
    }
    return detail;
}

namespace {
const QString kCodexGuide = QStringLiteral("https://developers.openai.com/codex/cli/");
const QString kClaudeGuide = QStringLiteral("https://docs.anthropic.com/en/docs/claude-code/overview");
} // namespace

QString codexGuideUrl() {
    return kCodexGuide;
}
QString claudeGuideUrl() {
    return kClaudeGuide;
}

QList<WizardRowItem> wizardRows() {
    return {
        {QStringLiteral("后台服务 kivo"), QStringLiteral("kivo"), {}, {}},
        {QStringLiteral("Codex"), QStringLiteral("codex"), kCodexGuide, QStringLiteral("codex login")},
        {QStringLiteral("Claude Code"), QStringLiteral("claude"), kClaudeGuide,
         QStringLiteral("claude auth login")},
        {QStringLiteral("Git"), QStringLiteral("git"), {}, {}},
        {QStringLiteral("Xcode 命令行工具"), QStringLiteral("commandLineTools"), {}, {}},
    };
}

// ---- Environment-check screen ----

QList<SetupRowItem> setupRows() {
    return {
        {QStringLiteral("terminal"), QStringLiteral("后台服务 kivo"), QStringLiteral("kivo")},
        {QStringLiteral("terminal"), QStringLiteral("Codex"), QStringLiteral("codex")},
        {QStringLiteral("sparkles"), QStringLiteral("Claude Code"), QStringLiteral("claude")},
        {QStringLiteral("arrow.triangle.branch"), QStringLiteral("Git"), QStringLiteral("git")},
        {QStringLiteral("wrench.and.screwdriver"), QStringLiteral("Xcode 命令行工具"),
         QStringLiteral("commandLineTools")},
    };
}

bool callsForAttention(InstallKind state) {
    return state != InstallKind::Available;
}

QString setupDetail(const Install& state) {
    switch (state.kind) {
    case InstallKind::Available:
        return state.version.isEmpty() ? QStringLiteral("已安装") : QStringLiteral("已安装 ") + state.version;
    case InstallKind::UpgradeRequired:
        return QStringLiteral("当前 ") + (state.version.isEmpty() ? QStringLiteral("未知") : state.version) +
               QStringLiteral("，需要 ") + QLatin1String(kRequiredKivoVersion);
    case InstallKind::Checking:
        return QStringLiteral("检测中");
    case InstallKind::Missing:
        return QStringLiteral("未找到");
    case InstallKind::LoginMissing:
        return QStringLiteral("已安装，但未登录");
    }
    return {};
}

SetupButtons setupButtons(InstallKind kivo, InstallKind commandLineTools, InstallKind codex,
                          InstallKind claude, bool isWorking) {
    SetupButtons buttons;
    buttons.kivoInstallEnabled = !isWorking && kivo != InstallKind::Available;
    buttons.commandLineToolsShown = commandLineTools == InstallKind::Missing;
    buttons.commandLineToolsEnabled = !isWorking;
    buttons.codexLoginShown = codex == InstallKind::LoginMissing;
    buttons.claudeLoginShown = claude == InstallKind::LoginMissing;
    return buttons;
}

QString kivoInstallTitle() {
    return QStringLiteral("安装 kivo ") + QLatin1String(kRequiredKivoVersion);
}

// ---- Permission pre-authorisation screen ----

PermissionAction permissionAction(PermissionState state, bool required, bool supportsAuthorizationRequest) {
    switch (state) {
    case PermissionState::Granted:
        return {PermissionActionKind::GrantedLabel, QStringLiteral("已授权"), false};
    case PermissionState::Optional:
        return {PermissionActionKind::OpenSettings, QStringLiteral("可选"), false};
    case PermissionState::Denied:
    case PermissionState::Unknown:
        break;
    }
    if (supportsAuthorizationRequest) {
        return {PermissionActionKind::RequestAuthorization, QStringLiteral("请求授权"), true};
    }
    if (state == PermissionState::Denied) {
        return {PermissionActionKind::OpenSettings, QStringLiteral("去授权"), true};
    }
    if (required) {
        return {PermissionActionKind::OpenSettings, QStringLiteral("去查看"), true};
    }
    return {PermissionActionKind::OpenSettings, QStringLiteral("无法检测"), false};
}

Readiness readiness(int grantedRequiredCount, int requiredCount) {
    const int g = grantedRequiredCount;
    const int r = requiredCount;
    Readiness result;
    result.progress = r > 0 ? std::clamp(double(g) / double(r), 0.0, 1.0) : 0.0;
    result.countText = QStringLiteral("%1/%2").arg(g).arg(std::max(r, 1));
    if (r <= 0) {
        result.title = QStringLiteral("远程就绪度 检测中");
        result.subtitle = QStringLiteral("正在检查这台 Mac 的授权状态…");
        return result;
    }
    result.title = QStringLiteral("远程就绪度 %1/%2").arg(g).arg(r);
    const int missing = r - g;
    result.subtitle = missing == 0
                          ? QStringLiteral("可以放心出门了")
                          : QStringLiteral("还差 %1 项必需权限，完成后就可以放心出门了").arg(missing);
    return result;
}

QString permissionIcon(const QString& itemId) {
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
    return QStringLiteral("switch.2");
}

QString subitemStateText(PermissionState state) {
    switch (state) {
    case PermissionState::Granted:
        return QStringLiteral("已授权");
    case PermissionState::Denied:
        return QStringLiteral("未授权");
    case PermissionState::Optional:
        return QStringLiteral("可选");
    case PermissionState::Unknown:
        return QStringLiteral("无法检测");
    }
    return {};
}

Tint subitemTint(PermissionState state) {
    switch (state) {
    case PermissionState::Granted:
        return Tint::Green;
    case PermissionState::Denied:
        return Tint::Orange;
    case PermissionState::Optional:
    case PermissionState::Unknown:
        break;
    }
    return Tint::Secondary;
}

} // namespace VantorMac::PanelLogic
