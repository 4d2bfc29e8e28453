// What the desktop's docks leave free of a screen, from the values of their strut properties and where their
// windows of the dock type show, as Qt gives the screen: at its own scale and at fractional ones, on a screen
// beside another, the partial form against the older one, a bar whose struts count from its monitor's edge
// and one that sets none. Reading the properties from the X server is the shell tests' (PanelDockStrutsTest).

#include "VantorMac/Popup/PanelWindowDocks.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace PanelWindowDocksTests {

using VantorMac::PanelDocks::Strut;

std::string text(const QRect& rect) {
    return std::to_string(rect.x()) + "," + std::to_string(rect.y()) + " " + std::to_string(rect.width()) +
           "x" + std::to_string(rect.height());
}

// A dock's properties: _NET_WM_STRUT_PARTIAL's values and _NET_WM_STRUT's, each as many as it holds.
struct Dock {
    std::vector<uint32_t> partial;
    std::vector<uint32_t> older;
};

struct Case {
    const char* name;
    QSize root;
    std::vector<Dock> docks;
    // The screen as Qt gives it (its origin in the root's pixels, its size in Qt's), and its pixel ratio.
    QRect screen;
    qreal ratio;
    QRect free;
    // Where windows of the dock type show (the root's pixels).
    std::vector<QRect> windows = {};
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// left, right, top, bottom, then where each runs: left and right from y to y, top and bottom from x to x.
std::vector<uint32_t> partialStrut(int edge, uint32_t thickness, uint32_t from, uint32_t to) {
    std::vector<uint32_t> values(12, 0);
    values[size_t(edge)] = thickness;
    values[size_t(4 + 2 * edge)] = from;
    values[size_t(5 + 2 * edge)] = to;
    return values;
}
constexpr int left = 0, right = 1, top = 2, bottom = 3;

const QSize fullHd(1920, 1080);
const QRect wholeFullHd(0, 0, 1920, 1080);

const Case cases[] = {
    {"a top bar by its partial struts",
     fullHd,
     {{partialStrut(top, 27, 0, 1919), {}}},
     wholeFullHd,
     1,
     QRect(0, 27, 1920, 1053)},
    {"a bottom bar by its older struts, along the whole edge",
     fullHd,
     {{{}, {0, 0, 0, 40}}},
     wholeFullHd,
     1,
     QRect(0, 0, 1920, 1040)},
    {"the partial form where both are set",
     fullHd,
     {{partialStrut(top, 27, 0, 1919), {0, 0, 0, 40}}},
     wholeFullHd,
     1,
     QRect(0, 27, 1920, 1053)},
    {"the older form where the partial one is cut short",
     fullHd,
     {{std::vector<uint32_t>(11, 30), {0, 0, 0, 40}}},
     wholeFullHd,
     1,
     QRect(0, 0, 1920, 1040)},
    {"neither form set in full", fullHd, {{{0, 0, 27}, {0, 0, 40}}}, wholeFullHd, 1, wholeFullHd},
    {"docks at the left and the right",
     fullHd,
     {{partialStrut(left, 48, 0, 1079), {}}, {partialStrut(right, 64, 0, 1079), {}}},
     wholeFullHd,
     1,
     QRect(48, 0, 1808, 1080)},
    // A strut counts from the root's far edges at the root's size: on a root that has grown, a bottom bar
    // and a right dock keep their strips at the new edges.
    {"a bottom bar on a larger root",
     QSize(2560, 1440),
     {{partialStrut(bottom, 27, 0, 2559), {}}},
     QRect(0, 0, 2560, 1440),
     1,
     QRect(0, 0, 2560, 1413)},
    {"a right dock by its older struts on a larger root",
     QSize(2560, 1440),
     {{{}, {0, 48, 0, 0}}},
     QRect(0, 0, 2560, 1440),
     1,
     QRect(0, 0, 2512, 1440)},
    {"a top bar on the other screen only",
     QSize(3840, 1080),
     {{partialStrut(top, 27, 1920, 3839), {}}},
     wholeFullHd,
     1,
     wholeFullHd},
    // 27 rows are 18 of Qt's pixels at 1.5; 28 are 18.67, of which the last is the bar's.
    {"a top bar at one and a half",
     fullHd,
     {{partialStrut(top, 28, 0, 1919), {}}},
     QRect(0, 0, 1280, 720),
     1.5,
     QRect(0, 19, 1280, 701)},
    {"a bottom bar at one and a half",
     fullHd,
     {{partialStrut(bottom, 41, 0, 1919), {}}},
     QRect(0, 0, 1280, 720),
     1.5,
     QRect(0, 0, 1280, 692)},
    // The right screen starts at 1920 in the root's pixels, and is 1536 of Qt's wide at 1.25: the dock's 50
    // columns on it are 40 of Qt's pixels.
    {"a dock at the left of the right screen at one and a quarter",
     QSize(3840, 1080),
     {{partialStrut(left, 1920 + 50, 0, 1079), {}}},
     QRect(1920, 0, 1536, 864),
     1.25,
     QRect(1960, 0, 1496, 864)},
    // Two monitors side by side, the left one 1080 rows high, the right one 1200: a bar at the bottom of the
    // left one that counts its struts from that monitor's bottom, as xfce4-panel does, keeps its own rows
    // there and nothing of the other.
    {"a bar on the shorter monitor whose struts count from its bottom",
     QSize(3840, 1200),
     {{partialStrut(bottom, 27, 0, 1919), {}}},
     wholeFullHd,
     1,
     QRect(0, 0, 1920, 1053),
     {QRect(0, 1053, 1920, 27)}},
    {"the taller monitor beside a bar on the shorter one",
     QSize(3840, 1200),
     {{partialStrut(bottom, 27, 0, 1919), {}}},
     QRect(1920, 0, 1920, 1200),
     1,
     QRect(1920, 0, 1920, 1200),
     {QRect(0, 1053, 1920, 27)}},
    {"a bar that sets no struts",
     fullHd,
     {},
     wholeFullHd,
     1,
     QRect(0, 27, 1920, 1053),
     {QRect(0, 0, 1920, 27)}},
    {"a dock a margin away from the right edge",
     fullHd,
     {},
     wholeFullHd,
     1,
     QRect(0, 0, 1868, 1080),
     {QRect(1868, 100, 48, 880)}},
    {"a dock further from the edge than it is thick",
     fullHd,
     {},
     wholeFullHd,
     1,
     wholeFullHd,
     {QRect(800, 900, 320, 48)}},
    {"a window of the dock type as large as the screen",
     fullHd,
     {},
     wholeFullHd,
     1,
     wholeFullHd,
     {QRect(0, 0, 1920, 1080)}},
    // 27 rows are 18 of Qt's pixels at 1.5, from row 702 of Qt's.
    {"a bar that sets no struts at one and a half",
     fullHd,
     {},
     QRect(0, 0, 1280, 720),
     1.5,
     QRect(0, 0, 1280, 702),
     {QRect(0, 1053, 1920, 27)}},
};

class PanelWindowDocksTest : public ::testing::TestWithParam<Case> {};

TEST_P(PanelWindowDocksTest, TheFreeAreaInQtsPixelsIsWhatTheDocksLeaveRoundedInwards) {
    const Case& c = GetParam();
    VantorMac::PanelDocks::Kept kept{{}, c.windows};
    for (const Dock& dock : c.docks) {
        const std::vector<Strut> own = VantorMac::PanelDocks::strutsOf(dock.partial, dock.older, c.root);
        kept.struts.insert(kept.struts.end(), own.begin(), own.end());
    }
    const QRect free = VantorMac::PanelDocks::freeAreaInQtPixels(c.screen, c.ratio, kept);
    EXPECT_EQ(free, c.free) << text(free) << ", not " << text(c.free);
}

INSTANTIATE_TEST_SUITE_P(Docks, PanelWindowDocksTest, ::testing::ValuesIn(cases), VantorTest::caseName<Case>);

} // namespace PanelWindowDocksTests
