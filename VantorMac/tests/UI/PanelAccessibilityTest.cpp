// What a screen reader learns from the panel, read through Qt's accessibility interfaces as the desktop's
// bridge reads them, with accessibility switched on as when a screen reader runs.

#include "VantorMac/tests/UI/PanelTestSupport.h"

#include <QAccessible>

#include <functional>

#include <gtest/gtest.h>

using namespace VantorMac;
using namespace PanelTest;

namespace {

// Checks the roles, names, states and press actions the panel exposes through QAccessible. The
// fixture turns accessibility on once the base set-up is done and off before the base tears down.
// Each test puts a PanelPreviewModel into a named preview state, builds a view over it, and gets
// interfaces either by object name through accessible() or by walking down from the window with
// reachable(). Presses go through the action interface and are judged by model.calls or the
// model's own state. Changes that reach the panel later are awaited with waitFor.
class PanelAccessibilityTest : public PanelViewFixture {
protected:
    void SetUp() override {
        PanelViewFixture::SetUp();
        QAccessible::setActive(true);
    }
    void TearDown() override {
        // The flag belongs to the whole process, so leaving it on would carry over into whatever
        // test runs next.
        QAccessible::setActive(false);
        PanelViewFixture::TearDown();
    }
};

// A missing item is reported here by name, but the test goes on with null, so callers assert on
// the result before using it. An item that has no interface also comes back as null, without a
// failure here. Qt's accessibility cache owns the interface; callers must not delete it.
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

    // Each name is the row's whole spoken text, joined with "，": title, standing, then detail. For
    // loginItem that is "开机自动运行", "未授权" and "重启后后台服务自动上线". A change to any part, or to their
    // order, fails the comparison.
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
    // Empties the record so that the comparison after the press sees only what the press caused.
    model.calls.clear();
    action->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("enableLoginItem")});
    // Its parent is the panel's tree, not a dangling one.
    ASSERT_NE(action->parent(), nullptr);
    // indexOfChild gives -1 for a child the parent does not list, so this proves the link holds in
    // both directions.
    EXPECT_GE(action->parent()->indexOfChild(action), 0);
}

TEST_F(PanelAccessibilityTest, ADisabledButtonIsDisabledForTheScreenReaderToo) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("environment-check"));
    // Set before the view exists, so the button is built disabled; its way back to enabled is
    // checked at the end.
    model.setIsWorking(true);
    auto view = makeView(model);
    QQuickItem* install = nullptr;
    // The button is looked up by its title. An item without that property yields an empty string
    // and does not match.
    for (QQuickItem* item : view->rootObject()->findChildren<QQuickItem*>()) {
        if (item->property("title").toString() == PanelLogic::kivoInstallTitle())
            install = item;
    }
    ASSERT_NE(install, nullptr);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(install);
    ASSERT_NE(iface, nullptr);
    EXPECT_TRUE(iface->state().disabled);
    // Two separate promises: a disabled button offers no action, and a press sent regardless does
    // nothing. The second matters because doAction can be called without asking for the names
    // first.
    EXPECT_TRUE(iface->actionInterface()->actionNames().isEmpty());
    model.calls.clear();
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(model.calls.isEmpty());

    // Kivo's install is allowed again once nothing runs and the CLI is not the pinned one.
    DependencySnapshot dependencies = model.dependencies();
    dependencies.kivo = InstallationState::missing();
    model.setDependencies(dependencies);
    model.setIsWorking(false);
    // The interface fetched while the button was disabled is read again, so its state has to
    // follow the item rather than be fixed when it was first queried.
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

    // Gathers the links in the order the items are found, so the expected list fixes their number
    // and order as well as their names.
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
    // The menu is looked up as a plain QObject because a Qt Quick popup is not itself an item.
    QObject* menu = root->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(waitFor([menu] { return menu->property("opened").toBool(); }));
    QList<QAccessible::Role> roles;
    QStringList names;
    for (int i = 0; i < menu->property("count").toInt(); ++i) {
        QQuickItem* entry = nullptr;
        // Called by name through the meta-object, which needs no C++ type for the menu. The entry
        // stays null if the call yields nothing, and the assertion below then stops at that index.
        QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(entry);
        ASSERT_NE(iface, nullptr) << i;
        roles << iface->role();
        names << iface->text(QAccessible::Name);
    }
    // Five named entries and two separators. Without this check an empty menu would pass the loop
    // below.
    ASSERT_EQ(roles.size(), 7);
    for (int i = 0; i < roles.size(); ++i) {
        // The name decides the expected role: a nameless entry must be a separator, a named one a
        // menu item.
        EXPECT_EQ(roles[i], names[i].isEmpty() ? QAccessible::Separator : QAccessible::MenuItem) << i;
    }
    EXPECT_EQ(roles.count(QAccessible::Separator), 2);
}

namespace {

// Every interface a screen reader reaches from the window, depth first.
void collect(QAccessibleInterface* iface, QList<QAccessibleInterface*>& out, int depth = 0) {
    // Depth starts at 0, so levels 0 to 64 are visited; the limit ends the walk if an interface
    // turns up among its own descendants. Null children are dropped here too.
    if (!iface || depth > 64)
        return;
    // Added before its children, so the list follows the tree's order, which the comparison of the
    // question's buttons relies on. Invisible interfaces are included; callers filter by state.
    out << iface;
    for (int i = 0; i < iface->childCount(); ++i)
        collect(iface->child(i), out, depth + 1);
}

// The list is a snapshot, so call this again after the panel changes.
QList<QAccessibleInterface*> reachable(QQuickWindow& window) {
    QList<QAccessibleInterface*> all;
    collect(QAccessible::queryAccessibleInterface(&window), all);
    return all;
}

} // namespace

TEST_F(PanelAccessibilityTest, TheTwoSwitchesAreTogglesThatSayWhetherTheyAreOn) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired")); // sleep prevention on, start at login on
    auto view = makeView(model);
    QQuickItem* root = view->rootObject();

    // The state is held as a function so that it is read from the model afresh, before and after
    // the switch is turned off.
    struct Case {
        const char* name;
        std::function<bool()> on;
    };
    const Case switches[] = {
        {"vantor.sleepSwitch",
         [&] {
             return model.preventSleep();
         }},
        {"vantor.loginItem",
         [&] {
             return model.loginItem().kind() == LoginItemStatus::Kind::enabled;
         }},
    };
    for (const Case& c : switches) {
        SCOPED_TRACE(c.name);
        QAccessibleInterface* iface = accessible(root, QLatin1String(c.name));
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->role(), QAccessible::CheckBox);
        EXPECT_TRUE(iface->state().checkable);
        EXPECT_TRUE(iface->state().checked);
        // Turned off (the press for the sleep switch, the model for the login item), it reads as off.
        if (c.on())
            iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        // The login item gets the press too, but its status is then set directly, so the reading
        // below does not depend on what the press did to the model.
        if (QLatin1String(c.name) == QLatin1String("vantor.loginItem"))
            model.setLoginItem(LoginItemStatus::disabled());
        // Makes sure the model is off first; a switch still read as checked after the wait is then
        // the panel's failure to follow.
        ASSERT_FALSE(c.on());
        EXPECT_TRUE(waitFor([&] { return !iface->state().checked; }));
        // Off must still read as a toggle that is off, not as a control without a state.
        EXPECT_TRUE(iface->state().checkable);
    }

    // Waiting for the desktop's approval, the login item opens a page: a plain button.
    model.setLoginItem(LoginItemStatus::requiresApproval());
    QAccessibleInterface* login = accessible(root, QStringLiteral("vantor.loginItem"));
    EXPECT_TRUE(waitFor([&] { return login->role() == QAccessible::Button; }));
    EXPECT_FALSE(login->state().checkable);
}

TEST_F(PanelAccessibilityTest, MenuEntriesCarryThePressAction) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired"));
    auto view = makeView(model);
    view->openPopup(QStringLiteral("moreMenu"));
    QObject* menu = view->rootObject()->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(waitFor([menu] { return menu->property("opened").toBool(); }));
    QQuickItem* setup = nullptr;
    // Index 1 is the second entry; the name check below catches a menu whose order has changed.
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, setup), Q_ARG(int, 1));
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(setup);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::MenuItem);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("环境检查"));
    ASSERT_NE(iface->actionInterface(), nullptr);
    EXPECT_EQ(iface->actionInterface()->actionNames(),
              QStringList{QAccessibleActionInterface::pressAction()});
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // Read without waiting: the press must have changed the screen by the time doAction returns.
    // Only the menu's disappearance is awaited.
    EXPECT_EQ(model.screen(), Screen::setup);
    EXPECT_TRUE(waitFor([menu] { return !menu->property("visible").toBool(); }));
}

TEST_F(PanelAccessibilityTest, AnOpenQuestionHidesTheControlsBehindIt) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired"));
    auto view = makeView(model);
    QQuickItem* root = view->rootObject();
    // The action interface is tested for null before its names are asked for, since the walk also
    // meets elements that have none.
    const auto pressable = [](QAccessibleInterface* iface) {
        return !iface->state().invisible && iface->actionInterface() &&
               iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction());
    };
    QAccessibleInterface* behind = accessible(root, QStringLiteral("vantor.allowPairing"));
    ASSERT_NE(behind, nullptr);
    // The starting point: without it, the control being unpressable behind the question would
    // prove nothing.
    EXPECT_TRUE(pressable(behind));

    view->openPopup(QStringLiteral("unbindDialog"));
    QObject* dialog = root->findChild<QObject*>(QStringLiteral("vantor.unbindDialog"));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
    // Every control a screen reader reaches and can press is the question's own.
    QStringList pressableControls;
    // The walk starts at the window, not the root item, because open popups sit on the window's
    // overlay.
    for (QAccessibleInterface* iface : reachable(*view)) {
        if (pressable(iface))
            pressableControls << iface->text(QAccessible::Name);
    }
    EXPECT_EQ(pressableControls, (QStringList{QStringLiteral("取消"), QStringLiteral("解除绑定")}));
    EXPECT_FALSE(pressable(behind));
    model.calls.clear();
    // The press is sent although it is no longer offered; the model must hear nothing of it.
    behind->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(model.calls.isEmpty());

    QMetaObject::invokeMethod(dialog, "close");
    // Waits for visible rather than opened, so that the question is entirely gone before the
    // control behind it is expected back.
    ASSERT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_TRUE(pressable(behind));
}

TEST_F(PanelAccessibilityTest, AScrollBarIsThereOnlyWhileItIsDrawn) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("permissions"));
    auto view = makeView(model); // tall enough for everything
    QQuickItem* root = view->rootObject();
    // Walks the tree anew on each call, so the same lambda serves before and after the screen
    // shrinks.
    const auto scrollBars = [&] {
        int count = 0;
        for (QAccessibleInterface* iface : reachable(*view))
            count += iface->role() == QAccessible::ScrollBar ? 1 : 0;
        return count;
    };
    EXPECT_EQ(scrollBars(), 0);
    view->setAvailableScreenHeight(560);
    ASSERT_TRUE(waitUntilSettled(*view));
    // The panel gives up the margin twice out of the 560. Asserting the height first shows that
    // the panel really was cut down before a scroll bar is looked for.
    ASSERT_EQ(root->height(), 560 - 2 * PanelLogic::screenEdgeMargin);
    EXPECT_TRUE(waitFor([&] { return scrollBars() == 1; }));
}
