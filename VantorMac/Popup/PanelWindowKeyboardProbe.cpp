/*
 * Lets the caller learn when the window manager has worked through what was sent before a given
 * point. send() starts a request and a timer together; the answer, passed in by the caller through
 * answered(), and the timer's end both lead to finish(), which hands back the count given to
 * send(). Whichever comes first clears m_underWay, so the later one finds nothing to do.
 */
#include "VantorMac/Popup/PanelWindowKeyboardProbe.h"

#include "VantorMac/Popup/PanelWindowX11.h"
#include "VantorMac/Popup/PopupLogging.h"

#include <utility>

namespace VantorMac {

ManagerProbe::ManagerProbe(xcb_connection_t* connection, xcb_window_t root,
                           std::function<void(uint64_t sentAfter)> had, std::chrono::milliseconds bound)
    : m_connection(connection), m_root(root), m_had(std::move(had)),
      m_requestAtom(PanelX11::atomNamed(connection, "_NET_REQUEST_FRAME_EXTENTS")),
      m_answerAtom(PanelX11::atomNamed(connection, "_NET_FRAME_EXTENTS")) {
    // Never mapped, and no window the manager leaves alone: it gives those no frame.
    m_window = xcb_generate_id(connection);
    // The answer shows as a property change on this window, so the connection has to select for it
    // here.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, m_window, root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    m_bound.setSingleShot(true);
    m_bound.setInterval(bound);
    QObject::connect(&m_bound, &QTimer::timeout, &m_bound, [this] {
        qCDebug(lcPopup) << "panel keyboard: the window manager did not answer in time";
        finish();
    });
}

void ManagerProbe::send(uint64_t heard) {
    if (m_underWay || m_requestAtom == XCB_ATOM_NONE)
        return;
    m_underWay = true;
    m_sentAfter = heard;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = m_window;
    message.type = m_requestAtom;
    // Sent to the root with these masks, the message reaches the clients that selected either one
    // there, as a window manager does.
    xcb_send_event(m_connection, 0, m_root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(m_connection);
    m_bound.start();
}

void ManagerProbe::answered() {
    finish();
}

void ManagerProbe::forget() {
    m_underWay = false;
    m_sentAfter = 0;
    m_bound.stop();
}

void ManagerProbe::finish() {
    if (!m_underWay)
        return;
    // Cleared before m_had runs, so the callback can call send() again at once.
    m_underWay = false;
    m_bound.stop();
    m_had(m_sentAfter);
}

} // namespace VantorMac
