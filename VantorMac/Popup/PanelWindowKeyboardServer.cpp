/*
 * Puts questions about windows and the keyboard to the X server, sending a request and blocking
 * until its reply is in. The atoms and the id mask are read once, at construction, and shared by
 * the later calls. m_manager is filled only by readManager(): until that has run and found an
 * owner, kindOf() takes no window for the manager's and answers nothing or application.
 */
#include "VantorMac/Popup/PanelWindowKeyboardServer.h"

#include <algorithm>
#include <string>

namespace VantorMac {

using PanelX11::Reply;

// The selection that marks the manager is named by screen: screen 0 gives WM_S0, screen 1 gives
// WM_S1.
KeyboardServer::KeyboardServer(xcb_connection_t* connection, xcb_window_t root, int screen)
    : m_connection(connection), m_root(root),
      m_activeAtom(PanelX11::atomNamed(connection, "_NET_ACTIVE_WINDOW")),
      m_stateAtom(PanelX11::atomNamed(connection, "WM_STATE")),
      m_managerSelection(PanelX11::atomNamed(connection, ("WM_S" + std::to_string(screen)).c_str())),
      m_wmStateAtom(PanelX11::atomNamed(connection, "_NET_WM_STATE")),
      m_attentionAtom(PanelX11::atomNamed(connection, "_NET_WM_STATE_DEMANDS_ATTENTION")),
      m_idMask(xcb_get_setup(connection)->resource_id_mask) {}

std::optional<xcb_window_t> KeyboardServer::focus() {
    const Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    if (!reply)
        return std::nullopt;
    return reply->focus;
}

std::optional<xcb_window_t> KeyboardServer::activeWindow() {
    const Reply<xcb_get_property_reply_t> active(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, m_root, m_activeAtom, XCB_ATOM_WINDOW, 0, 1),
        nullptr));
    // Type none means the property is absent from the root. That is kept apart from a property
    // that is there but names no window, which gives 0 below.
    if (!active || active->type == XCB_ATOM_NONE)
        return std::nullopt;
    // One window id takes 4 bytes; an empty property has length 0 and counts as naming none.
    return xcb_get_property_value_length(active.get()) == 4
               ? *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()))
               : xcb_window_t(XCB_NONE);
}

// Both windows are taken to their top-level window before they are compared, so a client window
// matches the manager's frame around it.
bool KeyboardServer::namesActive(xcb_window_t window) {
    const std::optional<xcb_window_t> active = activeWindow();
    return active && *active != XCB_NONE && topLevelOf(*active) == topLevelOf(window);
}

// Goes from the cheap tests to the costly ones: no window, then the owner by id bits, both without
// a round trip, and only for the manager's windows the WM_STATE of the window and of its children.
KeyboardMove::To KeyboardServer::kindOf(xcb_window_t focus) {
    if (PanelX11::isNoWindow(focus))
        return KeyboardMove::To::nothing;
    if (!isManagers(focus))
        return KeyboardMove::To::application;
    // The manager's: a frame around an application's window (focused for it), or a window of its own.
    if (anyHandled({focus}))
        return KeyboardMove::To::application;
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, focus), nullptr));
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        // Only direct children are looked at, not windows nested deeper.
        if (anyHandled({children, children + xcb_query_tree_children_length(tree.get())}))
            return KeyboardMove::To::application;
    }
    return KeyboardMove::To::managersOwn;
}

xcb_window_t KeyboardServer::topLevelOf(xcb_window_t window) {
    return PanelX11::topLevelOf(window, m_connection);
}

bool KeyboardServer::viewable(xcb_window_t window) {
    return PanelX11::viewable(window, m_connection);
}

bool KeyboardServer::bypasses(xcb_window_t window) {
    const Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
    return attributes && attributes->override_redirect;
}

bool KeyboardServer::demandsAttention(xcb_window_t window) {
    const Reply<xcb_get_property_reply_t> state(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, m_wmStateAtom, XCB_ATOM_ATOM, 0, 32),
        nullptr));
    if (!state || state->format != 32 || m_attentionAtom == XCB_ATOM_NONE)
        return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(state.get()));
    // The length is in bytes: 12 bytes are 3 atoms. The request above reads 32 atoms at most.
    const int count = xcb_get_property_value_length(state.get()) / 4;
    return std::find(atoms, atoms + count, m_attentionAtom) != atoms + count;
}

PanelX11::FocusModel KeyboardServer::focusModelOf(xcb_window_t window) {
    return PanelX11::focusModelOf(window, m_connection);
}

std::vector<xcb_window_t> KeyboardServer::topLevels() {
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr));
    if (!tree)
        return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    return {children, children + xcb_query_tree_children_length(tree.get())};
}

xcb_window_t KeyboardServer::pointerTopLevel() {
    const Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(m_connection, xcb_query_pointer(m_connection, m_root), nullptr));
    // The reply's child is the root's child that holds the pointer, and is none over the bare
    // root.
    return pointer ? pointer->child : xcb_window_t(XCB_NONE);
}

void KeyboardServer::readManager() {
    // Cleared first, so a failed read or an unowned selection leaves no manager rather than an
    // earlier one.
    m_manager = XCB_NONE;
    if (m_managerSelection == XCB_ATOM_NONE)
        return;
    const Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        m_connection, xcb_get_selection_owner(m_connection, m_managerSelection), nullptr));
    if (owner)
        m_manager = owner->owner;
}

bool KeyboardServer::isManagers(xcb_window_t window) const {
    // With a mask of 0x1fffff and the manager's window 0xa00001, window 0xa00042 matches, as both
    // leave 0xa00000; 0xc00001 leaves 0xc00000 and does not.
    return m_manager != XCB_NONE && (window & ~m_idMask) == (m_manager & ~m_idMask);
}

// Sends all the property requests before it waits for a reply, so many children cost about one
// round trip instead of one each. An empty list gives false.
bool KeyboardServer::anyHandled(const std::vector<xcb_window_t>& windows) {
    std::vector<xcb_get_property_cookie_t> asked;
    asked.reserve(windows.size());
    for (const xcb_window_t window : windows)
        asked.push_back(
            xcb_get_property(m_connection, 0, window, m_stateAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1));
    bool found = false;
    // Goes on after a match: each cookie's reply has to be collected, or it would stay held in the
    // connection.
    for (const xcb_get_property_cookie_t cookie : asked) {
        const Reply<xcb_get_property_reply_t> state(xcb_get_property_reply(m_connection, cookie, nullptr));
        found = found || (state && state->type != XCB_ATOM_NONE);
    }
    return found;
}

} // namespace VantorMac
