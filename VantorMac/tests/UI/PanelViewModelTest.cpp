#include "VantorMac/UI/PanelViewModel.h"
#include "VantorMac/UI/PanelLogic.h"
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

QVariantList list(const PanelViewModel& view, const char* name) {
    return view.property(name).toList();
}

} // namespace

TEST(PanelViewModel, StatusCardRowsWithAndWithoutCredentials) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("unpaired"));
    DependencySnapshot deps = model.dependencies();
    deps.claude = InstallationState::missing();
    model.setDependencies(deps);
    model.setDaemonState(DaemonState::running(1));
    model.setActiveSessionCount(3);
    PanelViewModel view;
    view.setModel(&model);

    // Not paired: exactly Codex, Claude Code and the service, two dividers; "待绑定" whatever the daemon
    // does.
    const QVariantList unpaired = list(view, "statusCardRows");
    EXPECT_EQ(rowLabels(unpaired), (QStringList{"Codex", "-", "Claude Code", "-", "服务"}));
    EXPECT_EQ(unpaired.last().toMap().value(QStringLiteral("value")).toString(), QStringLiteral("待绑定"));
    EXPECT_EQ(unpaired.first().toMap().value(QStringLiteral("tint")).toInt(), int(Tint::green));
    EXPECT_EQ(unpaired.at(2).toMap().value(QStringLiteral("value")).toString(), QStringLiteral("未安装"));

    model.setCredentialsExist(true);
    model.setActiveSessionCount(std::nullopt);
    model.setPreventSleep(false);
    model.setDaemonState(DaemonState::external(1));
    const QVariantList paired = list(view, "statusCardRows");
    EXPECT_EQ(rowLabels(paired), (QStringList{"正在运行", "-", "Codex", "-", "Claude Code", "-",
                                              "运行任务时防止睡眠", "-", "服务"}));
    EXPECT_EQ(paired.first().toMap().value(QStringLiteral("value")).toString(), QStringLiteral("检测中"));
    EXPECT_TRUE(paired.at(6).toMap().value(QStringLiteral("sleepSwitch")).toBool());
    EXPECT_EQ(paired.at(6).toMap().value(QStringLiteral("value")).toString(), QStringLiteral("关闭"));
    EXPECT_EQ(paired.last().toMap().value(QStringLiteral("value")).toString(),
              QStringLiteral("外部 daemon · 正常"));

    model.setActiveSessionCount(0);
    EXPECT_EQ(list(view, "statusCardRows").first().toMap().value(QStringLiteral("value")).toString(),
              QStringLiteral("空闲"));
}

TEST(PanelViewModel, PermissionRowsSplitBySectionAndKeepSnapshotOrder) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("permissions"));
    const PermissionSnapshot snapshot = PanelPreviewModel::fullPermissionSnapshot(1);
    model.setPermissions(snapshot);
    PanelViewModel view;
    view.setModel(&model);
    const QVariantList required = list(view, "requiredPermissionRows");
    const QVariantList optional = list(view, "optionalPermissionRows");
    ASSERT_EQ(required.size(), 6);
    ASSERT_EQ(optional.size(), 4);

    QStringList ids;
    for (const PermissionItem& item : snapshot.items)
        ids << item.id;
    QStringList shown;
    for (const QVariant& row : required + optional)
        shown << row.toMap().value(QStringLiteral("id")).toString();
    EXPECT_EQ(shown, ids);

    const QVariantMap automation = required.at(1).toMap();
    EXPECT_EQ(automation.value(QStringLiteral("id")).toString(), QStringLiteral("automation"));
    EXPECT_EQ(automation.value(QStringLiteral("actionKind")).toInt(),
              int(PanelLogic::PermissionActionKind::requestAuthorization));
    EXPECT_EQ(automation.value(QStringLiteral("icon")).toString(), QStringLiteral("gearshape.2"));
    const QVariantList subitems = automation.value(QStringLiteral("subitems")).toList();
    ASSERT_EQ(subitems.size(), 4);
    EXPECT_EQ(subitems.first().toMap().value(QStringLiteral("text")).toString(),
              QStringLiteral("Terminal · 未授权"));
    EXPECT_EQ(subitems.first().toMap().value(QStringLiteral("tint")).toInt(), int(Tint::orange));

    // An empty snapshot: no rows, the ring reads as still checking.
    model.setPermissions({});
    EXPECT_TRUE(list(view, "requiredPermissionRows").isEmpty());
    EXPECT_EQ(view.property("readiness").toMap().value(QStringLiteral("countText")).toString(), QString());
}

TEST(PanelViewModel, WizardAndSetupRowsReadTheDependencySnapshot) {
    PanelPreviewModel model;
    model.setDependencies({InstallationState::upgradeRequired(QStringLiteral("1.2.3")),
                           InstallationState::loginMissing(), InstallationState::missing(),
                           InstallationState::loginMissing(), InstallationState::available({})});
    PanelViewModel view;
    view.setModel(&model);

    const QVariantList wizard = list(view, "wizardRows");
    ASSERT_EQ(wizard.size(), 5);
    EXPECT_EQ(wizard[0].toMap().value(QStringLiteral("detailText")).toString(),
              QStringLiteral("当前 1.2.3，需要 1.2.5"));
    EXPECT_EQ(wizard[1].toMap().value(QStringLiteral("detailKind")).toInt(),
              int(PanelLogic::WizardDetailKind::loginButton));
    EXPECT_EQ(wizard[1].toMap().value(QStringLiteral("loginCommand")).toString(),
              QStringLiteral("codex login"));
    EXPECT_EQ(wizard[2].toMap().value(QStringLiteral("detailKind")).toInt(),
              int(PanelLogic::WizardDetailKind::link));
    EXPECT_EQ(wizard[3].toMap().value(QStringLiteral("detailKind")).toInt(),
              int(PanelLogic::WizardDetailKind::none)); // git
    EXPECT_EQ(wizard[4].toMap().value(QStringLiteral("icon")).toString(), QStringLiteral("checkmark.circle"));

    const QVariantList setup = list(view, "setupRows");
    ASSERT_EQ(setup.size(), 5);
    EXPECT_EQ(setup[0].toMap().value(QStringLiteral("mark")).toString(),
              QStringLiteral("exclamationmark.circle"));
    EXPECT_EQ(setup[4].toMap().value(QStringLiteral("markTint")).toInt(), int(Tint::green));

    const QVariantMap buttons = view.property("setupButtons").toMap();
    EXPECT_TRUE(buttons.value(QStringLiteral("kivoInstallEnabled")).toBool());
    EXPECT_TRUE(buttons.value(QStringLiteral("codexLoginShown")).toBool());
    EXPECT_FALSE(buttons.value(QStringLiteral("claudeLoginShown")).toBool());
    EXPECT_FALSE(buttons.value(QStringLiteral("commandLineToolsShown")).toBool());
    model.setIsWorking(true);
    EXPECT_FALSE(view.property("setupButtons").toMap().value(QStringLiteral("kivoInstallEnabled")).toBool());
}

TEST(PanelViewModel, MenuAndShellValues) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired")); // daemon running
    PanelViewModel view;
    view.setModel(&model);
    QList<MenuEntry> ids;
    for (const QVariant& entry : list(view, "menuEntries"))
        ids << MenuEntry(entry.toMap().value(QStringLiteral("entry")).toInt());
    EXPECT_EQ(ids, (QList<MenuEntry>{MenuEntry::permissions, MenuEntry::setup, MenuEntry::separator,
                                     MenuEntry::restartDaemon, MenuEntry::stopDaemon, MenuEntry::separator,
                                     MenuEntry::unbind}));
    model.setDaemonState(DaemonState::external(1));
    EXPECT_EQ(view.property("statusColor").toInt(), int(Tint::green));
    model.setIsPairing(true);
    EXPECT_EQ(view.property("statusColor").toInt(), int(Tint::blue));
    EXPECT_EQ(view.property("statusBranch").toInt(), int(StatusBranch::pairing));
    model.setLoginItem(LoginItemStatus::requiresApproval());
    EXPECT_TRUE(
        view.property("loginItemButton").toMap().value(QStringLiteral("opensSystemSettings")).toBool());
    EXPECT_EQ(
        view.property("replaceAccountMessage").toString(),
        QStringLiteral("本机已有 Kivo 凭据（账号 A1B2·C3D4）。新的手机账号会替换它，操作无法自动撤销。"));
}

TEST(PanelViewModel, NotifiesOnlyTheValuesThatChanged) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("pairing"));
    PanelViewModel view;
    view.setModel(&model);
    int countdown = 0;
    int rows = 0;
    int branch = 0;
    QObject::connect(&view, &PanelViewModel::countdownTextChanged, [&] { ++countdown; });
    QObject::connect(&view, &PanelViewModel::statusCardRowsChanged, [&] { ++rows; });
    QObject::connect(&view, &PanelViewModel::statusBranchChanged, [&] { ++branch; });

    // The clock ticks once a second: only the countdown moves, the rows are not rebuilt.
    model.setSecondsRemaining(533);
    EXPECT_EQ(countdown, 1);
    EXPECT_EQ(view.property("countdownText").toString(), QStringLiteral("8:53 后失效 · 点击数字可复制"));
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(branch, 0);

    // Gone with the model, nothing moves any more.
    model.setIsPairing(false);
    EXPECT_EQ(branch, 1);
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
    std::unique_ptr<QObject> object(component.create());
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();
    EXPECT_NEAR(object->property("c").value<QColor>().alphaF(), 0.12, 0.001);
}
