/*
 * Tests the values that PanelPresenter hands to QML as variant lists and maps. A presenter is
 * built alone, without a model or a window, and is given snapshots and flags as arguments; the
 * tests then read the returned maps by key and turn the enums back with value<T>(). Rows are
 * addressed by index, dividers included, so a new row or divider shifts the indices used here. The
 * last test ends in a QML engine, to check that a tint asked for in QML reaches the style with its
 * opacity.
 */
#include "VantorMac/UI/PanelPresenter.h"
#include "VantorMac/UI/PanelPreviewModel.h"
#include "VantorMac/UI/PanelView.h"

#include <QQmlComponent>
#include <QQmlEngine>

#include <gtest/gtest.h>

using namespace VantorMac;
using PanelLogic::MenuEntry;
using PanelLogic::StatusBranch;
using PanelLogic::Tint;

namespace {

// Reduces a card to one string a row, so that a single comparison covers number, order and
// dividers. A row without a "divider" key counts as an ordinary one, since an invalid QVariant
// converts to false.
QStringList rowLabels(const QVariantList& rows) {
    QStringList labels;
    for (const QVariant& row : rows) {
        const QVariantMap map = row.toMap();
        labels << (map.value(QStringLiteral("divider")).toBool()
                       ? QStringLiteral("-")
                       : map.value(QStringLiteral("label")).toString());
    }
    return labels;
}

} // namespace

TEST(PanelPresenter, StatusCardRowsWithAndWithoutCredentials) {
    PanelPresenter presenter;
    // Only Codex and Claude Code are set; the other components keep their defaults, as the card
    // has no row for them.
    DependencySnapshot deps;
    deps.codex = InstallationState::available({});
    deps.claude = InstallationState::missing();

    // Not paired: exactly Codex, Claude Code and the service, two dividers; "待绑定" whatever the daemon
    // does.
    const QVariantList unpaired = presenter.statusCardRows(false, 3, deps, true, DaemonState::running(1));
    // Three sessions and the sleep flag are passed as well, and must not add a row while nothing
    // is paired.
    EXPECT_EQ(rowLabels(unpaired), (QStringList{"Codex", "-", "Claude Code", "-", "服务"}));
    EXPECT_EQ(unpaired.last().toMap().value(QStringLiteral("value")).toString(), QStringLiteral("待绑定"));
    EXPECT_EQ(unpaired.first().toMap().value(QStringLiteral("tint")).value<Tint>(), Tint::green);
    // Index 2 is Claude Code: Codex is 0 and the divider after it 1.
    EXPECT_EQ(unpaired.at(2).toMap().value(QStringLiteral("value")).toString(), QStringLiteral("未安装"));

    // An invalid QVariant is a session count not known yet and reads "检测中"; a count of 0, further
    // down, reads "空闲".
    const QVariantList paired =
        presenter.statusCardRows(true, QVariant(), deps, false, DaemonState::external(1));
    EXPECT_EQ(rowLabels(paired), (QStringList{"正在运行", "-", "Codex", "-", "Claude Code", "-",
                                              "运行任务时防止睡眠", "-", "服务"}));
    EXPECT_EQ(paired.first().toMap().value(QStringLiteral("value")).toString(), QStringLiteral("检测中"));
    // Index 6 is the sleep row: three rows, each followed by a divider, take 0 to 5.
    EXPECT_TRUE(paired.at(6).toMap().value(QStringLiteral("sleepSwitch")).toBool());
    EXPECT_EQ(paired.at(6).toMap().value(QStringLiteral("value")).toString(), QStringLiteral("关闭"));
    EXPECT_EQ(paired.last().toMap().value(QStringLiteral("value")).toString(),
              QStringLiteral("外部 daemon · 正常"));

    const QVariantList idle = presenter.statusCardRows(true, 0, deps, true, DaemonState::running(1));
    EXPECT_EQ(idle.first().toMap().value(QStringLiteral("value")).toString(), QStringLiteral("空闲"));
}

TEST(PanelPresenter, PermissionRowsSplitBySectionAndKeepSnapshotOrder) {
    PanelPresenter presenter;
    const PermissionSnapshot snapshot = PanelPreviewModel::fullPermissionSnapshot(1);
    const QVariantList required = presenter.permissionRows(snapshot, true);
    const QVariantList optional = presenter.permissionRows(snapshot, false);
    ASSERT_EQ(required.size(), 6);
    ASSERT_EQ(optional.size(), 4);

    // Joining the required and the optional rows gives the snapshot's ids back only if no item is
    // lost or doubled, the order is kept, and the snapshot lists its required items first.
    QStringList ids;
    for (const PermissionItem& item : snapshot.items) {
        ids << item.id;
    }
    QStringList shown;
    for (const QVariant& row : required + optional) {
        shown << row.toMap().value(QStringLiteral("id")).toString();
    }
    EXPECT_EQ(shown, ids);

    const QVariantMap automation = required.at(1).toMap();
    EXPECT_EQ(automation.value(QStringLiteral("id")).toString(), QStringLiteral("automation"));
    EXPECT_EQ(automation.value(QStringLiteral("actionKind")).value<PanelLogic::PermissionActionKind>(),
              PanelLogic::PermissionActionKind::requestAuthorization);
    EXPECT_EQ(automation.value(QStringLiteral("icon")).toString(), QStringLiteral("gearshape.2"));
    const QVariantList subitems = automation.value(QStringLiteral("subitems")).toList();
    // Asserted rather than expected, because first() must not be called on an empty list.
    ASSERT_EQ(subitems.size(), 4);
    EXPECT_EQ(subitems.first().toMap().value(QStringLiteral("text")).toString(),
              QStringLiteral("Terminal · 未授权"));
    EXPECT_EQ(subitems.first().toMap().value(QStringLiteral("tint")).value<Tint>(), Tint::orange);

    // An empty snapshot: no rows, the ring reads as still checking.
    const PermissionSnapshot empty;
    EXPECT_TRUE(presenter.permissionRows(empty, true).isEmpty());
    EXPECT_EQ(presenter.readiness(empty).value(QStringLiteral("countText")).toString(),
              QStringLiteral("0/1"));
}

TEST(PanelPresenter, WizardAndSetupRowsReadTheDependencySnapshot) {
    PanelPresenter presenter;
    // The states go in by position and the rows come out in the same order: index 1 is Codex, 2
    // Claude Code, 3 git.
    const DependencySnapshot dependencies{
        InstallationState::upgradeRequired(QStringLiteral("1.2.3")), InstallationState::loginMissing(),
        InstallationState::missing(), InstallationState::loginMissing(), InstallationState::available({})};

    const QVariantList wizard = presenter.wizardRows(dependencies);
    ASSERT_EQ(wizard.size(), 5);
    EXPECT_EQ(wizard[0].toMap().value(QStringLiteral("detailText")).toString(),
              QStringLiteral("当前 1.2.3，需要 1.2.5"));
    EXPECT_EQ(wizard[1].toMap().value(QStringLiteral("detailKind")).value<PanelLogic::WizardDetailKind>(),
              PanelLogic::WizardDetailKind::loginButton);
    EXPECT_EQ(wizard[1].toMap().value(QStringLiteral("loginCommand")).toString(),
              QStringLiteral("codex login"));
    EXPECT_EQ(wizard[2].toMap().value(QStringLiteral("detailKind")).value<PanelLogic::WizardDetailKind>(),
              PanelLogic::WizardDetailKind::link);
    // The same state as Codex has at index 1, yet no login button: the detail depends on the
    // component as well as on its state.
    EXPECT_EQ(wizard[3].toMap().value(QStringLiteral("detailKind")).value<PanelLogic::WizardDetailKind>(),
              PanelLogic::WizardDetailKind::none); // git
    EXPECT_EQ(wizard[4].toMap().value(QStringLiteral("icon")).toString(), QStringLiteral("checkmark.circle"));

    const QVariantList setup = presenter.setupRows(dependencies);
    ASSERT_EQ(setup.size(), 5);
    EXPECT_EQ(setup[0].toMap().value(QStringLiteral("mark")).toString(),
              QStringLiteral("exclamationmark.circle"));
    EXPECT_EQ(setup[4].toMap().value(QStringLiteral("markTint")).value<Tint>(), Tint::green);

    const QVariantMap buttons = presenter.setupButtons(dependencies, false);
    EXPECT_TRUE(buttons.value(QStringLiteral("kivoInstallEnabled")).toBool());
    EXPECT_TRUE(buttons.value(QStringLiteral("codexLoginShown")).toBool());
    // Claude Code is missing altogether, so there is nothing to log in to yet; Codex is installed
    // and lacks only its login.
    EXPECT_FALSE(buttons.value(QStringLiteral("claudeLoginShown")).toBool());
    EXPECT_FALSE(buttons.value(QStringLiteral("commandLineToolsShown")).toBool());
}

TEST(PanelPresenter, MenuAndShellValues) {
    PanelPresenter presenter;
    QList<MenuEntry> ids;
    for (const QVariant& entry : presenter.moreMenuEntries(true, DaemonState::running(1))) {
        ids << entry.toMap().value(QStringLiteral("entry")).value<MenuEntry>();
    }
    EXPECT_EQ(ids, (QList<MenuEntry>{MenuEntry::permissions, MenuEntry::setup, MenuEntry::separator,
                                     MenuEntry::restartDaemon, MenuEntry::stopDaemon, MenuEntry::separator,
                                     MenuEntry::unbind}));
    EXPECT_EQ(presenter.menuEntryTitle(MenuEntry::unbind), QStringLiteral("解除绑定…"));
    EXPECT_TRUE(presenter.menuEntryTitle(MenuEntry::separator).isEmpty());
    EXPECT_EQ(presenter.statusColor(false, false, true, DaemonState::external(1)), Tint::green);
    // With the three flags set at once, the result shows which one wins: setup comes first.
    EXPECT_EQ(presenter.statusBranch(true, true, true), StatusBranch::setup);
    EXPECT_TRUE(presenter.loginItemButton(LoginItemStatus::requiresApproval())
                    .value(QStringLiteral("opensSystemSettings"))
                    .toBool());
    EXPECT_FALSE(presenter.hasValue(QVariant()));
    EXPECT_TRUE(presenter.hasValue(QString(QLatin1String(""))));
    // A named colour at a fraction of its own opacity, as the panel's style gives it.
    PanelView::registerQmlTypes();
    // The types are registered before the component is compiled, since its text uses Style.
    // Engine, component and object are declared in this order so that they are destroyed in
    // reverse, the engine last.
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // The tint goes into the QML text as its enum number.
    component.setData(
        QStringLiteral(
            "import QtQuick\nimport Vantor.Panel\nQtObject { property color c: Style.tint(%1, 0.12) }")
            .arg(int(Tint::orange))
            .toUtf8(),
        QUrl());
    // create() hands the object to the caller and returns null when the text does not compile;
    // errorString() then holds the reason.
    std::unique_ptr<QObject> object(component.create());
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();
    // Tight enough to notice an alpha rounded to 8 bits: 0.12 × 255 = 30.6 becomes 31, which is
    // 0.1216 and misses by more than 0.001.
    EXPECT_NEAR(object->property("c").value<QColor>().alphaF(), 0.12, 0.001);
}
