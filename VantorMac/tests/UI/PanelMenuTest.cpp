// The "更多设置" menu while it is open: it stays by the button of the footer shown, whatever moves that
// button or changes the menu's height, and when it closes it gives the focus back to that button.

#include "VantorMac/tests/UI/PanelTestSupport.h"

#include <QQuickItem>

#include <gtest/gtest.h>

#include <functional>

using namespace VantorMac;
using namespace PanelTest;

namespace {

class PanelMenuTest : public PanelViewFixture {
protected:
    // The panel on the status screen with the menu opened from the keyboard, as a user opens it.
    void openMenu(PanelPreviewModel& model) {
        view = makeView(model);
        view->requestActivate();
        root = view->rootObject();
        for (int i = 0; i < 30 && !menuButtonHasFocus(); ++i)
            pressKey(view.get(), Qt::Key_Tab);
        ASSERT_TRUE(menuButtonHasFocus());
        pressKey(view.get(), Qt::Key_Space);
        menu = root->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup"));
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));
        ASSERT_TRUE(waitUntilSettled(*view));
        gap = button()->mapRectToScene(button()->boundingRect()).top() - menuRect().bottom();
    }

    bool menuButtonHasFocus() const {
        return view->activeFocusItem() &&
               view->activeFocusItem()->objectName() == QLatin1String("vantor.moreMenu");
    }

    // The menu's button of the footer shown: on the page of the screen shown.
    QQuickItem* button() const {
        QQuickItem* stack = findItem(root, QStringLiteral("vantor.screens"));
        for (QQuickItem* loader : stack->childItems()) {
            auto* page = loader->property("item").value<QQuickItem*>();
            if (page && page->property("current").toBool())
                return findItem(page, QStringLiteral("vantor.moreMenu"));
        }
        return nullptr;
    }

    // The menu's card as drawn, in the window.
    QRectF menuRect() const {
        auto* card = menu->property("background").value<QQuickItem*>();
        return card ? card->mapRectToScene(card->boundingRect()) : QRectF();
    }

    // Just above the button, its right edge on the button's, as it opened.
    ::testing::AssertionResult menuByItsButton() const {
        QQuickItem* shown = button();
        if (!shown)
            return ::testing::AssertionFailure() << "no footer shows";
        const QRectF at = shown->mapRectToScene(shown->boundingRect());
        const QRectF card = menuRect();
        if (card.right() == at.right() && at.top() - card.bottom() == gap)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "menu's bottom right at " << card.right() << "," << card.bottom()
               << ", button's top right at " << at.right() << "," << at.top() << ", gap " << gap;
    }

    std::unique_ptr<PanelView> view;
    QQuickItem* root = nullptr;
    QObject* menu = nullptr;
    qreal gap = 0;
};

} // namespace

// Beside a top bar the panel grows down: the banner that arrives moves the footer down. The daemon turning
// out to be one the app did not start takes the entry that stops it: the menu gets shorter.
TEST_F(PanelMenuTest, StaysByItsButtonWhileTheButtonMovesOrItsEntriesChange) {
    struct Case {
        const char* name;
        std::function<void(PanelPreviewModel&)> change;
        int entriesAfter;
    };
    const Case cases[] = {
        {"the banner arrives",
         [](PanelPreviewModel& m) { m.setErrorMessage(QStringLiteral("无法打开日志文件夹")); }, 7},
        {"its entries change", [](PanelPreviewModel& m) { m.setDaemonState(DaemonState::external(4242)); },
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelPreviewModel model;
        model.applyPreviewState(QStringLiteral("paired"));
        ASSERT_NO_FATAL_FAILURE(openMenu(model));
        ASSERT_TRUE(menuByItsButton());
        const QRectF before = menuRect();
        const QRectF buttonBefore = button()->mapRectToScene(button()->boundingRect());

        c.change(model);
        ASSERT_TRUE(waitUntilSettled(*view));
        // The premise: the button moved, or the menu's height changed.
        ASSERT_EQ(menu->property("count").toInt(), c.entriesAfter);
        ASSERT_TRUE(button()->mapRectToScene(button()->boundingRect()) != buttonBefore ||
                    menuRect().height() != before.height());
        EXPECT_TRUE(menu->property("opened").toBool());
        EXPECT_TRUE(waitFor([&] { return menuByItsButton(); })) << menuByItsButton().message();
    }
}

// The screen changes under the open menu and comes back: the footer it opened from went with its page. The
// menu goes with the footer shown, by its button, and a screen without a footer closes it. Closing it on the
// screen it opened on gives the focus to the menu's button of the footer shown, and no script fails on the
// way (the fixture fails the test on any warning of QML).
TEST_F(PanelMenuTest, AfterTheScreenCameBackClosingItFocusesTheButtonOfTheFooterShown) {
    struct Case {
        const char* name;
        Screen away;
        bool stillOpen; // when the screen came back
    };
    const Case cases[] = {
        {"the environment check, with a footer", Screen::setup, true},
        {"the permission screen, without one", Screen::permissions, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelPreviewModel model;
        model.applyPreviewState(QStringLiteral("paired"));
        ASSERT_NO_FATAL_FAILURE(openMenu(model));

        // The page that went is gone, as the event loop deletes it.
        const auto show = [&](Screen screen) {
            model.selectScreen(screen);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return waitUntilSettled(*view);
        };
        ASSERT_TRUE(show(c.away));
        EXPECT_EQ(menu->property("visible").toBool(), c.stillOpen);
        if (c.stillOpen) {
            EXPECT_TRUE(menuByItsButton());
        }
        ASSERT_TRUE(show(Screen::status));
        ASSERT_EQ(menu->property("visible").toBool(), c.stillOpen);
        if (!c.stillOpen)
            continue;
        EXPECT_TRUE(menuByItsButton());

        // A click beside it, on the panel's padding.
        clickAt(view.get(), QPointF(2, 2));
        ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
        ASSERT_NE(view->activeFocusItem(), nullptr);
        EXPECT_EQ(view->activeFocusItem(), button()) << view->activeFocusItem()->objectName().toStdString();
    }
}
