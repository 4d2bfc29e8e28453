// The open popup on a real X server while what it shows changes size: the error banner comes, the permission
// screen and the environment check open from the status screen and close again (cross-faded, or swapped at
// once for reduced motion), the banner goes. Beside a top and a bottom bar, with a compositor (a shadow,
// clear room around the card) and without one (an opaque window), at Qt's own scale and at 1.25, 1.5 and
// 1.75, where the card's edges fall between the server's pixels; drawn by the software renderer, and one
// opaque desktop by the default one (OpenGL). Every frame, and every moment between a change of the
// window's geometry and the frame drawn for it, shows the whole card with its edge next to the tray icon
// where it was; each page on it is whole and keeps to that edge; where the window grew there is nothing, or
// the panel's own colour, never old pixels. Once a step is done, what shows is the card exactly: its outline
// on the first and last rows and columns of the window's shape, or of the part that takes the pointer where
// a compositor runs (where a side falls on exactly half a pixel, the software renderer puts it a column
// right of the default renderer, which the shapes follow).
//
// The frames are read back from the X server as they are swapped, and the moments between from the server
// as soon as the window learns its new geometry, before anything is drawn for it (see PanelFrames.h).

#include "VantorMac/UI/PanelPalette.h"
#include "VantorMac/UI/PanelPresenter.h"

#include "VantorMac/tests/Shell/PanelOnXServer.h"
#include "VantorMac/tests/UI/PanelTestSupport.h"
#include "tests/support/CaseName.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QSGRendererInterface>
#include <QtQuickTest/quicktest.h>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace ScreenChangeOnXServer {

using namespace VantorMac;
using namespace std::chrono_literals;
using VantorTest::rectText;
using VantorTest::Shown;

const QSize screenSize(1920, 1080);

struct Desktop {
    const char* name;
    QRect workArea; // in the server's pixels, as the pointer's place
    QPoint icon;    // where the pointer is as the tray icon is clicked
    bool bottomBar;
    bool compositor;
    bool reduceMotion;
    double scale = 0; // Qt's scale factor; 0: none
    QSize screen = screenSize;
    // Drawn by the default renderer (OpenGL) instead of the software one, on the GUI thread all the same, so
    // that each frame is read back as it is swapped. Its antialiased card where a compositor runs shows no
    // outline of a colour to find: opaque desktops only.
    bool defaultRenderer = false;
};

// At 1.75 a screen of 1080 rows is too short for the tallest screen of the panel, which would scroll: one of
// 1440 rows, as such scales are used on.
const QSize tallScreen(2560, 1440);

const Desktop desktops[] = {
    {"TopBar", QRect(0, 27, 1920, 1053), QPoint(1792, 13), false, true, false},
    {"TopBarReducedMotion", QRect(0, 27, 1920, 1053), QPoint(1792, 13), false, true, true},
    {"BottomBar", QRect(0, 0, 1920, 1040), QPoint(1792, 1060), true, true, false},
    {"BottomBarReducedMotion", QRect(0, 0, 1920, 1040), QPoint(1792, 1060), true, true, true},
    {"TopBarWithoutCompositor", QRect(0, 27, 1920, 1053), QPoint(1792, 13), false, false, false},
    {"BottomBarWithoutCompositor", QRect(0, 0, 1920, 1040), QPoint(1792, 1060), true, false, false},
    {"TopBarAtOneAndAQuarter", QRect(0, 27, 1920, 1053), QPoint(1792, 13), false, true, false, 1.25},
    {"BottomBarAtOneAndAQuarter", QRect(0, 0, 1920, 1040), QPoint(1792, 1060), true, true, false, 1.25},
    {"TopBarWithoutCompositorAtOneAndAQuarter", QRect(0, 27, 1920, 1053), QPoint(1792, 13), false, false,
     false, 1.25},
    // Without a compositor the card fills its window but for its edge away from the icon: a bar of 38 rows
    // (44 at 1.75) puts the window's edge, and the card's, beside the bottom bar on half a pixel.
    {"BottomBarWithoutCompositorAtOneAndAQuarter", QRect(0, 0, 1920, 1042), QPoint(1792, 1061), true, false,
     false, 1.25},
    {"BottomBarWithoutCompositorAtOneAndAQuarterByTheDefaultRenderer", QRect(0, 0, 1920, 1042),
     QPoint(1792, 1061), true, false, false, 1.25, screenSize, true},
    {"TopBarAtOneAndAHalf", QRect(0, 27, 1920, 1053), QPoint(1792, 13), false, true, false, 1.5},
    {"BottomBarWithoutCompositorAtOneAndAHalf", QRect(0, 0, 1920, 1040), QPoint(1792, 1060), true, false,
     false, 1.5},
    {"TopBarAtOneAndThreeQuarters", QRect(0, 27, 2560, 1413), QPoint(2432, 13), false, true, false, 1.75,
     tallScreen},
    {"BottomBarAtOneAndThreeQuarters", QRect(0, 0, 2560, 1400), QPoint(2432, 1420), true, true, false, 1.75,
     tallScreen},
    {"TopBarWithoutCompositorAtOneAndThreeQuarters", QRect(0, 27, 2560, 1413), QPoint(2432, 13), false, false,
     false, 1.75, tallScreen},
    {"BottomBarWithoutCompositorAtOneAndThreeQuarters", QRect(0, 0, 2560, 1396), QPoint(2432, 1418), true,
     false, false, 1.75, tallScreen},
};

void PrintTo(const Desktop& desktop, std::ostream* out) {
    *out << desktop.name;
}

class PanelScreenChangeTest : public VantorTest::PanelOnXServer,
                              public ::testing::WithParamInterface<Desktop> {};

TEST_P(PanelScreenChangeTest, EveryFrameShowsWholePagesOnAWholeCardByTheIcon) {
    const Desktop& d = GetParam();
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::XServerSetup setup;
        setup.scale = d.scale;
        setup.softwareRenderer = !d.defaultRenderer;
        VantorTest::runCurrentTestOnXServer(d.screen, setup);
        return;
    }
    // Read as the scene graph makes its first window.
    if (d.defaultRenderer)
        qputenv("QSG_RENDER_LOOP", "basic");
    ASSERT_NO_FATAL_FAILURE(setUpDesktop(d.workArea, d.icon, d.compositor));
    ASSERT_NO_FATAL_FAILURE(launch());
    panel->presenter()->setReduceMotion(d.reduceMotion);
    ASSERT_EQ(margin > 0, d.compositor) << "a shadow where a compositor runs";
    // The pages' distance from the card's edges: the panel's padding.
    const qreal padding = stack->parentItem()->x();
    VantorTest::XGeometryWatch watch(qEnvironmentVariable("DISPLAY"), window);
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(VantorTest::spinUntil([&] { return settled(); }, 20s)) << shownSoFar();
    ASSERT_EQ(panel->rendererInterface()->graphicsApi() == QSGRendererInterface::Software,
              !d.defaultRenderer);
    // Once a step is done, what shows is the card, whole, and no more.
    const auto expectExactlyTheCard = [&] {
        const Shown& s = shown.back();
        const VantorTest::CardInPicture card = cardShown(s, d.bottomBar);
        EXPECT_TRUE(fillsWhatShows(s, card))
            << "outline from " << card.left << "," << card.top << " to " << card.right << "," << card.bottom
            << " in " << rectText(s.picture.shown) << " of the window: " << card.fault;
    };
    expectExactlyTheCard();

    VantorModel& model = lifecycle->model();
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"the banner comes",
         [&] {
             model.openLogs();
         }},
        {"to the permission screen",
         [&] {
             model.selectScreen(Screen::permissions);
         }},
        {"back to the status screen",
         [&] {
             model.selectScreen(Screen::status);
         }},
        {"to the environment check",
         [&] {
             model.selectScreen(Screen::setup);
         }},
        {"back to the status screen again",
         [&] {
             model.selectScreen(Screen::status);
         }},
        {"the banner goes",
         [&] {
             model.clearError();
         }},
    };
    std::vector<int> heights{shown.back().picture.geometry.height()};
    // A fade is held at its start until a frame of it has been drawn, however slowly frames come: that frame
    // shows both pages, the incoming one still clear.
    QObject* fade = PanelTest::holdFadeAtItsStart(root);
    ASSERT_NE(fade, nullptr);
    const auto crossFadeDrawn = [&] {
        return !shown.empty() && shown.back().step == step && !shown.back().betweenFrames &&
               shown.back().pages.size() == 2 && !QQuickTest::qIsPolishScheduled(panel);
    };
    for (const auto& [name, change] : steps) {
        SCOPED_TRACE(name);
        ++step;
        change();
        if (stack->property("changing").toBool() && !d.reduceMotion) {
            ASSERT_TRUE(VantorTest::spinUntil(crossFadeDrawn, 20s)) << shownSoFar();
            fade->setProperty("paused", false);
        }
        ASSERT_TRUE(VantorTest::spinUntil([&] { return settled(); }, 20s)) << shownSoFar();
        expectExactlyTheCard();
        heights.push_back(shown.back().picture.geometry.height());
    }
    // The premise: each step changed the panel's height, a screen change one way and back the other.
    EXPECT_LT(heights[0], heights[1]);
    EXPECT_NE(heights[1], heights[2]);
    EXPECT_EQ(heights[1], heights[3]);
    EXPECT_NE(heights[3], heights[4]);
    EXPECT_EQ(heights[3], heights[5]);
    EXPECT_EQ(heights[0], heights[6]);

    // The edge next to the icon, on the screen: the window's and the card's.
    const auto windowEdge = [&](const QRect& geometry) {
        return d.bottomBar ? geometry.y() + geometry.height() : geometry.y();
    };
    const int stays = windowEdge(shown.front().picture.geometry);
    EXPECT_EQ(watch.maps(), 1);
    for (const QRect& geometry : watch.shownGeometries())
        EXPECT_EQ(windowEdge(geometry), stays) << "shown at " << rectText(geometry);

    std::vector<int> crossFading(steps.size() + 1, 0);
    for (size_t i = 0; i < shown.size(); ++i) {
        const Shown& s = shown[i];
        SCOPED_TRACE(std::string(s.betweenFrames ? "between frames, " : "frame ") + std::to_string(i) +
                     " of step " + std::to_string(s.step) + " at " + rectText(s.picture.geometry));
        EXPECT_EQ(windowEdge(s.picture.geometry), stays);
        const VantorTest::CardInPicture card = cardShown(s, d.bottomBar);
        EXPECT_TRUE(card.fault.empty()) << card.fault;
        if (s.betweenFrames)
            continue;
        // The frame draws what the item tree held: its card where the pixels show it, each edge where the
        // renderer draws it.
        const QPoint at = s.picture.shown.topLeft();
        EXPECT_EQ(edgePixel(s.surface.top()), at.y() + card.top);
        EXPECT_EQ(edgePixel(s.surface.bottom()) - 1, at.y() + card.bottom);
        EXPECT_EQ(edgePixel(s.surface.left()), at.x() + card.left);
        EXPECT_EQ(edgePixel(s.surface.right()) - 1, at.x() + card.right);
        ASSERT_FALSE(s.pages.empty());
        if (s.pages.size() > 1)
            ++crossFading[s.step];
        for (const QRectF& page : s.pages) {
            EXPECT_TRUE(s.surface.contains(page)) << "a page cut by the card";
            const qreal fromEdge =
                d.bottomBar ? s.surface.bottom() - page.bottom() : page.top() - s.surface.top();
            EXPECT_EQ(fromEdge, padding) << "a page away from the edge next to the icon";
        }
    }
    // A screen change cross-fades, with both pages whole in every frame of it, or swaps at once.
    for (const int changeStep : {2, 3, 4, 5})
        EXPECT_EQ(crossFading[changeStep] > 0, !d.reduceMotion) << "step " << changeStep;
    EXPECT_EQ(crossFading[1] + crossFading[6], 0);
    panel->hide();
}

INSTANTIATE_TEST_SUITE_P(Desktops, PanelScreenChangeTest, ::testing::ValuesIn(desktops),
                         VantorTest::caseName<Desktop>);

// A second shrink decided between a frame's synchronisation and its swap, as the GUI thread may decide one
// while a render thread draws: what shows of the window keeps the card that frame drew until a frame drew the
// smaller one, and never cuts a frame on the screen.
class PanelShrinkTest : public VantorTest::PanelOnXServer {};

TEST_F(PanelShrinkTest, ASecondShrinkBeforeTheFirstIsSwappedCutsNoFrame) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::runCurrentTestOnXServer(screenSize);
        return;
    }
    const Desktop& d = desktops[5]; // beside a bottom bar, opaque: what shows is what the window shows
    ASSERT_FALSE(d.compositor);
    ASSERT_NO_FATAL_FAILURE(setUpDesktop(d.workArea, d.icon, d.compositor));
    ASSERT_NO_FATAL_FAILURE(launch());
    VantorModel& model = lifecycle->model();
    // A banner of three lines, then of one, then none: the panel shrinks twice.
    model.setErrorMessage(QStringLiteral("无法连接服务器，请检查网络连接后重试。").repeated(4));
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(VantorTest::spinUntil([&] { return settled(); }, 20s)) << shownSoFar();
    const int tall = qCeil(root->implicitHeight());

    // The banner gets shorter; once that frame is synchronised, and before it is swapped, the banner goes and
    // the panel lays out at once, as the GUI thread does meanwhile on a render thread.
    int middle = 0;
    bool armed = true;
    QObject::connect(
        panel, &QQuickWindow::afterSynchronizing, panel,
        [&] {
            if (!std::exchange(armed, false))
                return;
            middle = qCeil(root->implicitHeight());
            model.clearError();
            panel->layOutContent();
        },
        Qt::DirectConnection);
    // What the window shows once it has taken up that frame's swap, before the next frame.
    QObject::connect(
        panel, &QQuickWindow::frameSwapped, panel,
        [&] {
            if (step == 1)
                QMetaObject::invokeMethod(
                    panel, [&] { lookBetweenFrames(); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    ++step;
    model.setErrorMessage(QStringLiteral("无法连接服务器。"));
    ASSERT_TRUE(VantorTest::spinUntil([&] { return settled(); }, 20s)) << shownSoFar();
    ASSERT_LT(middle, tall);
    ASSERT_LT(qCeil(root->implicitHeight()), middle);

    // The cards the frames drew, as their pixels show them (the item tree may have moved on by the swap).
    std::set<int> drawn;
    for (const Shown& s : shown) {
        const VantorTest::CardInPicture card = cardShown(s, true);
        if (!s.betweenFrames && card.fault.empty())
            drawn.insert(card.bottom - card.top + 1 + 2 * margin);
    }
    EXPECT_TRUE(drawn.count(middle)) << "the frame of the first shrink was drawn";
    for (size_t i = 0; i < shown.size(); ++i) {
        const Shown& s = shown[i];
        SCOPED_TRACE(std::string(s.betweenFrames ? "between frames, " : "frame ") + std::to_string(i) +
                     " of step " + std::to_string(s.step) + " at " + rectText(s.picture.geometry));
        const VantorTest::CardInPicture card = cardShown(s, true);
        EXPECT_TRUE(card.fault.empty()) << card.fault;
        EXPECT_TRUE(drawn.count(s.picture.geometry.height())) << "what shows is as tall as no card drawn";
    }
    panel->hide();
}

} // namespace ScreenChangeOnXServer
