#include "VantorMac/UI/PanelViewModel.h"

#include "VantorMac/State/PanelModel.h"
#include "VantorMac/UI/PanelLogic.h"

#include <QMetaMethod>
#include <QMetaProperty>

#include <utility>

namespace VantorMac {

using namespace PanelLogic;

namespace {

QVariantMap rowMap(const StatusRow& row) {
    return {{QStringLiteral("symbol"), row.symbol},
            {QStringLiteral("label"), row.label},
            {QStringLiteral("value"), row.value},
            {QStringLiteral("tint"), int(row.tint)}};
}

QVariantMap screenMap(const ScreenEntry& entry) {
    return {{QStringLiteral("name"), QLatin1String(entry.name)},
            {QStringLiteral("qmlFile"), QLatin1String(entry.qmlFile)},
            {QStringLiteral("standsAlone"), entry.standsAlone},
            {QStringLiteral("hasBack"), entry.back.has_value()}};
}

QVariantMap loginItemButtonMap(const LoginItemStatus& loginItem) {
    const auto button = PanelLogic::loginItemButton(loginItem.kind());
    return {{QStringLiteral("text"), button.text},
            {QStringLiteral("accessibilityLabel"), button.accessibilityLabel},
            {QStringLiteral("opensSystemSettings"), button.opensSystemSettings}};
}

QVariantList menuEntryList(bool credentialsExist, DaemonState::Kind daemon) {
    QVariantList entries;
    for (const MenuEntry entry : moreMenuEntries(credentialsExist, daemon)) {
        entries << QVariantMap{{QStringLiteral("entry"), int(entry)},
                               {QStringLiteral("title"), menuEntryTitle(entry)},
                               {QStringLiteral("separator"), entry == MenuEntry::separator},
                               {QStringLiteral("destructive"), entry == MenuEntry::unbind}};
    }
    return entries;
}

QVariantList statusCardRowList(const PanelModel& model) {
    // Each entry is a row, or {divider: true}; the sleep row is marked as the switch.
    const QVariantMap divider{{QStringLiteral("divider"), true}};
    const bool paired = model.credentialsExist();
    const DependencySnapshot& dependencies = model.dependencies();
    QVariantList rows;
    if (paired)
        rows << rowMap(taskRow(model.activeSessionCount())) << divider;
    rows << rowMap(codexRow(dependencies.codex.kind())) << divider;
    rows << rowMap(claudeRow(dependencies.claude.kind()));
    if (paired) {
        QVariantMap sleep = rowMap(sleepRow(model.preventSleep()));
        sleep.insert(QStringLiteral("sleepSwitch"), true);
        rows << divider << sleep;
    }
    rows << divider << rowMap(serviceRow(paired, model.daemonState().kind));
    return rows;
}

QVariantList wizardRowList(const DependencySnapshot& dependencies) {
    QVariantList rows;
    for (const WizardRowItem& item : PanelLogic::wizardRows()) {
        const InstallationState& state = dependencies.*item.component;
        const WizardDetail detail = wizardDetail(state, item.guideUrl, item.loginCommand);
        const bool ready = state.isAvailable();
        rows << QVariantMap{{QStringLiteral("title"), item.title},
                            {QStringLiteral("icon"), ready ? QStringLiteral("checkmark.circle")
                                                           : QStringLiteral("exclamationmark.circle")},
                            {QStringLiteral("iconTint"), int(ready ? Tint::green : Tint::orange)},
                            {QStringLiteral("detailKind"), int(detail.kind)},
                            {QStringLiteral("detailText"), detail.text},
                            {QStringLiteral("detailTint"), int(detail.tint)},
                            {QStringLiteral("url"), detail.url},
                            {QStringLiteral("loginCommand"), detail.loginCommand},
                            {QStringLiteral("showsText"), detail.kind == WizardDetailKind::text},
                            {QStringLiteral("showsAction"), detail.kind == WizardDetailKind::link ||
                                                                detail.kind == WizardDetailKind::loginButton},
                            {QStringLiteral("isLink"), detail.kind == WizardDetailKind::link}};
    }
    return rows;
}

QVariantList setupRowList(const DependencySnapshot& dependencies) {
    QVariantList rows;
    for (const SetupRowItem& item : PanelLogic::setupRows()) {
        const InstallationState& state = dependencies.*item.component;
        const bool attention = callsForAttention(state.kind());
        rows << QVariantMap{{QStringLiteral("symbol"), item.symbol},
                            {QStringLiteral("title"), item.title},
                            {QStringLiteral("detail"), setupDetail(state)},
                            {QStringLiteral("tint"), int(attention ? Tint::orange : Tint::secondary)},
                            {QStringLiteral("mark"), attention ? QStringLiteral("exclamationmark.circle")
                                                               : QStringLiteral("checkmark.circle")},
                            {QStringLiteral("markTint"), int(attention ? Tint::orange : Tint::green)}};
    }
    return rows;
}

QVariantMap setupButtonMap(const DependencySnapshot& dependencies, bool isWorking) {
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

QVariantMap readinessMap(const PermissionSnapshot& permissions) {
    const auto r = PanelLogic::readiness(permissions.grantedRequiredCount(), permissions.requiredCount());
    return {{QStringLiteral("progress"), r.progress},
            {QStringLiteral("countText"), r.countText},
            {QStringLiteral("title"), r.title},
            {QStringLiteral("subtitle"), r.subtitle}};
}

QVariantList permissionRowList(const PermissionSnapshot& permissions, bool required) {
    QVariantList rows;
    for (const PermissionItem& item : permissions.items) {
        if (item.required != required)
            continue;
        const auto action = permissionAction(item.state, item.required, item.supportsAuthorizationRequest,
                                             item.settingsUrl.has_value(), turnsOnInPlace(item.id));
        const bool label = action.kind == PermissionActionKind::grantedLabel ||
                           action.kind == PermissionActionKind::stateLabel;
        QVariantList subitems;
        for (const PermissionSubitem& sub : item.subitems) {
            subitems << QVariantMap{
                {QStringLiteral("id"), sub.id},
                {QStringLiteral("text"), sub.title + QStringLiteral(" · ") + subitemStateText(sub.state)},
                {QStringLiteral("tint"), int(subitemTint(sub.state))}};
        }
        rows << QVariantMap{
            {QStringLiteral("id"), item.id},
            {QStringLiteral("icon"), permissionIcon(item.id)},
            {QStringLiteral("title"), item.title},
            {QStringLiteral("detail"), item.detail},
            {QStringLiteral("settingsURL"), item.settingsUrl ? item.settingsUrl->toString() : QString()},
            {QStringLiteral("subitems"), subitems},
            {QStringLiteral("actionKind"), int(action.kind)},
            {QStringLiteral("actionText"), action.text},
            {QStringLiteral("actionDark"), action.dark},
            {QStringLiteral("actionIsLabel"), label},
            {QStringLiteral("labelTint"), int(action.tint)},
            {QStringLiteral("granted"), action.kind == PermissionActionKind::grantedLabel},
            {QStringLiteral("requestsAuthorization"),
             action.kind == PermissionActionKind::requestAuthorization},
            {QStringLiteral("turnsOnInPlace"), action.kind == PermissionActionKind::turnOnInPlace},
            {QStringLiteral("stateText"), subitemStateText(item.state)},
            {QStringLiteral("reason"), item.reason}};
    }
    return rows;
}

} // namespace

PanelViewModel::PanelViewModel(QObject* parent) : QObject(parent) {}

void PanelViewModel::setModel(PanelModel* model) {
    for (const QMetaObject::Connection& connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_model = model;
    if (!model)
        return;
    // Every observed property of the model, derived ones included, may change what is shown.
    const QMetaMethod refresh = metaObject()->method(metaObject()->indexOfMethod("update()"));
    const QMetaObject* type = model->metaObject();
    for (int i = 0; i < type->propertyCount(); ++i) {
        const QMetaProperty property = type->property(i);
        if (property.hasNotifySignal())
            m_connections << connect(model, property.notifySignal(), this, refresh);
    }
    update();
}

void PanelViewModel::update() {
    const PanelModel* model = m_model.data();
    if (!model)
        return;
    const DaemonState::Kind daemon = model->daemonState().kind;
    const PermissionSnapshot& permissions = model->permissions();
    const QStringList characters = PanelLogic::codeCharacters(model->formattedCode());
    // Written through the property system: a value equal to the present one notifies nobody.
    const std::pair<const char*, QVariant> values[] = {
        {"screen", screenMap(screenEntry(model->screen()))},
        {"headerStatusLine", headerStatusLine(model->statusMessage(), model->statusTitle())},
        {"statusColor", int(PanelLogic::statusColor(model->isPairing(), model->needsSetup(),
                                                    model->credentialsExist(), daemon))},
        {"loginItemButton", loginItemButtonMap(model->loginItem())},
        {"menuEntries", menuEntryList(model->credentialsExist(), daemon)},
        {"replaceAccountMessage", PanelLogic::replaceAccountMessage(model->accountFingerprintDisplay())},
        {"statusBranch",
         int(PanelLogic::statusBranch(model->needsSetup(), model->isPairing(), model->credentialsExist()))},
        {"boundSubtitle",
         PanelLogic::boundSubtitle(model->accountFingerprintDisplay(), model->boundDaysText())},
        {"permissionHint",
         permissionHintText(model->needsPermissionAttention(), permissions.grantedRequiredCount(),
                            permissions.requiredCount())},
        {"statusCardRows", statusCardRowList(*model)},
        {"wizardRows", wizardRowList(model->dependencies())},
        {"codeCharacters", characters},
        {"codeAccessibilityLabel", PanelLogic::codeAccessibilityLabel(characters)},
        {"countdownText", PanelLogic::countdownText(model->secondsRemaining(), model->codeUnavailable())},
        {"setupRows", setupRowList(model->dependencies())},
        {"setupButtons", setupButtonMap(model->dependencies(), model->isWorking())},
        {"readiness", readinessMap(permissions)},
        {"requiredPermissionRows", permissionRowList(permissions, true)},
        {"optionalPermissionRows", permissionRowList(permissions, false)},
    };
    for (const auto& [name, value] : values)
        setProperty(name, value);
}

QString PanelViewModel::kivoInstallTitle() const {
    return PanelLogic::kivoInstallTitle();
}

QString PanelViewModel::codexGuideUrl() const {
    return PanelLogic::codexGuideUrl();
}

QString PanelViewModel::claudeGuideUrl() const {
    return PanelLogic::claudeGuideUrl();
}

QString PanelViewModel::keepPhrasesTogether(const QString& text) const {
    return PanelLogic::keepPhrasesTogether(text);
}

} // namespace VantorMac
