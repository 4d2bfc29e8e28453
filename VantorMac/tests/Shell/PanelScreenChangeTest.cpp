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

#include "VantorMac/App/AppLifecycle.h"
#include "VantorMac/App/PanelWindow.h"
#include "VantorMac/App/TrayController.h"
#include "VantorMac/UI/PanelPalette.h"
#include "VantorMac/UI/PanelPresenter.h"
#include "VantorMac/UI/PanelPreviewModel.h"

#include "VantorMac/tests/App/ModelTestSupport.h"
#include "VantorMac/tests/Shell/PanelFrames.h"

#include <QCursor>
#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>
#include <QtQuickTest/quicktest.h>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ScreenChangeOnXServer {

using namespace VantorMac;
using namespace std::chrono_literals;
using VantorTest::rectText;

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

// What the window showed once: a frame as it was swapped, or the window between a new geometry and the frame
// for it (the last frame, as the server keeps it, and what the server put where the window grew).
struct Shown {
    int step;
    bool betweenFrames;
    VantorTest::XPicture picture;
    // Of a frame: the card's surface and the pages drawn on it (any opacity above nothing), in the window.
    QRectF surface;
    std::vector<QRectF> pages;
};

// Hands a window's geometry changes to `onChange` before the window itself handles them.
class GeometryChanges : public QObject {
public:
    explicit GeometryChanges(std::function<void()> onChange) : m_onChange(std::move(onChange)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Move)
            m_onChange();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_onChange;
};

// The app's panel on the X server this program runs on: the desktop, the app with its model, and everything
// the window shows from its opening on, as frames and as the moments between a new geometry and its frame.
class PanelOnXServer : public ModelTest::ModelFixture {
protected:
    void TearDown() override {
        lifecycle.reset();
        ModelTest::ModelFixture::TearDown();
    }

    // The desktop: its free area beside the bar, a compositor or none, the pointer on the tray icon.
    void setUpDesktop(const QRect& workArea, QPoint icon, bool compositor) {
        desktop.emplace(qEnvironmentVariable("DISPLAY"));
        ASSERT_TRUE(desktop->isConnected());
        desktop->setWorkArea(workArea);
        if (compositor)
            desktop->claimCompositor();
        QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_TRUE(VantorTest::spinUntil([&] { return screen->availableGeometry() == workArea; }, 10s));
        QCursor::setPos(icon);
        ASSERT_TRUE(VantorTest::spinUntil([&] { return QCursor::pos() == icon; }, 10s));
    }

    // Starts the app in its tray and finds the panel's parts. Every component there, a permission remote
    // work needs missing: the status screen shows the readiness hint, and the permission screen lists it.
    // Opening the logs fails: the banner says so.
    void launch() {
        dependencyProbe->result = ModelTest::FakeDependencyProbe::allAvailable();
        PermissionItem missing;
        missing.id = QStringLiteral("accessibility");
        missing.title = QStringLiteral("辅助功能");
        missing.required = true;
        missing.state = PermissionState::denied;
        PermissionSnapshot permissions;
        permissions.items = {missing};
        for (int i = 0; i < 16; ++i)
            permissionProbe->answers.push_back({permissions, 0ms});
        urlOpenerAccepts = false;

        AppLifecycle::Options o;
        o.model = std::move(options());
        o.terminate = [] {
        };
        o.bus = QDBusConnection(QStringLiteral("no-bus"));
        lifecycle.emplace(std::move(o));
        lifecycle->finishLaunching(true);
        ASSERT_TRUE(VantorTest::spinUntil([&] { return dependencyProbe->calls > 0; }, 10s));
        ModelTest::settle();

        panel = lifecycle->tray()->panel();
        root = panel->rootObject();
        ASSERT_NE(root, nullptr);
        stack = root->findChild<QQuickItem*>(QStringLiteral("vantor.screens"));
        surface = root->findChild<QQuickItem*>(QStringLiteral("vantor.surface"));
        const QQuickItem* shadow = root->findChild<QQuickItem*>(QStringLiteral("vantor.shadow"));
        ASSERT_NE(stack, nullptr);
        ASSERT_NE(surface, nullptr);
        ASSERT_NE(shadow, nullptr);
        margin = panel->shadowMargin();
        shadowDrop = margin > 0 ? qRound(shadow->y()) : 0;
        outline = composite(panelColors(panel->palette()->scheme()),
                            {&PanelColors::window, &PanelColors::panelOutline});
        windowColor = panelColors(panel->palette()->scheme()).window;
        x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        ASSERT_NE(x11, nullptr);
        window = xcb_window_t(panel->winId());
    }

    // Opens the panel from the tray, recording all it shows.
    void open() {
        QObject::connect(
            panel, &QQuickWindow::frameSwapped, panel,
            [this] {
                Shown frame{step,
                            false,
                            VantorTest::pictureOf(x11->connection(), window),
                            surface->mapRectToScene(surface->boundingRect()),
                            {}};
                for (QQuickItem* loader : stack->childItems()) {
                    auto* page = loader->property("item").value<QQuickItem*>();
                    if (page && loader->opacity() > 0)
                        frame.pages.push_back(page->mapRectToScene(page->boundingRect()));
                }
                shown.push_back(std::move(frame));
            },
            Qt::DirectConnection);
        // From the first frame on: before it, the window is not on the screen yet.
        geometryChanges = std::make_unique<GeometryChanges>([this] {
            if (!shown.empty())
                shown.push_back({step, true, VantorTest::pictureOf(x11->connection(), window), {}, {}});
        });
        panel->installEventFilter(geometryChanges.get());
        lifecycle->tray()->togglePanel();
        ASSERT_TRUE(panel->isVisible());
    }

    // Done with the step: laid out, the fade over, and the last frame (drawn after it) where the window is
    // and as tall as the content. The window grows before its new content is drawn and shrinks after:
    // nothing changes after this.
    bool settled() {
        return !QQuickTest::qIsPolishScheduled(panel) && !stack->property("fading").toBool() &&
               !shown.empty() && shown.back().step == step && !shown.back().betweenFrames &&
               shown.back().picture.geometry.height() == qCeil(root->implicitHeight()) &&
               shown.back().picture.geometry == panel->geometry();
    }

    // The card `s` shows, checked whole, at the edge that stays (`fixedBottom`).
    VantorTest::CardInPicture cardShown(const Shown& s, bool fixedBottom) const {
        // Down a column in the card's padding, where nothing scrolls beneath the outline.
        const int column = margin + qRound(stack->parentItem()->x()) - 2;
        return VantorTest::cardIn(s.picture.image, column, margin, shadowDrop, fixedBottom, outline,
                                  windowColor);
    }

    std::optional<VantorTest::FakeXDesktop> desktop;
    std::optional<AppLifecycle> lifecycle;
    PanelWindow* panel = nullptr;
    QQuickItem* root = nullptr;
    QQuickItem* stack = nullptr;
    QQuickItem* surface = nullptr;
    int margin = 0;
    int shadowDrop = 0;
    QColor outline;
    QColor windowColor;
    QNativeInterface::QX11Application* x11 = nullptr;
    xcb_window_t window = XCB_NONE;
    std::unique_ptr<GeometryChanges> geometryChanges;
    int step = 0;
    std::vector<Shown> shown;
};

class PanelScreenChangeTest : public PanelOnXServer, public ::testing::WithParamInterface<Desktop> {};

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
    ASSERT_TRUE(VantorTest::spinUntil([&] { return settled(); }, 20s)) << shown.size() << " shown";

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
    for (const auto& [name, change] : steps) {
        SCOPED_TRACE(name);
        ++step;
        change();
        ASSERT_TRUE(VantorTest::spinUntil([&] { return settled(); }, 20s)) << shown.size() << " shown";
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

// A window manager that places or sizes the window otherwise than asked, or leaves it as it was: the frames
// go on as soon as it has answered, drawn at the geometry it gave, however long they would wait for the one
// asked for; and the next frames too.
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

class PanelWindowManagerTest : public PanelOnXServer, public ::testing::WithParamInterface<Manager> {};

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
    const auto lastFrame = [&]() -> const Shown* {
        for (auto s = shown.rbegin(); s != shown.rend() && s->step == step; ++s) {
            if (!s->betweenFrames)
                return &*s;
        }
        return nullptr;
    };
    // A frame of this step was drawn at the size the window has, and Qt knows where the window is (a move
    // needs no frame: the server keeps the window's pixels).
    const auto frameAtTheWindowsSize = [&] {
        const QRect given = VantorTest::pictureOf(x11->connection(), window).geometry;
        const Shown* frame = lastFrame();
        return !QQuickTest::qIsPolishScheduled(panel) && frame &&
               frame->picture.geometry.size() == given.size() && panel->geometry() == given;
    };
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(VantorTest::spinUntil(frameAtTheWindowsSize, 20s)) << shown.size() << " shown";
    mapped = true;

    // The banner grows the content: the window asks for more room, the manager answers, a frame follows at
    // what it gave.
    const int answeredBefore = manager.answered();
    ++step;
    lifecycle->model().openLogs();
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] { return manager.answered() > answeredBefore && frameAtTheWindowsSize(); }, 20s))
        << manager.answered() - answeredBefore << " answers, " << shown.size() << " shown";
    const Shown& last = *lastFrame();
    EXPECT_TRUE(lifecycle->model().errorMessage().has_value());
    const VantorTest::CardInPicture card = cardShown(last, false);
    EXPECT_TRUE(card.fault.empty()) << card.fault;
    EXPECT_EQ(card.bottom - card.top + 1, last.picture.geometry.height() - 2 * margin)
        << "the card fills the window";

    // And the frames go on: the desktop turns dark, and the panel with it where the window is, at its size.
    ++step;
    panel->palette()->setSchemeOverride(ColorScheme::dark);
    ASSERT_TRUE(VantorTest::spinUntil(frameAtTheWindowsSize, 20s)) << shown.size() << " shown";
    outline = composite(panelColors(ColorScheme::dark), {&PanelColors::window, &PanelColors::panelOutline});
    windowColor = panelColors(ColorScheme::dark).window;
    const VantorTest::CardInPicture dark = cardShown(*lastFrame(), false);
    EXPECT_TRUE(dark.fault.empty()) << dark.fault;
    panel->hide();
}

INSTANTIATE_TEST_SUITE_P(Managers, PanelWindowManagerTest, ::testing::ValuesIn(managers),
                         [](const ::testing::TestParamInfo<Manager>& param) {
                             return std::string(param.param.name);
                         });

} // namespace ScreenChangeOnXServer
