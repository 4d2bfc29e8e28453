#pragma once

#include "VantorMac/Popup/PanelWindowKeyboardCauses.h"
#include "VantorMac/Popup/PanelWindowKeyboardEvents.h"

#include <cstdint>
#include <optional>
#include <unordered_set>

namespace VantorMac {

// What PanelWindowKeyboardWatch notes of the events it hears while the popup shows, in the order the server
// sent them: what happened since the last move of the keyboard was judged, as it was when it happened
// (Since); where the pointer is and since when it is on the popup; whether another program grabs the
// keyboard; and what a manager moves the keyboard for (KeyboardCauses).
//
// It asks nothing of the server: what an event alone does not tell (the window at the top level a request is
// for, whether a window that unmapped bypasses the manager), the watch asks before it notes the event.
class KeyboardNotes {
public:
    // What happened since the last move was judged, and as it happened.
    struct Since {
        bool focusMoved = false;
        bool activeChanged = false;
        bool entered = false;
        // The window a program or a pager last asked the manager to make active.
        uint32_t askedFor = 0;
        // The window at the top level the pointer last came into, and when.
        uint32_t cameInto = 0;
        uint32_t cameAt = 0;
        // As the keyboard first moved, and as the manager last named a window active.
        bool duringGrab = false;
        uint32_t pointerAtMove = 0;
        uint32_t pointerAtWord = 0;

        // What came `later` added to these: the first move and the last word, request and crossing count.
        void add(const Since& later);
    };

    // What noting an event asks of the watch.
    struct Noted {
        // A move of the keyboard may have come with it: a judgement.
        bool judge = false;
        // Something came that the manager is to have: a round trip through it, after it.
        bool askManager = false;
        // The manager answered the last round trip.
        bool managerAnswered = false;
        // A window at the top level that mapped, whose pointer crossings are to be heard (none: no such).
        uint32_t hearCrossingsOf = 0;
    };

    // Notes `event`, with what the server tells beside it: for a request to make a window active,
    // `topLevel`, the window at the top level it is for (none: gone); for a window that unmapped, the event's
    // `bypassesManager` (knownToBypass() tells it of a window that mapped so).
    Noted note(const KeyboardEvent& event, uint32_t topLevel = 0);
    bool knownToBypass(uint32_t window) const { return m_bypassing.count(window) != 0; }

    // What happened since the last judgement; gathered anew from now on.
    Since since() const { return m_since; }
    Since spendSince();
    // `facts`, not judged yet, are told again with what happened since.
    void putBack(const Since& facts);
    // The request last asked for is told again with the next judgement.
    void keepAskedFor(uint32_t window) { m_since.askedFor = window; }

    uint32_t pointerIn() const { return m_pointerIn; }
    std::optional<uint32_t> enteredAt() const { return m_enteredAt; }
    bool grabbed() const { return m_grabbed; }

    KeyboardCauses& causes() { return m_causes; }
    const KeyboardCauses& causes() const { return m_causes; }

    // Starts anew for the popup `popup`, nothing heard yet.
    void restart(uint32_t popup);
    // The pointer is in `window` (a window at the top level, the popup, or none: the bare desktop), as the
    // server says where the crossings heard since do not.
    void pointerFoundIn(uint32_t window) { m_pointerIn = window; }

private:
    uint32_t m_popup = 0;
    KeyboardCauses m_causes;
    Since m_since;
    // Of the windows at the top level that mapped since it started, those the manager leaves alone.
    std::unordered_set<uint32_t> m_bypassing;
    // Where the pointer is, as the crossings tell; since when it is on the popup.
    uint32_t m_pointerIn = 0;
    std::optional<uint32_t> m_enteredAt;
    // Another program grabs the keyboard now; its grab ended, and nothing happened since that a manager moves
    // the keyboard for (a window going, the pointer coming into a window, the keyboard moving).
    bool m_grabbed = false;
    bool m_grabJustEnded = false;
};

} // namespace VantorMac
