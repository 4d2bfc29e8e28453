// The popup with a shadow around it, placed on desktops the test describes: the panel next to its anchor,
// the window with its shadow inside the screen's free area, also after its content grew while it showed, and
// what shows of the window where a panel of the content's size goes.

#include "VantorMac/Popup/PanelWindowPlacement.h"
#include "VantorMac/UI/PanelPreviewModel.h"

#include "VantorMac/tests/Shell/PanelShown.h"
#include "VantorMac/tests/Shell/PlacedPopup.h"
#include "VantorMac/tests/UI/PanelTestSupport.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>

#include <gtest/gtest.h>

#include <string>

using namespace VantorMac;
using PanelWindowPlacement::ScreenArea;

namespace {

constexpr int margin = 18;

struct Desktop {
    const char* name;
    QSize screen;
    QMargins bars; // the desktop's panels at each edge
    QRect icon;    // the tray icon, in one of them
};

const Desktop desktops[] = {
    {"1080, top bar", {1920, 1080}, {0, 27, 0, 0}, QRect(1780, 1, 24, 24)},
    {"1080, bottom bar", {1920, 1080}, {0, 0, 0, 40}, QRect(1780, 1048, 24, 24)},
    {"1080, left dock", {1920, 1080}, {48, 0, 0, 0}, QRect(12, 900, 24, 24)},
    {"1080, right dock", {1920, 1080}, {0, 0, 48, 0}, QRect(1884, 900, 24, 24)},
    {"600, top bar", {1024, 600}, {0, 27, 0, 0}, QRect(900, 1, 24, 24)},
    {"600, bottom bar", {1024, 600}, {0, 0, 0, 40}, QRect(900, 568, 24, 24)},
    {"600, left dock", {1024, 600}, {48, 0, 0, 0}, QRect(12, 500, 24, 24)},
    {"600, right dock", {1024, 600}, {0, 0, 48, 0}, QRect(988, 500, 24, 24)},
};

} // namespace

TEST(PanelWindowShadow, ThePanelNotItsShadowSitsNextToTheAnchor) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("unpaired"));
    PanelWindow window(&model, PanelWindow::Mode::popup);
    window.presenter()->setReduceMotion(true);
    window.setShadowMargin(margin);

    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const ScreenArea area{screen->geometry(), screen->availableGeometry()};
    const QRect anchor(area.available.right() - 40, area.available.top() + 2, 24, 24);
    window.showAnchored(anchor);
    ASSERT_TRUE(PanelTest::waitUntilSettled(window));

    const QRect shown = VantorTest::cardShown(window);
    const QSize panel = shown.size() - QSize(2 * margin, 2 * margin);
    EXPECT_EQ(panel.width(), 360);
    EXPECT_EQ(shown, PanelWindowPlacement::windowGeometry(panel, margin, anchor, area));
    window.hide();
}

// The permission screen is taller than a 600 px screen, and about as tall as the room beside a tray icon on
// a 1080 px one: the popup, opened on the first screen, grows when it shows and stays inside.
TEST(PanelWindowShadow, TheWindowStaysInsideTheFreeAreaWhenItsContentGrows) {
    for (const Desktop& desktop : desktops) {
        SCOPED_TRACE(desktop.name);
        const QRect geometry(QPoint(0, 0), desktop.screen);
        const ScreenArea area{geometry, geometry.marginsRemoved(desktop.bars)};
        PanelPreviewModel model;
        model.applyPreviewState(QStringLiteral("unpaired"));
        VantorTest::PlacedPopup window(&model, area, margin);
        QQuickItem* root = window.rootObject();
        ASSERT_NE(root, nullptr);
        window.showAnchored(desktop.icon);

        const auto fits = [&](const std::string& when) {
            SCOPED_TRACE(when);
            const QRect room = window.geometry();
            EXPECT_TRUE(area.available.contains(room))
                << room.x() << "," << room.y() << " " << room.width() << "x" << room.height();
            // What shows is the card, where a panel of its size goes.
            const QRect shown = VantorTest::cardShown(window);
            EXPECT_TRUE(room.contains(shown));
            EXPECT_EQ(shown, PanelWindowPlacement::windowGeometry(
                                 shown.size() - QSize(2 * margin, 2 * margin), margin, desktop.icon, area));
            const QRect panel = shown.marginsRemoved(QMargins(margin, margin, margin, margin));
            EXPECT_FALSE(panel.intersects(desktop.icon)) << "the panel covers its tray icon";
        };
        // The content laid out, and the window at its size and place: not a moment when the window and the
        // root item agree on a height the content has not reached yet.
        ASSERT_TRUE(PanelTest::waitUntilSettled(window)) << window.height() << " " << root->implicitHeight();
        fits("first screen");

        const int firstScreen = root->property("naturalHeight").toInt();
        model.applyPreviewState(QStringLiteral("permissions"));
        ASSERT_TRUE(PanelTest::waitFor(
            [&] {
                return root->property("naturalHeight").toInt() > firstScreen &&
                       PanelTest::laidOutAtItsSize(window);
            },
            10000))
            << window.height() << " " << root->implicitHeight();
        fits("permission screen");
        // Far taller than a small screen: capped, and the rest scrolls.
        if (desktop.screen.height() <= 600) {
            EXPECT_GT(root->property("naturalHeight").toInt(),
                      VantorTest::cardShown(window).height() - 2 * margin);
        }
        window.hide();
    }
}
