#include "VantorMac/Popup/PanelWindowKeyboardClock.h"

#include "VantorMac/Popup/PanelWindowX11.h"
#include "VantorMac/Popup/PopupLogging.h"

#include <QDeadlineTimer>

#include <poll.h>

#include <algorithm>

namespace VantorMac {

using PanelX11::Reply;

ServerClock::ServerClock(xcb_connection_t* connection, xcb_window_t root, std::chrono::milliseconds bound)
    : m_connection(connection), m_root(root), m_bound(bound),
      m_atom(PanelX11::atomNamed(connection, "_VANTOR_SERVER_TIME")) {
    m_window = make();
}

xcb_window_t ServerClock::make() {
    const xcb_window_t made = xcb_generate_id(m_connection);
    const uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(m_connection, 0, made, m_root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    return made;
}

std::optional<uint32_t> ServerClock::read(const std::function<void(const xcb_generic_event_t&)>& others) {
    if (m_atom == XCB_ATOM_NONE)
        return std::nullopt;
    // The server stamps the notice with its time as it makes the change. Replaced, the property takes any
    // type another client gave it meanwhile.
    const xcb_void_cookie_t change = xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window,
                                                         m_atom, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(m_connection);
    const QDeadlineTimer deadline(m_bound);
    std::optional<uint32_t> time;
    while (!time) {
        const Reply<xcb_generic_event_t> event(xcb_poll_for_event(m_connection));
        if (!event) {
            if (xcb_connection_has_error(m_connection) || deadline.hasExpired())
                break;
            pollfd readable{xcb_get_file_descriptor(m_connection), POLLIN, 0};
            ::poll(&readable, 1, int(std::max<qint64>(1, deadline.remainingTime())));
            continue;
        }
        if (event->response_type == 0) {
            // The clock failed: another client destroyed it. It is made anew for the next time.
            if (reinterpret_cast<const xcb_generic_error_t&>(*event).full_sequence == change.sequence) {
                qCWarning(lcPopup)
                    << "panel keyboard: the server's time could not be read; the clock is made anew";
                m_window = make();
                break;
            }
            continue;
        }
        // The notice of this change, not of one that came too late for an earlier reading.
        const auto& property = reinterpret_cast<const xcb_property_notify_event_t&>(*event);
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && property.window == m_window &&
            property.atom == m_atom && event->full_sequence == change.sequence)
            time = property.time;
        else
            others(*event);
    }
    if (!time && deadline.hasExpired())
        qCWarning(lcPopup) << "panel keyboard: the server's time did not come in time";
    return time;
}

} // namespace VantorMac
