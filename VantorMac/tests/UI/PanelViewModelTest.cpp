/*
 * Tests PanelViewModel between a PanelPreviewModel and its readers. Each test of it brings the
 * model into a state, attaches it with setModel() and reads typed rows and values; when the model
 * changes afterwards, the same getters must give the new values without another setModel(). The
 * notification test counts signals, to show that a change in the model touches only what depends
 * on it and that a detached model no longer reaches the view model. The last test leaves the view
 * model aside and evaluates a style function in a QML engine.
 */
#include "VantorMac/UI/PanelViewModel.h"
#include "VantorMac/UI/PanelLogic.h"
#include "VantorMac/UI/PanelPreviewModel.h"
#include "VantorMac/UI/PanelView.h"

#include <QQmlComponent>
#include <QQmlEngine>

#include <gtest/gtest.h>

using namespace VantorMac;
using PanelLogic::StatusBranch;
using PanelLogic::Tint;

namespace {

// Gives "-" for a divider and the label for any other row, so that one comparison covers the
// number, the order and the dividers of the card.
QStringList rowLabels(const QList<StatusCardRow>& rows) {
    QStringList labels;
    for (const StatusCardRow& row : rows)
        labels << (row.divider ? QStringLiteral("-") : row.label);
    return labels;
}

} // namespace

TEST(PanelViewModel, StatusCardRowsWithAndWithoutCredentials) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("unpaired"));
    // The snapshot is copied, changed in one field and set back whole. Codex keeps the value of
    // the preview state, on which the green tint below relies.
    DependencySnapshot deps = model.dependencies();
    deps.claude = InstallationState::missing();
    model.setDependencies(deps);
    model.setDaemonState(DaemonState::running(1));
    model.setActiveSessionCount(3);
    // Created after the model is filled, so that the first rows come from setModel() itself and
    // not from a later change.
    PanelViewModel view;
    view.setModel(&model);

    // Not paired: exactly Codex, Claude Code and the service, two dividers; "待绑定" whatever the daemon
    // does.
    const QList<StatusCardRow> unpaired = view.statusCardRows()->rows();
    EXPECT_EQ(rowLabels(unpaired), (QStringList{"Codex", "-", "Claude Code", "-", "服务"}));
    EXPECT_EQ(unpaired.last().value, QStringLiteral("待绑定"));
    EXPECT_EQ(unpaired.first().tint, Tint::green);
    EXPECT_EQ(unpaired.at(2).value, QStringLiteral("未安装"));

    model.setCredentialsExist(true);
    // No count yet, which reads "检测中"; the 0 set at the end is a known count and reads "空闲".
    model.setActiveSessionCount(std::nullopt);
    model.setPreventSleep(false);
    model.setDaemonState(DaemonState::external(1));
    // Asked for again, since the list taken above is a copy that still holds the unpaired rows.
    const QList<StatusCardRow> paired = view.statusCardRows()->rows();
    EXPECT_EQ(rowLabels(paired), (QStringList{"正在运行", "-", "Codex", "-", "Claude Code", "-",
                                              "运行任务时防止睡眠", "-", "服务"}));
    EXPECT_EQ(paired.first().value, QStringLiteral("检测中"));
    // The switch row is recognised by its action; its flag and its text must agree, off and "关闭".
    EXPECT_EQ(paired.at(6).action, PanelLogic::Action::togglePreventSleep);
    EXPECT_FALSE(paired.at(6).on);
    EXPECT_EQ(paired.at(6).value, QStringLiteral("关闭"));
    EXPECT_EQ(paired.last().value, QStringLiteral("外部 daemon · 正常"));

    model.setActiveSessionCount(0);
    EXPECT_EQ(view.statusCardRows()->rows().first().value, QStringLiteral("空闲"));
}

TEST(PanelViewModel, PermissionRowsSplitBySectionAndKeepSnapshotOrder) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("permissions"));
    const PermissionSnapshot snapshot = PanelPreviewModel::fullPermissionSnapshot(1);
    model.setPermissions(snapshot);
    PanelViewModel view;
    view.setModel(&model);
    const QList<PermissionRow> required = view.requiredPermissionRows()->rows();
    const QList<PermissionRow> optional = view.optionalPermissionRows()->rows();
    ASSERT_EQ(required.size(), 6);
    ASSERT_EQ(optional.size(), 4);

    // The rows of both sections, one after the other, must give the ids of the snapshot in its own
    // order: none lost, none doubled.
    QStringList ids;
    for (const PermissionItem& item : snapshot.items)
        ids << item.id;
    QStringList shown;
    for (const PermissionRow& row : required + optional)
        shown << row.id;
    EXPECT_EQ(shown, ids);

    // Refers into the local list, so it stays valid when the model's permissions are emptied
    // below.
    const PermissionRow& automation = required.at(1);
    EXPECT_EQ(automation.id, QStringLiteral("automation"));
    EXPECT_EQ(automation.action, PanelLogic::Action::requestAutomationAuthorization);
    EXPECT_EQ(automation.icon, QStringLiteral("gearshape.2"));
    ASSERT_EQ(automation.subitems.size(), 4);
    EXPECT_EQ(automation.subitems.first().text, QStringLiteral("Terminal · 未授权"));
    EXPECT_EQ(automation.subitems.first().tint, Tint::orange);

    // An empty snapshot: no rows, the ring reads as still checking.
    model.setPermissions({});
    EXPECT_EQ(view.requiredPermissionRows()->count(), 0);
    EXPECT_EQ(view.readiness().countText, QString());
}

TEST(PanelViewModel, WizardAndSetupRowsReadTheDependencySnapshot) {
    PanelPreviewModel model;
    // Given by position, and shown in the same order by the wizard and the setup rows: index 1 is
    // Codex, 2 Claude Code, 3 git.
    model.setDependencies({InstallationState::upgradeRequired(QStringLiteral("1.2.3")),
                           InstallationState::loginMissing(), InstallationState::missing(),
                           InstallationState::loginMissing(), InstallationState::available({})});
    PanelViewModel view;
    view.setModel(&model);

    const QList<WizardRow> wizard = view.wizardRows()->rows();
    ASSERT_EQ(wizard.size(), 5);
    EXPECT_EQ(wizard[0].detailText, QStringLiteral("当前 1.2.3，需要 1.2.5"));
    // The row only names the two versions and does nothing itself; installing is offered through
    // setupButtons().
    EXPECT_EQ(wizard[0].action, PanelLogic::Action::none);
    EXPECT_EQ(wizard[1].action, PanelLogic::Action::loginCodex);
    EXPECT_FALSE(wizard[1].isLink);
    // Not installed leads to a guide and is drawn as a link, whereas a missing login, one row up,
    // runs a command and is not.
    EXPECT_EQ(wizard[2].action, PanelLogic::Action::openClaudeGuide);
    EXPECT_TRUE(wizard[2].isLink);
    EXPECT_EQ(wizard[3].action, PanelLogic::Action::none); // git
    EXPECT_FALSE(wizard[3].showsText);
    EXPECT_EQ(wizard[4].icon, QStringLiteral("checkmark.circle"));

    const QList<SetupRow> setup = view.setupRows()->rows();
    ASSERT_EQ(setup.size(), 5);
    EXPECT_EQ(setup[0].mark, QStringLiteral("exclamationmark.circle"));
    EXPECT_EQ(setup[4].markTint, Tint::green);

    const PanelLogic::SetupButtons& buttons = view.setupButtons();
    EXPECT_TRUE(buttons.kivoInstallEnabled);
    EXPECT_TRUE(buttons.codexLoginShown);
    EXPECT_FALSE(buttons.claudeLoginShown);
    EXPECT_FALSE(buttons.commandLineToolsShown);
    model.setIsWorking(true);
    // The dependencies are the same as before; work under way is enough to turn the install button
    // off.
    EXPECT_FALSE(view.setupButtons().kivoInstallEnabled);
}

TEST(PanelViewModel, MenuAndShellValues) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired")); // daemon running
    PanelViewModel view;
    view.setModel(&model);
    using A = PanelLogic::Action;
    QList<A> actions;
    for (const MenuRow& row : view.menuRows()->rows())
        actions << row.action;
    // Separators are rows without an action, so the two none entries are the dividers of the menu.
    EXPECT_EQ(actions, (QList<A>{A::showPermissions, A::showSetup, A::none, A::restartDaemon, A::stopDaemon,
                                 A::none, A::askUnbind}));
    EXPECT_TRUE(view.menuRows()->rows().last().destructive);
    model.setDaemonState(DaemonState::external(1));
    EXPECT_EQ(view.statusColor(), Tint::green);
    model.setIsPairing(true);
    // The daemon is still external, which was green a moment ago: pairing outranks it in the
    // colour and in the branch.
    EXPECT_EQ(view.statusColor(), Tint::blue);
    EXPECT_EQ(view.statusBranch(), StatusBranch::pairing);
    model.setLoginItem(LoginItemStatus::requiresApproval());
    EXPECT_EQ(view.loginItemButton().action, A::openLoginItemSettings);
    EXPECT_EQ(
        view.replaceAccountMessage(),
        QStringLiteral("本机已有 Kivo 凭据（账号 A1B2·C3D4）。新的手机账号会替换它，操作无法自动撤销。"));
}

TEST(PanelViewModel, NotifiesOnlyTheValuesThatChanged) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("pairing"));
    PanelViewModel view;
    view.setModel(&model);
    // The counters are connected after setModel(), so the first fill of the rows is not counted.
    int countdown = 0;
    int rowChanges = 0;
    int rowResets = 0;
    int branch = 0;
    QObject::connect(&view, &PanelViewModel::countdownTextChanged, [&] { ++countdown; });
    QObject::connect(view.statusCardRows(), &QAbstractItemModel::dataChanged, [&] { ++rowChanges; });
    QObject::connect(view.statusCardRows(), &QAbstractItemModel::modelReset, [&] { ++rowResets; });
    QObject::connect(&view, &PanelViewModel::statusBranchChanged, [&] { ++branch; });

    // The clock ticks once a second: only the countdown moves, the rows are not touched.
    model.setSecondsRemaining(533);
    EXPECT_EQ(countdown, 1);
    // 533 s are 8 × 60 + 53, hence 8:53.
    EXPECT_EQ(view.countdownText(), QStringLiteral("8:53 后失效 · 点击数字可复制"));
    EXPECT_EQ(rowChanges + rowResets, 0);
    EXPECT_EQ(branch, 0);

    // One row changes: that row changes in place, the list stays (and with it the rows' controls).
    DependencySnapshot dependencies = model.dependencies();
    dependencies.codex = InstallationState::missing();
    model.setDependencies(dependencies);
    EXPECT_EQ(rowChanges, 1);
    EXPECT_EQ(rowResets, 0);
    // Another set of rows: a new list.
    model.setCredentialsExist(true);
    // The card grows from the five rows without credentials to the nine with them, which no change
    // in place can express.
    EXPECT_EQ(rowResets, 1);

    // Gone with the model, nothing moves any more.
    model.setIsPairing(false);
    EXPECT_EQ(branch, 1);
    // The counter stands at 1 from the branch change just made; if the model were still attached,
    // the next line would bring it to 2.
    view.setModel(nullptr);
    model.setIsPairing(true);
    EXPECT_EQ(branch, 1);
}

TEST(PanelViewModel, StyleGivesATintAtAFractionOfItsOpacity) {
    PanelView::registerQmlTypes();
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(
        QStringLiteral(
            "import QtQuick\nimport Vantor.Panel\nQtObject { property color c: Style.tint(%1, 0.12) }")
            .arg(int(Tint::orange))
            .toUtf8(),
        QUrl());
    // Null if the text does not compile. The object is declared last, so it is destroyed before
    // the component and the engine it came from.
    std::unique_ptr<QObject> object(component.create());
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();
    EXPECT_NEAR(object->property("c").value<QColor>().alphaF(), 0.12, 0.001);
}
