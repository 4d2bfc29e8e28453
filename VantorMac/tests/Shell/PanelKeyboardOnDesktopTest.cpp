// The keyboard on desktops with a real window manager, where another application's window holds it before the
// panel opens. The panel takes it as it opens (Tab rings its first control, keys reach it and not the other
// window) and gives it back to that window as it goes, whether put away by Esc, by the tray icon or by a
// press elsewhere that takes no keyboard (on the desktop's bar). A press on another window gives that window
// the keyboard, also where the manager answers the press late. A window that takes the keyboard while the
// panel shows puts the panel away: another one the user brings forward (as Alt+Tab asks the manager to), and
// one that opens. What moves the keyboard without the user asking for another window leaves the panel open
// with the keyboard: another program's grab of the keyboard, the manager parking the keyboard on a window of
// its own as a window closes, and, where the keyboard follows the pointer, the pointer's way over other
// windows.

#include "VantorMac/tests/Shell/KeyboardOnDesktop.h"

namespace KeyboardOnDesktop {

// ---------------------------------------------------------------------------------------------------------------
// What the panel does with the keyboard under managers whose keyboard goes to the window clicked, and under
// i3 and icewm (which focus with the time of the last event they saw, not the server's).

class PanelKeyboardOnDesktopTest : public KeyboardOnDesktop, public ::testing::WithParamInterface<Manager> {};

TEST_P(PanelKeyboardOnDesktopTest, ThePanelTakesTheKeyboardAndGivesItBackToTheWindowThatHadIt) {
    if (runOnXServer(GetParam()))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpDesktopWithEditor());

    // Opened: the panel has the keyboard, and keys reach it, not the editor.
    const int editorKeys = desktop->heard(editor).keys;
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    ASSERT_NO_FATAL_FAILURE(tab());
    EXPECT_EQ(panel->activeFocusItem()->objectName().toStdString(), "vantor.allowPairing");
    ASSERT_NO_FATAL_FAILURE(tab());
    EXPECT_EQ(desktop->heard(editor).keys, editorKeys) << "keys typed in the panel reached the editor";

    // Put away by Esc.
    desktop->typeKey(XK_Escape);
    ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(editor, "the window that had it"));

    // Put away by a press on the bar, which takes no keyboard.
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    desktop->click(QPoint(900, bar.center().y()));
    ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(editor, "the window that had it"));

    // Put away by the tray icon: its press closes the panel, and the tray's click that comes with it opens
    // nothing.
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    ASSERT_NO_FATAL_FAILURE(clickIcon());
    ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(editor, "the window that had it"));

    // Another window brought forward, as Alt+Tab asks the manager to.
    const xcb_window_t browser =
        desktop->createAppWindow(QRect(120, 240, 700, 500), VantorTest::beneathPixel, true);
    // Shown by the manager, it asks for the keyboard as an application does; then the user goes back to the
    // editor.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return desktop->viewable(browser); }, 10s));
    desktop->activate(browser);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return focus() == browser; }, 10s));
    desktop->activate(editor);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return focus() == editor; }, 10s));
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    desktop->activate(browser);
    ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(browser, "the window brought forward"));

    // A window that opens and takes the keyboard.
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    const xcb_window_t dialog =
        desktop->createAppWindow(QRect(300, 300, 300, 200), VantorTest::beneathPixel, true);
    // Shown by the manager, it asks for the keyboard, as an application does.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return desktop->viewable(dialog); }, 10s));
    desktop->activate(dialog);
    ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(dialog, "the window that opened"));
}

INSTANTIATE_TEST_SUITE_P(Managers, PanelKeyboardOnDesktopTest,
                         ::testing::Values(Manager{"Xfwm4", WindowManager::xfwm4},
                                           Manager{"Openbox", WindowManager::openbox},
                                           Manager{"I3", WindowManager::i3},
                                           Manager{"Icewm", WindowManager::icewm}),
                         managerName);

// ---------------------------------------------------------------------------------------------------------------
// A press on another window gives it the keyboard, also where the manager answers the press after the panel
// went: the manager focuses the window with the press's time, which the panel's hand-back must not overtake.

class PanelPressElsewhereTest : public KeyboardOnDesktop, public ::testing::WithParamInterface<Manager> {};

TEST_P(PanelPressElsewhereTest, AWindowPressedGetsTheKeyboardThoughTheManagerAnswersLate) {
    if (runOnXServer(GetParam()))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpDesktopWithEditor());
    const xcb_window_t other =
        desktop->createAppWindow(QRect(100, 850, 800, 180), VantorTest::beneathPixel, true);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return shownPointOf(other).has_value(); }, 10s));
    const QPoint onOther = *shownPointOf(other);
    // The manager gave the new window the keyboard: the user goes back to the editor.
    ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(editor));
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    const int pressesBefore = desktop->heard(other).presses;
    {
        // The manager is held up from just before the press until the panel has gone and let the keyboard
        // go: whatever the panel asks of the server for the press is done before the manager's answer.
        VantorTest::StoppedWindowManager late;
        ASSERT_TRUE(late.stopped());
        desktop->click(onOther);
        // Until the manager answers, the window that had the keyboard has it back (or the one pressed, where
        // the manager named that one active already).
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] { return !panel->isVisible() && (focus() == editor || focus() == other); }, 10s))
            << "the keyboard is on " << focus() << ", not on the window that had it, " << editor
            << ", nor on the one pressed, " << other;
    }
    // The manager focuses the window, then lets the press through to it.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return desktop->heard(other).presses > pressesBefore; }, 10s))
        << "the press never reached the window";
    ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(other, "the window pressed"));
    EXPECT_EQ(hides, 1);
}

INSTANTIATE_TEST_SUITE_P(Managers, PanelPressElsewhereTest,
                         ::testing::Values(Manager{"Xfwm4", WindowManager::xfwm4, Compositor::xfwm4},
                                           Manager{"Openbox", WindowManager::openbox}),
                         managerName);

// ---------------------------------------------------------------------------------------------------------------
// What moves the keyboard without the user choosing another window.

class PanelKeyboardKeptTest : public KeyboardOnDesktop {};

// Another program grabs the keyboard for a moment, as a global shortcut held or an input method's switcher
// does: no other window took it, and the panel has it again when the grab ends.
TEST_F(PanelKeyboardKeptTest, AnotherProgramsGrabOfTheKeyboardLeavesThePanelOpen) {
    if (runOnXServer({"Xfwm4", WindowManager::xfwm4}))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpDesktopWithEditor());
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    ASSERT_TRUE(desktop->grabKeyboard());
    // Held for half a second, as a hand holds a shortcut: the window is told it lost the keyboard at once,
    // and a key typed meanwhile goes to the program that grabs it.
    QElapsedTimer held;
    held.start();
    const int grabbed = desktop->heard(desktop->root()).keys;
    desktop->typeKey(XK_a);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return desktop->heard(desktop->root()).keys > grabbed; }, 10s))
        << "the grab never took the keyboard";
    ASSERT_TRUE(VantorTest::spinUntil([&] { return held.elapsed() >= 500; }, 10s));
    desktop->ungrabKeyboard();
    // A key typed once it ends reaches the panel.
    EXPECT_TRUE(panel->isVisible());
    ASSERT_NO_FATAL_FAILURE(tab());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(hides, 0);
}

// xfwm4 puts the keyboard on a window of its own when any window goes, one that never takes the keyboard
// included: nobody asked for another window, and the panel takes the keyboard back.
TEST_F(PanelKeyboardKeptTest, AWindowClosingUnderXfwm4LeavesThePanelTheKeyboard) {
    if (runOnXServer({"Xfwm4", WindowManager::xfwm4}))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpDesktopWithEditor());
    const xcb_window_t notice =
        desktop->createAppWindow(QRect(100, 850, 400, 120), VantorTest::beneathPixel, false);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return desktop->viewable(notice); }, 10s));
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    // The manager moves the keyboard to its own window, and the panel takes it back: a Tab typed reaches it.
    ASSERT_NO_FATAL_FAILURE(handingOn([&] { desktop->destroyWindow(notice); }, "the window closed"));
    ASSERT_NO_FATAL_FAILURE(expectKeyboardOnPanel());
    EXPECT_EQ(hides, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Where the keyboard follows the pointer, the pointer's way from the icon to the card crosses whatever lies
// beneath, and the manager gives that window the keyboard: the panel stays, and takes the keyboard when the
// pointer comes onto the card. A press elsewhere, a window brought forward (Alt+Tab) and a window that opens
// still put it away.

class PanelFollowingThePointerTest : public KeyboardOnDesktop, public ::testing::WithParamInterface<Manager> {
protected:
    // The pointer onto the middle of the card, until the panel has the keyboard.
    void ontoTheCard(QPoint from) {
        moveInSteps(from, card().center());
        ASSERT_TRUE(VantorTest::spinUntil([&] { return focus() == window; }, 10s))
            << "the pointer is on the card, and the keyboard on " << focus();
        EXPECT_TRUE(panel->isVisible());
    }
};

TEST_P(PanelFollowingThePointerTest, ThePanelStaysWhileThePointerCrossesOtherWindows) {
    if (runOnXServer(GetParam()))
        return;
    const bool tiling = GetParam().manager == WindowManager::i3;
    // The editor on the left; another window beside it, beneath the panel's room and beyond (a tiling manager
    // puts them side by side as it will).
    ASSERT_NO_FATAL_FAILURE(setUpDesktopWithEditor());
    const xcb_window_t beneath =
        desktop->createAppWindow(QRect(1000, 27, 920, 1053), VantorTest::beneathPixel, true);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return desktop->viewable(beneath); }, 10s));
    ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(editor));
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    const QRect shown = card();
    ASSERT_TRUE(shown.top() > bar.bottom() + 1) << "no gap between the bar and the card";

    // From the icon down into the gap over the window beneath, where the pointer rests until the manager has
    // given that window the keyboard.
    const QPoint inGap(icon.x(), bar.bottom() + 2);
    ASSERT_EQ(desktop->deepestWindowAt(inGap), beneath);
    moveInSteps(icon, inGap);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return focus() == beneath; }, 10s))
        << "the manager gave the window under the pointer no keyboard";
    // On down onto the card: it takes the keyboard, and keys reach it.
    ASSERT_NO_FATAL_FAILURE(ontoTheCard(inGap));
    const int beneathKeys = desktop->heard(beneath).keys;
    ASSERT_NO_FATAL_FAILURE(tab());
    EXPECT_EQ(desktop->heard(beneath).keys, beneathKeys);

    // Over the windows beside the card, until the manager gives one the keyboard, and back.
    const xcb_window_t beside = tiling ? editor : beneath;
    const QPoint besideCard = tiling ? *shownPointOf(editor) : QPoint(shown.left() - 60, shown.center().y());
    moveInSteps(card().center(), besideCard);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return focus() == beside; }, 10s))
        << "the manager gave the window under the pointer no keyboard";
    ASSERT_NO_FATAL_FAILURE(ontoTheCard(besideCard));
    ASSERT_NO_FATAL_FAILURE(tab());
    EXPECT_EQ(hides, 0) << "the panel went as the pointer crossed other windows";

    // A press elsewhere puts it away.
    desktop->click(*shownPointOf(editor));
    ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(editor, "the window pressed"));

    // Another window brought forward by Alt+Tab puts it away: i3 moves the keyboard as Tab goes down, openbox
    // lets the user choose while Alt is held.
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    ASSERT_NO_FATAL_FAILURE(ontoTheCard(icon));
    if (tiling) {
        desktop->keyDown(XK_Alt_L);
        desktop->typeKey(XK_Tab);
        desktop->keyUp(XK_Alt_L);
    } else {
        // Alt held, Tab typed, and Alt let go once the manager holds the keyboard to choose a window.
        desktop->watchFocus(window);
        desktop->keyDown(XK_Alt_L);
        desktop->typeKey(XK_Tab);
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] {
                const VantorTest::FakeXDesktop::Heard heard = desktop->heard(window);
                return heard.grabs > heard.ungrabs;
            },
            10s))
            << "the manager does not choose a window on Alt+Tab";
        desktop->keyUp(XK_Alt_L);
    }
    // One of the applications' windows (Alt+Tab's choice depends on the order the manager keeps): a key typed
    // reaches it.
    xcb_window_t chosen = XCB_NONE;
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] {
            chosen = focus();
            return !panel->isVisible() && (chosen == editor || chosen == beneath);
        },
        10s))
        << "the panel " << (panel->isVisible() ? "still shows" : "went") << " as another window was brought "
        << "forward, and the keyboard is on " << chosen;
    ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(chosen, "the window brought forward"));

    // A window that opens puts it away.
    ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(editor));
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    ASSERT_NO_FATAL_FAILURE(ontoTheCard(icon));
    const xcb_window_t dialog =
        desktop->createAppWindow(QRect(300, 300, 300, 200), VantorTest::beneathPixel, true);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return desktop->viewable(dialog); }, 10s));
    desktop->activate(dialog);
    ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(dialog, "the window that opened"));
}

INSTANTIATE_TEST_SUITE_P(Managers, PanelFollowingThePointerTest,
                         ::testing::Values(Manager{"Openbox", WindowManager::openboxFollowingThePointer},
                                           Manager{"I3", WindowManager::i3}),
                         managerName);

} // namespace KeyboardOnDesktop
