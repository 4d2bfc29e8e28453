// Where the keyboard went while the popup shows, and what the popup makes of it: another window took it as
// the user or a program asked (the popup goes), nobody asked for the move (the popup takes the keyboard
// back), the keyboard follows the pointer into a window it came into just before (the popup stays), a window
// asked for that the manager left alone (the popup goes and hands it the keyboard where the manager's asking
// it to take the keyboard itself does not show; else the manager refused it), or a press not judged yet
// decides.

#include "VantorMac/Popup/PanelWindowKeyboardMove.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using VantorMac::KeyboardMove;
using VantorMac::KeyboardVerdict;
using To = KeyboardMove::To;

struct MoveCase {
    const char* name;
    KeyboardMove move;
    KeyboardVerdict verdict;
};

void PrintTo(const MoveCase& c, std::ostream* out) {
    *out << c.name;
}

// The keyboard went to an application's window, and nothing else is known of it: the pointer elsewhere.
KeyboardMove toWindow() {
    KeyboardMove move;
    move.to = To::application;
    return move;
}

template <typename Change> KeyboardMove moveWith(To to, Change change) {
    KeyboardMove move;
    move.to = to;
    change(move);
    return move;
}
template <typename Change> KeyboardMove toWindowWith(Change change) {
    return moveWith(To::application, change);
}

const MoveCase cases[] = {
    // Nobody asked for another window: the popup keeps the keyboard, or takes it back.
    {"another program grabs the keyboard, or the manager's request was dropped",
     {To::popup},
     KeyboardVerdict::keep},
    {"parked on no window or the root", {To::nothing}, KeyboardVerdict::reclaim},
    {"parked on a window of the manager's own", {To::managersOwn}, KeyboardVerdict::reclaim},
    {"a window of the manager's own, a grab on",
     moveWith(To::managersOwn, [](KeyboardMove& m) { m.duringGrab = true; }), KeyboardVerdict::reclaim},
    {"no window, a grab on", moveWith(To::nothing, [](KeyboardMove& m) { m.duringGrab = true; }),
     KeyboardVerdict::reclaim},
    {"handed by the manager to its active window, as it does when a window closes or hides",
     toWindowWith([](KeyboardMove& m) { m.handedOn = true; }), KeyboardVerdict::reclaim},
    {"handed on while the pointer rests on the popup", toWindowWith([](KeyboardMove& m) {
         m.handedOn = true;
         m.pointerWasOnPopup = true;
         m.enteredAt = 1000;
     }),
     KeyboardVerdict::reclaim},
    {"handed on to the window the pointer rests in", toWindowWith([](KeyboardMove& m) {
         m.handedOn = true;
         m.pointerThere = true;
     }),
     KeyboardVerdict::reclaim},
    {"handed on to the window the pointer came into before a window went", toWindowWith([](KeyboardMove& m) {
         m.handedOn = true;
         m.pointerThere = true;
         m.windowsChanged = true;
     }),
     KeyboardVerdict::reclaim},
    {"focused late by the manager for the pointer, which was in that window before the popup showed",
     toWindowWith([](KeyboardMove& m) { m.pointerThere = true; }), KeyboardVerdict::reclaim},

    // A press under way decides: the move may be the manager's answer to it.
    {"to a window, a press under way", toWindowWith([](KeyboardMove& m) { m.pressUnderWay = true; }),
     KeyboardVerdict::waitForPress},
    {"to no window, a press under way",
     moveWith(To::nothing, [](KeyboardMove& m) { m.pressUnderWay = true; }), KeyboardVerdict::waitForPress},
    {"a press under way, the keyboard still here",
     moveWith(To::popup, [](KeyboardMove& m) { m.pressUnderWay = true; }), KeyboardVerdict::keep},
    {"dropped: the manager's word for a window, a press under way", toWindowWith([](KeyboardMove& m) {
         m.requestDropped = true;
         m.handedOn = true;
         m.pressUnderWay = true;
     }),
     KeyboardVerdict::waitForPress},
    {"asked for and left alone, a press under way", toWindowWith([](KeyboardMove& m) {
         m.unanswered = m.asked = true;
         m.setsFocusItself = true;
         m.pressUnderWay = true;
     }),
     KeyboardVerdict::waitForPress},

    // The user or a program chose the window: the popup goes.
    {"asked for by a program or a pager, the pointer elsewhere",
     toWindowWith([](KeyboardMove& m) { m.asked = true; }), KeyboardVerdict::lost},
    {"asked for, and named active by the manager", toWindowWith([](KeyboardMove& m) {
         m.asked = true;
         m.handedOn = true;
     }),
     KeyboardVerdict::lost},
    {"asked for, the pointer resting in it", toWindowWith([](KeyboardMove& m) {
         m.asked = true;
         m.pointerThere = true;
     }),
     KeyboardVerdict::lost},
    {"asked for, the pointer having come into it", toWindowWith([](KeyboardMove& m) {
         m.asked = true;
         m.pointerThere = m.pointerCame = true;
     }),
     KeyboardVerdict::lost},
    {"by a key binding, to the manager's active window", toWindowWith([](KeyboardMove& m) {
         m.duringGrab = true;
         m.handedOn = true;
     }),
     KeyboardVerdict::lost},
    {"to a window that opened, the pointer in it", toWindowWith([](KeyboardMove& m) {
         m.opened = true;
         m.pointerThere = m.pointerCame = true;
     }),
     KeyboardVerdict::lost},
    {"to a window that opened, which the manager names active", toWindowWith([](KeyboardMove& m) {
         m.opened = true;
         m.handedOn = true;
         m.windowsChanged = true;
     }),
     KeyboardVerdict::lost},
    {"a program gave its own window the keyboard", toWindow(), KeyboardVerdict::lost},
    {"where presses beside the popup go unseen, a press looks like the manager handing it on",
     toWindowWith([](KeyboardMove& m) {
         m.handedOn = true;
         m.pressesSeen = false;
     }),
     KeyboardVerdict::lost},
    {"where presses go unseen, a press looks like the manager's dropped word for its active window",
     toWindowWith([](KeyboardMove& m) {
         m.requestDropped = true;
         m.handedOn = true;
         m.pressesSeen = false;
     }),
     KeyboardVerdict::lost},
    {"moved while the pointer rests on the popup, where it was as the popup showed: nothing tells the "
     "manager's late answer from a window chosen",
     toWindowWith([](KeyboardMove& m) { m.pointerWasOnPopup = true; }), KeyboardVerdict::lost},

    // A window asked for that the manager neither focused nor named active, the keyboard still here.
    {"asked for and left alone: a window that only sets the focus itself, whose own request was dropped",
     toWindowWith([](KeyboardMove& m) {
         m.unanswered = m.asked = true;
         m.setsFocusItself = true;
     }),
     KeyboardVerdict::lost},
    {"asked for and left alone: a window that sets the focus itself, which the manager marked for attention",
     toWindowWith([](KeyboardMove& m) {
         m.unanswered = m.asked = true;
         m.setsFocusItself = true;
         m.refused = true;
     }),
     KeyboardVerdict::keep},
    {"asked for and left alone: a window that takes the focus the manager sets, which it refused",
     toWindowWith([](KeyboardMove& m) { m.unanswered = m.asked = true; }), KeyboardVerdict::keep},
    {"asked for and left alone where presses go unseen: the manager refused",
     toWindowWith([](KeyboardMove& m) {
         m.unanswered = m.asked = true;
         m.pressesSeen = false;
     }),
     KeyboardVerdict::keep},

    // Where the keyboard follows the pointer: the pointer's coming into the window was the last thing before
    // the move.
    {"the window the pointer came into",
     toWindowWith([](KeyboardMove& m) { m.pointerThere = m.pointerCame = true; }),
     KeyboardVerdict::followsPointer},
    {"the window the pointer came into just now, which the manager names active",
     toWindowWith([](KeyboardMove& m) {
         m.pointerThere = m.pointerCame = true;
         m.handedOn = true;
     }),
     KeyboardVerdict::followsPointer},
    {"a window the manager focused late, the pointer on the popup by now", toWindowWith([](KeyboardMove& m) {
         m.pointerWasOnPopup = true;
         m.enteredAt = 1000;
     }),
     KeyboardVerdict::reclaimIfOlder},

    // The manager named a window active with a stamp older than the popup's, and the keyboard stayed here.
    {"dropped: the manager's late word for the pointer's way", toWindowWith([](KeyboardMove& m) {
         m.requestDropped = true;
         m.handedOn = true;
         m.pointerWasOnPopup = true;
         m.enteredAt = 1000;
     }),
     KeyboardVerdict::keep},
    {"dropped: a window the manager handed it on to", toWindowWith([](KeyboardMove& m) {
         m.requestDropped = true;
         m.handedOn = true;
     }),
     KeyboardVerdict::keep},
    {"dropped: a window asked for", toWindowWith([](KeyboardMove& m) {
         m.requestDropped = true;
         m.asked = true;
     }),
     KeyboardVerdict::lost},
    {"dropped: a window that opened", toWindowWith([](KeyboardMove& m) {
         m.requestDropped = true;
         m.opened = true;
     }),
     KeyboardVerdict::lost},
    {"dropped: the window the pointer came into", toWindowWith([](KeyboardMove& m) {
         m.requestDropped = true;
         m.pointerThere = m.pointerCame = true;
     }),
     KeyboardVerdict::followsPointer},
};

class KeyboardMoveTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(KeyboardMoveTest, IsJudgedAsTheUserMeantIt) {
    EXPECT_EQ(VantorMac::judgeKeyboardMove(GetParam().move), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(Moves, KeyboardMoveTest, ::testing::ValuesIn(cases), VantorTest::caseName<MoveCase>);

} // namespace
