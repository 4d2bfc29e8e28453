/*
 * Turns the model's present state into the values and rows that QML binds to. The helpers in the
 * unnamed namespace build row lists and the screen value from the model's snapshots, leaving the
 * decisions to PanelLogic and only arranging its answers. setModel() ties the model's notify
 * signals to update(), which recomputes every value in one pass. Single values go through
 * assign(), which drops equal ones, while rows are handed to list objects that live as long as
 * this one. Recomputing everything therefore costs QML little, and no code here has to know which
 * property affects which text.
 */
#include "VantorMac/UI/PanelViewModel.h"

#include "VantorMac/State/PanelModel.h"

#include <QMetaMethod>
#include <QMetaProperty>

namespace VantorMac {

using namespace PanelLogic;

namespace {

// Leaves `divider`, `action` and `on` at their defaults; a row that can be acted on gets them set
// by the caller, as the sleep row does.
StatusCardRow cardRow(const StatusRow& row) {
    StatusCardRow line;
    line.symbol = row.symbol;
    line.label = row.label;
    line.value = row.value;
    line.tint = row.tint;
    return line;
}

// The table's strings are read as Latin-1, so they must stay within it. Of `back` only its
// presence is passed on, not its value.
ScreenView screenView(const ScreenEntry& entry) {
    return {QLatin1String(entry.name), QLatin1String(entry.qmlFile), entry.standsAlone,
            entry.back.has_value()};
}

// Separators become rows too, marked by a flag, so the list keeps the order and length that
// moreMenuEntries() gives. The braces fill MenuRow by position: reordering its fields would shift
// the two neighbouring flags without a compile error.
QList<MenuRow> menuRowList(bool credentialsExist, DaemonState::Kind daemon) {
    QList<MenuRow> rows;
    for (const MenuEntry entry : moreMenuEntries(credentialsExist, daemon)) {
        rows << MenuRow{entry, menuEntryTitle(entry), entry == MenuEntry::separator,
                        entry == MenuEntry::unbind, menuEntryAction(entry)};
    }
    return rows;
}

// Paired, the card has nine rows: tasks, codex, claude, sleep and service with four dividers
// between them. Unpaired, the task and sleep rows go with their dividers, which leaves five. Each
// optional block brings its own divider, so none ends up first, last or doubled.
QList<StatusCardRow> statusCardRowList(const PanelModel& model) {
    StatusCardRow divider;
    divider.divider = true;
    const bool paired = model.credentialsExist();
    const DependencySnapshot& dependencies = model.dependencies();
    QList<StatusCardRow> rows;
    if (paired)
        rows << cardRow(taskRow(model.activeSessionCount())) << divider;
    rows << cardRow(codexRow(dependencies.codex.kind())) << divider;
    rows << cardRow(claudeRow(dependencies.claude.kind()));
    if (paired) {
        StatusCardRow sleep = cardRow(sleepRow(model.preventSleep()));
        sleep.action = Action::togglePreventSleep;
        sleep.on = model.preventSleep();
        rows << divider << sleep;
    }
    rows << divider << cardRow(serviceRow(paired, model.daemonState().kind));
    return rows;
}

// One row for each table entry, in the table's order, whatever its state: an installed component
// stays listed with a check mark.
QList<WizardRow> wizardRowList(const DependencySnapshot& dependencies) {
    QList<WizardRow> rows;
    for (const WizardRowItem& item : PanelLogic::wizardRows()) {
        // `component` is a pointer to member, so the table itself says which part of the snapshot
        // a row reads.
        const InstallationState& state = dependencies.*item.component;
        const WizardDetail detail = wizardDetail(state, item.guideUrl, item.loginCommand);
        const bool ready = state.isAvailable();
        WizardRow row;
        row.title = item.title;
        row.icon = ready ? QStringLiteral("checkmark.circle") : QStringLiteral("exclamationmark.circle");
        row.iconTint = ready ? Tint::green : Tint::orange;
        row.detailText = detail.text;
        row.detailTint = detail.tint;
        // A detail that is neither text nor link leaves both flags false; the row then relies on
        // its action.
        row.showsText = detail.kind == WizardDetailKind::text;
        row.isLink = detail.kind == WizardDetailKind::link;
        row.action = wizardAction(item, detail.kind);
        rows << row;
    }
    return rows;
}

QList<SetupRow> setupRowList(const DependencySnapshot& dependencies) {
    QList<SetupRow> rows;
    for (const SetupRowItem& item : PanelLogic::setupRows()) {
        const InstallationState& state = dependencies.*item.component;
        // One answer drives the icon and both tints, so they cannot disagree. Without attention
        // the detail is secondary while the icon is green, so the two tints are separate fields.
        const bool attention = callsForAttention(state.kind());
        rows << SetupRow{item.symbol,
                         item.title,
                         setupDetail(state),
                         attention ? Tint::orange : Tint::secondary,
                         attention ? QStringLiteral("exclamationmark.circle")
                                   : QStringLiteral("checkmark.circle"),
                         attention ? Tint::orange : Tint::green};
    }
    return rows;
}

// Called once with `required` true and once with false: each item lands in exactly one of the two
// lists, in the snapshot's order.
QList<PermissionRow> permissionRowList(const PermissionSnapshot& permissions, bool required) {
    QList<PermissionRow> rows;
    for (const PermissionItem& item : permissions.items) {
        if (item.required != required)
            continue;
        const auto action = permissionAction(item.state, item.required, item.supportsAuthorizationRequest,
                                             item.settingsUrl.has_value(), turnsOnInPlace(item.id));
        PermissionRow row;
        row.id = item.id;
        row.icon = permissionIcon(item.id);
        row.title = item.title;
        row.detail = item.detail;
        row.reason = item.reason;
        row.stateText = subitemStateText(item.state);
        for (const PermissionSubitem& sub : item.subitems) {
            row.subitems << PermissionSubitemRow{
                sub.title + QStringLiteral(" · ") + subitemStateText(sub.state), subitemTint(sub.state)};
        }
        row.actionText = action.text;
        row.actionDark = action.dark;
        row.labelTint = action.tint;
        // Taken from the chosen action, not from the item's state, so the flag always agrees with
        // the label shown.
        row.granted = action.kind == PermissionActionKind::grantedLabel;
        row.action = permissionRowAction(action.kind);
        rows << row;
    }
    return rows;
}

} // namespace

PanelViewModel::PanelViewModel(QObject* parent) : QObject(parent) {}

// Old connections go first, even for null, so a replaced model can no longer trigger update().
void PanelViewModel::setModel(PanelModel* model) {
    for (const QMetaObject::Connection& connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_model = model;
    if (!model)
        return;
    // Every observed property of the model, derived ones included, may change what is shown.
    const QMetaMethod refresh = metaObject()->method(metaObject()->indexOfMethod("update()"));
    // The runtime type's meta-object also covers properties a subclass adds. Two properties
    // sharing a signal connect it twice; the second update() then finds nothing changed.
    const QMetaObject* type = model->metaObject();
    for (int i = 0; i < type->propertyCount(); ++i) {
        const QMetaProperty property = type->property(i);
        if (property.hasNotifySignal())
            m_connections << connect(model, property.notifySignal(), this, refresh);
    }
    // The signals only report later changes, so the present state is read once here.
    update();
}

// Signals go out midway, as each value is written: a handler run directly sees new values for what
// was assigned above and old ones for what follows.
void PanelViewModel::update() {
    const PanelModel* model = m_model.data();
    if (!model)
        return;
    const DaemonState::Kind daemon = model->daemonState().kind;
    const PermissionSnapshot& permissions = model->permissions();
    const DependencySnapshot& dependencies = model->dependencies();

    assign(m_screen, screenView(screenEntry(model->screen())), &PanelViewModel::screenChanged);
    assign(m_headerStatusLine, PanelLogic::headerStatusLine(model->statusMessage(), model->statusTitle()),
           &PanelViewModel::headerStatusLineChanged);
    assign(
        m_statusColor,
        PanelLogic::statusColor(model->isPairing(), model->needsSetup(), model->credentialsExist(), daemon),
        &PanelViewModel::statusColorChanged);
    assign(m_busy, model->isWorking(), &PanelViewModel::busyChanged);
    assign(m_errorShown, model->hasErrorMessage(), &PanelViewModel::errorShownChanged);
    // No error and an empty error both give an empty text, so only errorShown tells them apart.
    assign(m_errorText, model->errorMessage().value_or(QString()), &PanelViewModel::errorTextChanged);
    assign(m_loginItemButton, PanelLogic::loginItemButton(model->loginItem().kind()),
           &PanelViewModel::loginItemButtonChanged);
    // The list object stays the same and reports its own changes, hence no assign() and no notify
    // signal.
    m_menuRows.setRows(menuRowList(model->credentialsExist(), daemon));
    assign(m_replaceAccountPending, model->isAccountReplacementPending(),
           &PanelViewModel::replaceAccountPendingChanged);
    assign(m_replaceAccountMessage, PanelLogic::replaceAccountMessage(model->accountFingerprintDisplay()),
           &PanelViewModel::replaceAccountMessageChanged);

    // Takes needsSetup before isPairing, the reverse of statusColor(); as both are bools, a mix-up
    // would still compile.
    assign(m_statusBranch,
           PanelLogic::statusBranch(model->needsSetup(), model->isPairing(), model->credentialsExist()),
           &PanelViewModel::statusBranchChanged);
    assign(m_allowPairingEnabled, model->canAllowPairing(), &PanelViewModel::allowPairingEnabledChanged);
    assign(m_boundSubtitle,
           PanelLogic::boundSubtitle(model->accountFingerprintDisplay(), model->boundDaysText()),
           &PanelViewModel::boundSubtitleChanged);
    assign(m_permissionHint,
           permissionHintText(model->needsPermissionAttention(), permissions.grantedRequiredCount(),
                              permissions.requiredCount()),
           &PanelViewModel::permissionHintChanged);
    m_statusCardRows.setRows(statusCardRowList(*model));
    m_wizardRows.setRows(wizardRowList(dependencies));
    assign(m_installMissingShown, model->hasInstallableComponents(),
           &PanelViewModel::installMissingShownChanged);
    assign(m_installMissingEnabled, !model->isWorking(), &PanelViewModel::installMissingEnabledChanged);

    assign(m_qrImage, model->qrImage(), &PanelViewModel::qrImageChanged);
    assign(m_codeUnavailable, model->codeUnavailable(), &PanelViewModel::codeUnavailableChanged);
    assign(m_copiedShown, model->copied() && !model->codeUnavailable(), &PanelViewModel::copiedShownChanged);
    const QStringList characters = PanelLogic::codeCharacters(model->formattedCode());
    // Set before the characters, so that a handler of codeCharactersChanged already reads the
    // matching label.
    assign(m_codeAccessibilityLabel, PanelLogic::codeAccessibilityLabel(characters),
           &PanelViewModel::codeAccessibilityLabelChanged);
    assign(m_codeCharacters, characters, &PanelViewModel::codeCharactersChanged);
    assign(m_countdownText, PanelLogic::countdownText(model->secondsRemaining(), model->codeUnavailable()),
           &PanelViewModel::countdownTextChanged);

    m_setupRows.setRows(setupRowList(dependencies));
    assign(m_setupButtons,
           PanelLogic::setupButtons(dependencies.kivo.kind(), dependencies.commandLineTools.kind(),
                                    dependencies.codex.kind(), dependencies.claude.kind(),
                                    model->isWorking()),
           &PanelViewModel::setupButtonsChanged);

    // Uses the same two counts as the permission hint, so both screens agree.
    assign(m_readiness,
           PanelLogic::readiness(permissions.grantedRequiredCount(), permissions.requiredCount()),
           &PanelViewModel::readinessChanged);
    m_requiredPermissionRows.setRows(permissionRowList(permissions, true));
    m_optionalPermissionRows.setRows(permissionRowList(permissions, false));
}

// Depends on no model state, which lets its property be CONSTANT.
QString PanelViewModel::kivoInstallTitle() const {
    return PanelLogic::kivoInstallTitle();
}

QString PanelViewModel::keepPhrasesTogether(const QString& text) const {
    return PanelLogic::keepPhrasesTogether(text);
}

// Built from the fixed table alone, so it needs neither a model nor an instance.
QVariantList PanelViewModel::screens() {
    QVariantList all;
    for (const ScreenEntry& entry : screenTable)
        all << QVariant::fromValue(screenView(entry));
    return all;
}

} // namespace VantorMac
