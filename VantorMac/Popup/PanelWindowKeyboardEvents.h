#pragma once

#include <xcb/xcb.h>

#include <cstdint>

namespace VantorMac {

// An event PanelWindowKeyboardWatch hears, as it bears on where the keyboard goes: decoded from what the
// server sent alone, nothing asked of it. What tells nothing here decodes as `none`: another window's focus,
// the focus moving within the popup or with the pointer (PointerRoot's way), crossings between a window and
// its own children, a manager's unmap as it puts a window in its frame, and the watch's own windows.
struct KeyboardEvent {
    enum class Kind {
        none,
        // Another program's grab of the keyboard took it from the popup (`out`), or gave it back.
        grab,
        // The popup's focus went (`out`), or came back; `whileGrabbed`: it went while a grab was on.
        focus,
        // The pointer came into `window` (the popup or a window at the top level) at the server's `time`;
        // `normal`: from outside it, not as a grab began or ended.
        pointerEntered,
        pointerLeft,
        // `window`, at the top level, mapped (`bypassesManager`: one the manager leaves alone), or unmapped.
        mapped,
        unmapped,
        // A program or a pager asked the manager to make `window` active.
        activationAsked,
        // The manager's word on the active window changed.
        activeNamed,
        // The manager answered the watch's round trip: it set the frame extents of the probe's window.
        managerAnswered,
    };
    Kind kind = Kind::none;
    uint32_t window = 0;
    uint32_t time = 0;
    bool out = false;
    bool whileGrabbed = false;
    bool normal = true;
    bool bypassesManager = false;
};

// The windows and atoms an event is decoded against: the root, the popup, the watch's own windows (its clock
// and its probe), and the atoms of the manager's word on the active window and of a frame's extents.
struct KeyboardEventContext {
    uint32_t root = 0;
    uint32_t popup = 0;
    uint32_t clock = 0;
    uint32_t probe = 0;
    uint32_t activeAtom = 0;
    uint32_t frameExtentsAtom = 0;
};

// Events sent by another client (a request to the manager among them) carry the sent bit beside their type,
// and decode as the server's own do.
KeyboardEvent decodeKeyboardEvent(const xcb_generic_event_t& event, const KeyboardEventContext& context);

} // namespace VantorMac
