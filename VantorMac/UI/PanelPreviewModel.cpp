/*
 * Puts the panel into fixed, named states and stands in for its operations. applyPreviewState()
 * first resets the model to one base state, then a single branch changes what the named state is
 * about, taking component and permission lists from the snapshot builders here. The Linux
 * permission list is made from the full one by overwriting what differs. The operations end up in
 * record(), which appends to the public list of calls and signals that it grew, so a caller can
 * apply a state, work the panel and read back what it asked for.
 */
#include "VantorMac/UI/PanelPreviewModel.h"

#include "VantorMac/KivoCli.h"
#include "VantorMac/Pairing/QRCodeGenerator.h"

#include <QMetaEnum>

#include <algorithm>

namespace VantorMac {

namespace {

// The preview's QR code is drawn larger than the app's, so screenshots stay sharp when scaled.
constexpr int previewQrSize = 300;

// Builds one item by position, so the order of the values must follow the order of the struct's
// members. By default an item has no sub-items and offers no request.
PermissionItem permissionItem(const QString& id, const QString& title, const QString& detail, bool required,
                              PermissionState state, const QList<PermissionSubitem>& subitems = {},
                              bool supportsRequest = false) {
    return {id, title, detail, required, state, std::nullopt, supportsRequest, subitems};
}

PermissionSubitem subitem(const QString& id, const QString& title, PermissionState state) {
    return {id, title, state, std::nullopt, false};
}

DependencySnapshot allChecking() {
    return {};
}

// A ready machine: every component there, the agents logged in.
DependencySnapshot allAvailable() {
    // Filled by position too: swapping two entries would show one component's version under
    // another's name. The first follows the kivoCliVersion constant, the other versions are fixed
    // texts.
    return {InstallationState::available(QString::fromLatin1(kivoCliVersion)),
            InstallationState::available(QStringLiteral("codex-cli 0.46.0")),
            InstallationState::available(QStringLiteral("2.0.14 (Claude Code)")),
            InstallationState::available(QStringLiteral("git version 2.39.5")),
            InstallationState::available(QString())};
}

} // namespace

PanelPreviewModel::PanelPreviewModel(QObject* parent) : PanelModel({}, parent) {
    setUiPreviewEnabled(true);
}

// The gate for applyPreviewState(): a branch there whose name is missing here is never reached. A
// listed name without a branch, such as "unpaired", shows the base state as it is.
QStringList PanelPreviewModel::previewStateNames() {
    return {QStringLiteral("checking"),
            QStringLiteral("unpaired"),
            QStringLiteral("pairing"),
            QStringLiteral("pairing-no-code"),
            QStringLiteral("paired"),
            QStringLiteral("setup-needed"),
            QStringLiteral("environment-check"),
            QStringLiteral("permissions"),
            QStringLiteral("error"),
            QStringLiteral("replace-account"),
            QStringLiteral("more-menu"),
            QStringLiteral("unbind-dialog"),
            QStringLiteral("working"),
            QStringLiteral("permissions-empty"),
            QStringLiteral("permissions-granted")};
}

// States don't build on each other: whatever a branch may set is reset first, so "pairing" applied
// after "error" shows no error message. The list of recorded calls is left alone, so entries from
// before the switch stay in it.
bool PanelPreviewModel::applyPreviewState(const QString& name) {
    // Checked before the first setter, so an unknown name leaves the state shown so far untouched.
    if (!previewStateNames().contains(name)) {
        return false;
    }
    // Start from a ready machine without a phone, then change what the state is about.
    setScreen(Screen::status);
    setCredentialsExist(false);
    setIsPairing(false);
    setAccountReplacementPending(false);
    setCodeUnavailable(false);
    setCopied(false);
    setIsWorking(false);
    setAccountFingerprint(QString());
    setStatusMessage(QString());
    setBoundSince(std::nullopt);
    setPairingCode(std::nullopt);
    setErrorMessage(std::nullopt);
    setActiveSessionCount(std::nullopt);
    setQrImage(QImage());
    setSecondsRemaining(0);
    setDaemonState(DaemonState::stopped());
    setPreventSleep(true);
    setUiPreviewEnabled(true);
    setDependencies(allAvailable());
    // Login off and Git unknown: four of the six required items are granted here.
    setPermissions(linuxPermissionSnapshot(false, false));
    // Agrees with the login row of the snapshot above; bind() below turns both on together.
    setLoginItem(LoginItemStatus::disabled());
    // Assigned without a notification, so previewPopup() has to be read after the state is
    // applied.
    m_previewPopup.clear();

    // A phone bound for twelve days, its daemon running.
    const auto bind = [this] {
        setCredentialsExist(true);
        setAccountFingerprint(QStringLiteral("A1B2C3D4E5F60718"));
        // Counted back from the model's own clock, so the binding is twelve days old on whatever
        // day the preview is made.
        setBoundSince(now().addDays(-12));
        setDaemonState(DaemonState::running(4242));
        setActiveSessionCount(2);
        setLoginItem(LoginItemStatus::enabled());
        setPermissions(linuxPermissionSnapshot(true, false));
    };

    if (name == QLatin1String("checking")) {
        setDependencies(allChecking());
        // An empty list in place of the ten items set by the reset.
        setPermissions({});
    } else if (name == QLatin1String("pairing") || name == QLatin1String("pairing-no-code")) {
        setIsPairing(true);
        // 8 minutes 54 seconds (8 × 60 + 54).
        setSecondsRemaining(534);
        setQrImage(
            qrPlaceholder(QStringLiteral("kivo://terminal?pR3view-Only_Key-Not-Real-0123456789abcdefXYZ")));
        // Both pairing states show the QR code; they differ in the digits. Without them the code
        // stays unset from the reset, and copyCode() then doesn't mark anything as copied.
        if (name == QLatin1String("pairing")) {
            setPairingCode(QStringLiteral("482915"));
        } else {
            setCodeUnavailable(true);
        }
    } else if (name == QLatin1String("paired") || name == QLatin1String("error") ||
               name == QLatin1String("replace-account") || name == QLatin1String("more-menu") ||
               name == QLatin1String("unbind-dialog")) {
        // Five states share the bound phone. It comes first because the lines after it replace
        // parts of what it sets.
        bind();
        if (name == QLatin1String("more-menu"))
            m_previewPopup = QStringLiteral("moreMenu");
        else if (name == QLatin1String("unbind-dialog"))
            m_previewPopup = QStringLiteral("unbindDialog");
        setAccountReplacementPending(name == QLatin1String("replace-account"));
        if (name == QLatin1String("error")) {
            // Replaces the running state that bind() has just set; the binding date and the
            // session count stay.
            setDaemonState(DaemonState::failed(QStringLiteral("preview")));
            setErrorMessage(QStringLiteral("以下组件安装失败：kivo：npm ERR! code EACCES"));
        }
    } else if (name == QLatin1String("setup-needed")) {
        // A copy of the ready machine, so the components not named below stay available.
        DependencySnapshot dependencies = allAvailable();
        dependencies.kivo = InstallationState::upgradeRequired(QStringLiteral("1.2.3"));
        dependencies.codex = InstallationState::loginMissing();
        dependencies.claude = InstallationState::missing();
        setDependencies(dependencies);
    } else if (name == QLatin1String("environment-check")) {
        // No bind() here: the environment check is shown for a machine without a phone.
        setScreen(Screen::setup);
        DependencySnapshot dependencies = allAvailable();
        dependencies.codex = InstallationState::loginMissing();
        dependencies.commandLineTools = InstallationState::missing();
        setDependencies(dependencies);
    } else if (name == QLatin1String("working")) {
        // Installing a missing agent: the header shows the progress line and the spinner.
        bind();
        DependencySnapshot dependencies = allAvailable();
        dependencies.claude = InstallationState::missing();
        setDependencies(dependencies);
        setIsWorking(true);
        setStatusMessage(QStringLiteral("正在安装 Claude Code…"));
    } else if (name.startsWith(QLatin1String("permissions"))) {
        // Sets the credentials by hand instead of through bind(), so neither a binding date nor a
        // session count is shown.
        setScreen(Screen::permissions);
        setCredentialsExist(true);
        setAccountFingerprint(QStringLiteral("A1B2C3D4E5F60718"));
        setDaemonState(DaemonState::running(4242));
        if (name == QLatin1String("permissions")) {
            setPermissions(linuxPermissionSnapshot(false, false));
        } else if (name == QLatin1String("permissions-empty")) {
            setPermissions({});
        } else {
            // Reached by "permissions-granted": with both flags on, all six required items are
            // granted.
            setPermissions(linuxPermissionSnapshot(true, true));
        }
    }
    return true;
}

// Meaningful from 0 to 6; a larger number grants no more than the six. With 2, file access and
// automation are granted, developer tools and Git are unknown, login and the Xcode licence denied.
// The four optional items don't depend on the number.
PermissionSnapshot PanelPreviewModel::fullPermissionSnapshot(int grantedRequired) {
    using S = PermissionState;
    // The first grantedRequired of the six required items are granted; the rest show the other actions.
    const auto requiredState = [&](int index, PermissionState otherwise) {
        // The index is the item's place among the required ones, 0 to 5, written by hand at each
        // item: reordering them means renumbering. Automation offers its request while
        // grantedRequired is 0 or 1, exactly as long as its index 1 is not granted.
        return index < grantedRequired ? S::granted : otherwise;
    };
    PermissionSnapshot snapshot;
    snapshot.items = {
        permissionItem(QStringLiteral("fullDiskAccess"), QStringLiteral("完全磁盘访问 / 文件访问"),
                       QStringLiteral("读写文稿、桌面、下载、iCloud 和外接磁盘里的项目"), true,
                       requiredState(0, S::denied),
                       {subitem(QStringLiteral("documents"), QStringLiteral("Documents"), S::granted),
                        subitem(QStringLiteral("external"), QStringLiteral("External volumes"), S::unknown)}),
        permissionItem(
            QStringLiteral("automation"), QStringLiteral("自动化"),
            QStringLiteral("允许智能体控制终端、Finder、Xcode"), true, requiredState(1, S::denied),
            {subitem(QStringLiteral("terminal"), QStringLiteral("Terminal"), requiredState(1, S::denied)),
             subitem(QStringLiteral("finder"), QStringLiteral("Finder"), S::granted),
             subitem(QStringLiteral("systemEvents"), QStringLiteral("System Events"),
                     requiredState(1, S::denied)),
             subitem(QStringLiteral("xcode"), QStringLiteral("Xcode"), S::optional)},
            grantedRequired <= 1),
        permissionItem(QStringLiteral("developerTools"), QStringLiteral("开发者工具"),
                       QStringLiteral("编译运行本地程序时不被系统反复拦截"), true,
                       requiredState(2, S::unknown)),
        permissionItem(QStringLiteral("loginItem"), QStringLiteral("开机自动运行"),
                       QStringLiteral("重启后后台服务自动上线"), true, requiredState(3, S::denied)),
        permissionItem(QStringLiteral("gitSSH"), QStringLiteral("钥匙串与 Git"),
                       QStringLiteral("Git 可用；凭据状态无法检测"), true, requiredState(4, S::unknown)),
        permissionItem(QStringLiteral("xcodeLicense"), QStringLiteral("Xcode 许可协议"),
                       QStringLiteral("运行 xcodebuild 不被协议卡住"), true, requiredState(5, S::denied)),
        permissionItem(QStringLiteral("accessibility"), QStringLiteral("辅助功能"),
                       QStringLiteral("需要智能体操作界面时再开"), false, S::optional),
        permissionItem(QStringLiteral("screenRecording"), QStringLiteral("屏幕录制"),
                       QStringLiteral("需要智能体截图查看屏幕时再开"), false, S::granted),
        permissionItem(QStringLiteral("localNetwork"), QStringLiteral("本地网络"),
                       QStringLiteral("访问局域网里的开发服务"), false, S::unknown),
        permissionItem(QStringLiteral("notifications"), QStringLiteral("通知"),
                       QStringLiteral("绑定成功或服务异常时提醒"), false, S::optional),
    };
    return snapshot;
}

// Keeps the ids, titles, details, required flags and order of the full list and replaces the rest,
// so a wording is changed in one place for both.
PermissionSnapshot PanelPreviewModel::linuxPermissionSnapshot(bool startsAtLogin, bool gitReady) {
    using S = PermissionState;
    // The same ten items, as this desktop reports them: without sub-items or a consent to ask for.
    const QString wayland = QStringLiteral("Wayland 下由桌面在使用时询问");
    // Each id used in fullPermissionSnapshot() needs an entry here, as the lookup below counts on
    // finding one. An item added there must be added here too.
    const struct {
        const char* id;
        PermissionState state;
        QString reason;
    } states[] = {
        {"fullDiskAccess", S::granted, {}},
        {"automation", S::granted, {}},
        {"developerTools", S::granted, {}},
        {"loginItem", startsAtLogin ? S::granted : S::denied, {}},
        {"gitSSH", gitReady ? S::granted : S::unknown, {}},
        {"xcodeLicense", S::granted, {}},
        {"accessibility", S::optional, wayland},
        {"screenRecording", S::optional, wayland},
        {"localNetwork", S::unknown, QStringLiteral("Linux 不单独限制本地网络")},
        {"notifications", S::granted, {}},
    };
    // The number passed doesn't matter: states and sub-items, which depend on it, are overwritten
    // below.
    PermissionSnapshot snapshot = fullPermissionSnapshot(0);
    for (PermissionItem& item : snapshot.items) {
        // Matched by id, not by position, so the two lists may be ordered differently.
        const auto it = std::find_if(std::begin(states), std::end(states),
                                     [&](const auto& entry) { return item.id == QLatin1String(entry.id); });
        item.state = it->state;
        item.reason = it->reason;
        item.supportsAuthorizationRequest = false;
        item.subitems.clear();
    }
    return snapshot;
}

QImage PanelPreviewModel::qrPlaceholder(const QString& text) {
    return QRCodeGenerator::image(text, previewQrSize);
}

// Appends before it signals, so a directly connected slot already finds the new call at the end of
// the list. Repeated calls are each listed.
void PanelPreviewModel::record(const QString& call) {
    calls << call;
    Q_EMIT changed();
}

// Really moves to the screen, so a preview can be navigated. A slot on changed() still sees the
// old screen.
void PanelPreviewModel::selectScreen(Screen screen) {
    // Recorded before the screen changes, so that what the new screen asks for follows it.
    record(QStringLiteral("selectScreen:") + rawValue(screen));
    setScreen(screen);
}

// From here to cancelPairing() the overrides record their name and nothing else, without calling
// the base class, so the applied state stays as it was: toggleLoginItem(), for one, leaves the
// login status alone.
void PanelPreviewModel::refreshSystemState() {
    record(QStringLiteral("refreshSystemState"));
}
void PanelPreviewModel::refreshPermissions() {
    record(QStringLiteral("refreshPermissions"));
}
void PanelPreviewModel::toggleLoginItem() {
    record(QStringLiteral("toggleLoginItem"));
}
void PanelPreviewModel::enableLoginItem() {
    record(QStringLiteral("enableLoginItem"));
}
void PanelPreviewModel::requestAutomationAuthorization() {
    record(QStringLiteral("requestAutomationAuthorization"));
}
void PanelPreviewModel::restartDaemon() {
    record(QStringLiteral("restartDaemon"));
}
void PanelPreviewModel::stopDaemon() {
    record(QStringLiteral("stopDaemon"));
}
void PanelPreviewModel::updateSleepAssertion() {
    record(QStringLiteral("updateSleepAssertion"));
}
void PanelPreviewModel::requestPairing() {
    record(QStringLiteral("requestPairing"));
}
void PanelPreviewModel::startPairing() {
    record(QStringLiteral("startPairing"));
}
void PanelPreviewModel::cancelPairing() {
    record(QStringLiteral("cancelPairing"));
}

// Sets the flag the panel shows but puts nothing on the clipboard. Unlike selectScreen(), the
// state changes before the call is recorded, so a slot on changed() sees the result. The call is
// recorded even when there is no code.
void PanelPreviewModel::copyCode() {
    if (pairingCode() && !pairingCode()->isEmpty()) {
        setCopied(true);
    }
    record(QStringLiteral("copyCode"));
}

void PanelPreviewModel::clearError() {
    setErrorMessage(std::nullopt);
    record(QStringLiteral("clearError"));
}

// The phone stays bound; only the confirmation is noted.
void PanelPreviewModel::confirmUnbind() {
    record(QStringLiteral("confirmUnbind"));
}

// Writes one entry for the whole request, the components joined by commas in the order given,
// duplicates kept. An empty list gives "installComponents:" with nothing after the colon.
void PanelPreviewModel::installComponents(const QList<InstallableComponent>& components) {
    // Turns values into their enumerator names, so renaming an enumerator changes the recorded
    // text that callers compare with.
    const QMetaEnum names = QMetaEnum::fromType<InstallableComponent>();
    QStringList listed;
    for (const InstallableComponent component : components)
        listed << QString::fromLatin1(names.valueToKey(int(component)));
    record(QStringLiteral("installComponents:") + listed.join(QLatin1Char(',')));
}

// Recorded under its own name, not as installComponents(), so the two requests can be told apart.
void PanelPreviewModel::installMissingComponents() {
    record(QStringLiteral("installMissingComponents"));
}
void PanelPreviewModel::openLogs() {
    record(QStringLiteral("openLogs"));
}
// The command is kept word for word after the colon and no terminal is opened.
void PanelPreviewModel::openTerminalLogin(const QString& command) {
    record(QStringLiteral("openTerminalLogin:") + command);
}

} // namespace VantorMac
