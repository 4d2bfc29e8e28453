#include "VantorMac/UI/PanelPresenter.h"

#include "VantorMac/State/PanelModel.h"

#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

namespace VantorMac {

using namespace PanelLogic;

// The panel's QML picks a branch's component and a tint's colour by position: these orders are its contract.
static_assert(int(StatusBranch::setup) == 0 && int(StatusBranch::pairing) == 1 &&
              int(StatusBranch::paired) == 2 && int(StatusBranch::unpaired) == 3);
static_assert(int(Tint::primary) == 0 && int(Tint::secondary) == 1 && int(Tint::green) == 2 &&
              int(Tint::orange) == 3 && int(Tint::blue) == 4 && int(Tint::indigo) == 5);
static_assert(int(Screen::status) == 0 && int(Screen::setup) == 1 && int(Screen::permissions) == 2);

namespace {

QVariantMap rowMap(const StatusRow& row) {
    return {{QStringLiteral("symbol"), row.symbol},
            {QStringLiteral("label"), row.label},
            {QStringLiteral("value"), row.value},
            {QStringLiteral("tint"), QVariant::fromValue(row.tint)}};
}

std::optional<int> optionalInt(const QVariant& value) {
    if (!value.isValid() || value.isNull()) {
        return std::nullopt;
    }
    bool ok = false;
    const int n = value.toInt(&ok);
    return ok ? std::optional<int>(n) : std::nullopt;
}

PanelModel* panelModel(QObject* model) {
    return qobject_cast<PanelModel*>(model);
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
    PanelModel* target = panelModel(model);
    if (!target) {
        return;
    }
    target->refreshSystemState();
    if (!target->uiPreviewEnabled()) {
        target->refreshPermissions();
    }
}

bool PanelPresenter::hasValue(const QVariant& value) const {
    return value.isValid() && !value.isNull();
}

bool PanelPresenter::showsFooter(Screen screen) const {
    return PanelLogic::showsFooter(screen);
}

QString PanelPresenter::headerStatusLine(const QString& statusMessage, const QString& statusTitle) const {
    return PanelLogic::headerStatusLine(statusMessage, statusTitle);
}

Tint PanelPresenter::statusColor(bool isPairing, bool needsSetup, bool credentialsExist,
                                 const DaemonState& daemonState) const {
    return PanelLogic::statusColor(isPairing, needsSetup, credentialsExist, daemonState.kind);
}

QVariantMap PanelPresenter::loginItemButton(const LoginItemStatus& loginItem) const {
    const auto button = PanelLogic::loginItemButton(loginItem.kind());
    return {{QStringLiteral("text"), button.text},
            {QStringLiteral("accessibilityLabel"), button.accessibilityLabel},
            {QStringLiteral("opensSystemSettings"), button.opensSystemSettings}};
}

QVariantList PanelPresenter::moreMenuEntries(bool credentialsExist, const DaemonState& daemonState) const {
    QVariantList entries;
    for (const MenuEntry entry : PanelLogic::moreMenuEntries(credentialsExist, daemonState.kind)) {
        entries << QVariantMap{{QStringLiteral("entry"), QVariant::fromValue(entry)},
                               {QStringLiteral("title"), PanelLogic::menuEntryTitle(entry)},
                               {QStringLiteral("separator"), entry == MenuEntry::separator},
                               {QStringLiteral("destructive"), entry == MenuEntry::unbind}};
    }
    return entries;
}

QString PanelPresenter::menuEntryTitle(MenuEntry entry) const {
    return PanelLogic::menuEntryTitle(entry);
}

void PanelPresenter::chooseMenuEntry(MenuEntry entry, QObject* model) const {
    PanelModel* target = panelModel(model);
    if (!target) {
        return;
    }
    switch (entry) {
    case MenuEntry::permissions:
        target->selectScreen(Screen::permissions);
        return;
    case MenuEntry::setup:
        target->selectScreen(Screen::setup);
        return;
    case MenuEntry::restartDaemon:
    case MenuEntry::startDaemon:
        target->restartDaemon();
        return;
    case MenuEntry::stopDaemon:
        target->stopDaemon();
        return;
    case MenuEntry::separator:
    case MenuEntry::unbind: // asks first: the panel's dialog calls confirmUnbind()
        return;
    }
}

QString PanelPresenter::replaceAccountMessage(const QString& accountFingerprintDisplay) const {
    return PanelLogic::replaceAccountMessage(accountFingerprintDisplay);
}

StatusBranch PanelPresenter::statusBranch(bool needsSetup, bool isPairing, bool credentialsExist) const {
    return PanelLogic::statusBranch(needsSetup, isPairing, credentialsExist);
}

QString PanelPresenter::boundSubtitle(const QString& accountFingerprintDisplay,
                                      const QString& boundDaysText) const {
    return PanelLogic::boundSubtitle(accountFingerprintDisplay, boundDaysText);
}

QString PanelPresenter::permissionHintText(bool needsPermissionAttention,
                                           const PermissionSnapshot& permissions) const {
    return PanelLogic::permissionHintText(needsPermissionAttention, permissions.grantedRequiredCount(),
                                          permissions.requiredCount());
}

QVariantList PanelPresenter::statusCardRows(bool credentialsExist, const QVariant& activeSessionCount,
                                            const DependencySnapshot& dependencies, bool preventSleep,
                                            const DaemonState& daemonState) const {
    // Each entry is a row, or {divider: true}; the sleep row is marked as the switch.
    const QVariantMap divider{{QStringLiteral("divider"), true}};
    QVariantList rows;
    if (credentialsExist) {
        rows << rowMap(taskRow(optionalInt(activeSessionCount))) << divider;
    }
    rows << rowMap(codexRow(dependencies.codex.kind())) << divider;
    rows << rowMap(claudeRow(dependencies.claude.kind()));
    if (credentialsExist) {
        QVariantMap sleep = rowMap(sleepRow(preventSleep));
        sleep.insert(QStringLiteral("sleepSwitch"), true);
        rows << divider << sleep;
    }
    rows << divider << rowMap(serviceRow(credentialsExist, daemonState.kind));
    return rows;
}

QVariantList PanelPresenter::wizardRows(const DependencySnapshot& dependencies) const {
    QVariantList rows;
    for (const WizardRowItem& item : PanelLogic::wizardRows()) {
        const InstallationState& state = dependencies.*item.component;
        const WizardDetail detail = wizardDetail(state, item.guideUrl, item.loginCommand);
        const bool ready = state.isAvailable();
        rows << QVariantMap{
            {QStringLiteral("title"), item.title},
            {QStringLiteral("icon"),
             ready ? QStringLiteral("checkmark.circle") : QStringLiteral("exclamationmark.circle")},
            {QStringLiteral("iconTint"), QVariant::fromValue(ready ? Tint::green : Tint::orange)},
            {QStringLiteral("detailKind"), QVariant::fromValue(detail.kind)},
            {QStringLiteral("detailText"), detail.text},
            {QStringLiteral("detailTint"), QVariant::fromValue(detail.tint)},
            {QStringLiteral("url"), detail.url},
            {QStringLiteral("loginCommand"), detail.loginCommand},
            {QStringLiteral("showsText"), detail.kind == WizardDetailKind::text},
            {QStringLiteral("showsAction"),
             detail.kind == WizardDetailKind::link || detail.kind == WizardDetailKind::loginButton},
            {QStringLiteral("isLink"), detail.kind == WizardDetailKind::link}};
    }
    return rows;
}

QStringList PanelPresenter::codeCharacters(const QString& formattedCode) const {
    return PanelLogic::codeCharacters(formattedCode);
}

QString PanelPresenter::codeAccessibilityLabel(const QString& formattedCode) const {
    return PanelLogic::codeAccessibilityLabel(PanelLogic::codeCharacters(formattedCode));
}

QString PanelPresenter::keepPhrasesTogether(const QString& text) const {
    return PanelLogic::keepPhrasesTogether(text);
}

QString PanelPresenter::countdownText(int secondsRemaining, bool codeUnavailable) const {
    return PanelLogic::countdownText(secondsRemaining, codeUnavailable);
}

QVariantList PanelPresenter::setupRows(const DependencySnapshot& dependencies) const {
    QVariantList rows;
    for (const SetupRowItem& item : PanelLogic::setupRows()) {
        const InstallationState& state = dependencies.*item.component;
        const bool attention = callsForAttention(state.kind());
        rows << QVariantMap{
            {QStringLiteral("symbol"), item.symbol},
            {QStringLiteral("title"), item.title},
            {QStringLiteral("detail"), setupDetail(state)},
            {QStringLiteral("tint"), QVariant::fromValue(attention ? Tint::orange : Tint::secondary)},
            {QStringLiteral("mark"),
             attention ? QStringLiteral("exclamationmark.circle") : QStringLiteral("checkmark.circle")},
            {QStringLiteral("markTint"), QVariant::fromValue(attention ? Tint::orange : Tint::green)}};
    }
    return rows;
}

QVariantMap PanelPresenter::setupButtons(const DependencySnapshot& dependencies, bool isWorking) const {
    const auto buttons =
        PanelLogic::setupButtons(dependencies.kivo.kind(), dependencies.commandLineTools.kind(),
                                 dependencies.codex.kind(), dependencies.claude.kind(), isWorking);
    return {{QStringLiteral("kivoInstallEnabled"), buttons.kivoInstallEnabled},
            {QStringLiteral("commandLineToolsShown"), buttons.commandLineToolsShown},
            {QStringLiteral("commandLineToolsEnabled"), buttons.commandLineToolsEnabled},
            {QStringLiteral("codexLoginShown"), buttons.codexLoginShown},
            {QStringLiteral("claudeLoginShown"), buttons.claudeLoginShown},
            {QStringLiteral("kivoInstall"),
             QVariant::fromValue(QList<InstallableComponent>{InstallableComponent::kivo})},
            {QStringLiteral("commandLineToolsInstall"),
             QVariant::fromValue(QList<InstallableComponent>{InstallableComponent::commandLineTools})}};
}

QVariantMap PanelPresenter::readiness(const PermissionSnapshot& permissions) const {
    const auto r = PanelLogic::readiness(permissions.grantedRequiredCount(), permissions.requiredCount());
    return {{QStringLiteral("progress"), r.progress},
            {QStringLiteral("countText"), r.countText},
            {QStringLiteral("title"), r.title},
            {QStringLiteral("subtitle"), r.subtitle}};
}

QVariantList PanelPresenter::permissionRows(const PermissionSnapshot& permissions, bool required) const {
    QVariantList rows;
    for (const PermissionItem& item : permissions.items) {
        if (item.required != required) {
            continue;
        }
        const auto action = permissionAction(item.state, item.required, item.supportsAuthorizationRequest);
        QVariantList subitems;
        for (const PermissionSubitem& sub : item.subitems) {
            subitems << QVariantMap{
                {QStringLiteral("id"), sub.id},
                {QStringLiteral("text"), sub.title + QStringLiteral(" · ") + subitemStateText(sub.state)},
                {QStringLiteral("tint"), QVariant::fromValue(subitemTint(sub.state))}};
        }
        rows << QVariantMap{
            {QStringLiteral("id"), item.id},
            {QStringLiteral("icon"), permissionIcon(item.id)},
            {QStringLiteral("title"), item.title},
            {QStringLiteral("detail"), item.detail},
            {QStringLiteral("settingsURL"), item.settingsUrl ? item.settingsUrl->toString() : QString()},
            {QStringLiteral("subitems"), subitems},
            {QStringLiteral("actionKind"), QVariant::fromValue(action.kind)},
            {QStringLiteral("actionText"), action.text},
            {QStringLiteral("actionDark"), action.dark},
            {QStringLiteral("granted"), action.kind == PermissionActionKind::grantedLabel},
            {QStringLiteral("requestsAuthorization"),
             action.kind == PermissionActionKind::requestAuthorization}};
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
    QPointer<PanelModel> target(panelModel(model));
    QTimer::singleShot(m_settingsRefreshDelayMs, QCoreApplication::instance(), [target] {
        if (target) {
            target->refreshPermissions();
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
