// The popup without a compositor, shaped to its card, in the frame of a reparenting window manager that
// shapes that frame after the window (StandInWindowManager): at once, only when the test lets it, around a
// wrapper, at a fractional scale, only as it takes the window in, or never. The card grows (the error banner
// comes), shrinks, and grows again.
//
// Each frame the app swaps is checked against the X server as it is then: the frame's shape, as the manager
// set it, must hold all of the window's shape, where the window lies in the frame; the frames wait for the
// top-level frame, not for a wrapper. A manager that shapes its frame only when told holds back every frame
// of the grown card until then. A frame the manager never shaped is not waited for; one it shaped only as it
// took the window in is waited for until the limit, and the frames then go on. Where the manager shapes its
// frame, the limit is an hour: a wait that ought to have ended shows as a panel that never settles, and says
// why.

#include "VantorMac/tests/Shell/PanelOnXServer.h"
#include "VantorMac/tests/Shell/StandInWindowManager.h"

#include <QCursor>
#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>
#include <QtMath>
#include <QtQuickTest/quicktest.h>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace FrameGateOnXServer {

using namespace VantorMac;
using namespace std::chrono_literals;
using Shaping = VantorTest::StandInWindowManager::Shaping;
using VantorTest::rectText;
using VantorTest::XReply;

const QSize screenSize(1920, 1080);

struct Manager {
    const char* name;
    VantorTest::StandInWindowManager::Style style;
    double scale;   // Qt's scale factor for the app; 0: none
    bool bottomBar; // else at the top
    std::chrono::milliseconds limit;
};

const Manager managers[] = {
    {"ShapesItsFrame", {Shaping::atOnce}, 0, false, 1h},
    {"ShapesItsFrameWhenTold", {Shaping::whenTold}, 0, false, 1h},
    {"ShapesItsFrameAroundAWrapper", {Shaping::atOnce, true, {4, 22}}, 0, false, 1h},
    {"ShapesItsFrameAroundAWrapperWhenTold", {Shaping::whenTold, true, {4, 22}}, 0, false, 1h},
    {"ShapesItsFrameAtOneAndAHalf", {Shaping::atOnce}, 1.5, true, 1h},
    {"ShapesItsFrameAtOneAndAHalfWhenTold", {Shaping::whenTold}, 1.5, true, 1h},
    {"NeverShapesItsFrame", {Shaping::never}, 0, false, 1h},
    {"ShapesItsFrameOnlyAsItTakesTheWindowIn", {Shaping::onlyAtMap}, 0, false, 50ms},
};

void PrintTo(const Manager& manager, std::ostream* out) {
    *out << manager.name;
}

// The window and the frame it is in, as the server holds them (its own pixels).
struct FrameOnServer {
    // Whether the window shows: a frame drawn as it went away is never seen.
    bool viewable = false;
    // The windows between the window and the root, the frame last.
    int depth = 0;
    // The window's shape, in it; the frame's, in the frame; where the window lies in the frame.
    QRect window;
    QRect frame;
    bool frameShaped = false;
    QPoint offset;
    bool holdsWindow() const { return frame.contains(window.translated(offset)); }
    std::string text() const {
        return "window shaped " + rectText(window) + " at " + std::to_string(offset.x()) + "," +
               std::to_string(offset.y()) + " in its frame (" + std::to_string(depth) + " up), shaped " +
               (frameShaped ? rectText(frame) : "not at all");
    }
};

// The bounding shape of `window` (extents; the window's own rectangle where it has none), and whether it has
// one.
std::pair<QRect, bool> boundingOf(xcb_connection_t* connection, xcb_window_t window) {
    const XReply<xcb_shape_query_extents_reply_t> extents(
        xcb_shape_query_extents_reply(connection, xcb_shape_query_extents(connection, window), nullptr));
    if (extents && extents->bounding_shaped)
        return {QRect(extents->bounding_shape_extents_x, extents->bounding_shape_extents_y,
                      extents->bounding_shape_extents_width, extents->bounding_shape_extents_height),
                true};
    const XReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    return {geometry ? QRect(0, 0, geometry->width, geometry->height) : QRect(), false};
}

FrameOnServer frameOnHeldServer(xcb_connection_t* connection, xcb_window_t window) {
    FrameOnServer f;
    const XReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    f.viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    xcb_window_t top = window;
    while (true) {
        const XReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, top), nullptr));
        if (!tree || tree->parent == XCB_NONE || tree->parent == tree->root)
            break;
        top = tree->parent;
        ++f.depth;
    }
    f.window = boundingOf(connection, window).first;
    std::tie(f.frame, f.frameShaped) = boundingOf(connection, top);
    const XReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, top, 0, 0), nullptr));
    if (origin)
        f.offset = QPoint(origin->dst_x, origin->dst_y);
    return f;
}

// Read with the server held, all of it as it was at one moment: the manager may take the window out of its
// frame and destroy the frame meanwhile.
FrameOnServer frameOnServer(xcb_connection_t* connection, xcb_window_t window) {
    xcb_grab_server(connection);
    const FrameOnServer f = frameOnHeldServer(connection, window);
    xcb_ungrab_server(connection);
    xcb_flush(connection);
    return f;
}

// A frame the app swapped, and the frame it was in then.
struct Swap {
    int step;
    bool told;     // the manager had been told to shape its frame
    size_t ranOut; // waits that had run out by then
    FrameOnServer frame;
};

// The lines the app logs when a wait for the manager runs out.
std::mutex ranOutMutex;
std::vector<std::string> ranOutLines;
QtMessageHandler previousHandler = nullptr;

void collectRanOut(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("in vain"))) {
        const std::lock_guard lock(ranOutMutex);
        ranOutLines.push_back(message.toStdString());
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

size_t ranOutSoFar() {
    const std::lock_guard lock(ranOutMutex);
    return ranOutLines.size();
}

class PanelFrameGateOnXServerTest : public VantorTest::PanelOnXServer,
                                    public ::testing::WithParamInterface<Manager> {
protected:
    void TearDown() override {
        if (reader)
            xcb_disconnect(reader);
        if (previousHandler) {
            qInstallMessageHandler(previousHandler);
            previousHandler = nullptr;
        }
        VantorTest::PanelOnXServer::TearDown();
    }

    // The desktop as the server has it (its pixels): the free area beside the bar, no compositor, the pointer
    // on the tray icon.
    void setUpNativeDesktop(const QRect& workArea, QPoint icon) {
        desktop.emplace(qEnvironmentVariable("DISPLAY"));
        ASSERT_TRUE(desktop->isConnected());
        desktop->setWorkArea(workArea);
        QScreen* screen = QGuiApplication::primaryScreen();
        ratio = screen->devicePixelRatio();
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] { return screen->availableGeometry().height() < screen->geometry().height(); }, 10s))
            << rectText(screen->availableGeometry());
        const QPoint logicalIcon(qRound(icon.x() / ratio), qRound(icon.y() / ratio));
        QCursor::setPos(logicalIcon);
        ASSERT_TRUE(VantorTest::spinUntil([&] { return QCursor::pos() == logicalIcon; }, 10s));
    }

    // Read on a connection of the test's own: reading on Qt's would send what Qt has not sent yet.
    FrameOnServer frameNow() const { return frameOnServer(reader, window); }

    // The card's part of the window as the server should hold it: as tall as the content, at the edge next to
    // the icon, its edges rounded to the pixels as the scene graph places the card's.
    QRect cardOnServer() const {
        const QSize size = panel->size();
        const int height = std::min(qCeil(root->implicitHeight()), size.height());
        const QRect card(0, GetParam().bottomBar ? size.height() - height : 0, size.width(), height);
        return QRectF(card.x() * ratio, card.y() * ratio, card.width() * ratio, card.height() * ratio)
            .toRect();
    }

    // The step is done: laid out, its last frame drawn, the content as it is, and the window shaped to it.
    bool settledAtTheContent() {
        const VantorTest::Shown* frame = lastFrame();
        return !QQuickTest::qIsPolishScheduled(panel) && !stack->property("changing").toBool() && frame &&
               frame->step == step && frame->contentHeight == qCeil(root->implicitHeight()) &&
               frameNow().window == cardOnServer();
    }

    int framesOfStep(int s) const {
        const std::lock_guard lock(swapsMutex);
        return int(
            std::count_if(swaps.begin(), swaps.end(), [s](const Swap& swap) { return swap.step == s; }));
    }

    // Why the panel has not settled, for a failure's message.
    std::string notSettled(const VantorTest::StandInWindowManager& manager) {
        std::string why = shownSoFar() + "\n  on the server: " + frameNow().text() + "; the card would be " +
                          rectText(cardOnServer()) + "; the manager shaped its frame " +
                          std::to_string(manager.framesShaped()) + " times";
        const std::lock_guard lock(ranOutMutex);
        for (const std::string& line : ranOutLines)
            why += "\n  " + line;
        if (ranOutLines.empty())
            why += "\n  no wait ran out: the frames may still wait for the manager's frame";
        return why;
    }

    xcb_connection_t* reader = nullptr;
    qreal ratio = 1;
    bool told = false;
    mutable std::mutex swapsMutex;
    std::vector<Swap> swaps;
    // The frames due, held or drawn.
    std::unique_ptr<VantorTest::WindowEvents> updates;
    int updateRequests = 0;
};

TEST_P(PanelFrameGateOnXServerTest, FramesWaitUntilTheManagersFrameHoldsTheWindowsShape) {
    const Manager& m = GetParam();
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::XServerSetup setup;
        setup.scale = m.scale;
        VantorTest::runCurrentTestOnXServer(screenSize, setup);
        return;
    }
    {
        const std::lock_guard lock(ranOutMutex);
        ranOutLines.clear();
    }
    previousHandler = qInstallMessageHandler(collectRanOut);
    ASSERT_NO_FATAL_FAILURE(m.bottomBar ? setUpNativeDesktop({0, 0, 1920, 1041}, {1792, 1060})
                                        : setUpNativeDesktop({0, 27, 1920, 1053}, {1792, 13}));
    ASSERT_EQ(ratio, m.scale > 0 ? m.scale : 1.0);
    VantorTest::StandInWindowManager manager;
    ASSERT_NO_FATAL_FAILURE(manager.start(qEnvironmentVariable("DISPLAY"), m.style));
    ASSERT_NO_FATAL_FAILURE(launch());
    reader = xcb_connect(qEnvironmentVariable("DISPLAY").toLatin1().constData(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(reader));
    ASSERT_EQ(margin, 0) << "without a compositor, the window is shaped to the card";
    panel->setGeometryWaitLimit(m.limit);
    QObject::connect(
        panel, &QQuickWindow::frameSwapped, panel,
        [this] {
            // Once the server has what the swap sent: the frame as it showed it.
            VantorTest::waitForServer(x11->connection());
            const Swap swap{step, told, ranOutSoFar(), frameNow()};
            const std::lock_guard lock(swapsMutex);
            swaps.push_back(swap);
        },
        Qt::DirectConnection);
    updates = std::make_unique<VantorTest::WindowEvents>(std::vector{QEvent::UpdateRequest},
                                                         [this] { ++updateRequests; });
    panel->installEventFilter(updates.get());
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(VantorTest::spinUntil([&] { return settledAtTheContent(); }, 20s)) << notSettled(manager);
    ASSERT_EQ(manager.windowsTaken(), 1);
    // The window is where the manager put it, in its frame.
    const FrameOnServer opened = frameNow();
    EXPECT_EQ(opened.depth, m.style.wrapper ? 2 : 1) << opened.text();
    EXPECT_EQ(opened.offset, m.style.offset) << opened.text();
    EXPECT_EQ(opened.frameShaped, m.style.shaping != Shaping::never) << opened.text();

    VantorModel& model = lifecycle->model();
    struct Step {
        const char* name;
        bool grows;
        std::function<void()> change;
    };
    const std::vector<Step> steps = {
        {"the banner comes", true,
         [&] {
             model.openLogs();
         }},
        {"the banner goes", false,
         [&] {
             model.clearError();
         }},
        {"the banner comes again, before the manager took up its going", true,
         [&] {
             model.openLogs();
         }},
        {"the banner goes again", false,
         [&] {
             model.clearError();
         }},
        // Withdrawn, the window leaves its frame, and goes into a new one as it shows again.
        {"put away and opened again", false,
         [&] {
             lifecycle->tray()->togglePanel();
             ASSERT_FALSE(panel->isVisible());
             lifecycle->tray()->togglePanel();
             ASSERT_TRUE(panel->isVisible());
         }},
        {"the banner comes in the new frame", true,
         [&] {
             model.openLogs();
         }},
    };
    std::vector<int> heights{frameNow().window.height()};
    std::vector<size_t> ranOutBefore;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ++step;
        ranOutBefore.push_back(ranOutSoFar());
        const int updatesBefore = updateRequests;
        const int heightBefore = frameNow().window.height();
        told = false;
        ASSERT_NO_FATAL_FAILURE(s.change());
        if (s.grows && m.style.shaping == Shaping::whenTold) {
            // The app took up the change: what shows of the window grew, and a frame was due since. It was
            // held: the manager's frame does not follow until told.
            ASSERT_TRUE(VantorTest::spinUntil(
                [&] { return updateRequests > updatesBefore && frameNow().window.height() > heightBefore; },
                20s))
                << notSettled(manager);
            EXPECT_EQ(framesOfStep(step), 0)
                << "frames drawn before the manager's frame held the window: " << frameNow().text();
            told = true;
            manager.shapeNow();
        }
        // Taken up, the change may grow the card on (a layout that follows): the manager is told again each
        // time its frame cuts the window.
        std::optional<QRect> toldFor;
        const auto tellWhereCut = [&] {
            const FrameOnServer now = frameNow();
            if (!told || now.holdsWindow() || toldFor == now.window)
                return;
            toldFor = now.window;
            manager.shapeNow();
        };
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] {
                if (m.style.shaping == Shaping::whenTold)
                    tellWhereCut();
                return settledAtTheContent();
            },
            20s))
            << notSettled(manager);
        if (s.grows && ratio != std::floor(ratio)) {
            // The premise at a fractional scale: the grown card's top and height each end mid-pixel, where
            // rounding them one by one overshoots the pixels the window system holds for the card.
            const int content = qCeil(root->implicitHeight());
            const qreal top = (panel->height() - content) * ratio;
            EXPECT_TRUE(top != std::floor(top) && content * ratio != std::floor(content * ratio))
                << "a card " << content << " tall in a window " << panel->height() << " tall";
        }
        EXPECT_GT(framesOfStep(step), 0);
        // Where the manager never follows, each growth waits for it in vain, and only a growth.
        if (m.style.shaping == Shaping::onlyAtMap) {
            EXPECT_EQ(ranOutSoFar() > ranOutBefore.back(), s.grows);
        }
        heights.push_back(frameNow().window.height());
    }
    // The premise: the card grew, shrank back, and grew and shrank again.
    EXPECT_LT(heights[0], heights[1]);
    EXPECT_EQ(heights[2], heights[0]);
    EXPECT_EQ(heights[3], heights[1]);
    EXPECT_EQ(heights[4], heights[0]);
    EXPECT_EQ(heights[5], heights[0]);
    EXPECT_EQ(heights[6], heights[1]);
    EXPECT_EQ(manager.windowsTaken(), 2);

    const std::vector<Swap> all = [&] {
        const std::lock_guard lock(swapsMutex);
        return swaps;
    }();
    for (size_t i = 0; i < all.size(); ++i) {
        const Swap& s = all[i];
        SCOPED_TRACE("frame " + std::to_string(i) + " of step " + std::to_string(s.step) + ": " +
                     s.frame.text());
        // Drawn as the window went away: never shown.
        if (!s.frame.viewable)
            continue;
        if (m.style.shaping == Shaping::onlyAtMap && s.step > 0 && !s.frame.holdsWindow()) {
            // The manager never follows: the frames go on once the wait for it ran out.
            EXPECT_GT(s.ranOut, ranOutBefore[size_t(s.step - 1)]) << "drawn cut before the wait ran out";
            continue;
        }
        EXPECT_TRUE(s.frame.holdsWindow()) << "a frame drawn that the manager's frame cuts";
        if (s.step > 0 && steps[size_t(s.step - 1)].grows && m.style.shaping == Shaping::whenTold) {
            EXPECT_TRUE(s.told) << "a frame of the grown card drawn before the manager shaped its frame";
        }
    }
    const size_t ranOut = ranOutSoFar();
    if (m.style.shaping == Shaping::onlyAtMap) {
        const std::lock_guard lock(ranOutMutex);
        for (const std::string& line : ranOutLines)
            EXPECT_NE(line.find("a frame's shape"), std::string::npos) << line;
    } else {
        EXPECT_EQ(ranOut, 0u) << "a wait ran out: " << notSettled(manager);
    }
    panel->hide();
}

INSTANTIATE_TEST_SUITE_P(Managers, PanelFrameGateOnXServerTest, ::testing::ValuesIn(managers),
                         [](const ::testing::TestParamInfo<Manager>& param) {
                             return std::string(param.param.name);
                         });

} // namespace FrameGateOnXServer
