#pragma once

// The app's panel on a desktop with a real window manager, another application's window holding the keyboard
// before the panel opens: the keyboard as the user meets it, the server's focus read at each step.

#include "VantorMac/tests/Shell/PanelOnXServer.h"
#include "VantorMac/tests/Shell/PanelShown.h"
#include "VantorMac/tests/Shell/RealDesktop.h"

#include <QElapsedTimer>
#include <QLineF>

#include <X11/keysym.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace KeyboardOnDesktop {

using namespace std::chrono_literals;
using VantorTest::Compositor;
using VantorTest::WindowManager;

struct Manager {
    const char* name;
    WindowManager manager;
    Compositor compositor = Compositor::none;
};

inline void PrintTo(const Manager& manager, std::ostream* out) {
    *out << manager.name;
}

inline std::string managerName(const ::testing::TestParamInfo<Manager>& param) {
    return param.param.name;
}

class KeyboardOnDesktop : public VantorTest::PanelOnXServer {
protected:
    // Runs the test again in a child on an X server with `manager` beside it, and says so; in the child,
    // where it does its work, says no.
    static bool runOnXServer(const Manager& manager) {
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            return false;
        VantorTest::XServerSetup setup;
        setup.manager = manager.manager;
        setup.compositor = manager.compositor;
        VantorTest::runCurrentTestOnXServer(QSize(1920, 1080), setup);
        return true;
    }

    // The desktop: a bar at the top with the tray icon, and the editor, another application's window that
    // holds the keyboard, away from where the panel opens: the user clicked it, and the manager gave it the
    // keyboard. Then the app, in its tray.
    void setUpDesktopWithEditor(const QRect& editorRect = QRect(100, 200, 800, 600)) {
        desktop.emplace(qEnvironmentVariable("DISPLAY"));
        ASSERT_TRUE(desktop->isConnected());
        barWindow = desktop->createBar(bar, true);
        editor = desktop->createAppWindow(editorRect, VantorTest::beneathPixel, true);
        ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(editor));
        ASSERT_NO_FATAL_FAILURE(launch());
        QObject::connect(panel, &QWindow::visibleChanged, panel, [this](bool visible) {
            if (!visible)
                ++hides;
        });
    }

    // The user clicks `window` where it shows, until the manager has given it the keyboard.
    void giveKeyboardByClick(xcb_window_t window) {
        // A click carried out: the window heard it (the server may carry out the pointer's moves a while
        // after it took them). Clicked again only then.
        int presses = -1;
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] {
                const std::optional<QPoint> at = shownPointOf(window);
                const int heard = desktop->heard(window).presses;
                if (at && focus() != window && heard > presses) {
                    presses = heard;
                    desktop->click(*at);
                }
                return focus() == window;
            },
            10s))
            << "the window has no keyboard: it is on " << focus() << "; the window "
            << (desktop->viewable(window) ? "shows" : "does not show") << ", is "
            << (desktop->managed(window) ? "" : "not ") << "managed, and heard "
            << desktop->heard(window).presses << " presses";
    }

    // A point where `window` shows and takes the pointer; none while it does not show.
    std::optional<QPoint> shownPointOf(xcb_window_t window) {
        if (!desktop->viewable(window))
            return std::nullopt;
        const std::optional<QRect> rect = desktop->rootGeometry(window);
        if (!rect)
            return std::nullopt;
        for (const QPoint at : {rect->center(), rect->topLeft() + QPoint(20, 20)}) {
            if (desktop->deepestWindowAt(at) == window)
                return at;
        }
        return std::nullopt;
    }

    // The window that has the keyboard.
    xcb_window_t focus() { return desktop->keyboardFocus(); }

    // A window that shows beside the others and never takes the keyboard (a notice, a second terminal not
    // used yet).
    xcb_window_t showUnusedWindow(const QRect& rect) {
        const xcb_window_t unused = desktop->createAppWindow(rect, VantorTest::beneathPixel, false);
        EXPECT_TRUE(VantorTest::spinUntil(
            [&] { return desktop->viewable(unused) && desktop->managed(unused); }, 10s));
        return unused;
    }

    // Opens the panel by a click on the tray icon, as a tray host reports it, and waits until it has the
    // keyboard.
    void openByIcon() {
        // Once the press that last put the panel away no longer counts: a tray's click that comes with that
        // press closes it, and this one is to open it.
        ASSERT_TRUE(VantorTest::spinUntil([&] { return !panel->hidByClickElsewhereRecently(); }, 10s));
        clickIcon();
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] {
                return panel->isVisible() && panel->isActive() && focus() == window &&
                       !QQuickTest::qIsPolishScheduled(panel);
            },
            10s))
            << "shown " << panel->isVisible() << ", active " << panel->isActive();
    }

    // A click on the tray icon, as a tray host reports it to the app: once the button went up on the bar.
    void clickIcon() {
        // Nothing lies over the icon (xfwm4 maps a window over the whole screen for a moment as it starts).
        ASSERT_TRUE(VantorTest::spinUntil([&] { return desktop->deepestWindowAt(icon) == barWindow; }, 10s))
            << "the bar does not show at the icon";
        const int releases = desktop->heard(barWindow).releases;
        desktop->click(icon);
        ASSERT_TRUE(VantorTest::spinUntil([&] { return desktop->heard(barWindow).releases > releases; }, 10s))
            << "the click never reached the bar";
        lifecycle->tray()->togglePanel();
    }

    // Types Tab: the keyboard's focus moves on in the panel, to a control that shows its ring.
    void tab() {
        QQuickItem* before = panel->activeFocusItem();
        desktop->typeKey(XK_Tab);
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] {
                QQuickItem* now = panel->activeFocusItem();
                return now && now != before && now->activeFocusOnTab() &&
                       now->property("visualFocus").toBool();
            },
            10s))
            << "a Tab typed does not reach the panel";
    }

    // The panel went, and `to` has the keyboard: a key typed reaches it.
    void expectKeyboardWith(xcb_window_t to, const char* which) {
        ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(to, which, [&] { return desktop->heard(to).keys; }));
    }
    // The same for a window of another program's, which counts the keys it gets itself (`keys`).
    void expectKeyboardWith(xcb_window_t to, const char* which, const std::function<int()>& keys) {
        ASSERT_TRUE(VantorTest::spinUntil([&] { return !panel->isVisible() && focus() == to; }, 10s))
            << "the keyboard is on " << focus() << ", not on " << which << ", " << to << "; the panel "
            << (panel->isVisible() ? "shows" : "went");
        const int before = keys();
        desktop->typeKey(XK_a);
        EXPECT_TRUE(VantorTest::spinUntil([&] { return keys() > before; }, 10s))
            << "a key typed does not reach " << which;
    }

    // The panel shows and has the keyboard: a Tab typed reaches it.
    void expectKeyboardOnPanel() {
        ASSERT_TRUE(VantorTest::spinUntil([&] { return focus() == window; }, 10s))
            << "the keyboard is on " << focus() << ", not on the panel; the panel "
            << (panel->isVisible() ? "shows" : "went");
        EXPECT_TRUE(panel->isVisible());
        ASSERT_NO_FATAL_FAILURE(tab());
        EXPECT_TRUE(panel->isVisible());
    }

    // Closes `window` (its application destroys it) and waits until the manager has let it go and done what
    // it does then (handing the keyboard on, which the panel answers next), so that the test's next step
    // comes after.
    void closeWindow(xcb_window_t window) {
        desktop->destroyWindow(window);
        ASSERT_TRUE(VantorTest::spinUntil([&] { return !desktop->managed(window); }, 10s))
            << "the manager still handles a window that closed";
        ASSERT_TRUE(desktop->managerCaughtUp()) << "the manager never answered a request for a frame";
    }

    // Does `step` (a window closing, hiding) once the manager has had what came before (the panel's take of
    // the keyboard among it: a manager still holding another window to have the keyboard hands nothing on),
    // and waits until the manager has moved the keyboard off the panel.
    void handingOn(const std::function<void()>& step, const char* what) {
        desktop->watchFocus(window);
        ASSERT_TRUE(desktop->managerCaughtUp()) << "the manager never answered a request for a frame";
        const int outs = desktop->heard(window).focusOuts;
        ASSERT_NO_FATAL_FAILURE(step());
        ASSERT_TRUE(VantorTest::spinUntil([&] { return desktop->heard(window).focusOuts > outs; }, 10s))
            << "the manager left the keyboard where it was as " << what;
    }

    // Holds the app, as a busy machine does (its thread does nothing else), until `done` or 10 s: what the
    // server tells it meanwhile waits.
    bool holdAppUntil(const std::function<bool()>& done) {
        QElapsedTimer held;
        held.start();
        while (!done()) {
            if (held.elapsed() > 10000)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // The card on the screen, in the server's pixels (the tests run at scale 1).
    QRect card() const { return VantorTest::cardShown(*panel); }

    // The pointer goes to `to` in steps of a few pixels, as a hand moves it.
    void moveInSteps(QPoint from, QPoint to) {
        const int steps = std::max(1, int(QLineF(from, to).length() / 6));
        for (int i = 1; i <= steps; ++i) {
            desktop->moveTo(from + (to - from) * i / steps);
            desktop->sync();
            QCoreApplication::processEvents();
        }
    }

    const QRect bar{0, 0, 1920, 27};
    const QPoint icon{1792, 13};
    xcb_window_t barWindow = XCB_NONE;
    xcb_window_t editor = XCB_NONE;
    int hides = 0;
};

} // namespace KeyboardOnDesktop
