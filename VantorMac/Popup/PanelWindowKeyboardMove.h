#pragma once

#include <cstdint>
#include <optional>

namespace VantorMac {

// Where the keyboard went while the popup shows, as the server and the window manager tell at the moment it
// moved (PanelWindowKeyboardWatch reports it), and what the app knows beside it.
struct KeyboardMove {
    enum class To {
        popup,       // it stayed: another program grabs it, or the manager's request left it here
        nothing,     // no window, the root, or the pointer's window as the root's focus
        managersOwn, // a window of the window manager that holds no application
        application, // an application's window, or the manager's frame around one
    };
    To to = To::popup;
    // The window it went to (or, `requestDropped` or `unanswered`, the window the manager named or was asked
    // for).
    uint32_t window = 0;
    // The keyboard stayed with the popup, though the manager named that window active (its request was
    // stamped older than the popup's own, and the server dropped it), or was asked to make active the window
    // it names active already (and moves nothing).
    bool requestDropped = false;
    // The keyboard stayed with the popup, and the manager, having had a request to make that window active,
    // neither moved it nor named the window: it refused (focus stealing prevention), or asked the window to
    // take the keyboard itself with a time older than the popup's own, which the server dropped (icewm).
    // Whether the window takes the keyboard only by setting it itself when the manager asks it to (it lists
    // WM_TAKE_FOCUS, and its input hint says no: Java programs' windows), so that the manager's asking does
    // not show; whether the manager marked it as asking for attention instead, as it does where it refuses.
    bool unanswered = false;
    bool setsFocusItself = false;
    bool refused = false;
    // It moved while a keyboard grab was on, or as the first thing after another program's grab of the
    // keyboard ended: a key binding (Alt+Tab) moved it, as some managers do once they let the keyboard go.
    bool duringGrab = false;
    // Each of these explains only this move: it came before it, and nothing it does not explain came
    // between (KeyboardCauses).
    // A program or a pager asked the manager to make that window active.
    bool asked = false;
    // That window mapped: a window that opened, or came back.
    bool opened = false;
    // A window mapped, unmapped or went elsewhere (managers hand the keyboard on as any window does).
    bool windowsChanged = false;
    // The pointer came into that window just before, nothing else coming between, and was there as the
    // keyboard moved: where the keyboard follows the pointer, the manager focuses the window the pointer
    // comes into.
    bool pointerCame = false;
    // The manager handed the keyboard on, not for anything the user did: to the window it named active before
    // (as managers do when any window closes or hides), or, its active window gone, to another.
    bool handedOn = false;
    // The pointer was in that window as the keyboard moved.
    bool pointerThere = false;
    // The pointer was on the popup as the keyboard moved, since `enteredAt` (server time; none where it was
    // there as the popup showed).
    bool pointerWasOnPopup = false;
    std::optional<uint32_t> enteredAt;

    // What the app knows: whether it sees presses beside the popup (they put it away whatever the keyboard
    // does), and whether a press was made that it has not judged yet: a manager answers a press by moving
    // the keyboard, and the press puts the popup away.
    bool pressesSeen = true;
    bool pressUnderWay = false;
};

enum class KeyboardVerdict {
    keep,           // nothing to do
    waitForPress,   // judged again once the press under way is
    reclaim,        // nobody asked for the keyboard to move: the popup reclaims it
    reclaimIfOlder, // the popup reclaims it stamped with the pointer's coming onto it: kept where the move
                    // was older (the manager's late answer to the pointer's way), else lost
    followsPointer, // the keyboard follows the pointer into the window it crossed: the popup stays
    lost,           // another window took it as the user or a program asked: the popup goes
};

// What the popup makes of `move`: who asked for it, if anyone, decides (PanelWindowKeyboard acts on it).
KeyboardVerdict judgeKeyboardMove(const KeyboardMove& move);

} // namespace VantorMac
