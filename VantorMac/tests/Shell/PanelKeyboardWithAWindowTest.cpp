// When the panel goes, the keyboard is with a window, whatever the desktop's windows did while it showed, and
// a window the user or a program chose keeps it. Each case runs beside its control: the same steps without
// the one that matters. The server's focus is read at the end of every step.

#include "VantorMac/tests/Shell/KeyboardOnDesktop.h"

namespace KeyboardOnDesktop {

// ---------------------------------------------------------------------------------------------------------------
// Under managers whose keyboard goes to the window clicked.

class PanelKeyboardWithAWindowTest : public KeyboardOnDesktop, public ::testing::WithParamInterface<Manager> {
protected:
    // Another application's window below the editor, which takes the keyboard: shown, and used by the user
    // before the editor, which has the keyboard now.
    void setUpWithAnotherWindow() {
        ASSERT_NO_FATAL_FAILURE(setUpDesktopWithEditor());
        other = desktop->createAppWindow(QRect(100, 850, 800, 180), VantorTest::beneathPixel, true);
        ASSERT_TRUE(VantorTest::spinUntil([&] { return shownPointOf(other).has_value(); }, 10s));
        ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(other));
        ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(editor));
    }

    xcb_window_t other = XCB_NONE;
};

// The window that had the keyboard before the panel opened closes while the panel shows: put away by Esc or
// by the tray icon, the panel leaves the keyboard with the window the manager handed it on to, not with
// nobody.
TEST_P(PanelKeyboardWithAWindowTest, TheWindowThatHadTheKeyboardClosingLeavesItWithAnother) {
    if (runOnXServer(GetParam()))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpWithAnotherWindow());
    for (const bool byIcon : {false, true}) {
        for (const bool closing : {false, true}) {
            SCOPED_TRACE(std::string(byIcon ? "put away by the icon" : "put away by Esc") +
                         (closing ? ", the window that had the keyboard closed" : ", the control"));
            // A terminal, used now.
            const xcb_window_t terminal =
                desktop->createAppWindow(QRect(1000, 500, 600, 300), VantorTest::beneathPixel, true);
            ASSERT_TRUE(VantorTest::spinUntil([&] { return shownPointOf(terminal).has_value(); }, 10s));
            ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(other));
            ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(terminal));
            ASSERT_NO_FATAL_FAILURE(openByIcon());
            if (closing) {
                ASSERT_NO_FATAL_FAILURE(closeWindow(terminal));
                ASSERT_NO_FATAL_FAILURE(expectKeyboardOnPanel());
            }
            if (byIcon) {
                ASSERT_NO_FATAL_FAILURE(clickIcon());
            } else {
                desktop->typeKey(XK_Escape);
            }
            if (closing) {
                ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(other, "the window the manager handed it on to"));
            } else {
                ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(terminal, "the window that had it"));
                desktop->destroyWindow(terminal);
            }
        }
    }
}

// A program makes the window the pointer rests on active: under a manager whose keyboard goes to the window
// clicked, that is no pointer the keyboard follows, and the window takes the keyboard.
TEST_P(PanelKeyboardWithAWindowTest, AProgramActivatingTheWindowUnderThePointerGivesItTheKeyboard) {
    if (runOnXServer(GetParam()))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpWithAnotherWindow());
    for (const bool pointerOnIt : {false, true}) {
        SCOPED_TRACE(pointerOnIt ? "the pointer on the window" : "the pointer elsewhere, the control");
        ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(editor));
        ASSERT_NO_FATAL_FAILURE(openByIcon());
        desktop->moveTo(pointerOnIt ? *shownPointOf(other) : QPoint(1000, 400));
        desktop->sync();
        desktop->activate(other);
        ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(other, "the window made active"));
    }
}

INSTANTIATE_TEST_SUITE_P(Managers, PanelKeyboardWithAWindowTest,
                         ::testing::Values(Manager{"Xfwm4", WindowManager::xfwm4},
                                           Manager{"Openbox", WindowManager::openbox},
                                           Manager{"Icewm", WindowManager::icewm}),
                         managerName);

// ---------------------------------------------------------------------------------------------------------------
// Where the manager hands the keyboard on as any window goes (xfwm4; openbox and icewm move it nowhere then).

class PanelKeyboardHandedOnTest : public PanelKeyboardWithAWindowTest {};

// A window that never had the keyboard closes while the panel shows, and xfwm4 hands the keyboard on: the
// panel keeps the keyboard, and what the user or a program chooses next (a window brought forward, a press on
// a window) takes it.
TEST_P(PanelKeyboardHandedOnTest, AWindowClosingLeavesTheNextWindowChosenTheKeyboard) {
    if (runOnXServer(GetParam()))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpWithAnotherWindow());
    for (const bool press : {false, true}) {
        for (const bool closing : {false, true}) {
            SCOPED_TRACE(std::string(press ? "pressed" : "brought forward") +
                         (closing ? ", after a window closed" : ", the control"));
            const xcb_window_t unused = showUnusedWindow(QRect(1000, 600, 400, 200));
            ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(editor));
            ASSERT_NO_FATAL_FAILURE(openByIcon());
            if (closing) {
                ASSERT_NO_FATAL_FAILURE(handingOn([&] { closeWindow(unused); }, "the window closed"));
                ASSERT_NO_FATAL_FAILURE(expectKeyboardOnPanel());
            }
            // The pointer elsewhere, on the bare desktop.
            desktop->moveTo(QPoint(1000, 400));
            if (press)
                desktop->click(*shownPointOf(other));
            else
                desktop->activate(other);
            ASSERT_NO_FATAL_FAILURE(
                expectKeyboardWith(other, press ? "the window pressed" : "the window chosen"));
            if (!closing)
                desktop->destroyWindow(unused);
        }
    }
}

// A window elsewhere that hides, shows again and hides again (a notice that comes back) while the panel
// shows, xfwm4 handing the keyboard on as it hides: nobody chose another window, and the panel keeps the
// keyboard.
TEST_P(PanelKeyboardHandedOnTest, AWindowHidingAndShowingAgainLeavesThePanelTheKeyboard) {
    if (runOnXServer(GetParam()))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpWithAnotherWindow());
    const xcb_window_t notice = showUnusedWindow(QRect(1000, 600, 400, 200));
    for (const bool flickering : {false, true}) {
        SCOPED_TRACE(flickering ? "a window hiding, showing and hiding" : "the control");
        ASSERT_NO_FATAL_FAILURE(openByIcon());
        if (flickering) {
            for (const bool shows : {false, true, false}) {
                const auto step = [&] {
                    if (shows)
                        desktop->mapWindow(notice);
                    else
                        desktop->withdrawWindow(notice);
                    ASSERT_TRUE(VantorTest::spinUntil(
                        [&] {
                            return desktop->managed(notice) == shows && desktop->viewable(notice) == shows;
                        },
                        10s))
                        << "the manager never " << (shows ? "showed" : "let go of") << " the window";
                };
                if (shows) {
                    ASSERT_NO_FATAL_FAILURE(step());
                } else {
                    ASSERT_NO_FATAL_FAILURE(handingOn(step, "the window hid"));
                }
                ASSERT_NO_FATAL_FAILURE(expectKeyboardOnPanel());
            }
        }
        ASSERT_NO_FATAL_FAILURE(expectKeyboardOnPanel());
        EXPECT_EQ(hides, flickering ? 1 : 0);
        desktop->typeKey(XK_Escape);
        ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(editor, "the window that had it"));
    }
}

INSTANTIATE_TEST_SUITE_P(Managers, PanelKeyboardHandedOnTest,
                         ::testing::Values(Manager{"Xfwm4", WindowManager::xfwm4}), managerName);

// ---------------------------------------------------------------------------------------------------------------
// Where the keyboard follows the pointer.

class PanelKeyboardFollowingThePointerTest : public KeyboardOnDesktop {};

// i3 gives the keyboard to the window the pointer comes into, and holds that window to have it while the
// panel takes it: the pointer goes from the icon into a window, onto the card and back, and a press there
// gives that window the keyboard, which i3 does not give it again. The app is held from just before the press
// until i3 has answered it: the panel goes only then.
TEST_F(PanelKeyboardFollowingThePointerTest, UnderI3APressOnTheWindowThePointerCameBackToGivesItTheKeyboard) {
    if (runOnXServer({"I3", WindowManager::i3}))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpDesktopWithEditor());
    // Beside the editor, beneath the panel's room (i3 puts them side by side).
    const xcb_window_t beneath =
        desktop->createAppWindow(QRect(1000, 27, 920, 1053), VantorTest::beneathPixel, true);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return shownPointOf(beneath).has_value(); }, 10s));
    const QPoint inGap(icon.x(), bar.bottom() + 2);
    for (const bool viaTheCard : {false, true}) {
        SCOPED_TRACE(viaTheCard ? "the pointer over the card and back"
                                : "the pointer straight on, the control");
        ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(editor));
        ASSERT_NO_FATAL_FAILURE(openByIcon());
        ASSERT_EQ(desktop->deepestWindowAt(inGap), beneath);
        moveInSteps(icon, inGap);
        ASSERT_TRUE(VantorTest::spinUntil([&] { return focus() == beneath; }, 10s))
            << "i3 gave the window under the pointer no keyboard";
        QPoint at = inGap;
        if (viaTheCard) {
            moveInSteps(inGap, card().center());
            ASSERT_TRUE(VantorTest::spinUntil([&] { return focus() == window; }, 10s))
                << "the pointer is on the card, and the keyboard on " << focus();
            at = QPoint(card().center().x(), card().bottom() + 40);
            moveInSteps(card().center(), at);
            ASSERT_EQ(desktop->deepestWindowAt(at), beneath);
        }
        const int presses = desktop->heard(beneath).presses;
        desktop->click(at);
        ASSERT_TRUE(holdAppUntil([&] { return desktop->heard(beneath).presses > presses; }))
            << "the press never reached the window";
        ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(beneath, "the window pressed"));
    }
}

// icewm with the keyboard following the pointer, the panel opened by the icon: a moment after the pointer
// came into the bar, icewm gives the bar the keyboard, though the panel took it since (icewm is held from
// before the pointer comes until the panel has the keyboard, as a busy machine holds it). The pointer was
// there before the panel showed: the panel takes the keyboard back, and Esc puts it away.
TEST_F(PanelKeyboardFollowingThePointerTest, UnderIcewmItKeepsTheKeyboardWhileThePointerRestsOnTheBar) {
    if (runOnXServer({"IcewmFollowingThePointer", WindowManager::icewmFollowingThePointer}))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpDesktopWithEditor());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("opening " + std::to_string(round + 1));
        desktop->moveTo(*shownPointOf(editor));
        ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(editor));
        // icewm has had the pointer's way into the editor: a crossing into the editor and one out of it that
        // icewm reads together once it goes on, it answers by focusing neither.
        ASSERT_TRUE(desktop->managerCaughtUp());
        desktop->watchFocus(window);
        const int outs = desktop->heard(window).focusOuts;
        {
            // The pointer onto the icon, and the tray's click reported (icewm, held, takes no press).
            VantorTest::StoppedWindowManager late;
            ASSERT_TRUE(late.stopped());
            desktop->moveTo(icon);
            desktop->sync();
            lifecycle->tray()->togglePanel();
            ASSERT_TRUE(VantorTest::spinUntil(
                [&] { return panel->isVisible() && panel->isActive() && focus() == window; }, 10s));
        }
        ASSERT_TRUE(VantorTest::spinUntil([&] { return desktop->heard(window).focusOuts > outs; }, 10s))
            << "icewm never gave the bar the keyboard";
        ASSERT_NO_FATAL_FAILURE(expectKeyboardOnPanel());
        desktop->typeKey(XK_Escape);
        ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(editor, "the window that had it"));
    }
}

} // namespace KeyboardOnDesktop
