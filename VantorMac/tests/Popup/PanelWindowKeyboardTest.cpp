// Where the keyboard went while the popup shows, and what the popup makes of it: another window took it as
// the user asked (the popup goes), nobody asked for the move (the popup takes the keyboard back), or the
// keyboard follows the pointer into a window it crossed (the popup stays).

#include "VantorMac/Popup/PanelWindowKeyboard.h"

#include <gtest/gtest.h>

#include <cctype>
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

// An application's window that the pointer is in, as the keyboard following the pointer leaves it.
KeyboardMove crossed() {
    KeyboardMove move;
    move.to = To::application;
    move.pointerThere = true;
    return move;
}

template <typename Change> KeyboardMove crossedBut(Change change) {
    KeyboardMove move = crossed();
    change(move);
    return move;
}

const MoveCase cases[] = {
    {"another program grabs the keyboard, or the manager's request was dropped",
     {To::popup},
     KeyboardVerdict::keep},
    {"parked on no window or the root", {To::nothing}, KeyboardVerdict::takeBack},
    {"parked on a window of the manager's own", {To::managersOwn}, KeyboardVerdict::takeBack},
    {"a window of the manager's own, a grab on", {To::managersOwn, true}, KeyboardVerdict::takeBack},
    {"the window the pointer crossed", crossed(), KeyboardVerdict::followsPointer},
    {"a window the pointer is not in: brought forward by a pager or a program",
     crossedBut([](KeyboardMove& m) { m.pointerThere = false; }), KeyboardVerdict::takenAway},
    {"the window the pointer is in, by a key binding",
     crossedBut([](KeyboardMove& m) { m.duringGrab = true; }), KeyboardVerdict::takenAway},
    {"the window the pointer is in, which just opened", crossedBut([](KeyboardMove& m) { m.opened = true; }),
     KeyboardVerdict::takenAway},
    {"a window chosen while the pointer was on the popup",
     crossedBut([](KeyboardMove& m) { m.pointerWasOnPopup = true; }), KeyboardVerdict::takenAway},
    {"where presses beside the popup go unseen, a press looks the same",
     crossedBut([](KeyboardMove& m) { m.pressesSeen = false; }), KeyboardVerdict::takenAway},
    {"handed on as another window went", crossedBut([](KeyboardMove& m) {
         m.pointerThere = false;
         m.afterAWindowWent = true;
     }),
     KeyboardVerdict::takeBack},
    {"a window that opened as another went", crossedBut([](KeyboardMove& m) {
         m.opened = true;
         m.afterAWindowWent = true;
     }),
     KeyboardVerdict::takenAway},
    {"a key binding as another window went", crossedBut([](KeyboardMove& m) {
         m.duringGrab = true;
         m.afterAWindowWent = true;
     }),
     KeyboardVerdict::takenAway},
};

class KeyboardMoveTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(KeyboardMoveTest, IsJudgedAsTheUserMeantIt) {
    EXPECT_EQ(VantorMac::judgeKeyboardMove(GetParam().move), GetParam().verdict);
}

std::string moveCaseName(const ::testing::TestParamInfo<MoveCase>& info) {
    std::string name;
    for (const char* at = info.param.name; *at; ++at) {
        if (std::isalnum(static_cast<unsigned char>(*at)))
            name += *at;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Moves, KeyboardMoveTest, ::testing::ValuesIn(cases), moveCaseName);

} // namespace
