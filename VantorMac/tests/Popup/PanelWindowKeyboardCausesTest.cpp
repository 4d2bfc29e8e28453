// What explains a move of the keyboard, from what the watch heard in the order the server sent it: each thing
// a manager moves the keyboard for explains only the move it came with. The pointer's coming into a window
// before or after the move, a window going between, a request the manager had that moved nothing.

#include "VantorMac/Popup/PanelWindowKeyboardCauses.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using VantorMac::KeyboardCauses;

// Windows at the top level, and the window asked for in each.
constexpr uint32_t editor = 0x101, other = 0x202, notice = 0x303, menu = 0x404;
constexpr uint32_t inEditor = 0x1011, inOther = 0x2021;

// What the watch hears.
struct Heard {
    // `told`: the watch asked for the requests the manager had (as it does after each judgement), which
    // spends what the manager had.
    enum Kind { crossing, mapped, bypassingMapped, went, asked, moved, judged, managerHad, told } kind;
    uint32_t topLevel = 0;
};
Heard cameInto(uint32_t topLevel) {
    return {Heard::crossing, topLevel};
}
Heard mapped(uint32_t topLevel) {
    return {Heard::mapped, topLevel};
}
Heard went(uint32_t topLevel) {
    return {Heard::went, topLevel};
}
Heard asked(uint32_t topLevel) {
    return {Heard::asked, topLevel};
}
const Heard moved{Heard::moved};
const Heard managerHad{Heard::managerHad};
const Heard told{Heard::told};
Heard judged(uint32_t topLevel) {
    return {Heard::judged, topLevel};
}

uint32_t askedIn(uint32_t topLevel) {
    return topLevel == editor ? inEditor : inOther;
}

void hear(KeyboardCauses& causes, const Heard& heard) {
    switch (heard.kind) {
    case Heard::crossing:
        causes.pointerCameInto(heard.topLevel);
        break;
    case Heard::mapped:
    case Heard::bypassingMapped:
        causes.mapped(heard.topLevel, heard.kind == Heard::bypassingMapped);
        break;
    case Heard::went:
        causes.went(heard.topLevel);
        break;
    case Heard::asked:
        causes.asked(heard.topLevel, askedIn(heard.topLevel));
        break;
    case Heard::moved:
        causes.moved();
        break;
    case Heard::judged:
        causes.judged(heard.topLevel);
        break;
    case Heard::managerHad:
        causes.managerHad(causes.heardSoFar());
        break;
    case Heard::told:
        causes.unanswered();
        break;
    }
}

struct Expected {
    bool asked = false;
    bool opened = false;
    bool pointerCame = false;
    bool pointerCameSince = false;
    bool windowsChanged = false;
};

struct SequenceCase {
    const char* name;
    std::vector<Heard> heard;
    // The window the keyboard went to, and what explains that.
    uint32_t to;
    Expected marks;
};

void PrintTo(const SequenceCase& c, std::ostream* out) {
    *out << c.name;
}

const SequenceCase sequences[] = {
    // The pointer's way.
    {"the pointer came into the window, and the keyboard went there",
     {cameInto(editor), moved},
     editor,
     {.pointerCame = true}},
    {"the pointer came in, a window went, and the manager handed the keyboard on there",
     {cameInto(editor), went(notice), moved},
     editor,
     {.windowsChanged = true}},
    {"the pointer came in, and the manager handed the keyboard on, letting a window go in the same turn",
     {cameInto(editor), moved, went(notice)},
     editor,
     {.windowsChanged = true}},
    {"the pointer came in after the keyboard went there",
     {moved, cameInto(editor)},
     editor,
     {.pointerCameSince = true}},
    {"a window went, the keyboard was handed on there, and the pointer came in after",
     {went(notice), moved, cameInto(editor)},
     editor,
     {.windowsChanged = true}},
    {"the pointer came in, and went on into another window",
     {cameInto(editor), cameInto(other), moved},
     editor,
     {}},
    {"the pointer went on into the window the keyboard went to",
     {cameInto(editor), cameInto(other), moved},
     other,
     {.pointerCame = true}},
    {"the keyboard went to the window the pointer came into first, then to the next one",
     {cameInto(editor), moved, cameInto(other), moved},
     other,
     {.pointerCame = true}},
    {"a request for another window between", {cameInto(editor), asked(other), moved}, editor, {}},
    {"a menu mapped between",
     {cameInto(editor), {Heard::bypassingMapped, menu}, moved},
     editor,
     {.pointerCame = true}},
    {"the pointer came in long before: a move since spent it",
     {cameInto(editor), moved, judged(editor), moved},
     editor,
     {}},

    // Windows that map, and requests.
    {"a window mapped, and the keyboard went there",
     {mapped(other), moved},
     other,
     {.opened = true, .windowsChanged = true}},
    {"a window mapped under the pointer",
     {mapped(other), cameInto(other), moved},
     other,
     {.opened = true, .pointerCame = true, .windowsChanged = true}},
    {"a window mapped that the manager had before the move",
     {mapped(other), managerHad, told, moved},
     other,
     {.windowsChanged = true}},
    {"a menu mapped, and the keyboard went there",
     {{Heard::bypassingMapped, menu}, moved},
     menu,
     {.opened = true}},
    {"asked for, and the keyboard went there", {asked(other), moved}, other, {.asked = true}},
    {"asked for, and the keyboard went elsewhere first",
     {asked(other), moved, judged(editor), moved},
     other,
     {.asked = true}},
    {"asked for, and the keyboard went there twice: the second time no one asked",
     {asked(other), moved, judged(other), moved},
     other,
     {}},
    {"asked for after the keyboard went there", {moved, asked(other)}, other, {}},
};

class KeyboardCausesTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(KeyboardCausesTest, ExplainOnlyTheMoveTheyCameWith) {
    KeyboardCauses causes;
    for (const Heard& heard : GetParam().heard)
        hear(causes, heard);
    const KeyboardCauses::Marks marks = causes.marksFor(GetParam().to);
    const Expected& expected = GetParam().marks;
    EXPECT_EQ(marks.asked, expected.asked);
    EXPECT_EQ(marks.opened, expected.opened);
    EXPECT_EQ(marks.pointerCame, expected.pointerCame);
    EXPECT_EQ(marks.pointerCameSince, expected.pointerCameSince);
    EXPECT_EQ(marks.windowsChanged, expected.windowsChanged);
}

INSTANTIATE_TEST_SUITE_P(Sequences, KeyboardCausesTest, ::testing::ValuesIn(sequences),
                         VantorTest::caseName<SequenceCase>);

// A request the manager had, with no move to its window: told once, as the window asked for, the latest last;
// one it had not had yet, or that a move to its window followed, is not.
TEST(KeyboardCausesUnansweredTest, AreTheRequestsTheManagerHadThatMovedNothing) {
    KeyboardCauses causes;
    causes.asked(other, inOther);
    causes.asked(editor, inEditor);
    EXPECT_TRUE(causes.awaitsManager(0));
    EXPECT_TRUE(causes.unanswered().empty()) << "told before the manager had them";
    EXPECT_FALSE(causes.hasUnanswered());
    const uint64_t sent = causes.heardSoFar();
    causes.mapped(notice, false);
    causes.managerHad(sent);
    EXPECT_TRUE(causes.awaitsManager(sent)) << "the window that mapped since";
    EXPECT_TRUE(causes.hasUnanswered());
    EXPECT_EQ(causes.unanswered(), (std::vector<uint32_t>{inOther, inEditor}));
    EXPECT_TRUE(causes.unanswered().empty()) << "told twice";
    EXPECT_FALSE(causes.hasUnanswered());

    // A window that sets the focus itself takes it once the manager, having had the request, asks it to: a
    // move heard before the request is told is its answer.
    causes.asked(other, inOther);
    causes.managerHad(causes.heardSoFar());
    EXPECT_TRUE(causes.hasUnanswered());
    causes.moved();
    EXPECT_TRUE(causes.marksFor(other).asked);
    causes.judged(other);
    EXPECT_FALSE(causes.hasUnanswered());
    EXPECT_TRUE(causes.unanswered().empty()) << "the window asked for took the keyboard";

    causes.asked(other, inOther);
    causes.moved();
    causes.judged(other);
    causes.managerHad(causes.heardSoFar());
    EXPECT_TRUE(causes.unanswered().empty()) << "the keyboard went to the window asked for";
    EXPECT_FALSE(causes.awaitsManager(causes.heardSoFar()));
}

// A move that only the pointer's way explains waits for the manager to have had it, and what it did in the
// same turn.
TEST(KeyboardCausesUnansweredTest, AMoveWaitsForTheManagerWhereTheWatchAsksItTo) {
    KeyboardCauses causes;
    causes.pointerCameInto(editor);
    const uint64_t before = causes.heardSoFar();
    causes.moved();
    EXPECT_FALSE(causes.managerHadMove());
    EXPECT_FALSE(causes.awaitsManager(before));
    causes.waitForManager();
    EXPECT_TRUE(causes.awaitsManager(before));
    const uint64_t sent = causes.heardSoFar();
    causes.went(notice);
    causes.managerHad(sent);
    EXPECT_TRUE(causes.managerHadMove());
    EXPECT_FALSE(causes.marksFor(editor).pointerCame) << "a window went in the manager's turn";
    causes.judged(editor);
    EXPECT_FALSE(causes.awaitsManager(sent));
}

} // namespace
