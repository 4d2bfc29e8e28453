#include "VantorMac/App/PanelWindowPlacement.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using VantorMac::PanelWindowPlacement::freeHeight;
using VantorMac::PanelWindowPlacement::ScreenArea;
using VantorMac::PanelWindowPlacement::topLeft;

const QRect fullHD(0, 0, 1920, 1080);
const ScreenArea topBar{fullHD, QRect(0, 32, 1920, 1048)};
const ScreenArea bottomBar{fullHD, QRect(0, 0, 1920, 1040)};
const ScreenArea leftDock{fullHD, QRect(48, 0, 1872, 1080)};
const ScreenArea rightDock{fullHD, QRect(0, 0, 1872, 1080)};
const ScreenArea noBar{fullHD, fullHD};
const QSize panel(360, 500);

struct Case {
    const char* name;
    ScreenArea screen;
    std::optional<QRect> anchor;
    QSize size;
    QPoint expected;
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
        const QPoint at = topLeft(c.size, c.anchor, c.screen);
        EXPECT_EQ(at, c.expected) << at.x() << "," << at.y();
        const QRect placed(at, c.size);
        if (c.size.height() <= c.screen.available.height()) {
            EXPECT_TRUE(c.screen.available.contains(placed)) << "panel leaves the free area";
        }
        if (c.anchor && c.screen.available.contains(c.anchor->center()) && c.size.height() < 600) {
            EXPECT_FALSE(placed.intersects(*c.anchor)) << "panel covers its anchor";
        }
    }
}

TEST(PanelPlacement, ATallPanelGetsTheRoomOnItsAnchorsSideAndNeverCoversIt) {
    struct HeightCase {
        const char* name;
        ScreenArea screen;
        std::optional<QRect> anchor;
        int expected;
    };
    const HeightCase cases[] = {
        {"top bar icon", topBar, QRect(1800, 4, 24, 24), 1040},
        {"bottom bar icon", bottomBar, QRect(1000, 1050, 24, 24), 1038},
        // No bar reserved by the desktop: the room above the icon, not the whole screen.
        {"icon in a bar the desktop did not reserve", noBar, QRect(1890, 1056, 24, 24), 1044},
        {"cursor upper half", topBar, QRect(960, 300, 1, 1), 767},
        {"cursor lower half", bottomBar, QRect(960, 1030, 1, 1), 1018},
        {"left dock icon", leftDock, QRect(10, 500, 24, 24), 1080},
        {"no anchor", topBar, std::nullopt, 1048},
        {"anchor off screen", topBar, QRect(-500, -500, 24, 24), 1048},
    };
    for (const HeightCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int height = freeHeight(c.anchor, c.screen);
        EXPECT_EQ(height, c.expected);
        const QRect placed(topLeft(QSize(360, height), c.anchor, c.screen), QSize(360, height));
        EXPECT_TRUE(c.screen.available.contains(placed));
        if (c.anchor && c.screen.available.intersects(*c.anchor)) {
            EXPECT_FALSE(placed.intersects(*c.anchor)) << "panel covers its anchor";
        }
    }
}

} // namespace
