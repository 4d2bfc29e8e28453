#pragma once

#include "VantorMac/Popup/PanelWindowKeyboardMove.h"
#include "VantorMac/Popup/PanelWindowX11.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace VantorMac {

// What PanelWindowKeyboardWatch asks the X server, on its own connection, as it judges a move of the
// keyboard: where the keyboard is, which window the manager names active, what kind of window has the
// keyboard, and what a window is (at the top level, showing, bypassing the manager, marked as asking for
// attention, taking the keyboard itself). Each question is a round trip, asked as the answer is needed.
//
// Failure policy: where the server does not answer (a window gone, a connection broken), a question answers
// none, or no.
class KeyboardServer {
public:
    // Asks on `connection` (the caller keeps it, and it must outlive this), whose screen's root is `root` and
    // whose number is `screen`.
    KeyboardServer(xcb_connection_t* connection, xcb_window_t root, int screen);

    xcb_connection_t* connection() const { return m_connection; }
    xcb_window_t root() const { return m_root; }
    xcb_atom_t activeAtom() const { return m_activeAtom; }

    // Where the keyboard is now.
    std::optional<xcb_window_t> focus();
    // The window the manager names active: none where it publishes no such word, 0 where it names none.
    std::optional<xcb_window_t> activeWindow();
    // Whether the manager names `window` (or a window in the same top-level window) active now.
    bool namesActive(xcb_window_t window);
    // What the keyboard on `focus` is with: no window, a window of the manager's own, or an application's
    // window (or the manager's frame around one).
    KeyboardMove::To kindOf(xcb_window_t focus);

    xcb_window_t topLevelOf(xcb_window_t window);
    bool viewable(xcb_window_t window);
    // Whether `window` bypasses the manager; a window already gone does not.
    bool bypasses(xcb_window_t window);
    // Whether the manager marked `window` as asking for the user's attention: its way to refuse a request to
    // make it active (focus stealing prevention).
    bool demandsAttention(xcb_window_t window);
    PanelX11::FocusModel focusModelOf(xcb_window_t window);

    // The windows at the top level, bottom first; the one the pointer is in (none: the bare desktop).
    std::vector<xcb_window_t> topLevels();
    xcb_window_t pointerTopLevel();
    // Reads which client is the window manager: the one that owns its selection now.
    void readManager();

private:
    // Whether `window` is the manager's: its client's windows share the bits beyond the server's id mask.
    bool isManagers(xcb_window_t window) const;
    // Whether any of `windows` is an application's, as the manager marks those it handles (WM_STATE).
    bool anyHandled(const std::vector<xcb_window_t>& windows);

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    xcb_atom_t m_activeAtom = XCB_ATOM_NONE;
    xcb_atom_t m_stateAtom = XCB_ATOM_NONE;
    xcb_atom_t m_managerSelection = XCB_ATOM_NONE;
    xcb_atom_t m_wmStateAtom = XCB_ATOM_NONE;
    xcb_atom_t m_attentionAtom = XCB_ATOM_NONE;
    // Every client's windows share the bits beyond this mask: a window's client is known by them.
    uint32_t m_idMask = 0;
    // The window manager's window that owns its selection, as last read.
    xcb_window_t m_manager = XCB_NONE;
};

} // namespace VantorMac
