#include "VantorMac/Popup/PanelWindowKeyboard_p.h"

#include "VantorMac/Popup/PopupLogging.h"

#include <QWindow>

#include <algorithm>
#include <string>
#include <utility>

namespace VantorMac {

using PanelX11::Reply;

bool PanelWindowKeyboard::Impl::open() {
    if (tried)
        return connection != nullptr;
    tried = true;
    const PanelX11::OwnConnection own = PanelX11::connectOwn(window);
    if (!own.connection) {
        if (own.failure)
            qCWarning(lcPopup) << "where the keyboard goes is not followed:" << own.failure;
        return false;
    }
    connection = own.connection;
    root = own.root;
    self = xcb_window_t(window.winId());
    const int screen = own.screen;
    activeAtom = PanelX11::atomNamed(connection, "_NET_ACTIVE_WINDOW");
    stateAtom = PanelX11::atomNamed(connection, "WM_STATE");
    managerSelection = PanelX11::atomNamed(connection, ("WM_S" + std::to_string(screen)).c_str());
    // Every client's windows share the bits beyond this mask: a window's client is known by them.
    idMask = xcb_get_setup(connection)->resource_id_mask;
    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &q, [this] { readEvents(); });
    return true;
}

void PanelWindowKeyboard::Impl::close() {
    notifier.reset();
    if (connection)
        xcb_disconnect(connection);
    connection = nullptr;
    listening = false;
}

void PanelWindowKeyboard::Impl::select(bool on) {
    listening = on;
    mapped.clear();
    bypassing.clear();
    aWindowWent = false;
    pointerOnPopup = false;
    focusMoved = movedDuringGrab = pointerOnPopupAtMove = activeChanged = false;
    entered.reset();
    enteredTime.reset();
    takenAtEnter = false;
    echoAwaited = XCB_NONE;
    // The root's children that map, and its properties (the active window); the popup's focus and the
    // pointer's crossings of it.
    const uint32_t rootMask =
        on ? uint32_t(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE) : 0u;
    const uint32_t selfMask =
        on ? uint32_t(XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW)
           : 0u;
    self = xcb_window_t(window.winId());
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &rootMask);
    xcb_change_window_attributes(connection, self, XCB_CW_EVENT_MASK, &selfMask);
    // A window that goes inside a manager's frame is told of before the manager answers it, by passing the
    // keyboard on: the frame itself goes only after that.
    for (const xcb_window_t frame : std::exchange(frames, {}))
        watchFrame(frame, false);
    if (!on) {
        xcb_flush(connection);
        return;
    }
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
            watchFrame(children[i], true);
    }
    lastActive = activeWindow();
    manager = managerOwner();
    const Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr));
    pointerOnPopup = pointer && pointer->child == self;
    // What came with the answers waits in the queue, where the socket notifier no longer sees it.
    judgeSoon();
}

void PanelWindowKeyboard::Impl::readEvents() {
    bool changed = false;
    while (connection) {
        const Reply<xcb_generic_event_t> event(xcb_poll_for_event(connection));
        if (!event) {
            if (xcb_connection_has_error(connection)) {
                qCWarning(lcPopup) << "where the keyboard goes is no longer followed: the X connection broke";
                close();
            }
            break;
        }
        if (!listening)
            continue;
        switch (event->response_type & 0x7f) {
        case XCB_FOCUS_OUT:
        case XCB_FOCUS_IN: {
            const auto* f = reinterpret_cast<const xcb_focus_in_event_t*>(event.get());
            if (f->event != self || f->detail == XCB_NOTIFY_DETAIL_POINTER)
                break;
            // The first that moved it counts: the pointer's place then, and whether a grab was on.
            if (!focusMoved)
                pointerOnPopupAtMove = pointerOnPopup;
            focusMoved = true;
            if ((event->response_type & 0x7f) == XCB_FOCUS_OUT && f->mode == XCB_NOTIFY_MODE_WHILE_GRABBED)
                movedDuringGrab = true;
            changed = true;
            break;
        }
        case XCB_ENTER_NOTIFY:
        case XCB_LEAVE_NOTIFY: {
            const auto* crossing = reinterpret_cast<const xcb_enter_notify_event_t*>(event.get());
            if (crossing->event != self || crossing->detail == XCB_NOTIFY_DETAIL_INFERIOR)
                break;
            pointerOnPopup = (event->response_type & 0x7f) == XCB_ENTER_NOTIFY;
            if (pointerOnPopup) {
                entered = crossing->time;
                enteredTime = crossing->time;
                changed = true;
            } else {
                entered.reset();
                enteredTime.reset();
            }
            break;
        }
        case XCB_MAP_NOTIFY: {
            const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
            if (map->event == root) {
                mapped.insert(map->window);
                if (map->override_redirect)
                    bypassing.insert(map->window);
                else
                    watchFrame(map->window, true);
            }
            break;
        }
        case XCB_UNMAP_NOTIFY: {
            // A menu or a manager's own popup (the list Alt+Tab shows) that goes is no window going; nor is a
            // part of a manager's frame (a button, a title) that it hides.
            const auto* unmap = reinterpret_cast<const xcb_unmap_notify_event_t*>(event.get());
            if (unmap->window == self || unmap->from_configure)
                break;
            if (unmap->event == root
                    ? !bypassing.count(unmap->window) && !bypasses(unmap->window)
                    : std::find(frames.begin(), frames.end(), unmap->event) != frames.end() &&
                          !isManagers(unmap->window))
                aWindowWent = true;
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
            if (property->window == root && property->atom == activeAtom) {
                activeChanged = true;
                changed = true;
            }
            break;
        }
        default:
            break;
        }
    }
    if (changed)
        judgeSoon();
}

// Once the events that came together are read.
void PanelWindowKeyboard::Impl::judgeSoon() {
    if (judgeQueued)
        return;
    judgeQueued = true;
    QMetaObject::invokeMethod(
        &q,
        [this] {
            judgeQueued = false;
            judge();
            // What came while the server answered was read with its answers.
            readEvents();
        },
        Qt::QueuedConnection);
}

std::optional<xcb_window_t> PanelWindowKeyboard::Impl::focus() {
    const Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    if (!reply)
        return std::nullopt;
    return reply->focus;
}

xcb_window_t PanelWindowKeyboard::Impl::activeWindow() {
    const Reply<xcb_get_property_reply_t> active(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, activeAtom, XCB_ATOM_WINDOW, 0, 1), nullptr));
    return active && xcb_get_property_value_length(active.get()) == 4
               ? *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()))
               : xcb_window_t(XCB_NONE);
}

void PanelWindowKeyboard::Impl::watchFrame(xcb_window_t frame, bool on) {
    if (frame == self)
        return;
    // Errors (a frame gone meanwhile) come back as events, which the reading passes over.
    const uint32_t mask = on ? uint32_t(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY) : 0u;
    xcb_change_window_attributes(connection, frame, XCB_CW_EVENT_MASK, &mask);
    if (on && std::find(frames.begin(), frames.end(), frame) == frames.end())
        frames.push_back(frame);
}

bool PanelWindowKeyboard::Impl::bypasses(xcb_window_t window) {
    const Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    return attributes && attributes->override_redirect;
}

xcb_window_t PanelWindowKeyboard::Impl::topLevelOf(xcb_window_t window) {
    for (int depth = 0; depth < 32; ++depth) {
        const Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
        if (!tree || tree->parent == XCB_NONE)
            return XCB_NONE;
        if (tree->parent == tree->root)
            return window;
        window = tree->parent;
    }
    return XCB_NONE;
}

bool PanelWindowKeyboard::Impl::pointerIn(xcb_window_t topLevel) {
    const Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr));
    return pointer && topLevel != XCB_NONE && (pointer->child == topLevel || pointer->child == self);
}

xcb_window_t PanelWindowKeyboard::Impl::managerOwner() {
    if (managerSelection == XCB_ATOM_NONE)
        return XCB_NONE;
    const Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, managerSelection), nullptr));
    return owner ? owner->owner : xcb_window_t(XCB_NONE);
}

bool PanelWindowKeyboard::Impl::hasState(const std::vector<xcb_window_t>& windows) {
    std::vector<xcb_get_property_cookie_t> asked;
    asked.reserve(windows.size());
    for (const xcb_window_t window : windows)
        asked.push_back(xcb_get_property(connection, 0, window, stateAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1));
    bool found = false;
    for (const xcb_get_property_cookie_t cookie : asked) {
        const Reply<xcb_get_property_reply_t> state(xcb_get_property_reply(connection, cookie, nullptr));
        found = found || (state && state->type != XCB_ATOM_NONE);
    }
    return found;
}

KeyboardMove::To PanelWindowKeyboard::Impl::kindOf(xcb_window_t focus) {
    if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus == root)
        return KeyboardMove::To::nothing;
    if (!isManagers(focus))
        return KeyboardMove::To::application;
    // The manager's: a frame around an application's window (focused for it), or a window of its own.
    if (hasState({focus}))
        return KeyboardMove::To::application;
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, focus), nullptr));
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        if (hasState({children, children + xcb_query_tree_children_length(tree.get())}))
            return KeyboardMove::To::application;
    }
    return KeyboardMove::To::managersOwn;
}

} // namespace VantorMac
