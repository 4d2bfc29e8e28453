// The keyboard on a desktop with a real window manager, where another application's window holds it: the
// panel takes it as it opens (Tab rings its first control, keys reach it and not the other window), and gives
// it back to that window as it goes, whether put away by Esc or by a press elsewhere that takes no keyboard
// (on the desktop's bar). A window that takes the keyboard while the panel shows puts the panel away: another
// one the user brings forward (as Alt+Tab asks the manager to), and one that opens.

#include "VantorMac/tests/Shell/PanelOnXServer.h"
#include "VantorMac/tests/Shell/RealDesktop.h"

#include <X11/keysym.h>

#include <gtest/gtest.h>

namespace KeyboardOnDesktop {

using namespace std::chrono_literals;
using VantorTest::WindowManager;

struct Manager {
    const char* name;
    WindowManager manager;
};

void PrintTo(const Manager& manager, std::ostream* out) {
    *out << manager.name;
}

class PanelKeyboardOnDesktopTest : public VantorTest::PanelOnXServer,
                                   public ::testing::WithParamInterface<Manager> {
protected:
    // The window that has the keyboard.
    xcb_window_t focus() { return desktop->keyboardFocus(); }

    // Opens the panel by a click on the tray icon, as a tray host reports it, and waits until it has the
    // keyboard.
    void openByIcon() {
        desktop->click(icon);
        lifecycle->tray()->togglePanel();
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] {
                return panel->isVisible() && panel->isActive() && focus() == window &&
                       !QQuickTest::qIsPolishScheduled(panel);
            },
            10s))
            << "shown " << panel->isVisible() << ", active " << panel->isActive();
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
            10s));
    }

    // The panel went, and the window that had the keyboard before it has it again: a key typed reaches it.
    void expectKeyboardBackInEditor() {
        ASSERT_TRUE(VantorTest::spinUntil([&] { return !panel->isVisible() && focus() == editor; }, 10s))
            << "the keyboard is on " << focus() << ", not on the window that had it, " << editor;
        const int keys = desktop->heard(editor).keys;
        desktop->typeKey(XK_a);
        EXPECT_TRUE(VantorTest::spinUntil([&] { return desktop->heard(editor).keys > keys; }, 10s))
            << "a key typed does not reach the window that had the keyboard";
    }

    QPoint icon;
    xcb_window_t editor = XCB_NONE;
};

TEST_P(PanelKeyboardOnDesktopTest, ThePanelTakesTheKeyboardAndGivesItBackToTheWindowThatHadIt) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::XServerSetup setup;
        setup.manager = GetParam().manager;
        VantorTest::runCurrentTestOnXServer(QSize(1920, 1080), setup);
        return;
    }
    desktop.emplace(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(desktop->isConnected());
    const QRect bar(0, 0, 1920, 27);
    desktop->createBar(bar, true);
    icon = QPoint(1792, 13);
    // Another application's window, away from where the panel opens, holding the keyboard: the user clicked
    // it, and the manager gave it the keyboard.
    const QRect editorRect(100, 200, 800, 600);
    editor = desktop->createAppWindow(editorRect, VantorTest::beneathPixel, true);
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] {
            if (desktop->deepestWindowAt(editorRect.center()) == editor && focus() != editor)
                desktop->click(editorRect.center());
            return focus() == editor;
        },
        10s))
        << "the editor has no keyboard";
    ASSERT_NO_FATAL_FAILURE(launch());

    // Opened: the panel has the keyboard, and keys reach it, not the editor.
    const int editorKeys = desktop->heard(editor).keys;
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    ASSERT_NO_FATAL_FAILURE(tab());
    EXPECT_EQ(panel->activeFocusItem()->objectName().toStdString(), "vantor.allowPairing");
    ASSERT_NO_FATAL_FAILURE(tab());
    EXPECT_EQ(desktop->heard(editor).keys, editorKeys) << "keys typed in the panel reached the editor";

    // Put away by Esc.
    desktop->typeKey(XK_Escape);
    ASSERT_NO_FATAL_FAILURE(expectKeyboardBackInEditor());

    // Put away by a press on the bar, which takes no keyboard.
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    desktop->click(QPoint(900, bar.center().y()));
    ASSERT_NO_FATAL_FAILURE(expectKeyboardBackInEditor());

    // Another window brought forward, as Alt+Tab asks the manager to.
    const xcb_window_t browser =
        desktop->createAppWindow(QRect(120, 240, 700, 500), VantorTest::beneathPixel, true);
    // The manager gives the new window the keyboard as it shows it; then the user goes back to the editor.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return focus() == browser; }, 10s));
    desktop->activate(editor);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return focus() == editor; }, 10s));
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    desktop->activate(browser);
    EXPECT_TRUE(VantorTest::spinUntil([&] { return !panel->isVisible() && focus() == browser; }, 10s))
        << "the panel still shows as another window took the keyboard";

    // A window that opens and takes the keyboard.
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    const xcb_window_t dialog =
        desktop->createAppWindow(QRect(300, 300, 300, 200), VantorTest::beneathPixel, true);
    // Shown by the manager, it asks for the keyboard, as an application does.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return desktop->viewable(dialog); }, 10s));
    desktop->activate(dialog);
    EXPECT_TRUE(VantorTest::spinUntil([&] { return !panel->isVisible() && focus() == dialog; }, 10s))
        << "the panel still shows as a window that opened took the keyboard";
}

INSTANTIATE_TEST_SUITE_P(Managers, PanelKeyboardOnDesktopTest,
                         ::testing::Values(Manager{"Xfwm4", WindowManager::xfwm4},
                                           Manager{"Openbox", WindowManager::openbox}),
                         [](const ::testing::TestParamInfo<Manager>& param) {
                             return std::string(param.param.name);
                         });

} // namespace KeyboardOnDesktop
