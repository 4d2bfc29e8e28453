// The open popup on a real X server while what it shows changes size: the error banner comes, the permission
// screen and the environment check open from the status screen and close again (cross-faded, or swapped at
// once for reduced motion), the banner goes. Beside a top and a bottom bar, with a compositor (a shadow,
// clear room around the card) and without one (an opaque window). Every frame, and every moment between a
// change of the window's geometry and the frame drawn for it, shows the whole card with its edge next to the
// tray icon where it was; each page on it is whole and keeps to that edge; where the window grew there is
// nothing, or the panel's own colour, never old pixels.
//
// The frames are read back from the X server as they are swapped, and the moments between from the server
// as soon as the window learns its new geometry, before anything is drawn for it (see PanelFrames.h).

#include "VantorMac/UI/PanelPalette.h"
#include "VantorMac/UI/PanelPresenter.h"

#include "VantorMac/tests/Shell/PanelOnXServer.h"
#include "VantorMac/tests/UI/PanelTestSupport.h"

#include <QGuiApplication>
#include <QQuickItem>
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
    QRect workArea;
    QPoint icon; // where the pointer is as the tray icon is clicked
    bool bottomBar;
    bool compositor;
    bool reduceMotion;
};

const Desktop desktops[] = {
    {"TopBar", QRect(0, 27, 1920, 1053), QPoint(1792, 13), false, true, false},
    {"TopBarReducedMotion", QRect(0, 27, 1920, 1053), QPoint(1792, 13), false, true, true},
    {"BottomBar", QRect(0, 0, 1920, 1040), QPoint(1792, 1060), true, true, false},
    {"BottomBarReducedMotion", QRect(0, 0, 1920, 1040), QPoint(1792, 1060), true, true, true},
    {"TopBarWithoutCompositor", QRect(0, 27, 1920, 1053), QPoint(1792, 13), false, false, false},
    {"BottomBarWithoutCompositor", QRect(0, 0, 1920, 1040), QPoint(1792, 1060), true, false, false},
};

void PrintTo(const Desktop& desktop, std::ostream* out) {
    *out << desktop.name;
}

class PanelScreenChangeTest : public VantorTest::PanelOnXServer,
                              public ::testing::WithParamInterface<Desktop> {};

TEST_P(PanelScreenChangeTest, EveryFrameShowsWholePagesOnAWholeCardByTheIcon) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::runCurrentTestOnXServer(screenSize);
        return;
    }
    const Desktop& d = GetParam();
    ASSERT_NO_FATAL_FAILURE(setUpDesktop(d.workArea, d.icon, d.compositor));
    ASSERT_NO_FATAL_FAILURE(launch());
    panel->presenter()->setReduceMotion(d.reduceMotion);
    ASSERT_EQ(margin > 0, d.compositor) << "a shadow where a compositor runs";
    // The pages' distance from the card's edges: the panel's padding.
    const qreal padding = stack->parentItem()->x();
    VantorTest::XGeometryWatch watch(qEnvironmentVariable("DISPLAY"), window);
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(VantorTest::spinUntil([&] { return settled(); }, 20s)) << shownSoFar();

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
        // The frame draws what the item tree held: its card where the pixels show it.
        EXPECT_EQ(qRound(s.surface.top()), card.top);
        EXPECT_EQ(qRound(s.surface.bottom()) - 1, card.bottom);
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
                         [](const ::testing::TestParamInfo<Desktop>& param) {
                             return std::string(param.param.name);
                         });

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

// A window manager that places or sizes the window otherwise than asked, or leaves it as it was: the frames
// go on as soon as it has answered, drawn at the geometry it gave, however long they would wait for the one
// asked for; the next frames too, as the content grows in the window; and where the room the panel may take
// comes back to the geometry the window has, nothing goes out, and the frames wait for no answer.
struct Manager {
    const char* name;
    // The geometry it gives a window that asks for `asked` while at `current` (not yet on the screen:
    // `mapped` false).
    QRect (*answer)(const QRect& asked, const QRect& current, bool mapped);
};

const Manager managers[] = {
    {"PlacesItElsewhere",
     [](const QRect& asked, const QRect&, bool) {
         return asked.translated(-40, 8);
     }},
    {"GivesItLessHeight",
     [](const QRect& asked, const QRect&, bool) {
         return asked.adjusted(0, 0, 0, -60);
     }},
    {"LeavesItAsItWas",
     [](const QRect& asked, const QRect& current, bool mapped) {
         return mapped ? current : asked;
     }},
};

void PrintTo(const Manager& manager, std::ostream* out) {
    *out << manager.name;
}

class PanelWindowManagerTest : public VantorTest::PanelOnXServer,
                               public ::testing::WithParamInterface<Manager> {};

TEST_P(PanelWindowManagerTest, FramesGoOnOnceTheManagerAnswersAtTheGeometryItGave) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::runCurrentTestOnXServer(screenSize);
        return;
    }
    const Manager& m = GetParam();
    ASSERT_NO_FATAL_FAILURE(setUpDesktop(desktops[0].workArea, desktops[0].icon, true));
    VantorTest::FakeWindowManager manager;
    std::atomic<bool> mapped{false};
    ASSERT_NO_FATAL_FAILURE(
        manager.start(qEnvironmentVariable("DISPLAY"), [&](const QRect& asked, const QRect& current) {
            return m.answer(asked, current, mapped);
        }));
    ASSERT_NO_FATAL_FAILURE(launch());
    // Only the answer can end the wait.
    panel->setGeometryWaitLimit(1h);
    // The last frame, of this step.
    const auto lastFrameOfStep = [&]() -> const Shown* {
        for (auto s = shown.rbegin(); s != shown.rend() && s->step == step; ++s) {
            if (!s->betweenFrames)
                return &*s;
        }
        return nullptr;
    };
    // A frame of this step was drawn at the size the window has, of the content as it is now, and Qt knows
    // where the window is (a move needs no frame: the server keeps the window's pixels).
    const auto frameAtTheWindowsSize = [&] {
        const QRect given = VantorTest::pictureOf(x11->connection(), window, margin, shadowDrop).window;
        const Shown* frame = lastFrameOfStep();
        return !QQuickTest::qIsPolishScheduled(panel) && frame &&
               frame->contentHeight == qCeil(root->implicitHeight()) &&
               frame->picture.window.size() == given.size() && panel->geometry() == given;
    };
    // The card of the last frame is whole and fills what shows of the window, once what shows followed it (a
    // card drawn smaller shows so after its frame).
    const auto lastCardWhole = [&] {
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] {
                lookBetweenFrames();
                return shown.back().picture.geometry.height() ==
                       std::min(qCeil(root->implicitHeight()), shown.back().picture.window.height());
            },
            20s));
        const Shown& last = shown.back();
        const VantorTest::CardInPicture card = cardShown(last, false);
        EXPECT_TRUE(card.fault.empty()) << card.fault;
        EXPECT_EQ(card.bottom - card.top + 1, last.picture.geometry.height() - 2 * margin)
            << "the card fills what shows";
    };
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(VantorTest::spinUntil(frameAtTheWindowsSize, 20s)) << shownSoFar();
    mapped = true;
    VantorModel& model = lifecycle->model();

    // The banner grows the content: the window holds it, and a frame draws it where the window is.
    ++step;
    model.openLogs();
    ASSERT_TRUE(VantorTest::spinUntil([&] { return model.errorMessage() && frameAtTheWindowsSize(); }, 20s))
        << shownSoFar();
    ASSERT_NO_FATAL_FAILURE(lastCardWhole());

    // The desktop's bar grows: the panel may take less room, and the window asks for it. The manager
    // answers, and the frames go on at what it gave.
    const QRect workArea = desktops[0].workArea;
    const auto freeAreaBecomes = [&](const QRect& area) {
        desktop->setWorkArea(area);
        return VantorTest::spinUntil(
            [&] { return QGuiApplication::primaryScreen()->availableGeometry() == area; }, 10s);
    };
    const int answeredBefore = manager.answered();
    ++step;
    ASSERT_TRUE(freeAreaBecomes(workArea.adjusted(0, 13, 0, 0)));
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] {
            return manager.answered() > answeredBefore &&
                   panel->geometry() ==
                       VantorTest::pictureOf(x11->connection(), window, margin, shadowDrop).window;
        },
        20s))
        << manager.answered() - answeredBefore << " answers";
    ++step;
    model.clearError();
    ASSERT_TRUE(VantorTest::spinUntil([&] { return !model.errorMessage() && frameAtTheWindowsSize(); }, 20s))
        << shownSoFar();
    ASSERT_NO_FATAL_FAILURE(lastCardWhole());

    // And back. Where the window is as it was (as a manager that left it so keeps it), nothing goes out, and
    // the frames wait for no answer; elsewhere the window asks again.
    ++step;
    ASSERT_TRUE(freeAreaBecomes(workArea));
    ++step;
    model.openLogs();
    ASSERT_TRUE(VantorTest::spinUntil([&] { return model.errorMessage() && frameAtTheWindowsSize(); }, 20s))
        << shownSoFar();
    ASSERT_NO_FATAL_FAILURE(lastCardWhole());

    // And the frames go on: the desktop turns dark, and the panel with it where the window is, at its size.
    ++step;
    panel->palette()->setSchemeOverride(ColorScheme::dark);
    ASSERT_TRUE(VantorTest::spinUntil(frameAtTheWindowsSize, 20s)) << shownSoFar();
    outline = composite(panelColors(ColorScheme::dark), {&PanelColors::window, &PanelColors::panelOutline});
    windowColor = panelColors(ColorScheme::dark).window;
    const VantorTest::CardInPicture dark = cardShown(*lastFrameOfStep(), false);
    EXPECT_TRUE(dark.fault.empty()) << dark.fault;
    panel->hide();
}

INSTANTIATE_TEST_SUITE_P(Managers, PanelWindowManagerTest, ::testing::ValuesIn(managers),
                         [](const ::testing::TestParamInfo<Manager>& param) {
                             return std::string(param.param.name);
                         });

} // namespace ScreenChangeOnXServer
