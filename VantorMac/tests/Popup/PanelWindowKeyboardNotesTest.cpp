// What the keyboard's watch notes of the events it hears: each fact as it was when it happened, not as it is
// once the watch judges. The pointer's place as the keyboard first moved, a grab on or just ended as it
// moved, the pointer's place as the manager named a window; facts not judged yet, put back, keep what came
// first and take what came later; and what asks for a judgement or a round trip through the manager.

#include "VantorMac/Popup/PanelWindowKeyboardNotes.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

namespace {
namespace noting {

using VantorMac::KeyboardEvent;
using VantorMac::KeyboardNotes;
using Kind = KeyboardEvent::Kind;

// Distinct, non-zero ids, since the expectations below read 0 as no window. `inTerminal` is the id
// a request names, while `terminal` is passed beside it as its top-level window.
constexpr uint32_t popup = 0x200, editor = 0x500, terminal = 0x600, inTerminal = 0x601, menu = 0x700;

// Fields not set here or by the helpers below keep the defaults of `KeyboardEvent`, so a case
// spells out just what matters to it.
KeyboardEvent event(Kind kind, uint32_t window = 0) {
    KeyboardEvent e;
    e.kind = kind;
    e.window = window;
    return e;
}
KeyboardEvent focusOut(bool whileGrabbed = false) {
    KeyboardEvent e = event(Kind::focus);
    // `out` depends on the kind: here it marks the keyboard leaving, while in `grab` below it
    // tells a grab that began (true) from one that ended (false).
    e.out = true;
    e.whileGrabbed = whileGrabbed;
    return e;
}
KeyboardEvent grab(bool on) {
    KeyboardEvent e = event(Kind::grab);
    e.out = on;
    return e;
}
// `normal` is false for a crossing that a grab causes rather than the pointer's own movement; such
// an entry still updates the pointer's place but must not count as coming into a window.
KeyboardEvent entered(uint32_t window, uint32_t time, bool normal = true) {
    KeyboardEvent e = event(Kind::pointerEntered, window);
    e.time = time;
    e.normal = normal;
    return e;
}
KeyboardEvent left(uint32_t window) {
    return event(Kind::pointerLeft, window);
}
// `bypassesManager` marks a window such as a menu. Its going must leave the memory of a grab that
// just ended intact, where the going of an ordinary window wipes it.
KeyboardEvent unmapped(uint32_t window, bool bypassesManager) {
    KeyboardEvent e = event(Kind::unmapped, window);
    e.bypassesManager = bypassesManager;
    return e;
}

// One scenario: `events` feeds the notes, then `expect` reads the result through a const
// reference, so checking cannot alter what was noted.
struct NotesCase {
    const char* name;
    // Noted in order, the pointer in the editor to start with; what the watch puts back, and when.
    std::function<void(KeyboardNotes&)> events;
    std::function<void(const KeyboardNotes&)> expect;
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const NotesCase& c, std::ostream* out) {
    *out << c.name;
}

const NotesCase notesCases[] = {
    {"the pointer's place as the keyboard first moved counts, not where it went after",
     [](KeyboardNotes& n) {
         n.note(focusOut());
         n.note(entered(terminal, 10));
         // This second move happens with the pointer in the terminal. Were it to overwrite the
         // first, `pointerAtMove` would read 0x600 instead of the editor's 0x500.
         n.note(focusOut());
     },
     [](const KeyboardNotes& n) {
         EXPECT_TRUE(n.since().focusMoved);
         EXPECT_EQ(n.since().pointerAtMove, editor);
         EXPECT_EQ(n.pointerIn(), terminal);
     }},
    {"a move as another program's grab ended is a key binding's",
     [](KeyboardNotes& n) {
         n.note(grab(true));
         n.note(grab(false));
         // The event itself says no grab is on, so `duringGrab` has to come from the remembered
         // end of the grab just before it.
         n.note(focusOut());
     },
     [](const KeyboardNotes& n) {
         EXPECT_TRUE(n.since().duringGrab);
     }},
    {"a move while a grab is on is a key binding's",
     [](KeyboardNotes& n) {
         n.note(grab(true));
         n.note(focusOut(true));
     },
     [](const KeyboardNotes& n) {
         EXPECT_TRUE(n.since().duringGrab);
         // No end of the grab was noted, so it still counts as on after the move.
         EXPECT_TRUE(n.grabbed());
     }},
    {"a grab that ended before the pointer came into a window explains no move after it",
     [](KeyboardNotes& n) {
         n.note(grab(true));
         n.note(grab(false));
         // The entry comes between the end of the grab and the move, and so cuts the link between
         // the two.
         n.note(entered(terminal, 10));
         n.note(focusOut());
     },
     [](const KeyboardNotes& n) {
         EXPECT_FALSE(n.since().duringGrab);
     }},
    {"a grab that ended before a window went explains no move after it",
     [](KeyboardNotes& n) {
         n.note(grab(true));
         n.note(grab(false));
         n.note(unmapped(terminal, false));
         n.note(focusOut());
     },
     [](const KeyboardNotes& n) {
         EXPECT_FALSE(n.since().duringGrab);
     }},
    {"a grab that ended before a menu went still explains the move",
     [](KeyboardNotes& n) {
         n.note(grab(true));
         n.note(grab(false));
         n.note(unmapped(menu, true));
         n.note(focusOut());
     },
     [](const KeyboardNotes& n) {
         EXPECT_TRUE(n.since().duringGrab);
     }},
    {"the pointer on the popup since it came, and no longer once it left",
     [](KeyboardNotes& n) {
         n.note(entered(popup, 20));
         n.note(left(editor));
         n.note(left(popup));
     },
     [](const KeyboardNotes& n) {
         // `entered` records that the pointer came onto the popup at some time since the facts
         // were last spent, so leaving does not undo it. `enteredAt` and `pointerIn` tell the
         // present state and are emptied.
         EXPECT_TRUE(n.since().entered);
         EXPECT_FALSE(n.enteredAt().has_value());
         EXPECT_EQ(n.pointerIn(), 0u);
     }},
    {"the pointer's way into a window as a grab begins moves it there and explains nothing",
     [](KeyboardNotes& n) { EXPECT_FALSE(n.note(entered(terminal, 10, false)).judge); },
     [](const KeyboardNotes& n) {
         EXPECT_EQ(n.pointerIn(), terminal);
         EXPECT_EQ(n.since().cameInto, 0u);
     }},
    {"the pointer's place as the manager last named a window",
     [](KeyboardNotes& n) {
         n.note(event(Kind::activeNamed));
         n.note(entered(terminal, 10));
         // Unlike the keyboard's first move, the latest word wins: the first was noted with the
         // pointer in the editor, this one with it in the terminal.
         n.note(event(Kind::activeNamed));
     },
     [](const KeyboardNotes& n) {
         EXPECT_TRUE(n.since().activeChanged);
         EXPECT_EQ(n.since().pointerAtWord, terminal);
     }},
    {"facts put back keep the first move and take the later request, crossing and word",
     [](KeyboardNotes& n) {
         n.note(focusOut());
         n.note(entered(terminal, 10));
         // Hands over the facts gathered so far and starts a fresh set, as the watch does when it
         // judges; the events below land in that new set until `putBack` merges the two.
         const KeyboardNotes::Since first = n.spendSince();
         n.note(event(Kind::activationAsked, inTerminal), terminal);
         n.note(focusOut());
         // Coming onto the popup sets `entered` but is no coming into another window, so the
         // terminal and its time 10 from the first set survive the merge.
         n.note(entered(popup, 30));
         n.note(event(Kind::activeNamed));
         n.putBack(first);
     },
     [](const KeyboardNotes& n) {
         // The newer set has the terminal as the place of its move, but the older set's editor
         // wins because that move came first.
         EXPECT_EQ(n.since().pointerAtMove, editor);
         EXPECT_EQ(n.since().askedFor, inTerminal);
         EXPECT_EQ(n.since().cameInto, terminal);
         EXPECT_EQ(n.since().cameAt, 10u);
         EXPECT_TRUE(n.since().entered);
         EXPECT_EQ(n.since().pointerAtWord, popup);
     }},
    {"facts put back with nothing since are told again whole",
     [](KeyboardNotes& n) {
         n.note(event(Kind::activationAsked, inTerminal), terminal);
         n.note(entered(terminal, 10));
         // The set in between is empty, so the merge must not let its zeros replace the request
         // and the entry put back.
         n.putBack(n.spendSince());
     },
     [](const KeyboardNotes& n) {
         EXPECT_EQ(n.since().askedFor, inTerminal);
         EXPECT_EQ(n.since().cameInto, terminal);
     }},
    {"a request for a window gone meanwhile is no fact",
     [](KeyboardNotes& n) {
         // The second argument is the top-level window found for the one asked for; 0 means none
         // was found, so the request is dropped without a judgement or a round trip.
         const KeyboardNotes::Noted noted = n.note(event(Kind::activationAsked, inTerminal), 0);
         EXPECT_FALSE(noted.judge);
         EXPECT_FALSE(noted.askManager);
     },
     [](const KeyboardNotes& n) {
         EXPECT_EQ(n.since().askedFor, 0u);
     }},
};

class KeyboardNotesTest : public ::testing::TestWithParam<NotesCase> {};

TEST_P(KeyboardNotesTest, KeepEachFactAsItWasWhenItHappened) {
    KeyboardNotes notes;
    // Each case starts from the same state: the popup is known as 0x200 and the pointer's place is
    // the editor, which is why cases expect the editor without ever entering it.
    notes.restart(popup);
    notes.pointerFoundIn(editor);
    GetParam().events(notes);
    GetParam().expect(notes);
}

INSTANTIATE_TEST_SUITE_P(Sequences, KeyboardNotesTest, ::testing::ValuesIn(notesCases),
                         VantorTest::caseName<NotesCase>);

// What the watch does beside noting: a judgement for what may come with a move, a round trip through the
// manager for what it is to have, the pointer's crossings of a window that maps.
TEST(KeyboardNotesAskTest, WhatTheWatchDoesForEachEvent) {
    // A row holds an event, the top-level window passed with it, and the whole answer expected of
    // `note`. A `hearCrossingsOf` of 0 means there is no window whose crossings need listening to.
    struct Asked {
        const char* what;
        KeyboardEvent event;
        uint32_t topLevel;
        bool judge, askManager, managerAnswered;
        uint32_t hearCrossingsOf;
    };
    KeyboardEvent map = event(Kind::mapped, terminal);
    // A request for a window is the one row that wants both a judgement and a round trip. A mapped
    // window wants the round trip alone, and a grab that begins wants neither.
    const Asked table[] = {
        {"the focus moved", focusOut(), 0, true, false, false, 0},
        {"a grab began", grab(true), 0, false, false, false, 0},
        {"the pointer came into a window", entered(terminal, 1), 0, true, false, false, 0},
        {"the pointer came onto the popup", entered(popup, 1), 0, true, false, false, 0},
        {"the pointer left", left(terminal), 0, false, false, false, 0},
        {"a window mapped", map, 0, false, true, false, terminal},
        {"a window unmapped", unmapped(terminal, false), 0, false, false, false, 0},
        {"a program asked for a window", event(Kind::activationAsked, inTerminal), terminal, true, true,
         false, 0},
        {"the manager named a window", event(Kind::activeNamed), 0, true, false, false, 0},
        {"the manager answered", event(Kind::managerAnswered), 0, false, false, true, 0},
    };
    for (const Asked& asked : table) {
        // The checks below do not stop the loop on failure, so the trace is what tells which row
        // failed.
        SCOPED_TRACE(asked.what);
        // Fresh notes for every row keep one event from colouring the answer to the next. The
        // pointer's place is not set here, so the rows must hold without it.
        KeyboardNotes notes;
        notes.restart(popup);
        const KeyboardNotes::Noted noted = notes.note(asked.event, asked.topLevel);
        EXPECT_EQ(noted.judge, asked.judge);
        EXPECT_EQ(noted.askManager, asked.askManager);
        EXPECT_EQ(noted.managerAnswered, asked.managerAnswered);
        EXPECT_EQ(noted.hearCrossingsOf, asked.hearCrossingsOf);
    }
}

} // namespace noting
} // namespace
