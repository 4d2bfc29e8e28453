// The panel driven from the keyboard: where the focus is shows, the focused control is scrolled into view,
// and Esc goes back, closes what is open, or puts the panel away.

#include "VantorMac/tests/UI/PanelTestSupport.h"

#include <QAccessible>
#include <QMouseEvent>
#include <QPointer>
#include <QQuickItem>
#include <QSet>
#include <QUrl>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace VantorMac;
using namespace PanelTest;

namespace {

using PanelKeyboardTest = PanelViewFixture;

QQuickItem* focused(QQuickWindow& view) {
    return view.activeFocusItem();
}

// Presses Tab until `name` has the focus; false if it never comes round.
bool tabTo(QQuickWindow& view, const QString& name, int limit = 30) {
    for (int i = 0; i < limit; ++i) {
        pressKey(&view, Qt::Key_Tab);
        if (focused(view) && focused(view)->objectName() == name)
            return true;
    }
    return false;
}

// Caps the panel at `panelHeight`, lets it settle with the keyboard's focus, and gives its list, which must
// scroll at that height; none if the panel does not settle or its list does not scroll.
QQuickItem* scrollingList(PanelView& view, int panelHeight) {
    view.setAvailableScreenHeight(panelHeight + 2 * PanelLogic::screenEdgeMargin);
    view.requestActivate();
    if (!waitUntilSettled(view))
        return nullptr;
    QQuickItem* scroller = findItem(view.rootObject(), QStringLiteral("vantor.scroller"));
    return scroller && scroller->property("interactive").toBool() ? scroller : nullptr;
}

} // namespace

TEST_F(PanelKeyboardTest, FocusRingShowsWhereTheKeyboardFocusIsAndNeverAfterAClick) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired"));
    auto view = makeView(model);
    view->requestActivate();
    ASSERT_TRUE(waitFor([&] { return view->isActive(); }));
    const QImage nothingFocused = view->renderImage();
    const QColor ring = panelColors(ColorScheme::light).focusRing;

    QList<QImage> ringed;
    QList<QQuickItem*> controls;
    for (int i = 0; i < 2; ++i) {
        pressKey(view.get(), Qt::Key_Tab);
        QQuickItem* control = focused(*view);
        ASSERT_NE(control, nullptr);
        controls << control;
        EXPECT_TRUE(control->property("visualFocus").toBool()) << control->objectName().toStdString();
        ringed << view->renderImage();
        // Just left of the control, half way down, the ring runs in the accent colour.
        const QPointF edge = control->mapToScene(QPointF(-1, control->height() / 2));
        EXPECT_EQ(ringed.last().pixelColor(edge.toPoint()), ring) << control->objectName().toStdString();
    }
    EXPECT_NE(ringed[0], nothingFocused);
    EXPECT_NE(ringed[1], nothingFocused);
    EXPECT_NE(ringed[0], ringed[1]) << "focus on two different controls must look different";

    // A control focused by a click shows no ring: the panel looks as before.
    controls[0]->forceActiveFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(controls[0]->hasActiveFocus());
    EXPECT_EQ(view->renderImage(), nothingFocused);
}

// Tab through a permission screen taller than the panel: every control it reaches is scrolled into view, and
// with it the whole of what it belongs to, its permission row or the error banner, where that fits in the
// list; where it does not, the control itself. Round again at the way back, which has only the screen's top
// above it, the list stands at its very top.
TEST_F(PanelKeyboardTest, TabShowsEachControlWithItsRowOrBannerOnAPermissionScreenTallerThanThePanel) {
    struct Case {
        int panelHeight;
        bool longReason; // the first row with a button has a reason that makes it taller than the list
    };
    for (const Case& c :
         {Case{560 - 2 * PanelLogic::screenEdgeMargin, false}, Case{PanelLogic::smallestPanelHeight, true}}) {
        SCOPED_TRACE(c.panelHeight);
        PanelPreviewModel model;
        model.applyPreviewState(QStringLiteral("permissions"));
        // Every row with a settings page to open, so that each one has a button; the banner's button comes
        // last. The message takes two lines, below the banner's button.
        PermissionSnapshot snapshot = PanelPreviewModel::fullPermissionSnapshot(1);
        for (PermissionItem& item : snapshot.items)
            item.settingsUrl = QUrl(QStringLiteral("https://settings.invalid/") + item.id);
        if (c.longReason) {
            const auto first =
                std::find_if(snapshot.items.begin(), snapshot.items.end(),
                             [](const auto& item) { return item.state != PermissionState::granted; });
            ASSERT_NE(first, snapshot.items.end());
            first->reason = QStringLiteral("这一项由本机的管理员统一设置，").repeated(16);
        }
        model.setPermissions(snapshot);
        model.setErrorMessage(
            QStringLiteral("以下组件安装失败：kivo：npm ERR! code EACCES，请检查权限后重试"));
        auto view = makeView(model);
        QQuickItem* root = view->rootObject();
        QQuickItem* scroller = scrollingList(*view, c.panelHeight);
        ASSERT_NE(scroller, nullptr);
        ASSERT_EQ(root->height(), c.panelHeight);
        QQuickItem* message = findItem(root, QStringLiteral("vantor.errorText"));
        ASSERT_NE(message, nullptr);
        ASSERT_GE(message->property("lineCount").toInt(), 2);

        QStringList reached;
        int shownWhole = 0;
        int tooTall = 0;
        for (int i = 0; i < 30 && !reached.contains(QStringLiteral("vantor.errorClose")); ++i) {
            pressKey(view.get(), Qt::Key_Tab);
            QQuickItem* control = focused(*view);
            ASSERT_NE(control, nullptr);
            reached << control->objectName();
            SCOPED_TRACE(control->objectName().toStdString());
            const QRectF inList = control->mapRectToItem(scroller, control->boundingRect());
            EXPECT_GE(inList.top(), 0);
            EXPECT_LE(inList.bottom(), scroller->height());
            QQuickItem* whole = control;
            while (whole && !whole->objectName().startsWith(QLatin1String("vantor.permissionRow.")) &&
                   whole->objectName() != QLatin1String("vantor.errorBanner"))
                whole = whole->parentItem();
            if (!whole)
                continue;
            const QRectF wholeInList = whole->mapRectToItem(scroller, whole->boundingRect());
            if (wholeInList.height() > scroller->height()) {
                ++tooTall;
                continue;
            }
            ++shownWhole;
            EXPECT_GE(wholeInList.top(), 0) << whole->objectName().toStdString();
            EXPECT_LE(wholeInList.bottom(), scroller->height()) << whole->objectName().toStdString();
        }
        // Every row's action and the banner's button at the very bottom were reached.
        for (const PermissionItem& item : snapshot.items) {
            if (item.state == PermissionState::granted)
                continue;
            EXPECT_TRUE(reached.contains(QStringLiteral("vantor.permissionAction.") + item.id))
                << item.id.toStdString();
        }
        EXPECT_TRUE(reached.contains(QStringLiteral("vantor.errorClose")));
        EXPECT_GT(shownWhole, 0);
        EXPECT_EQ(tooTall > 0, c.longReason);

        pressKey(view.get(), Qt::Key_Tab);
        ASSERT_NE(focused(*view), nullptr);
        EXPECT_EQ(focused(*view)->objectName(), QStringLiteral("vantor.back"));
        EXPECT_EQ(scroller->property("contentY").toReal(), 0);
    }
}

// Under the pointer, the list moves no further than the control that takes the focus needs: a press that
// scrolled the rest of its row into view would move the button away from under the pointer before the
// release, and the click would be lost.
TEST_F(PanelKeyboardTest, AClickOnAButtonWhoseRowIsCutActsAndLeavesTheListWhereItIs) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("permissions"));
    // A row whose button has a settings page to open, and a reason of a few lines below it.
    PermissionSnapshot snapshot = PanelPreviewModel::fullPermissionSnapshot(1);
    const auto tall = std::find_if(snapshot.items.begin(), snapshot.items.end(),
                                   [](const auto& item) { return item.id == QLatin1String("gitSSH"); });
    ASSERT_NE(tall, snapshot.items.end());
    tall->settingsUrl = QUrl(QStringLiteral("https://settings.invalid/") + tall->id);
    tall->reason = QStringLiteral("这一项由本机的管理员统一设置，").repeated(4);
    model.setPermissions(snapshot);
    auto view = makeView(model);
    QList<QUrl> opened;
    view->presenter()->setUrlOpener([&](const QUrl& url) {
        opened << url;
        return true;
    });
    QQuickItem* root = view->rootObject();
    QQuickItem* scroller = scrollingList(*view, PanelLogic::smallestPanelHeight);
    ASSERT_NE(scroller, nullptr);
    QQuickItem* row = findItem(root, QStringLiteral("vantor.permissionRow.") + tall->id);
    QQuickItem* button = findItem(root, QStringLiteral("vantor.permissionAction.") + tall->id);
    ASSERT_NE(row, nullptr);
    ASSERT_NE(button, nullptr);
    // The list where the button is in view at the panel's foot, with more than the usual room below it, and
    // the rest of its row below the edge by more than the button's height.
    QQuickItem* content = scroller->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(content, nullptr);
    const QRectF buttonInContent = button->mapRectToItem(content, button->boundingRect());
    const qreal contentY = buttonInContent.bottom() + 16 - scroller->height();
    scroller->setProperty("contentY", contentY);
    ASSERT_GT(row->mapRectToItem(scroller, row->boundingRect()).bottom() - scroller->height(),
              button->height());

    click(view.get(), button);
    EXPECT_EQ(opened, QList<QUrl>{*tall->settingsUrl});
    EXPECT_EQ(scroller->property("contentY").toReal(), contentY);
}

// Round from the last control to the setup screen's way back, below the panel's header: the list stands at
// its very top, the header in view again.
TEST_F(PanelKeyboardTest, TabRoundToTheSetupScreensWayBackShowsTheListFromItsTop) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("environment-check"));
    auto view = makeView(model);
    QQuickItem* root = view->rootObject();
    QQuickItem* scroller = scrollingList(*view, PanelLogic::smallestPanelHeight);
    ASSERT_NE(scroller, nullptr);

    pressKey(view.get(), Qt::Key_Backtab);
    ASSERT_NE(focused(*view), nullptr);
    ASSERT_NE(focused(*view)->objectName(), QStringLiteral("vantor.back"));
    ASSERT_GT(scroller->property("contentY").toReal(), 0);
    pressKey(view.get(), Qt::Key_Tab);
    ASSERT_NE(focused(*view), nullptr);
    EXPECT_EQ(focused(*view)->objectName(), QStringLiteral("vantor.back"));
    EXPECT_EQ(scroller->property("contentY").toReal(), 0);
    QQuickItem* header = findItem(root, QStringLiteral("vantor.header"));
    ASSERT_NE(header, nullptr);
    EXPECT_GE(header->mapRectToItem(scroller, header->boundingRect()).top(), 0);
}

TEST_F(PanelKeyboardTest, EscClosesWhatIsOpenFirstAndPutsThePanelAwayOnTheFirstScreen) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired"));
    auto view = makeView(model);
    view->requestActivate();
    int dismissed = 0;
    QObject::connect(view->presenter(), &PanelPresenter::dismissRequested, [&] { ++dismissed; });

    // The menu, opened from the keyboard: Esc closes it and gives the focus back to its button.
    ASSERT_TRUE(tabTo(*view, QStringLiteral("vantor.moreMenu")));
    pressKey(view.get(), Qt::Key_Space);
    QObject* menu = view->rootObject()->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));
    pressKey(view.get(), Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
    ASSERT_NE(focused(*view), nullptr);
    EXPECT_EQ(focused(*view)->objectName(), QStringLiteral("vantor.moreMenu"));
    EXPECT_TRUE(focused(*view)->property("visualFocus").toBool());
    EXPECT_EQ(dismissed, 0);

    // A question: Esc cancels it and the panel stays.
    view->openPopup(QStringLiteral("unbindDialog"));
    QObject* dialog = view->rootObject()->findChild<QObject*>(QStringLiteral("vantor.unbindDialog"));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
    pressKey(view.get(), Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_EQ(dismissed, 0);

    // Nothing open on the status screen: Esc puts the panel away.
    pressKey(view.get(), Qt::Key_Escape);
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(model.screen(), Screen::status);
}

// Put away after keyboard use and shown again, the panel starts as at its first opening: no menu or tool tip
// is open, no control has the focus, for a screen reader either, none shows a ring, and the first Tab rings
// the first control; an open question stays open and keeps the focus on its 取消. So it does wherever the
// keyboard went meanwhile: the window may keep it until it shows again, lose it before it goes (a press
// elsewhere takes it, and the popup goes with it), or just after (a window manager, or the X server, moves
// it on as the window goes). A window without the keyboard has no active focus item, yet its focus scopes
// give their control the focus back when the window has the keyboard again.
TEST_F(PanelKeyboardTest, ShownAgainItStartsAsAtFirstWhereverTheKeyboardWentMeanwhile) {
    enum class Keyboard { kept, lostBeforeHiding, lostAfterHiding };
    enum class Open { nothing, question, menuFromKeyboard, menuByPointer, toolTip };
    struct Case {
        const char* name;
        Keyboard keyboard;
    };
    const Case cases[] = {{"the keyboard kept", Keyboard::kept},
                          {"the keyboard lost before hiding", Keyboard::lostBeforeHiding},
                          {"the keyboard lost after hiding", Keyboard::lostAfterHiding}};
    struct Opened {
        const char* name;
        Open open;
    };
    const Opened opened[] = {{"", Open::nothing},
                             {", a question open", Open::question},
                             {", the menu opened from the keyboard", Open::menuFromKeyboard},
                             {", the menu opened with the pointer", Open::menuByPointer},
                             {", a tool tip showing", Open::toolTip}};
    for (const Case& c : cases) {
        for (const Opened& o : opened) {
            SCOPED_TRACE(std::string(c.name) + o.name);
            PanelPreviewModel model;
            model.applyPreviewState(QStringLiteral("paired"));
            auto view = makeView(model);
            QQuickItem* root = view->rootObject();
            pressKey(view.get(), Qt::Key_Tab);
            QQuickItem* first = focused(*view);
            ASSERT_NE(first, nullptr);
            pressKey(view.get(), Qt::Key_Tab);
            pressKey(view.get(), Qt::Key_Tab);
            QQuickItem* used = focused(*view);
            ASSERT_NE(used, nullptr);
            ASSERT_NE(used, first);
            ASSERT_TRUE(used->property("visualFocus").toBool());
            // What is open as the window goes.
            QPointer<QObject> popup;
            switch (o.open) {
            case Open::nothing:
                break;
            case Open::question:
                view->openPopup(QStringLiteral("unbindDialog"));
                popup = root->findChild<QObject*>(QStringLiteral("vantor.unbindDialog"));
                ASSERT_NE(popup, nullptr);
                ASSERT_TRUE(waitFor([&] { return popup->property("opened").toBool(); }));
                ASSERT_NE(focused(*view), nullptr);
                ASSERT_EQ(focused(*view)->objectName(), QStringLiteral("vantor.dialogCancel"));
                break;
            case Open::menuFromKeyboard:
            case Open::menuByPointer: {
                ASSERT_TRUE(tabTo(*view, QStringLiteral("vantor.moreMenu")));
                used = focused(*view);
                if (o.open == Open::menuByPointer)
                    click(view.get(), used);
                else
                    pressKey(view.get(), Qt::Key_Space);
                popup = root->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup"));
                ASSERT_NE(popup, nullptr);
                ASSERT_TRUE(waitFor([&] { return popup->property("opened").toBool(); }));
                // The premise: the keyboard's focus is in the menu, outside the panel.
                ASSERT_NE(focused(*view), nullptr);
                ASSERT_FALSE(root->isAncestorOf(focused(*view)))
                    << focused(*view)->objectName().toStdString();
                break;
            }
            case Open::toolTip: {
                // The pointer rests on a control with a hint.
                QQuickItem* login = findItem(root, QStringLiteral("vantor.loginItem"));
                ASSERT_NE(login, nullptr);
                const QPointF point = login->mapToScene(QPointF(login->width() / 2, login->height() / 2));
                QMouseEvent move(QEvent::MouseMove, point, view->mapToGlobal(point), Qt::NoButton,
                                 Qt::NoButton, Qt::NoModifier);
                QCoreApplication::sendEvent(view.get(), &move);
                ASSERT_TRUE(waitFor([&] {
                    popup = root->findChild<QObject*>(QStringLiteral("vantor.toolTip"));
                    return popup && popup->property("opened").toBool();
                }));
                break;
            }
            }

            // Another window takes the keyboard: the panel's window hears of it as from any desktop.
            QWindow elsewhere;
            const auto loseKeyboard = [&] {
                elsewhere.show();
                elsewhere.requestActivate();
                return waitFor([&] { return elsewhere.isActive() && !view->isActive(); });
            };
            if (c.keyboard == Keyboard::lostBeforeHiding) {
                ASSERT_TRUE(loseKeyboard());
            }
            view->hide();
            // A menu closing as the window goes gives the focus to no control, which a screen reader would
            // read out as the panel goes.
            if (o.open == Open::menuFromKeyboard || o.open == Open::menuByPointer) {
                EXPECT_FALSE(view->activeFocusItem() && view->activeFocusItem()->activeFocusOnTab())
                    << view->activeFocusItem()->objectName().toStdString() << " took the focus";
            }
            if (c.keyboard == Keyboard::lostAfterHiding) {
                ASSERT_TRUE(loseKeyboard());
            }
            // The case's premise: the window has no active focus item, or it has its old one.
            ASSERT_EQ(view->activeFocusItem() == nullptr, c.keyboard != Keyboard::kept);

            view->show();
            // Its first frame shows none of what was open but a question.
            EXPECT_EQ(popup && popup->property("visible").toBool(), o.open == Open::question);
            ASSERT_TRUE(waitFor([&] { return view->isActive() && laidOutAtItsSize(*view); }));
            if (o.open == Open::question) {
                EXPECT_TRUE(popup->property("visible").toBool());
                QQuickItem* cancel = focused(*view);
                ASSERT_NE(cancel, nullptr);
                EXPECT_EQ(cancel->objectName(), QStringLiteral("vantor.dialogCancel"));
                QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(cancel);
                ASSERT_NE(spoken, nullptr);
                EXPECT_TRUE(spoken->state().focused);
                continue;
            }
            EXPECT_TRUE(!popup || !popup->property("visible").toBool());
            ASSERT_NE(focused(*view), nullptr);
            EXPECT_FALSE(focused(*view)->activeFocusOnTab())
                << focused(*view)->objectName().toStdString() << " has the focus";
            EXPECT_FALSE(used->property("visualFocus").toBool());
            EXPECT_FALSE(view->presenter()->keyboardNavigation());
            // Every item of the panel, and of the window's overlay, where its popups were.
            QSet<QQuickItem*> items;
            for (const QObject* tree : QList<const QObject*>{view->contentItem(), root}) {
                for (QQuickItem* item : tree->findChildren<QQuickItem*>())
                    items.insert(item);
            }
            for (QQuickItem* item : std::as_const(items)) {
                QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
                EXPECT_FALSE(iface && iface->state().focused)
                    << item->objectName().toStdString() << " reads as focused";
            }
            pressKey(view.get(), Qt::Key_Tab);
            EXPECT_EQ(focused(*view), first);
            EXPECT_TRUE(first->property("visualFocus").toBool());
            EXPECT_TRUE(!popup || !popup->property("visible").toBool());
        }
    }
}

// Focus stays where the user is: on the control after its action, and back on the control that opened a
// screen or a question once the user comes back from it.
TEST_F(PanelKeyboardTest, TheSleepSwitchKeepsTheFocusSoReturnFlipsItAgain) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired"));
    auto view = makeView(model);
    view->requestActivate();
    ASSERT_TRUE(tabTo(*view, QStringLiteral("vantor.sleepSwitch")));
    QQuickItem* sleepSwitch = focused(*view);
    pressKey(view.get(), Qt::Key_Return);
    EXPECT_FALSE(model.preventSleep());
    EXPECT_EQ(focused(*view), sleepSwitch);
    EXPECT_TRUE(sleepSwitch->property("visualFocus").toBool());
    pressKey(view.get(), Qt::Key_Return);
    EXPECT_TRUE(model.preventSleep());
    EXPECT_EQ(model.calls.count(QStringLiteral("updateSleepAssertion")), 2);
}

// A choice made from the keyboard leaves the focus, with its ring, where the user goes on, for a screen
// reader to read. A screen it opens gives it to its first control and stays at its top, and going back gives
// it to the control that opened the screen; a menu entry that leaves the panel on its screen gives it back to
// the menu's button, from where Tab goes on to the control after it; a question it brings up holds it until
// it is answered, and then gives it back to the menu's button. Chosen with the pointer, the same focus shows
// no ring.
TEST_F(PanelKeyboardTest, AChoiceLeavesTheFocusWhereTheUserGoesOn) {
    struct Case {
        const char* state;  // the preview state
        const char* opener; // reached with Tab
        const char* entry;  // then chosen in the menu (the opener is its button); none: the opener acts
        bool byPointer;     // opener and entry clicked, else pressed with Return and reached with the arrows
        const char* screen;
        const char* focus;  // the control that has the focus then
        const char* spoken; // what a screen reader reads of it
        Qt::Key moveOn;     // and where this key takes it from there
        const char* reached;
    };
    const Case cases[] = {
        {"paired", "vantor.permissionHint", nullptr, false, "permissions", "vantor.back", "返回",
         Qt::Key_Escape, "vantor.permissionHint"},
        {"paired", "vantor.moreMenu", "权限预授权", false, "permissions", "vantor.back", "返回",
         Qt::Key_Escape, "vantor.moreMenu"},
        {"paired", "vantor.moreMenu", "环境检查", false, "setup", "vantor.back", "返回", Qt::Key_Escape,
         "vantor.moreMenu"},
        {"paired", "vantor.moreMenu", "重启后台服务", false, "status", "vantor.moreMenu", "更多设置",
         Qt::Key_Tab, "vantor.quit"},
        {"paired", "vantor.moreMenu", "停止后台服务", false, "status", "vantor.moreMenu", "更多设置",
         Qt::Key_Tab, "vantor.quit"},
        // The daemon failed: the menu offers to start it.
        {"error", "vantor.moreMenu", "启动后台服务", false, "status", "vantor.moreMenu", "更多设置",
         Qt::Key_Tab, "vantor.quit"},
        {"paired", "vantor.moreMenu", "解除绑定…", false, "status", "vantor.dialogCancel", "取消",
         Qt::Key_Escape, "vantor.moreMenu"},
        {"paired", "vantor.moreMenu", "重启后台服务", true, "status", "vantor.moreMenu", "更多设置",
         Qt::Key_Tab, "vantor.quit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + c.opener + " " + (c.entry ? c.entry : "") +
                     (c.byPointer ? " clicked" : ""));
        PanelPreviewModel model;
        model.applyPreviewState(QLatin1String(c.state));
        // As the app's model does: the daemon stops, or starts again, and the menu's entries follow.
        QObject::connect(&model, &PanelPreviewModel::changed, &model, [&model] {
            if (model.calls.last() == QLatin1String("stopDaemon"))
                model.setDaemonState(DaemonState::stopped());
            else if (model.calls.last() == QLatin1String("restartDaemon"))
                model.setDaemonState(DaemonState::starting());
        });
        auto view = makeView(model);
        // A small screen: the panel scrolls, and the menu's button at its foot is scrolled to.
        view->setAvailableScreenHeight(400);
        view->requestActivate();
        QQuickItem* root = view->rootObject();
        QQuickItem* scroller = findItem(root, QStringLiteral("vantor.scroller"));
        ASSERT_NE(scroller, nullptr);
        ASSERT_TRUE(waitFor([&] { return scroller->property("interactive").toBool(); }));
        ASSERT_TRUE(tabTo(*view, QLatin1String(c.opener)));
        QQuickItem* opener = focused(*view);
        if (c.byPointer)
            click(view.get(), opener);
        else
            pressKey(view.get(), Qt::Key_Return);
        QObject* menu = nullptr;
        if (c.entry) {
            menu = root->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup"));
            ASSERT_NE(menu, nullptr);
            ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));
            QQuickItem* entry = nullptr;
            for (int i = 0; i < menu->property("count").toInt(); ++i) {
                QQuickItem* item = nullptr;
                QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
                if (item && item->property("text").toString() == QString::fromUtf8(c.entry))
                    entry = item;
            }
            ASSERT_NE(entry, nullptr) << "not in the menu";
            if (c.byPointer) {
                click(view.get(), entry);
            } else {
                for (int i = 0; i < 8 && !entry->property("highlighted").toBool(); ++i)
                    pressKey(view.get(), Qt::Key_Down);
                ASSERT_TRUE(entry->property("highlighted").toBool());
                pressKey(view.get(), Qt::Key_Return);
            }
            ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
        }
        ASSERT_TRUE(waitUntilSettled(*view));
        ASSERT_EQ(model.screenName(), QLatin1String(c.screen));
        QQuickItem* now = focused(*view);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->objectName(), QLatin1String(c.focus));
        EXPECT_EQ(now->property("visualFocus").toBool(), !c.byPointer);
        QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(now);
        ASSERT_NE(spoken, nullptr);
        EXPECT_EQ(spoken->text(QAccessible::Name), QString::fromUtf8(c.spoken));
        EXPECT_TRUE(spoken->state().focused);
        if (QLatin1String(c.screen) != QLatin1String("status")) {
            EXPECT_EQ(scroller->property("contentY").toReal(), 0);
        }

        pressKey(view.get(), c.moveOn);
        ASSERT_TRUE(waitUntilSettled(*view));
        EXPECT_EQ(model.screen(), Screen::status);
        ASSERT_NE(focused(*view), nullptr);
        EXPECT_EQ(focused(*view)->objectName(), QLatin1String(c.reached));
        EXPECT_TRUE(focused(*view)->property("visualFocus").toBool());
        EXPECT_FALSE(model.calls.contains(QStringLiteral("confirmUnbind")));
    }
}

TEST_F(PanelKeyboardTest, AClosedQuestionGivesTheFocusBackToWhatAskedIt) {
    struct Case {
        const char* opener; // reached with Tab
        QList<Qt::Key> ask; // the keys that bring the question up from there
        const char* question;
    };
    const Case cases[] = {
        // From the menu: its first entry down to "解除绑定…", over the separators.
        {"vantor.moreMenu",
         {Qt::Key_Space, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Return},
         "vantor.unbindDialog"},
        {"vantor.allowPairing", {Qt::Key_Return}, "vantor.replaceAccountDialog"},
    };
    for (const Case& c : cases) {
        for (const Qt::Key answer :
             {Qt::Key_Escape, Qt::Key_Return}) { // Return on "取消", which has the focus
            SCOPED_TRACE(std::string(c.question) + " " + std::to_string(int(answer)));
            PanelPreviewModel model;
            model.applyPreviewState(QStringLiteral("paired"));
            // Asking to pair on a paired computer brings up the replace-account question, as the app's model
            // does.
            QObject::connect(&model, &PanelPreviewModel::changed, &model, [&model] {
                if (model.calls.last() == QLatin1String("requestPairing"))
                    model.setAccountReplacementPending(true);
            });
            auto view = makeView(model);
            view->requestActivate();
            ASSERT_TRUE(tabTo(*view, QLatin1String(c.opener)));
            for (const Qt::Key key : c.ask) {
                pressKey(view.get(), key);
                ASSERT_TRUE(waitUntilSettled(*view)); // the menu opens or closes
            }
            QObject* question = view->rootObject()->findChild<QObject*>(QLatin1String(c.question));
            ASSERT_NE(question, nullptr);
            ASSERT_TRUE(waitFor([&] { return question->property("opened").toBool(); }));
            pressKey(view.get(), answer);
            ASSERT_TRUE(waitFor([&] { return !question->property("visible").toBool(); }));
            ASSERT_NE(focused(*view), nullptr);
            EXPECT_EQ(focused(*view)->objectName(), QLatin1String(c.opener));
            EXPECT_TRUE(focused(*view)->property("visualFocus").toBool());
            EXPECT_FALSE(model.calls.contains(QStringLiteral("confirmUnbind")));
            EXPECT_FALSE(model.calls.contains(QStringLiteral("startPairing")));
        }
    }
}

// Granting start at login in place turns its button into the state in words. The focus moves on to the
// next control of the screen when that one shows in full, else the row keeps it (and a screen reader reads
// the row with its new state): never into the error banner, and the list stays where it was. From there
// Tab and Shift+Tab go on from the row's place.
TEST_F(PanelKeyboardTest, GrantingInPlaceKeepsTheFocusOnItsRowAndTheListWhereItWas) {
    const QString row = QStringLiteral("vantor.permissionRow.loginItem");
    const QString rowGranted = QStringLiteral("开机自动运行，已授权，重启后后台服务自动上线");
    enum class Press { returnKey, space, click };
    struct Case {
        const char* name;
        bool settingsPages; // every other item has a page to open: buttons follow the row's
        bool banner;
        int screenHeight;
        Press press;
        const char* focusAfter; // where the focus is then
        const char* spoken;     // what a screen reader reads of it; null: the row with its new state
        Qt::Key moveOn;         // and where this key takes it from there
        const char* reached;
    };
    const Case cases[] = {
        {"the next button shows in full", true, false, 4096, Press::returnKey,
         "vantor.permissionAction.gitSSH", "去查看", Qt::Key_Backtab, "vantor.back"},
        {"the next button is out of view", true, false, 480, Press::returnKey,
         "vantor.permissionRow.loginItem", nullptr, Qt::Key_Tab, "vantor.permissionAction.gitSSH"},
        {"the last control of the screen", false, false, 560, Press::space, "vantor.permissionRow.loginItem",
         nullptr, Qt::Key_Backtab, "vantor.back"},
        // The banner's button shows right after the row's: the focus still stays on the screen.
        {"with the banner open", false, true, 4096, Press::returnKey, "vantor.permissionRow.loginItem",
         nullptr, Qt::Key_Tab, "vantor.errorClose"},
        {"clicked, with the banner open", false, true, 560, Press::click, "vantor.permissionRow.loginItem",
         nullptr, Qt::Key_Backtab, "vantor.back"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelPreviewModel model;
        model.applyPreviewState(QStringLiteral("permissions")); // start at login off
        const auto snapshot = [&](bool startsAtLogin) {
            PermissionSnapshot permissions = PanelPreviewModel::linuxPermissionSnapshot(startsAtLogin, false);
            for (PermissionItem& item : permissions.items) {
                if (c.settingsPages)
                    item.settingsUrl = QUrl(QStringLiteral("https://settings.invalid/") + item.id);
            }
            return permissions;
        };
        model.setPermissions(snapshot(false));
        if (c.banner)
            model.setErrorMessage(QStringLiteral("无法打开链接：https://example.invalid/"));
        // As the app's model does: the entry is written, and the permissions read again.
        QObject::connect(&model, &PanelPreviewModel::changed, &model, [&] {
            if (model.calls.last() == QLatin1String("enableLoginItem"))
                model.setPermissions(snapshot(true));
        });
        auto view = makeView(model);
        view->setAvailableScreenHeight(c.screenHeight);
        view->requestActivate();
        QQuickItem* root = view->rootObject();
        QQuickItem* scroller = findItem(root, QStringLiteral("vantor.scroller"));
        ASSERT_NE(scroller, nullptr);
        ASSERT_TRUE(
            waitFor([&] { return scroller->property("interactive").toBool() == (c.screenHeight < 4096); }));
        ASSERT_TRUE(tabTo(*view, QStringLiteral("vantor.permissionAction.loginItem")));
        QQuickItem* button = focused(*view);
        QQuickItem* rowItem = findItem(root, row);
        ASSERT_NE(rowItem, nullptr);
        const qreal contentY = scroller->property("contentY").toReal();
        // The case's premise: the button after the row shows in full, or ends below the list's edge.
        if (c.settingsPages) {
            QQuickItem* next = findItem(root, QStringLiteral("vantor.permissionAction.gitSSH"));
            ASSERT_NE(next, nullptr);
            const QRectF inList = next->mapRectToItem(scroller, next->boundingRect());
            ASSERT_EQ(inList.bottom() <= scroller->height(),
                      next->objectName() == QLatin1String(c.focusAfter));
        }

        switch (c.press) {
        case Press::returnKey:
            pressKey(view.get(), Qt::Key_Return);
            break;
        case Press::space:
            pressKey(view.get(), Qt::Key_Space);
            break;
        case Press::click:
            click(view.get(), button);
            break;
        }
        ASSERT_TRUE(shown(findItem(root, QStringLiteral("vantor.permissionState.loginItem"))));
        ASSERT_FALSE(button->isVisible());
        // The same row, changed in place.
        EXPECT_EQ(findItem(root, row), rowItem);
        QQuickItem* now = focused(*view);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->objectName(), QLatin1String(c.focusAfter));
        // The ring shows where the keyboard is, not after a click.
        EXPECT_EQ(now->property("visualFocus").toBool(), c.press != Press::click);
        QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(now);
        ASSERT_NE(spoken, nullptr);
        EXPECT_EQ(spoken->text(QAccessible::Name), c.spoken ? QString::fromUtf8(c.spoken) : rowGranted);
        EXPECT_TRUE(spoken->state().focused);
        EXPECT_EQ(scroller->property("contentY").toReal(), contentY);

        pressKey(view.get(), c.moveOn);
        ASSERT_NE(focused(*view), nullptr);
        EXPECT_EQ(focused(*view)->objectName(), QLatin1String(c.reached));
        EXPECT_TRUE(focused(*view)->property("visualFocus").toBool());
    }
}
