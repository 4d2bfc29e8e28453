#include "VantorMac/Popup/PanelWindowPlacement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using VantorMac::PanelWindowPlacement::anchorOnChangedScreen;
using VantorMac::PanelWindowPlacement::anchorOnPanel;
using VantorMac::PanelWindowPlacement::fixedEdge;
using VantorMac::PanelWindowPlacement::maximumPanelHeight;
using VantorMac::PanelWindowPlacement::ScreenArea;
using VantorMac::PanelWindowPlacement::windowGeometry;

const QRect fullHD(0, 0, 1920, 1080);
const ScreenArea topBar{fullHD, QRect(0, 32, 1920, 1048)};
const ScreenArea bottomBar{fullHD, QRect(0, 0, 1920, 1040)};
const ScreenArea leftDock{fullHD, QRect(48, 0, 1872, 1080)};
const ScreenArea rightDock{fullHD, QRect(0, 0, 1872, 1080)};
const ScreenArea noBar{fullHD, fullHD};
const QSize panel(360, 500);
constexpr int shadow = 18;

struct Case {
    const char* name;
    ScreenArea screen;
    std::optional<QRect> anchor;
    QSize size;
    QPoint expected; // the panel's top-left corner
};

TEST(PanelPlacement, OpensNextToTheAnchorOrInTheCornerByTheDesktopPanel) {
    const Case cases[] = {
        // A tray icon near the right end of a top bar: below it, pulled left to stay on screen.
        {"top bar icon", topBar, QRect(1800, 4, 24, 24), panel, {1552, 40}},
        // An icon in the middle of a top bar: centred under it.
        {"top bar centre icon", topBar, QRect(948, 4, 24, 24), panel, {779, 40}},
        // A bottom bar: above the icon, centred on it, kept clear of the bar.
        {"bottom bar icon", bottomBar, QRect(1000, 1050, 24, 24), panel, {831, 532}},
        // A dock on the left: beside it, level with the icon.
        {"left dock icon", leftDock, QRect(10, 500, 24, 24), panel, {56, 261}},
        {"right dock icon", rightDock, QRect(1886, 500, 24, 24), panel, {1504, 261}},
        // The cursor where the tray gave no geometry: the same rules around a 1x1 anchor.
        {"cursor upper half", topBar, QRect(960, 300, 1, 1), panel, {780, 305}},
        {"cursor lower half", bottomBar, QRect(960, 1030, 1, 1), panel, {780, 526}},
        // No anchor: the corner next to the desktop's panel, top right when it cannot tell.
        {"corner under a top bar", topBar, std::nullopt, panel, {1552, 40}},
        {"corner over a bottom bar", bottomBar, std::nullopt, panel, {1552, 532}},
        {"corner without a bar", noBar, std::nullopt, panel, {1552, 8}},
        // A panel taller than the free area starts at its top rather than above the screen.
        {"too tall", topBar, std::nullopt, QSize(360, 1200), {1552, 32}},
        {"too tall at the icon", bottomBar, QRect(1000, 1050, 24, 24), QSize(360, 1200), {831, 0}},
        // An anchor on another screen (or off screen): still kept inside the given screen.
        {"anchor off screen", topBar, QRect(-500, -500, 24, 24), panel, {8, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect window = windowGeometry(c.size, 0, c.anchor, c.screen);
        EXPECT_EQ(window.topLeft(), c.expected) << window.x() << "," << window.y();
        EXPECT_EQ(window.size(), c.size);
    }
}

// The window is the panel and the clear room for its shadow; the shadow keeps the panel further from the
// free area's edges than the margin alone would, and never reaches over the desktop's bar.
TEST(PanelPlacement, TheShadowStaysInsideTheFreeAreaAndThePanelNextToItsAnchor) {
    const Case cases[] = {
        {"top bar icon", topBar, QRect(1800, 4, 24, 24), panel, {1542, 50}},
        {"bottom bar icon", bottomBar, QRect(1000, 1050, 24, 24), panel, {831, 522}},
        {"left dock icon", leftDock, QRect(10, 500, 24, 24), panel, {66, 261}},
        {"right dock icon", rightDock, QRect(1886, 500, 24, 24), panel, {1494, 261}},
        {"corner under a top bar", topBar, std::nullopt, panel, {1542, 50}},
        {"cursor upper half", topBar, QRect(960, 300, 1, 1), panel, {780, 305}},
        // Too tall even for the free area: the window (not the panel) starts at its top.
        {"too tall", topBar, std::nullopt, QSize(360, 1200), {1542, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect window = windowGeometry(c.size, shadow, c.anchor, c.screen);
        EXPECT_EQ(window.topLeft() + QPoint(shadow, shadow), c.expected) << window.x() << "," << window.y();
        EXPECT_EQ(window.size(), c.size + QSize(2 * shadow, 2 * shadow));
    }
}

// A panel that grows while it shows keeps the edge next to its anchor where it is, and that is the edge its
// window keeps its last frame by while it grows.
TEST(PanelPlacement, GrowingKeepsTheEdgeNextToTheAnchor) {
    struct GrowCase {
        const char* name;
        ScreenArea screen;
        std::optional<QRect> anchor;
        Qt::Edge edge;
    };
    const GrowCase cases[] = {
        {"top bar icon", topBar, QRect(1800, 4, 24, 24), Qt::TopEdge},
        {"bottom bar icon", bottomBar, QRect(1000, 1050, 24, 24), Qt::BottomEdge},
        {"cursor upper half", topBar, QRect(960, 300, 1, 1), Qt::TopEdge},
        {"cursor lower half", bottomBar, QRect(960, 1030, 1, 1), Qt::BottomEdge},
        {"corner under a top bar", topBar, std::nullopt, Qt::TopEdge},
        {"corner over a bottom bar", bottomBar, std::nullopt, Qt::BottomEdge},
        {"corner without a bar", noBar, std::nullopt, Qt::TopEdge},
    };
    for (const GrowCase& c : cases) {
        for (const int margin : {0, shadow}) {
            SCOPED_TRACE(std::string(c.name) + ", shadow " + std::to_string(margin));
            EXPECT_EQ(fixedEdge(c.anchor, c.screen), c.edge);
            const QRect before = windowGeometry(panel, margin, c.anchor, c.screen);
            const QRect after = windowGeometry(panel + QSize(0, 24), margin, c.anchor, c.screen);
            if (c.edge == Qt::TopEdge)
                EXPECT_EQ(after.top(), before.top());
            else
                EXPECT_EQ(after.bottom(), before.bottom());
        }
    }
}

// The pointer on the tray icon's menu, which the tray opens from the icon into the free area: the panel opens
// as far from the desktop's panel as a click on the icon opens it, the icon's side of it level with the
// pointer's spot along the bar.
TEST(PanelPlacement, APointerOnTheIconsMenuOpensThePanelAsTheIconDoes) {
    const ScreenArea topAndBottom{fullHD, QRect(0, 27, 1920, 1013)};
    struct MenuCase {
        const char* name;
        ScreenArea screen;
        QRect icon;
        QPoint onMenu;
        bool dock; // at a side of the screen, else a bar along the top or the bottom
    };
    const MenuCase cases[] = {
        {"top bar", topBar, QRect(1200, 4, 24, 24), QPoint(1240, 46), false},
        {"bottom bar", bottomBar, QRect(1200, 1050, 24, 24), QPoint(1240, 1000), false},
        {"left dock", leftDock, QRect(10, 500, 24, 24), QPoint(70, 520), true},
        {"right dock", rightDock, QRect(1886, 500, 24, 24), QPoint(1800, 520), true},
        // Two bars: the nearer one holds the menu's icon.
        {"top of two bars", topAndBottom, QRect(1200, 2, 24, 24), QPoint(1240, 60), false},
        {"bottom of two bars", topAndBottom, QRect(1200, 1052, 24, 24), QPoint(1240, 990), false},
    };
    for (const MenuCase& c : cases) {
        for (const int margin : {0, shadow}) {
            SCOPED_TRACE(std::string(c.name) + ", shadow " + std::to_string(margin));
            const QRect pointer(c.onMenu, QSize(1, 1));
            const QRect anchor = anchorOnPanel(pointer, c.screen);
            const QRect byIcon = windowGeometry(panel, margin, c.icon, c.screen);
            const QRect byMenu = windowGeometry(panel, margin, anchor, c.screen);
            if (c.dock)
                EXPECT_EQ(byMenu.x(), byIcon.x());
            else
                EXPECT_EQ(byMenu.y(), byIcon.y());
            EXPECT_EQ(fixedEdge(anchor, c.screen), fixedEdge(c.icon, c.screen));
            EXPECT_EQ(maximumPanelHeight(anchor, c.screen, margin),
                      maximumPanelHeight(c.icon, c.screen, margin));
            // Along the bar it stays where the pointer is.
            EXPECT_EQ(c.dock ? anchor.y() : anchor.x(), c.dock ? c.onMenu.y() : c.onMenu.x());
        }
    }
    // On a desktop's panel, or on a screen without one, the pointer is where the icon is.
    EXPECT_EQ(anchorOnPanel(QRect(1240, 10, 1, 1), topBar), QRect(1240, 10, 1, 1));
    EXPECT_EQ(anchorOnPanel(QRect(1240, 40, 1, 1), noBar), QRect(1240, 40, 1, 1));
}

// The anchor's screen changes size or place while the panel shows: the tray icon went along with its bar,
// which stands on the screen's edges. At the end of a bar it keeps its distance from the screen's nearer
// edges; in the middle of one, its place in proportion.
TEST(PanelPlacement, AnAnchorGoesAlongWithItsScreen) {
    const QRect larger(0, 0, 2560, 1440);
    const QRect rightMonitor(1920, 0, 1920, 1080);
    struct ScreenCase {
        const char* name;
        QRect anchor;
        QRect was;
        QRect now;
        QRect expected;
    };
    const ScreenCase cases[] = {
        {"the right end of a bottom bar, the screen grown", QRect(1792, 1066, 1, 1), fullHD, larger,
         QRect(2432, 1426, 1, 1)},
        {"the right end of a bottom bar, the screen shrunk", QRect(2432, 1426, 1, 1), larger, fullHD,
         QRect(1792, 1066, 1, 1)},
        {"an icon at the left end of a bottom bar", QRect(28, 1054, 24, 24), fullHD, larger,
         QRect(28, 1414, 24, 24)},
        {"an icon in the middle of a top bar", QRect(948, 2, 24, 24), fullHD, larger, QRect(1267, 2, 24, 24)},
        {"the monitor moved to the left of another", QRect(3712, 1066, 1, 1), rightMonitor, fullHD,
         QRect(1792, 1066, 1, 1)},
        {"the screen unchanged", QRect(1792, 1066, 1, 1), fullHD, fullHD, QRect(1792, 1066, 1, 1)},
    };
    for (const ScreenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect moved = anchorOnChangedScreen(c.anchor, c.was, c.now);
        EXPECT_EQ(moved, c.expected) << moved.x() << "," << moved.y();
    }
}

TEST(PanelPlacement, ATallPanelGetsTheRoomOnItsAnchorsSide) {
    struct HeightCase {
        const char* name;
        ScreenArea screen;
        std::optional<QRect> anchor;
        int shadowMargin;
        int expected;
    };
    const HeightCase cases[] = {
        {"top bar icon", topBar, QRect(1800, 4, 24, 24), 0, 1032},
        {"top bar icon, shadow", topBar, QRect(1800, 4, 24, 24), shadow, 1012},
        {"bottom bar icon", bottomBar, QRect(1000, 1050, 24, 24), 0, 1024},
        // No bar reserved by the desktop: the room above the icon, not the whole screen.
        {"icon in a bar the desktop did not reserve", noBar, QRect(1890, 1056, 24, 24), 0, 1044},
        {"icon in a bar the desktop did not reserve, shadow", noBar, QRect(1890, 1056, 24, 24), shadow, 1034},
        {"cursor upper half", topBar, QRect(960, 300, 1, 1), 0, 767},
        {"cursor lower half", bottomBar, QRect(960, 1030, 1, 1), 0, 1018},
        {"left dock icon", leftDock, QRect(10, 500, 24, 24), 0, 1064},
        {"left dock icon, shadow", leftDock, QRect(10, 500, 24, 24), shadow, 1044},
        {"no anchor", topBar, std::nullopt, 0, 1032},
        {"no anchor, shadow", topBar, std::nullopt, shadow, 1012},
        {"anchor off screen", topBar, QRect(-500, -500, 24, 24), 0, 1032},
        // Less room than a useful panel: it keeps that height and scrolls.
        {"tiny screen", ScreenArea{QRect(0, 0, 800, 200), QRect(0, 0, 800, 200)}, std::nullopt, 0, 240},
    };
    for (const HeightCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(maximumPanelHeight(c.anchor, c.screen, c.shadowMargin), c.expected);
    }
}

// Every screen, anchor and shadow: a panel as tall as it may be lies, with its shadow, inside the free area,
// leaves the anchor uncovered, and keeps the margin from the free area's edges.
TEST(PanelPlacement, TheWholeWindowFitsEveryScreenAndBar) {
    struct Screen {
        const char* name;
        QSize size;
        QMargins bars; // the desktop's panels at each edge
    };
    const Screen screens[] = {
        {"1080, top bar", {1920, 1080}, {0, 27, 0, 0}},
        {"1080, bottom bar", {1920, 1080}, {0, 0, 0, 40}},
        {"1080, left dock", {1920, 1080}, {48, 0, 0, 0}},
        {"1080, right dock", {1920, 1080}, {0, 0, 48, 0}},
        {"1080, no bar", {1920, 1080}, {}},
        {"600, top bar", {1024, 600}, {0, 27, 0, 0}},
        {"600, bottom bar", {1024, 600}, {0, 0, 0, 40}},
        {"600, left dock", {1024, 600}, {48, 0, 0, 0}},
        {"600, right dock", {1024, 600}, {0, 0, 48, 0}},
        {"600, two bars", {1024, 600}, {0, 27, 0, 40}},
    };
    for (const Screen& s : screens) {
        const QRect geometry(QPoint(0, 0), s.size);
        const ScreenArea area{geometry, geometry.marginsRemoved(s.bars)};
        // The tray icon in the bar (in the screen's top right corner without one), the cursor, or nothing.
        const QRect icon = s.bars.top()      ? QRect(s.size.width() - 120, 2, 24, 24)
                           : s.bars.bottom() ? QRect(s.size.width() - 120, s.size.height() - 32, 24, 24)
                           : s.bars.left()   ? QRect(12, s.size.height() / 2, 24, 24)
                           : s.bars.right()  ? QRect(s.size.width() - 36, s.size.height() / 2, 24, 24)
                                             : QRect(s.size.width() - 30, 2, 24, 24);
        const std::optional<QRect> anchors[] = {icon, QRect(s.size.width() / 3, s.size.height() - 50, 1, 1),
                                                std::nullopt};
        for (const std::optional<QRect>& anchor : anchors) {
            for (const int margin : {0, shadow}) {
                SCOPED_TRACE(std::string(s.name) +
                             (anchor ? anchor == icon ? ", icon" : ", cursor" : ", none") + ", shadow " +
                             std::to_string(margin));
                const int tallest = maximumPanelHeight(anchor, area, margin);
                for (const int height : {300, tallest}) {
                    const QRect window = windowGeometry(QSize(360, height), margin, anchor, area);
                    const QRect placed = window.marginsRemoved(QMargins(margin, margin, margin, margin));
                    EXPECT_TRUE(area.available.contains(window)) << window.y() << "+" << window.height();
                    const int gap = std::max(8, margin);
                    EXPECT_TRUE(area.available.marginsRemoved(QMargins(gap, gap, gap, gap)).contains(placed));
                    if (anchor) {
                        EXPECT_FALSE(placed.intersects(*anchor)) << "panel covers its anchor";
                    }
                }
            }
        }
    }
}

} // namespace
