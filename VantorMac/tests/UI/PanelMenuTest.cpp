// The "更多设置" menu while it is open: it goes with the footer shown, and when it closes it gives the focus
// back to that footer's button.

#include "VantorMac/tests/UI/PanelTestSupport.h"

#include <QQuickItem>

#include <gtest/gtest.h>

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

    std::unique_ptr<PanelView> view;
    QQuickItem* root = nullptr;
    QObject* menu = nullptr;
};

} // namespace

// The screen changes under the open menu and comes back: the footer it opened from went with its page. The
// menu goes with the footer shown, and a screen without a footer closes it. Closing it on the screen it
// opened on gives the focus to the menu's button of the footer shown, and no script fails on the way (the
// fixture fails the test on any warning of QML).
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
        ASSERT_TRUE(show(Screen::status));
        ASSERT_EQ(menu->property("visible").toBool(), c.stillOpen);
        if (!c.stillOpen)
            continue;

        // A click beside it, on the panel's padding.
        clickAt(view.get(), QPointF(2, 2));
        ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
        ASSERT_NE(view->activeFocusItem(), nullptr);
        EXPECT_EQ(view->activeFocusItem(), button()) << view->activeFocusItem()->objectName().toStdString();
    }
}
