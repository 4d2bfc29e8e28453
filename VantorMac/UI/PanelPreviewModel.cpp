#include "VantorMac/UI/PanelPreviewModel.h"

#include "VantorMac/Crypto/QRCodeGenerator.h"

#include <algorithm>
#include <string>

namespace VantorMac {

namespace {

const QStringList kComponents{QStringLiteral("kivo"), QStringLiteral("codex"), QStringLiteral("claude"),
                              QStringLiteral("git"), QStringLiteral("commandLineTools")};

QVariantMap permissionItem(const QString& id, const QString& title, const QString& detail, bool required,
                           const QString& state, const QVariantList& subitems = {},
                           bool supportsRequest = false) {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("title"), title},
            {QStringLiteral("detail"), detail},
            {QStringLiteral("required"), required},
            {QStringLiteral("state"), state},
            {QStringLiteral("settingsURL"), QString()},
            {QStringLiteral("supportsAuthorizationRequest"), supportsRequest},
            {QStringLiteral("subitems"), subitems}};
}

QVariantMap subitem(const QString& id, const QString& title, const QString& state) {
    return {{QStringLiteral("id"), id}, {QStringLiteral("title"), title}, {QStringLiteral("state"), state}};
}

} // namespace

PanelPreviewModel::PanelPreviewModel(QObject* parent) : QObject(parent) {
    setDependencies(QStringLiteral("checking"), QStringLiteral("checking"), QStringLiteral("checking"),
                    QStringLiteral("checking"), QStringLiteral("checking"));
    permissions = {{QStringLiteral("items"), QVariantList()},
                   {QStringLiteral("requiredCount"), 0},
                   {QStringLiteral("grantedRequiredCount"), 0}};
}

QStringList PanelPreviewModel::previewStateNames() {
    return {
        QStringLiteral("checking"),          QStringLiteral("unpaired"),    QStringLiteral("pairing"),
        QStringLiteral("pairing-no-code"),   QStringLiteral("paired"),      QStringLiteral("setup-needed"),
        QStringLiteral("environment-check"), QStringLiteral("permissions"), QStringLiteral("error"),
        QStringLiteral("replace-account")};
}

bool PanelPreviewModel::applyPreviewState(const QString& name) {
    if (!previewStateNames().contains(name)) {
        return false;
    }
    // Start from a ready Mac without a phone, then change what the state is about.
    screen = QStringLiteral("status");
    credentialsExist = isPairing = isAccountReplacementPending = codeUnavailable = copied = isWorking = false;
    accountFingerprint.clear();
    statusMessage.clear();
    boundDaysText.clear();
    pairingCode = errorMessage = activeSessionCount = QVariant();
    qrImage = QImage();
    secondsRemaining = 0;
    daemonState = QStringLiteral("stopped");
    preventSleep = true;
    uiPreviewEnabled = true;
    setDependencies(QStringLiteral("available"), QStringLiteral("available"), QStringLiteral("available"),
                    QStringLiteral("available"), QStringLiteral("available"));
    dependencies[QStringLiteral("kivo")] = installState(QStringLiteral("available"), QStringLiteral("1.2.5"));
    dependencies[QStringLiteral("codex")] =
        installState(QStringLiteral("available"), QStringLiteral("codex-cli 0.46.0"));
    dependencies[QStringLiteral("claude")] =
        installState(QStringLiteral("available"), QStringLiteral("2.0.14 (Claude Code)"));
    dependencies[QStringLiteral("git")] =
        installState(QStringLiteral("available"), QStringLiteral("git version 2.39.5"));
    dependencies[QStringLiteral("commandLineTools")] = installState(QStringLiteral("available"));
    permissions = fullPermissionSnapshot(3);
    loginItem = QStringLiteral("disabled");

    if (name == QLatin1String("checking")) {
        setDependencies(QStringLiteral("checking"), QStringLiteral("checking"), QStringLiteral("checking"),
                        QStringLiteral("checking"), QStringLiteral("checking"));
        permissions = {{QStringLiteral("items"), QVariantList()},
                       {QStringLiteral("requiredCount"), 0},
                       {QStringLiteral("grantedRequiredCount"), 0}};
    } else if (name == QLatin1String("pairing") || name == QLatin1String("pairing-no-code")) {
        isPairing = true;
        secondsRemaining = 534;
        qrImage =
            qrPlaceholder(QStringLiteral("kivo://terminal?pR3view-Only_Key-Not-Real-0123456789abcdefXYZ"));
        if (name == QLatin1String("pairing")) {
            pairingCode = QStringLiteral("482915");
        } else {
            codeUnavailable = true;
        }
    } else if (name == QLatin1String("paired") || name == QLatin1String("error") ||
               name == QLatin1String("replace-account")) {
        credentialsExist = true;
        accountFingerprint = QStringLiteral("A1B2C3D4E5F60718");
        boundDaysText = QStringLiteral("已绑定 12 天");
        daemonState = QStringLiteral("running");
        activeSessionCount = 2;
        loginItem = QStringLiteral("enabled");
        permissions = fullPermissionSnapshot(4);
        isAccountReplacementPending = name == QLatin1String("replace-account");
        if (name == QLatin1String("error")) {
            daemonState = QStringLiteral("failed");
            errorMessage = QStringLiteral("<b>kivo</b> 安装失败：npm ERR! code EACCES");
        }
    } else if (name == QLatin1String("setup-needed")) {
        dependencies[QStringLiteral("kivo")] =
            installState(QStringLiteral("upgradeRequired"), QStringLiteral("1.2.3"));
        dependencies[QStringLiteral("codex")] = installState(QStringLiteral("loginMissing"));
        dependencies[QStringLiteral("claude")] = installState(QStringLiteral("missing"));
    } else if (name == QLatin1String("environment-check")) {
        screen = QStringLiteral("setup");
        dependencies[QStringLiteral("codex")] = installState(QStringLiteral("loginMissing"));
        dependencies[QStringLiteral("commandLineTools")] = installState(QStringLiteral("missing"));
    } else if (name == QLatin1String("permissions")) {
        screen = QStringLiteral("permissions");
        credentialsExist = true;
        accountFingerprint = QStringLiteral("A1B2C3D4E5F60718");
        daemonState = QStringLiteral("running");
    }
    Q_EMIT changed();
    return true;
}

QVariantMap PanelPreviewModel::installState(const QString& state, const QString& version) {
    return {{QStringLiteral("state"), state}, {QStringLiteral("version"), version}};
}

void PanelPreviewModel::setDependencies(const QString& kivo, const QString& codex, const QString& claude,
                                        const QString& git, const QString& commandLineTools) {
    dependencies = {{QStringLiteral("kivo"), installState(kivo)},
                    {QStringLiteral("codex"), installState(codex)},
                    {QStringLiteral("claude"), installState(claude)},
                    {QStringLiteral("git"), installState(git)},
                    {QStringLiteral("commandLineTools"), installState(commandLineTools)}};
    Q_EMIT changed();
}

QVariantMap PanelPreviewModel::fullPermissionSnapshot(int grantedRequired) {
    // The first grantedRequired of the six required items are granted; the rest show the other actions.
    QVariantList items;
    const auto requiredState = [&](int index, const QString& otherwise) {
        return index < grantedRequired ? QStringLiteral("granted") : otherwise;
    };
    items << permissionItem(
        QStringLiteral("fullDiskAccess"), QStringLiteral("完全磁盘访问 / 文件访问"),
        QStringLiteral("读写文稿、桌面、下载、iCloud 和外接磁盘里的项目"), true,
        requiredState(0, QStringLiteral("denied")),
        {subitem(QStringLiteral("documents"), QStringLiteral("Documents"), QStringLiteral("granted")),
         subitem(QStringLiteral("external"), QStringLiteral("External volumes"), QStringLiteral("unknown"))});
    items << permissionItem(QStringLiteral("gitSSH"), QStringLiteral("钥匙串与 Git"),
                            QStringLiteral("Git 可用；凭据状态无法检测"), true,
                            requiredState(1, QStringLiteral("unknown")));
    items << permissionItem(QStringLiteral("loginItem"), QStringLiteral("开机自动运行"),
                            QStringLiteral("重启后后台服务自动上线"), true,
                            requiredState(2, QStringLiteral("denied")));
    items << permissionItem(QStringLiteral("developerTools"), QStringLiteral("开发者工具"),
                            QStringLiteral("编译运行本地程序时不被系统反复拦截"), true,
                            requiredState(3, QStringLiteral("unknown")));
    items << permissionItem(
        QStringLiteral("automation"), QStringLiteral("自动化"),
        QStringLiteral("允许智能体控制终端、Finder、Xcode"), true, requiredState(4, QStringLiteral("denied")),
        {subitem(QStringLiteral("terminal"), QStringLiteral("Terminal"), QStringLiteral("denied")),
         subitem(QStringLiteral("finder"), QStringLiteral("Finder"), QStringLiteral("granted")),
         subitem(QStringLiteral("xcode"), QStringLiteral("Xcode"), QStringLiteral("optional"))},
        grantedRequired <= 4);
    items << permissionItem(QStringLiteral("xcodeLicense"), QStringLiteral("Xcode 许可协议"),
                            QStringLiteral("运行 xcodebuild 不被协议卡住"), true,
                            requiredState(5, QStringLiteral("denied")));
    items << permissionItem(QStringLiteral("accessibility"), QStringLiteral("辅助功能"),
                            QStringLiteral("需要智能体操作界面时再开"), false, QStringLiteral("optional"));
    items << permissionItem(QStringLiteral("screenRecording"), QStringLiteral("屏幕录制"),
                            QStringLiteral("需要智能体截图查看屏幕时再开"), false, QStringLiteral("granted"));
    items << permissionItem(QStringLiteral("localNetwork"), QStringLiteral("本地网络"),
                            QStringLiteral("访问局域网里的开发服务"), false, QStringLiteral("unknown"));
    items << permissionItem(QStringLiteral("notifications"), QStringLiteral("通知"),
                            QStringLiteral("绑定成功或服务异常时提醒"), false, QStringLiteral("optional"));
    return {{QStringLiteral("items"), items},
            {QStringLiteral("requiredCount"), 6},
            {QStringLiteral("grantedRequiredCount"), std::clamp(grantedRequired, 0, 6)}};
}

QImage PanelPreviewModel::qrPlaceholder(const QString& text) {
    return QRCodeGenerator::image(text, 300);
}

QString PanelPreviewModel::componentState(const QString& name) const {
    return dependencies.value(name).toMap().value(QStringLiteral("state")).toString();
}

QString PanelPreviewModel::formattedCode() const {
    const QString code = pairingCode.toString();
    const QList<uint> ucs4 = code.toUcs4();
    if (!pairingCode.isValid() || ucs4.size() != 6) {
        return QStringLiteral("------");
    }
    const std::u32string characters(ucs4.cbegin(), ucs4.cend());
    return QString::fromUcs4(characters.data(), 3) + QLatin1Char(' ') +
           QString::fromUcs4(characters.data() + 3, 3);
}

bool PanelPreviewModel::canAllowPairing() const {
    const auto available = [this](const char* name) {
        return componentState(QLatin1String(name)) == QLatin1String("available");
    };
    return !isPairing && available("kivo") && (available("codex") || available("claude"));
}

bool PanelPreviewModel::needsSetup() const {
    bool anyMissing = false;
    for (const QString& name : kComponents) {
        const QString state = componentState(name);
        if (state == QLatin1String("checking")) {
            return false;
        }
        anyMissing = anyMissing || state != QLatin1String("available");
    }
    return anyMissing;
}

QString PanelPreviewModel::statusTitle() const {
    if (isPairing) {
        return QStringLiteral("等待手机绑定…");
    }
    if (needsSetup()) {
        return QStringLiteral("需要完成设置");
    }
    if (credentialsExist) {
        return daemonState == QLatin1String("running") || daemonState == QLatin1String("external")
                   ? QStringLiteral("已绑定 · 在线")
                   : QStringLiteral("已绑定 · 服务离线");
    }
    return QStringLiteral("尚未绑定手机");
}

QString PanelPreviewModel::accountFingerprintDisplay() const {
    if (accountFingerprint.size() < 8) {
        return accountFingerprint;
    }
    return accountFingerprint.left(4) + QChar(0x00B7) + accountFingerprint.mid(4, 4);
}

bool PanelPreviewModel::needsPermissionAttention() const {
    const int required = permissions.value(QStringLiteral("requiredCount")).toInt();
    return required >= 1 && permissions.value(QStringLiteral("grantedRequiredCount")).toInt() < required;
}

bool PanelPreviewModel::hasInstallableComponents() const {
    return componentState(QStringLiteral("kivo")) != QLatin1String("available") ||
           componentState(QStringLiteral("codex")) == QLatin1String("missing") ||
           componentState(QStringLiteral("claude")) == QLatin1String("missing") ||
           componentState(QStringLiteral("commandLineTools")) == QLatin1String("missing");
}

void PanelPreviewModel::record(const QString& call) {
    calls << call;
    Q_EMIT changed();
}

void PanelPreviewModel::selectScreen(const QString& target) {
    screen = target;
    record(QStringLiteral("selectScreen:") + target);
}

void PanelPreviewModel::refreshSystemState() {
    record(QStringLiteral("refreshSystemState"));
}
void PanelPreviewModel::refreshPermissions() {
    record(QStringLiteral("refreshPermissions"));
}
void PanelPreviewModel::toggleLoginItem() {
    record(QStringLiteral("toggleLoginItem"));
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

void PanelPreviewModel::copyCode() {
    if (pairingCode.isValid() && !pairingCode.toString().isEmpty()) {
        copied = true;
    }
    record(QStringLiteral("copyCode"));
}

void PanelPreviewModel::clearError() {
    errorMessage = QVariant();
    record(QStringLiteral("clearError"));
}

void PanelPreviewModel::confirmUnbind() {
    record(QStringLiteral("confirmUnbind"));
}

void PanelPreviewModel::installComponents(const QStringList& components) {
    record(QStringLiteral("installComponents:") + components.join(QLatin1Char(',')));
}

void PanelPreviewModel::installMissingComponents() {
    record(QStringLiteral("installMissingComponents"));
}
void PanelPreviewModel::openLogs() {
    record(QStringLiteral("openLogs"));
}
void PanelPreviewModel::openTerminalLogin(const QString& command) {
    record(QStringLiteral("openTerminalLogin:") + command);
}

} // namespace VantorMac
