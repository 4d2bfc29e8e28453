#include "VantorMac/UI/PanelPresenter.h"

#include "VantorMac/UI/PanelLogic.h"

#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QPalette>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace VantorMac {

using namespace PanelLogic;

namespace {

DaemonKind daemonKind(const QString& name) {
    // An unknown name reads as the model's initial state.
    return daemonKindFromName(name).value_or(DaemonKind::Stopped);
}

Install installFrom(const QVariant& value) {
    Install install;
    if (value.typeId() == QMetaType::QString) {
        install.kind = installKindFromName(value.toString()).value_or(InstallKind::Checking);
        return install;
    }
    const QVariantMap map = value.toMap();
    install.kind =
        installKindFromName(map.value(QStringLiteral("state")).toString()).value_or(InstallKind::Checking);
    install.version = map.value(QStringLiteral("version")).toString();
    return install;
}

Install component(const QVariant& dependencies, const QString& name) {
    return installFrom(dependencies.toMap().value(name));
}

QVariantMap rowMap(const StatusRow& row) {
    return {{QStringLiteral("symbol"), row.symbol},
            {QStringLiteral("label"), row.label},
            {QStringLiteral("value"), row.value},
            {QStringLiteral("tint"), tintName(row.tint)}};
}

std::optional<int> optionalInt(const QVariant& value) {
    if (!value.isValid() || value.isNull()) {
        return std::nullopt;
    }
    bool ok = false;
    const int n = value.toInt(&ok);
    return ok ? std::optional<int>(n) : std::nullopt;
}

QString wizardKindName(WizardDetailKind kind) {
    switch (kind) {
    case WizardDetailKind::None:
        return QStringLiteral("none");
    case WizardDetailKind::Text:
        return QStringLiteral("text");
    case WizardDetailKind::Link:
        return QStringLiteral("link");
    case WizardDetailKind::LoginButton:
        return QStringLiteral("login");
    }
    return QStringLiteral("none");
}

QString actionKindName(PermissionActionKind kind) {
    switch (kind) {
    case PermissionActionKind::GrantedLabel:
        return QStringLiteral("granted");
    case PermissionActionKind::OpenSettings:
        return QStringLiteral("openSettings");
    case PermissionActionKind::RequestAuthorization:
        return QStringLiteral("requestAuthorization");
    }
    return QStringLiteral("granted");
}

QString menuEntryId(MenuEntry entry) {
    switch (entry) {
    case MenuEntry::Permissions:
        return QStringLiteral("permissions");
    case MenuEntry::Setup:
        return QStringLiteral("setup");
    case MenuEntry::Separator:
        return QStringLiteral("separator");
    case MenuEntry::RestartDaemon:
        return QStringLiteral("restartDaemon");
    case MenuEntry::StopDaemon:
        return QStringLiteral("stopDaemon");
    case MenuEntry::StartDaemon:
        return QStringLiteral("startDaemon");
    case MenuEntry::Unbind:
        return QStringLiteral("unbind");
    }
    return {};
}

} // namespace

PanelPresenter::PanelPresenter(QObject* parent) : QObject(parent) {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) {
                Q_EMIT becameActive();
            }
        });
    }
}

void PanelPresenter::setReduceMotion(bool on) {
    if (m_reduceMotion != on) {
        m_reduceMotion = on;
        Q_EMIT reduceMotionChanged();
    }
}

void PanelPresenter::setSettingsRefreshDelayMs(int ms) {
    if (m_settingsRefreshDelayMs != ms) {
        m_settingsRefreshDelayMs = ms;
        Q_EMIT settingsRefreshDelayMsChanged();
    }
}

QString PanelPresenter::kivoInstallTitle() const {
    return PanelLogic::kivoInstallTitle();
}
QString PanelPresenter::codexGuideUrl() const {
    return PanelLogic::codexGuideUrl();
}
QString PanelPresenter::claudeGuideUrl() const {
    return PanelLogic::claudeGuideUrl();
}

void PanelPresenter::refresh(QObject* model) const {
    if (!model) {
        return;
    }
    QMetaObject::invokeMethod(model, "refreshSystemState");
    if (!model->property("uiPreviewEnabled").toBool()) {
        QMetaObject::invokeMethod(model, "refreshPermissions");
    }
}

bool PanelPresenter::hasValue(const QVariant& value) const {
    return value.isValid() && !value.isNull();
}

QColor PanelPresenter::tint(const QString& name, double opacity) const {
    QColor color;
    if (name == QLatin1String("green")) {
        color = QColor(0x34, 0xc7, 0x59);
    } else if (name == QLatin1String("orange")) {
        color = QColor(0xff, 0x95, 0x00);
    } else if (name == QLatin1String("blue")) {
        color = QColor(0x00, 0x7a, 0xff);
    } else if (name == QLatin1String("indigo")) {
        color = QColor(0x58, 0x56, 0xd6);
    } else {
        color = QGuiApplication::palette().color(QPalette::WindowText);
        if (name != QLatin1String("primary")) {
            // Secondary: the text colour, dimmed.
            color.setAlphaF(0.55f);
        }
    }
    color.setAlphaF(float(color.alphaF() * std::clamp(opacity, 0.0, 1.0)));
    return color;
}

bool PanelPresenter::showsFooter(const QString& screen) const {
    return PanelLogic::showsFooter(screenFromName(screen).value_or(Screen::Status));
}

QString PanelPresenter::headerStatusLine(const QString& statusMessage, const QString& statusTitle) const {
    return PanelLogic::headerStatusLine(statusMessage, statusTitle);
}

QString PanelPresenter::statusColor(bool isPairing, bool needsSetup, bool credentialsExist,
                                    const QString& daemonState) const {
    return tintName(
        PanelLogic::statusColor(isPairing, needsSetup, credentialsExist, daemonKind(daemonState)));
}

QVariantMap PanelPresenter::loginItemButton(const QString& loginItem) const {
    const auto button =
        PanelLogic::loginItemButton(loginItemKindFromName(loginItem).value_or(LoginItemKind::Disabled));
    return {{QStringLiteral("text"), button.text},
            {QStringLiteral("accessibilityLabel"), button.accessibilityLabel},
            {QStringLiteral("opensSystemSettings"), button.opensSystemSettings}};
}

QVariantList PanelPresenter::moreMenuEntries(bool credentialsExist, const QString& daemonState) const {
    QVariantList entries;
    for (const MenuEntry entry : PanelLogic::moreMenuEntries(credentialsExist, daemonKind(daemonState))) {
        entries << QVariantMap{{QStringLiteral("id"), menuEntryId(entry)},
                               {QStringLiteral("title"), PanelLogic::menuEntryTitle(entry)},
                               {QStringLiteral("separator"), entry == MenuEntry::Separator},
                               {QStringLiteral("destructive"), entry == MenuEntry::Unbind}};
    }
    return entries;
}

QString PanelPresenter::menuEntryTitle(const QString& id) const {
    for (const MenuEntry entry : {MenuEntry::Permissions, MenuEntry::Setup, MenuEntry::RestartDaemon,
                                  MenuEntry::StopDaemon, MenuEntry::StartDaemon, MenuEntry::Unbind}) {
        if (menuEntryId(entry) == id) {
            return PanelLogic::menuEntryTitle(entry);
        }
    }
    return {};
}

QString PanelPresenter::replaceAccountMessage(const QString& accountFingerprintDisplay) const {
    return PanelLogic::replaceAccountMessage(accountFingerprintDisplay);
}

QString PanelPresenter::statusBranch(bool needsSetup, bool isPairing, bool credentialsExist) const {
    switch (PanelLogic::statusBranch(needsSetup, isPairing, credentialsExist)) {
    case StatusBranch::Setup:
        return QStringLiteral("setup");
    case StatusBranch::Pairing:
        return QStringLiteral("pairing");
    case StatusBranch::Paired:
        return QStringLiteral("paired");
    case StatusBranch::Unpaired:
        return QStringLiteral("unpaired");
    }
    return QStringLiteral("unpaired");
}

QString PanelPresenter::boundSubtitle(const QString& accountFingerprintDisplay,
                                      const QString& boundDaysText) const {
    return PanelLogic::boundSubtitle(accountFingerprintDisplay, boundDaysText);
}

QString PanelPresenter::permissionHintText(bool needsPermissionAttention, const QVariant& permissions) const {
    const QVariantMap map = permissions.toMap();
    return PanelLogic::permissionHintText(needsPermissionAttention,
                                          map.value(QStringLiteral("grantedRequiredCount")).toInt(),
                                          map.value(QStringLiteral("requiredCount")).toInt());
}

QVariantList PanelPresenter::statusCardRows(bool credentialsExist, const QVariant& activeSessionCount,
                                            const QVariant& dependencies, bool preventSleep,
                                            const QString& daemonState) const {
    // Each entry is a row, or {divider: true}; the sleep row is marked as the switch.
    const QVariantMap divider{{QStringLiteral("divider"), true}};
    QVariantList rows;
    if (credentialsExist) {
        rows << rowMap(taskRow(optionalInt(activeSessionCount))) << divider;
    }
    rows << rowMap(codexRow(component(dependencies, QStringLiteral("codex")).kind)) << divider;
    rows << rowMap(claudeRow(component(dependencies, QStringLiteral("claude")).kind));
    if (credentialsExist) {
        QVariantMap sleep = rowMap(sleepRow(preventSleep));
        sleep.insert(QStringLiteral("sleepSwitch"), true);
        rows << divider << sleep;
    }
    rows << divider << rowMap(serviceRow(credentialsExist, daemonKind(daemonState)));
    return rows;
}

QVariantList PanelPresenter::wizardRows(const QVariant& dependencies) const {
    QVariantList rows;
    for (const WizardRowItem& item : PanelLogic::wizardRows()) {
        const Install state = component(dependencies, item.component);
        const WizardDetail detail = wizardDetail(state, item.guideUrl, item.loginCommand);
        const bool ready = state.kind == InstallKind::Available;
        rows << QVariantMap{{QStringLiteral("title"), item.title},
                            {QStringLiteral("icon"), ready ? QStringLiteral("checkmark.circle")
                                                           : QStringLiteral("exclamationmark.circle")},
                            {QStringLiteral("iconTint"), tintName(ready ? Tint::Green : Tint::Orange)},
                            {QStringLiteral("detailKind"), wizardKindName(detail.kind)},
                            {QStringLiteral("detailText"), detail.text},
                            {QStringLiteral("detailTint"), tintName(detail.tint)},
                            {QStringLiteral("url"), detail.url},
                            {QStringLiteral("loginCommand"), detail.loginCommand}};
    }
    return rows;
}

QStringList PanelPresenter::codeCharacters(const QString& formattedCode) const {
    return PanelLogic::codeCharacters(formattedCode);
}

QString PanelPresenter::codeAccessibilityLabel(const QString& formattedCode) const {
    return PanelLogic::codeAccessibilityLabel(PanelLogic::codeCharacters(formattedCode));
}

QString PanelPresenter::countdownText(int secondsRemaining, bool codeUnavailable) const {
    return PanelLogic::countdownText(secondsRemaining, codeUnavailable);
}

QVariantList PanelPresenter::setupRows(const QVariant& dependencies) const {
    QVariantList rows;
    for (const SetupRowItem& item : PanelLogic::setupRows()) {
        const Install state = component(dependencies, item.component);
        const bool attention = callsForAttention(state.kind);
        rows << QVariantMap{{QStringLiteral("symbol"), item.symbol},
                            {QStringLiteral("title"), item.title},
                            {QStringLiteral("detail"), setupDetail(state)},
                            {QStringLiteral("tint"), tintName(attention ? Tint::Orange : Tint::Secondary)},
                            {QStringLiteral("mark"), attention ? QStringLiteral("exclamationmark.circle")
                                                               : QStringLiteral("checkmark.circle")},
                            {QStringLiteral("markTint"), tintName(attention ? Tint::Orange : Tint::Green)}};
    }
    return rows;
}

QVariantMap PanelPresenter::setupButtons(const QVariant& dependencies, bool isWorking) const {
    const auto buttons =
        PanelLogic::setupButtons(component(dependencies, QStringLiteral("kivo")).kind,
                                 component(dependencies, QStringLiteral("commandLineTools")).kind,
                                 component(dependencies, QStringLiteral("codex")).kind,
                                 component(dependencies, QStringLiteral("claude")).kind, isWorking);
    return {{QStringLiteral("kivoInstallEnabled"), buttons.kivoInstallEnabled},
            {QStringLiteral("commandLineToolsShown"), buttons.commandLineToolsShown},
            {QStringLiteral("commandLineToolsEnabled"), buttons.commandLineToolsEnabled},
            {QStringLiteral("codexLoginShown"), buttons.codexLoginShown},
            {QStringLiteral("claudeLoginShown"), buttons.claudeLoginShown}};
}

QVariantMap PanelPresenter::readiness(const QVariant& permissions) const {
    const QVariantMap map = permissions.toMap();
    const auto r = PanelLogic::readiness(map.value(QStringLiteral("grantedRequiredCount")).toInt(),
                                         map.value(QStringLiteral("requiredCount")).toInt());
    return {{QStringLiteral("progress"), r.progress},
            {QStringLiteral("countText"), r.countText},
            {QStringLiteral("title"), r.title},
            {QStringLiteral("subtitle"), r.subtitle}};
}

QVariantList PanelPresenter::permissionRows(const QVariant& permissions, bool required) const {
    QVariantList rows;
    for (const QVariant& itemValue : permissions.toMap().value(QStringLiteral("items")).toList()) {
        const QVariantMap item = itemValue.toMap();
        const bool itemRequired = item.value(QStringLiteral("required")).toBool();
        if (itemRequired != required) {
            continue;
        }
        const auto state = permissionStateFromName(item.value(QStringLiteral("state")).toString())
                               .value_or(PermissionState::Unknown);
        const auto action = permissionAction(
            state, itemRequired, item.value(QStringLiteral("supportsAuthorizationRequest")).toBool());
        QVariantList subitems;
        for (const QVariant& subValue : item.value(QStringLiteral("subitems")).toList()) {
            const QVariantMap sub = subValue.toMap();
            const auto subState = permissionStateFromName(sub.value(QStringLiteral("state")).toString())
                                      .value_or(PermissionState::Unknown);
            subitems << QVariantMap{{QStringLiteral("id"), sub.value(QStringLiteral("id"))},
                                    {QStringLiteral("text"), sub.value(QStringLiteral("title")).toString() +
                                                                 QStringLiteral(" · ") +
                                                                 subitemStateText(subState)},
                                    {QStringLiteral("tint"), tintName(subitemTint(subState))}};
        }
        const QString id = item.value(QStringLiteral("id")).toString();
        rows << QVariantMap{
            {QStringLiteral("id"), id},
            {QStringLiteral("icon"), permissionIcon(id)},
            {QStringLiteral("title"), item.value(QStringLiteral("title")).toString()},
            {QStringLiteral("detail"), item.value(QStringLiteral("detail")).toString()},
            {QStringLiteral("settingsURL"), item.value(QStringLiteral("settingsURL")).toString()},
            {QStringLiteral("subitems"), subitems},
            {QStringLiteral("actionKind"), actionKindName(action.kind)},
            {QStringLiteral("actionText"), action.text},
            {QStringLiteral("actionDark"), action.dark}};
    }
    return rows;
}

void PanelPresenter::openUrl(const QString& url) const {
    const QUrl target(url);
    if (target.isValid() && !target.isEmpty()) {
        QDesktopServices::openUrl(target);
    }
}

void PanelPresenter::openSettings(const QString& url, QObject* model) const {
    if (!url.isEmpty()) {
        openUrl(url);
    }
    // The refresh runs even if the panel goes away meanwhile; only the model has to be alive.
    QPointer<QObject> target(model);
    QTimer::singleShot(m_settingsRefreshDelayMs, QCoreApplication::instance(), [target] {
        if (target) {
            QMetaObject::invokeMethod(target, "refreshPermissions");
        }
    });
}

void PanelPresenter::openLoginItemSettings() {
    if (isSignalConnected(QMetaMethod::fromSignal(&PanelPresenter::loginItemSettingsRequested))) {
        Q_EMIT loginItemSettingsRequested();
        return;
    }
    // On this desktop the login item is an autostart entry: show where it lives.
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) + QStringLiteral("/autostart");
    QDir().mkpath(folder);
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void PanelPresenter::requestQuit() {
    if (isSignalConnected(QMetaMethod::fromSignal(&PanelPresenter::quitRequested))) {
        Q_EMIT quitRequested();
        return;
    }
    QCoreApplication::quit();
}

} // namespace VantorMac
