// The panel never shows while another window has the keyboard: a window a program or the user chose gets the
// keyboard and the panel goes, whatever way the window takes the keyboard; what happened a while before does
// not count for a move of the keyboard it did not cause; and where the panel cannot keep the keyboard, it
// goes. The server's focus is read at the end of every step, and the windows note the keys they get.

#include "VantorMac/tests/Shell/GloballyActiveWindow.h"
#include "VantorMac/tests/Shell/KeyboardOnDesktop.h"

namespace KeyboardOnDesktop {

// ---------------------------------------------------------------------------------------------------------------
// A program makes active a window that sets the keyboard's focus itself when the manager asks it to, as Java
// programs do. icewm asks it with the time of an event older than the panel's own take, and the server drops
// what the window sets with that time.

class PanelKeyboardGloballyActiveTest : public KeyboardOnDesktop,
                                        public ::testing::WithParamInterface<Manager> {};

TEST_P(PanelKeyboardGloballyActiveTest, AProgramActivatingAWindowThatSetsTheFocusItselfGivesItTheKeyboard) {
    if (runOnXServer(GetParam()))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpDesktopWithEditor());
    VantorTest::GloballyActiveWindow java(qEnvironmentVariable("DISPLAY"), QRect(100, 850, 800, 180));
    // Used once (the manager may give it the keyboard as it maps, and it sets it itself a while later),
    // before the user goes back to the editor.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return desktop->managed(java.window()); }, 10s));
    ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(java.window()));
    const auto javaKeys = [&] {
        return java.keys();
    };
    for (const bool panelShown : {false, true}) {
        SCOPED_TRACE(panelShown ? "the panel shows" : "the panel closed, the control");
        ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(editor));
        // The pointer rests on the icon, or where the window was clicked: the manager hears nothing newer.
        if (panelShown) {
            ASSERT_NO_FATAL_FAILURE(openByIcon());
        }
        const int asked = java.askedToTakeFocus();
        desktop->activate(java.window());
        ASSERT_TRUE(VantorTest::spinUntil([&] { return java.askedToTakeFocus() > asked; }, 10s))
            << "the window was never asked to take the keyboard";
        ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(java.window(), "the window made active", javaKeys));
    }
}

INSTANTIATE_TEST_SUITE_P(Managers, PanelKeyboardGloballyActiveTest,
                         ::testing::Values(Manager{"Icewm", WindowManager::icewm},
                                           Manager{"Openbox", WindowManager::openbox},
                                           Manager{"Xfwm4", WindowManager::xfwm4}),
                         managerName);

// ---------------------------------------------------------------------------------------------------------------
// What came a while before explains no move of the keyboard it did not cause.

class PanelKeyboardElsewhereTest : public KeyboardOnDesktop {};

// xfwm4 hands the keyboard to the window it names active whenever a window goes. The pointer came into that
// window, which had the keyboard before the panel opened, and rests there; then a window that never had the
// keyboard closes: the keyboard follows no pointer there, and the panel takes it back.
TEST_F(PanelKeyboardElsewhereTest,
       UnderXfwm4AWindowClosingLeavesThePanelTheKeyboardThoughThePointerCameBefore) {
    if (runOnXServer({"Xfwm4", WindowManager::xfwm4}))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpDesktopWithEditor());
    for (const bool pointerInEditor : {false, true}) {
        SCOPED_TRACE(pointerInEditor ? "the pointer came into the editor"
                                     : "the pointer on the desktop, the control");
        const xcb_window_t unused = showUnusedWindow(QRect(1000, 600, 400, 200));
        ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(editor));
        ASSERT_NO_FATAL_FAILURE(openByIcon());
        const QPoint rest = pointerInEditor ? QPoint(500, 500) : QPoint(1000, 400);
        moveInSteps(icon, rest);
        ASSERT_EQ(desktop->windowUnderPointer() == XCB_NONE, !pointerInEditor);
        ASSERT_NO_FATAL_FAILURE(expectKeyboardOnPanel());
        ASSERT_NO_FATAL_FAILURE(handingOn([&] { closeWindow(unused); }, "the window closed"));
        ASSERT_NO_FATAL_FAILURE(expectKeyboardOnPanel());
        EXPECT_EQ(hides, 0);
        desktop->typeKey(XK_Escape);
        ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(editor, "the window that had it"));
        hides = 0;
    }
}

// i3 gives the keyboard to the window the pointer rests on (the panel stays); then a program makes that
// window active: that is a choice of the window, and the panel goes.
TEST_F(PanelKeyboardElsewhereTest, UnderI3AProgramActivatingTheWindowThePointerRestsOnPutsThePanelAway) {
    if (runOnXServer({"I3", WindowManager::i3}))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpDesktopWithEditor());
    // Beside the editor, beneath the panel's room (i3 puts them side by side).
    const xcb_window_t beneath =
        desktop->createAppWindow(QRect(1000, 27, 920, 1053), VantorTest::beneathPixel, true);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return shownPointOf(beneath).has_value(); }, 10s));
    for (const bool pointerOnIt : {false, true}) {
        SCOPED_TRACE(pointerOnIt ? "the pointer rests on the window"
                                 : "the pointer on the icon, the control");
        ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(editor));
        ASSERT_NO_FATAL_FAILURE(openByIcon());
        if (pointerOnIt) {
            // Down into the gap between the bar and the card, along it and down beside the card.
            const QPoint inGap(icon.x(), bar.bottom() + 2);
            const QPoint besideCard(card().left() - 100, inGap.y());
            const QPoint onIt(besideCard.x(), card().center().y());
            ASSERT_EQ(desktop->deepestWindowAt(onIt), beneath);
            moveInSteps(icon, inGap);
            moveInSteps(inGap, besideCard);
            moveInSteps(besideCard, onIt);
            ASSERT_TRUE(VantorTest::spinUntil([&] { return focus() == beneath; }, 10s))
                << "i3 gave the window under the pointer no keyboard";
            ASSERT_TRUE(desktop->managerCaughtUp());
            EXPECT_TRUE(panel->isVisible());
        }
        desktop->activate(beneath);
        ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(beneath, "the window made active"));
    }
}

// xfwm4 hands the keyboard on each time a window elsewhere hides: a window that hides and shows again many
// times a second (a notice flickering) leaves the panel the keyboard, which it takes back each time.
TEST_F(PanelKeyboardElsewhereTest, UnderXfwm4AWindowFlickeringElsewhereLeavesThePanelTheKeyboard) {
    if (runOnXServer({"Xfwm4", WindowManager::xfwm4}))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpDesktopWithEditor());
    const xcb_window_t notice = showUnusedWindow(QRect(1000, 600, 400, 200));
    ASSERT_NO_FATAL_FAILURE(giveKeyboardByClick(editor));
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    // As fast as the manager and the panel follow: each time the window hides, xfwm4 hands the keyboard on,
    // and the panel takes it back.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("hidden " + std::to_string(i + 1) + " times");
        ASSERT_NO_FATAL_FAILURE(handingOn(
            [&] {
                desktop->withdrawWindow(notice);
                ASSERT_TRUE(VantorTest::spinUntil(
                    [&] { return !desktop->managed(notice) && !desktop->viewable(notice); }, 10s))
                    << "the manager never let go of the window";
            },
            "the window hid"));
        ASSERT_TRUE(VantorTest::spinUntil([&] { return focus() == window; }, 10s))
            << "the keyboard is on " << focus() << ", and the panel "
            << (panel->isVisible() ? "shows" : "went");
        desktop->mapWindow(notice);
        ASSERT_TRUE(
            VantorTest::spinUntil([&] { return desktop->managed(notice) && desktop->viewable(notice); }, 10s))
            << "the manager never showed the window";
    }
    ASSERT_TRUE(desktop->managerCaughtUp());
    ASSERT_NO_FATAL_FAILURE(expectKeyboardOnPanel());
    EXPECT_EQ(hides, 0);
    desktop->typeKey(XK_Escape);
    ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(editor, "the window that had it"));
}

// Another program puts the keyboard on no window each time the panel has it: the panel cannot keep it, and
// goes, leaving it with the window that had it before.
TEST_F(PanelKeyboardElsewhereTest, WhereItCannotKeepTheKeyboardThePanelGoes) {
    if (runOnXServer({"Xfwm4", WindowManager::xfwm4}))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpDesktopWithEditor());
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    for (int i = 0; i < 20 && panel->isVisible(); ++i) {
        ASSERT_TRUE(VantorTest::spinUntil([&] { return focus() == window || !panel->isVisible(); }, 10s))
            << "the keyboard is on " << focus() << ", and the panel shows";
        if (panel->isVisible())
            desktop->focus(XCB_NONE);
    }
    ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(editor, "the window that had it"));
    EXPECT_EQ(hides, 1);
}

// The panel reads the server's time from a property of a window of its own, which another client may spoil:
// rewrite with another type, or destroy. Reading it never holds the panel: it takes the keyboard back all the
// same (stamped "now"), and reads the time again afterwards.
TEST_F(PanelKeyboardElsewhereTest, AClockSpoiledByAnotherClientNeverHoldsThePanel) {
    if (runOnXServer({"Xfwm4", WindowManager::xfwm4}))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpDesktopWithEditor());
    ASSERT_NO_FATAL_FAILURE(openByIcon());
    // Another client's connection.
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> other(
        xcb_connect(qEnvironmentVariable("DISPLAY").toLatin1().constData(), nullptr), xcb_disconnect);
    xcb_connection_t* c = other.get();
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_atom_t clockAtom = VantorTest::atomNamed(c, "_VANTOR_SERVER_TIME");
    // The panel's clock: the window that holds that property.
    const auto findClock = [&] {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const VantorTest::XReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
        const xcb_window_t* children = tree ? xcb_query_tree_children(tree.get()) : nullptr;
        for (int i = 0; tree && i < xcb_query_tree_children_length(tree.get()); ++i) {
            if (VantorTest::hasProperty(c, children[i], clockAtom))
                return children[i];
        }
        return xcb_window_t(XCB_NONE);
    };
    enum class Spoiled { retyped, destroyed, no };
    for (const Spoiled spoiled : {Spoiled::retyped, Spoiled::destroyed, Spoiled::no}) {
        SCOPED_TRACE(spoiled == Spoiled::retyped     ? "its property rewritten with another type"
                     : spoiled == Spoiled::destroyed ? "the clock destroyed"
                                                     : "the clock as the panel made it anew");
        const xcb_window_t clock = findClock();
        if (spoiled == Spoiled::retyped) {
            ASSERT_NE(clock, xcb_window_t(XCB_NONE)) << "the panel has no clock";
            const uint32_t value = 7;
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, clock, clockAtom, XCB_ATOM_CARDINAL, 32, 1, &value);
        } else if (spoiled == Spoiled::destroyed) {
            ASSERT_NE(clock, xcb_window_t(XCB_NONE)) << "the panel has no clock";
            xcb_destroy_window(c, clock);
        }
        VantorTest::waitForServer(c);
        // The keyboard put on no window: the panel reads the time to take it back.
        desktop->focus(XCB_NONE);
        ASSERT_NO_FATAL_FAILURE(expectKeyboardOnPanel());
    }
    EXPECT_NE(findClock(), xcb_window_t(XCB_NONE)) << "the panel reads the server's time no more";
    EXPECT_EQ(hides, 0);
    desktop->typeKey(XK_Escape);
    ASSERT_NO_FATAL_FAILURE(expectKeyboardWith(editor, "the window that had it"));
}

} // namespace KeyboardOnDesktop
