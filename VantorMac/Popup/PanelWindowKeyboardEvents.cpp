/*
 * Sorts one raw X event by its type and copies out the few fields that bear on the keyboard,
 * testing them against the windows and atoms in the context. It keeps no state and sends no
 * request, so each event is decoded on its own. One that fails its tests comes back with the kind
 * `none`, and a field that its kind does not use keeps its default.
 */
#include "VantorMac/Popup/PanelWindowKeyboardEvents.h"

namespace VantorMac {

namespace {

using Kind = KeyboardEvent::Kind;

KeyboardEvent focusEvent(const xcb_focus_in_event_t& focus, bool out, const KeyboardEventContext& context) {
    if (focus.event != context.popup || focus.detail == XCB_NOTIFY_DETAIL_POINTER)
        return {};
    KeyboardEvent decoded;
    decoded.out = out;
    // A grab makes the server send focus events although the focus itself has not moved, so the
    // mode is tested before the event can count as a focus change.
    if (focus.mode == XCB_NOTIFY_MODE_GRAB || focus.mode == XCB_NOTIFY_MODE_UNGRAB) {
        decoded.kind = Kind::grab;
        return decoded;
    }
    decoded.kind = Kind::focus;
    decoded.whileGrabbed = out && focus.mode == XCB_NOTIFY_MODE_WHILE_GRABBED;
    return decoded;
}

KeyboardEvent crossingEvent(const xcb_enter_notify_event_t& crossing, bool enter) {
    // Between a window and its children: the pointer stays in it.
    if (crossing.detail == XCB_NOTIFY_DETAIL_INFERIOR)
        return {};
    KeyboardEvent decoded;
    decoded.kind = enter ? Kind::pointerEntered : Kind::pointerLeft;
    decoded.window = crossing.event;
    decoded.time = crossing.time;
    // Grabs produce crossings too, without the pointer having moved; their modes differ from
    // Normal, which leaves this false.
    decoded.normal = crossing.mode == XCB_NOTIFY_MODE_NORMAL;
    return decoded;
}

bool ownWindow(uint32_t window, const KeyboardEventContext& context) {
    return window == context.popup || window == context.clock || window == context.probe;
}

} // namespace

KeyboardEvent decodeKeyboardEvent(const xcb_generic_event_t& event, const KeyboardEventContext& context) {
    // The top bit marks an event another client sent: a client message, type 33, then arrives as
    // 161, and 161 & 0x7f is 33 again.
    const uint8_t type = event.response_type & 0x7f;
    switch (type) {
    case XCB_FOCUS_IN:
    case XCB_FOCUS_OUT:
        return focusEvent(reinterpret_cast<const xcb_focus_in_event_t&>(event), type == XCB_FOCUS_OUT,
                          context);
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY:
        return crossingEvent(reinterpret_cast<const xcb_enter_notify_event_t&>(event),
                             type == XCB_ENTER_NOTIFY);
    case XCB_MAP_NOTIFY: {
        const auto& map = reinterpret_cast<const xcb_map_notify_event_t&>(event);
        // A map is also reported to whoever listens on the window itself; the report made to the
        // root is the one that tells of a child of the root.
        if (map.event != context.root || ownWindow(map.window, context))
            return {};
        KeyboardEvent decoded;
        decoded.kind = Kind::mapped;
        decoded.window = map.window;
        decoded.bypassesManager = map.override_redirect;
        return decoded;
    }
    case XCB_UNMAP_NOTIFY: {
        const auto& unmap = reinterpret_cast<const xcb_unmap_notify_event_t&>(event);
        if (unmap.event != context.root || unmap.window == context.popup || unmap.from_configure)
            return {};
        KeyboardEvent decoded;
        decoded.kind = Kind::unmapped;
        decoded.window = unmap.window;
        return decoded;
    }
    case XCB_CLIENT_MESSAGE: {
        // Sent to the root for the manager, and so heard by whoever hears what goes on beneath the root.
        const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
        if (message.type != context.activeAtom || message.window == context.popup ||
            message.window == XCB_NONE)
            return {};
        KeyboardEvent decoded;
        decoded.kind = Kind::activationAsked;
        decoded.window = message.window;
        return decoded;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto& property = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        KeyboardEvent decoded;
        // Deleting the frame extents is no answer, while the active window's property counts
        // whether set or deleted; the event does not carry its value, which has to be read
        // separately.
        if (property.window == context.probe && property.atom == context.frameExtentsAtom &&
            property.state == XCB_PROPERTY_NEW_VALUE)
            decoded.kind = Kind::managerAnswered;
        else if (property.window == context.root && property.atom == context.activeAtom)
            decoded.kind = Kind::activeNamed;
        return decoded;
    }
    default:
        return {};
    }
}

} // namespace VantorMac
