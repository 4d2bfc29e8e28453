// What a screen reader learns from the panel, read through Qt's accessibility interfaces as the desktop's
// bridge reads them, with accessibility switched on as when a screen reader runs.

#include "VantorMac/tests/UI/PanelTestSupport.h"

#include <QAccessible>

#include <gtest/gtest.h>

using namespace VantorMac;
using namespace PanelTest;

namespace {

class PanelAccessibilityTest : public PanelViewFixture {
protected:
    void SetUp() override {
        PanelViewFixture::SetUp();
        QAccessible::setActive(true);
    }
    void TearDown() override {
        QAccessible::setActive(false);
        PanelViewFixture::TearDown();
    }
};

QAccessibleInterface* accessible(QQuickItem* root, const QString& name) {
    QQuickItem* item = findItem(root, name);
    EXPECT_NE(item, nullptr) << name.toStdString();
    return item ? QAccessible::queryAccessibleInterface(item) : nullptr;
}

} // namespace

TEST_F(PanelAccessibilityTest, PermissionRowSaysWhereItStandsAndItsButtonActs) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("permissions")); // start at login off, git unknown
    auto view = makeView(model);
    QQuickItem* root = view->rootObject();

    const struct {
        const char* id;
        const char* name;
    } rows[] = {
        {"fullDiskAccess",
         "完全磁盘访问 / 文件访问，已授权，读写文稿、桌面、下载、iCloud 和外接磁盘里的项目"},
        {"loginItem", "开机自动运行，未授权，重启后后台服务自动上线"},
        {"localNetwork", "本地网络，无法检测，访问局域网里的开发服务，Linux 不单独限制本地网络"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        QAccessibleInterface* iface =
            accessible(root, QStringLiteral("vantor.permissionRow.") + QLatin1String(row.id));
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->role(), QAccessible::StaticText);
        EXPECT_EQ(iface->text(QAccessible::Name), QString::fromUtf8(row.name));
    }

    // The row's one button: a button named for what it does, reachable, and pressing it acts.
    QAccessibleInterface* action = accessible(root, QStringLiteral("vantor.permissionAction.loginItem"));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->role(), QAccessible::Button);
    EXPECT_EQ(action->text(QAccessible::Name), QStringLiteral("去授权"));
    EXPECT_TRUE(action->state().focusable);
    EXPECT_FALSE(action->state().disabled);
    EXPECT_FALSE(action->state().invisible);
    ASSERT_NE(action->actionInterface(), nullptr);
    model.calls.clear();
    action->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("enableLoginItem")});
    // Its parent is the panel's tree, not a dangling one.
    ASSERT_NE(action->parent(), nullptr);
    EXPECT_GE(action->parent()->indexOfChild(action), 0);
}

TEST_F(PanelAccessibilityTest, ADisabledButtonIsDisabledForTheScreenReaderToo) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("environment-check"));
    model.setIsWorking(true);
    auto view = makeView(model);
    QQuickItem* install = nullptr;
    for (QQuickItem* item : view->rootObject()->findChildren<QQuickItem*>()) {
        if (item->property("title").toString() == PanelLogic::kivoInstallTitle())
            install = item;
    }
    ASSERT_NE(install, nullptr);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(install);
    ASSERT_NE(iface, nullptr);
    EXPECT_TRUE(iface->state().disabled);
    EXPECT_TRUE(iface->actionInterface()->actionNames().isEmpty());
    model.calls.clear();
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(model.calls.isEmpty());

    // Kivo's install is allowed again once nothing runs and the CLI is not the pinned one.
    DependencySnapshot dependencies = model.dependencies();
    dependencies.kivo = InstallationState::missing();
    model.setDependencies(dependencies);
    model.setIsWorking(false);
    EXPECT_TRUE(waitFor([&] { return !iface->state().disabled; }));
}

TEST_F(PanelAccessibilityTest, LinksAreLinksTitlesAreHeadingsAndSeparatorsAreSkipped) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("environment-check"));
    auto view = makeView(model);
    QQuickItem* root = view->rootObject();

    QAccessibleInterface* title = accessible(root, QStringLiteral("vantor.setupTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->role(), QAccessible::Heading);
    EXPECT_EQ(title->text(QAccessible::Name), QStringLiteral("环境检查"));

    QStringList links;
    for (QQuickItem* item : root->findChildren<QQuickItem*>()) {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
        if (iface && iface->role() == QAccessible::Link)
            links << iface->text(QAccessible::Name);
    }
    EXPECT_EQ(links, (QStringList{QStringLiteral("Codex 安装说明"), QStringLiteral("Claude Code 安装说明")}));
    QAccessibleInterface* back = accessible(root, QStringLiteral("vantor.back"));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->role(), QAccessible::Button);
    EXPECT_EQ(back->text(QAccessible::Name), QStringLiteral("返回"));

    // The menu's separators are separators, not nameless entries.
    model.setCredentialsExist(true);
    view->openPopup(QStringLiteral("moreMenu"));
    QObject* menu = root->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(waitFor([menu] { return menu->property("opened").toBool(); }));
    QList<QAccessible::Role> roles;
    QStringList names;
    for (int i = 0; i < menu->property("count").toInt(); ++i) {
        QQuickItem* entry = nullptr;
        QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(entry);
        ASSERT_NE(iface, nullptr) << i;
        roles << iface->role();
        names << iface->text(QAccessible::Name);
    }
    ASSERT_EQ(roles.size(), 7);
    for (int i = 0; i < roles.size(); ++i) {
        EXPECT_EQ(roles[i], names[i].isEmpty() ? QAccessible::Separator : QAccessible::MenuItem) << i;
    }
    EXPECT_EQ(roles.count(QAccessible::Separator), 2);
}
