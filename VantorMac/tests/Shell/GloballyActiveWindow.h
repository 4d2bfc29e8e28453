#pragma once

// Another program's window that takes the keyboard only by setting the focus itself, as Java programs do (a
// "globally active" window): its input hint says it takes no focus the window manager sets, and it lists
// WM_TAKE_FOCUS, which the manager sends it when it would give it the keyboard; it then sets the focus on
// itself, stamped with the time the message carries. It runs on a connection and a thread of its own, so that
// it answers while the test waits, and notes the keys it gets.

#include "VantorMac/tests/Shell/FakeXDesktop.h"

#include <QRect>
#include <QString>

#include <xcb/xcb.h>

#include <poll.h>

#include <atomic>
#include <thread>

namespace VantorTest {

class GloballyActiveWindow {
public:
    // Shown at `rect` on `display`, painted in one colour; none where the server cannot be reached.
    GloballyActiveWindow(const QString& display, const QRect& rect) {
        m_connection = xcb_connect(display.toLatin1().constData(), nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_window = xcb_generate_id(m_connection);
        const uint32_t values[] = {0x3060a0u, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                                                  XCB_EVENT_MASK_FOCUS_CHANGE};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, int16_t(rect.x()),
                          int16_t(rect.y()), uint16_t(rect.width()), uint16_t(rect.height()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        placeAsAsked(m_connection, m_window, rect);
        // flags (InputHint), input: none the manager sets.
        const uint32_t wmHints[9] = {1, 0};
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_HINTS,
                            XCB_ATOM_WM_HINTS, 32, 9, wmHints);
        m_protocols = atomNamed(m_connection, "WM_PROTOCOLS");
        m_takeFocus = atomNamed(m_connection, "WM_TAKE_FOCUS");
        const xcb_atom_t protocols[] = {m_takeFocus, atomNamed(m_connection, "WM_DELETE_WINDOW")};
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, m_protocols, XCB_ATOM_ATOM, 32, 2,
                            protocols);
        xcb_map_window(m_connection, m_window);
        waitForServer(m_connection);
        m_thread = std::thread([this] { run(); });
    }
    GloballyActiveWindow(const GloballyActiveWindow&) = delete;
    GloballyActiveWindow& operator=(const GloballyActiveWindow&) = delete;
    ~GloballyActiveWindow() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        xcb_disconnect(m_connection);
    }

    xcb_window_t window() const { return m_window; }
    // The keys it got, and how often the manager (or another) asked it to take the keyboard.
    int keys() const { return m_keys; }
    int askedToTakeFocus() const { return m_asked; }

private:
    void run() {
        pollfd fd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
        while (!m_stop && !xcb_connection_has_error(m_connection)) {
            while (const XReply<xcb_generic_event_t> event{xcb_poll_for_event(m_connection)})
                take(*event);
            ::poll(&fd, 1, 20);
        }
    }

    void take(const xcb_generic_event_t& event) {
        const uint8_t type = event.response_type & 0x7f;
        if (type == XCB_KEY_PRESS) {
            ++m_keys;
        } else if (type == XCB_CLIENT_MESSAGE) {
            const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
            if (message.type != m_protocols || message.data.data32[0] != m_takeFocus)
                return;
            ++m_asked;
            // As the message asks: on itself, stamped with its time.
            xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_PARENT, m_window, message.data.data32[1]);
            xcb_flush(m_connection);
        }
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_window = XCB_NONE;
    xcb_atom_t m_protocols = XCB_ATOM_NONE;
    xcb_atom_t m_takeFocus = XCB_ATOM_NONE;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_keys{0};
    std::atomic<int> m_asked{0};
};

} // namespace VantorTest
