#pragma once

// The private state of PanelWindowKeyboard, shared by its two halves: PanelWindowKeyboardWatch.cpp reads the
// X server's events and answers on a connection of its own, PanelWindowKeyboard.cpp judges what they mean and
// acts. Included by those files alone.

#include "VantorMac/Popup/PanelWindowKeyboard.h"

#include <QElapsedTimer>
#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

namespace VantorMac {

struct PanelWindowKeyboard::Impl {
    PanelWindowKeyboard& q;
    QWindow& window;
    // Who had the keyboard before the popup took it; whether it is to take it once mapped, and took it.
    std::optional<PanelX11::Focus> before;
    bool takePending = false;
    bool taken = false;
    bool pressesSeen = true;
    // The window the manager is yet to name active, having given it the keyboard before the popup took it.
    xcb_window_t echoAwaited = XCB_NONE;
    // When the pointer came onto the popup, while it is there; whether the popup last took the keyboard
    // stamped with that time.
    std::optional<xcb_timestamp_t> enteredTime;
    bool takenAtEnter = false;

    // The watch's own connection.
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_NONE;
    xcb_window_t self = XCB_NONE;
    xcb_atom_t activeAtom = XCB_ATOM_NONE;
    xcb_atom_t stateAtom = XCB_ATOM_NONE;
    xcb_atom_t managerSelection = XCB_ATOM_NONE;
    uint32_t idMask = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    bool tried = false;
    bool listening = false;

    // What came since the popup showed, and since it was last judged.
    std::unordered_set<xcb_window_t> mapped;    // top-level windows that mapped
    std::unordered_set<xcb_window_t> bypassing; // of them, those the manager leaves alone (menus, tool tips)
    // The root's children whose children it hears of: the manager's frames, whose windows go inside them.
    std::vector<xcb_window_t> frames;
    bool aWindowWent = false; // since the keyboard last moved
    bool pointerOnPopup = false;
    xcb_window_t lastActive = XCB_NONE;
    bool focusMoved = false;
    bool movedDuringGrab = false;
    bool pointerOnPopupAtMove = false;
    bool activeChanged = false;
    std::optional<xcb_timestamp_t> entered;
    bool judgeQueued = false;
    // Taking back: how often in the second that started with the first, and whether it gave up.
    int takesThisSecond = 0;
    QElapsedTimer second;
    bool gaveUp = false;

    Impl(PanelWindowKeyboard& owner, QWindow& w) : q(owner), window(w) {}
    ~Impl() { close(); }

    bool open();
    void close();
    void select(bool on);
    void readEvents();
    void judgeSoon();
    void judge();
    // The keyboard went to `now`, another window: whether the popup took it back or went.
    bool judgeMoveTo(xcb_window_t now, bool duringGrab, bool pointerWasOnPopup);
    void sawKeyboardOn(xcb_window_t window);
    // The window the keyboard is on; none where the server does not answer.
    std::optional<xcb_window_t> focus();
    // The window the manager names active; none where it names none.
    xcb_window_t activeWindow();
    // What kind of window `focus`, which has the keyboard, is.
    KeyboardMove::To kindOf(xcb_window_t focus);
    xcb_window_t topLevelOf(xcb_window_t window);
    // Whether `window` bypasses the manager; a window already gone does not.
    bool bypasses(xcb_window_t window);
    // Hears, or no longer, of the windows that go inside `frame`, one of the root's children.
    void watchFrame(xcb_window_t frame, bool on);
    bool pointerIn(xcb_window_t topLevel);
    // The window manager's window that owns its selection, as read when the popup showed; none without one.
    xcb_window_t managerOwner();
    xcb_window_t manager = XCB_NONE;
    // Whether `window` is the manager's: its client's windows share the bits beyond the server's id mask.
    bool isManagers(xcb_window_t window) const {
        return manager != XCB_NONE && (window & ~idMask) == (manager & ~idMask);
    }
    bool hasState(const std::vector<xcb_window_t>& windows);
    void takeBack(const char* why);
    void giveTo(xcb_window_t application);
};

} // namespace VantorMac
