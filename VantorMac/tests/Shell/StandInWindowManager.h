#pragma once

// A reparenting window manager of the test's own, on its own connection and thread: it puts each window that
// asks to be mapped into a frame of its own (a top-level window, the client in it at an offset, or inside an
// unshaped wrapper in it, as some managers do), keeps the frame around the client as the client asks to be
// placed or sized, and shapes the frame to the client's bounding shape as the server holds it, the way its
// `Shaping` says: at once after each change of the client's shape, only when the test tells it to, only as
// it takes the window in, or never. A client that withdraws goes back to the root, and its frame goes. When
// the object goes, the thread ends and the connection closes: the server then puts every client back on the
// root and destroys the frames.

#include "VantorMac/tests/Shell/FakeXDesktop.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

namespace VantorTest {

class StandInWindowManager {
public:
    enum class Shaping {
        atOnce,   // after each change of the client's shape
        whenTold, // as it takes the window in, then only on shapeNow()
        onlyAtMap,
        never,
    };
    struct Style {
        Shaping shaping = Shaping::atOnce;
        // An unshaped window between the client and the frame, which the client fills.
        bool wrapper = false;
        // Where the client lies in the frame (in the wrapper's place, where there is one).
        QPoint offset;
    };

    StandInWindowManager() = default;
    StandInWindowManager(const StandInWindowManager&) = delete;
    StandInWindowManager& operator=(const StandInWindowManager&) = delete;
    ~StandInWindowManager() {
        if (m_thread.joinable()) {
            tell(Command::stop);
            m_thread.join();
        }
        if (m_connection)
            xcb_disconnect(m_connection);
    }

    // Its checks are fatal failures: call it through ASSERT_NO_FATAL_FAILURE.
    void start(const QString& display, Style style) {
        m_style = style;
        m_connection = xcb_connect(display.toLatin1().constData(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(m_connection));
        const xcb_query_extension_reply_t* shape = xcb_get_extension_data(m_connection, &xcb_shape_id);
        ASSERT_TRUE(shape && shape->present) << "the server has no shape extension";
        m_shapeNotify = uint8_t(shape->first_event + XCB_SHAPE_NOTIFY);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_root = screen->root;
        m_black = screen->black_pixel;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
        const XReply<xcb_generic_error_t> refused(
            xcb_request_check(m_connection, xcb_change_window_attributes_checked(m_connection, m_root,
                                                                                 XCB_CW_EVENT_MASK, &mask)));
        ASSERT_FALSE(refused) << "another window manager runs";
        // Its own window, to hear the test.
        m_own = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_own, m_root, -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
        xcb_flush(m_connection);
        m_thread = std::thread([this] { run(); });
    }

    // Shapes each frame to its client's shape now (Shaping::whenTold).
    void shapeNow() { tell(Command::shape); }

    // How often it shaped a frame after taking its client in; how many clients it took in.
    int framesShaped() const { return m_framesShaped; }
    int windowsTaken() const { return m_windowsTaken; }

private:
    enum class Command : uint32_t { stop, shape };

    // A client in a frame: the frame, the wrapper (none: the frame is its parent), its size.
    struct Framed {
        xcb_window_t frame = XCB_NONE;
        xcb_window_t wrapper = XCB_NONE;
        QSize size;
    };

    void tell(Command command) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = m_own;
        message.data.data32[0] = uint32_t(command);
        xcb_send_event(m_connection, 0, m_own, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(m_connection);
    }

    void run() {
        while (true) {
            const XReply<xcb_generic_event_t> event(xcb_wait_for_event(m_connection));
            if (!event)
                return;
            const uint8_t type = event->response_type & 0x7f;
            switch (type) {
            case XCB_CLIENT_MESSAGE: {
                const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(*event);
                if (message.window != m_own)
                    break;
                if (Command(message.data.data32[0]) == Command::stop)
                    return;
                for (const auto& [client, framed] : m_framed)
                    shapeFrame(client, framed);
                break;
            }
            case XCB_MAP_REQUEST:
                takeIn(reinterpret_cast<const xcb_map_request_event_t&>(*event).window);
                break;
            case XCB_CONFIGURE_REQUEST:
                configure(reinterpret_cast<const xcb_configure_request_event_t&>(*event));
                break;
            case XCB_UNMAP_NOTIFY:
                // The client withdrew (told for itself, and again by the client on the root).
                letGo(reinterpret_cast<const xcb_unmap_notify_event_t&>(*event).window, true);
                break;
            case XCB_DESTROY_NOTIFY:
                letGo(reinterpret_cast<const xcb_destroy_notify_event_t&>(*event).window, false);
                break;
            default:
                if (type == m_shapeNotify) {
                    const auto& shape = reinterpret_cast<const xcb_shape_notify_event_t&>(*event);
                    const auto framed = m_framed.find(shape.affected_window);
                    if (framed != m_framed.end() && shape.shape_kind == XCB_SHAPE_SK_BOUNDING &&
                        m_style.shaping == Shaping::atOnce)
                        shapeFrame(framed->first, framed->second);
                }
                break;
            }
            xcb_flush(m_connection);
        }
    }

    // Where the client is on the screen; its size.
    std::optional<QRect> geometryOf(xcb_window_t window) {
        const XReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
        const XReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
            m_connection, xcb_translate_coordinates(m_connection, window, m_root, 0, 0), nullptr));
        if (!geometry || !origin)
            return std::nullopt;
        return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    }

    void takeIn(xcb_window_t client) {
        if (const auto framed = m_framed.find(client); framed != m_framed.end()) {
            xcb_map_window(m_connection, client);
            return;
        }
        // All at once for every other client: none sees the client between the root and its frame.
        xcb_grab_server(m_connection);
        const std::optional<QRect> at = geometryOf(client);
        if (!at) {
            xcb_ungrab_server(m_connection);
            return;
        }
        Framed framed;
        framed.size = at->size();
        const QPoint offset = m_style.offset;
        framed.frame = xcb_generate_id(m_connection);
        const uint32_t frameValues[] = {m_black, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, framed.frame, m_root,
                          int16_t(at->x() - offset.x()), int16_t(at->y() - offset.y()),
                          uint16_t(at->width() + offset.x()), uint16_t(at->height() + offset.y()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, frameValues);
        xcb_window_t parent = framed.frame;
        QPoint inParent = offset;
        if (m_style.wrapper) {
            framed.wrapper = xcb_generate_id(m_connection);
            const uint32_t wrapperValues[] = {XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT};
            xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, framed.wrapper, framed.frame,
                              int16_t(offset.x()), int16_t(offset.y()), uint16_t(at->width()),
                              uint16_t(at->height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                              XCB_CW_EVENT_MASK, wrapperValues);
            xcb_map_window(m_connection, framed.wrapper);
            parent = framed.wrapper;
            inParent = QPoint();
        }
        // Told when the client withdraws or goes, and of each change of its shape.
        const uint32_t clientMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, client, XCB_CW_EVENT_MASK, &clientMask);
        xcb_shape_select_input(m_connection, client, 1);
        xcb_change_save_set(m_connection, XCB_SET_MODE_INSERT, client);
        xcb_reparent_window(m_connection, client, parent, int16_t(inParent.x()), int16_t(inParent.y()));
        if (m_style.shaping != Shaping::never)
            xcb_shape_combine(m_connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_SHAPE_SK_BOUNDING,
                              framed.frame, int16_t(offset.x()), int16_t(offset.y()), client);
        xcb_map_window(m_connection, client);
        xcb_map_window(m_connection, framed.frame);
        m_framed[client] = framed;
        xcb_ungrab_server(m_connection);
        ++m_windowsTaken;
        // Where the client is on the screen, as managers tell it after taking it in.
        notifyPlace(client, *at);
    }

    void shapeFrame(xcb_window_t client, const Framed& framed) {
        if (m_style.shaping == Shaping::never || m_style.shaping == Shaping::onlyAtMap)
            return;
        xcb_shape_combine(m_connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_SHAPE_SK_BOUNDING,
                          framed.frame, int16_t(m_style.offset.x()), int16_t(m_style.offset.y()), client);
        xcb_flush(m_connection);
        ++m_framesShaped;
    }

    void configure(const xcb_configure_request_event_t& request) {
        const auto framed = m_framed.find(request.window);
        const std::optional<QRect> current = geometryOf(request.window);
        if (!current)
            return;
        // The place asked for is on the screen, whatever window holds the client.
        const QRect asked = askedGeometry(request, *current);
        const uint32_t placeAndSize =
            XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
        if (framed == m_framed.end()) {
            const uint32_t values[] = {uint32_t(asked.x()), uint32_t(asked.y()), uint32_t(asked.width()),
                                       uint32_t(asked.height())};
            xcb_configure_window(m_connection, request.window, placeAndSize, values);
            return;
        }
        const QPoint offset = m_style.offset;
        const uint32_t frameValues[] = {uint32_t(asked.x() - offset.x()), uint32_t(asked.y() - offset.y()),
                                        uint32_t(asked.width() + offset.x()),
                                        uint32_t(asked.height() + offset.y())};
        xcb_configure_window(m_connection, framed->second.frame, placeAndSize, frameValues);
        const uint32_t size[] = {uint32_t(asked.width()), uint32_t(asked.height())};
        if (framed->second.wrapper != XCB_NONE)
            xcb_configure_window(m_connection, framed->second.wrapper,
                                 XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        xcb_configure_window(m_connection, request.window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                             size);
        framed->second.size = asked.size();
        notifyPlace(request.window, asked);
        // An unshaped client's shape is its size.
        if (m_style.shaping == Shaping::atOnce)
            shapeFrame(request.window, framed->second);
    }

    // Tells the client where it is on the screen, as managers must when the client's own notification gives
    // its place in the frame.
    void notifyPlace(xcb_window_t client, const QRect& at) {
        xcb_configure_notify_event_t notify{};
        notify.response_type = XCB_CONFIGURE_NOTIFY;
        notify.event = client;
        notify.window = client;
        notify.x = int16_t(at.x());
        notify.y = int16_t(at.y());
        notify.width = uint16_t(at.width());
        notify.height = uint16_t(at.height());
        xcb_send_event(m_connection, 0, client, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&notify));
    }

    // The client withdrew (`unmapped`) or went: back to the root where it was on the screen, and its frame
    // goes.
    void letGo(xcb_window_t client, bool unmapped) {
        const auto framed = m_framed.find(client);
        if (framed == m_framed.end())
            return;
        if (unmapped) {
            if (const std::optional<QRect> at = geometryOf(client)) {
                xcb_reparent_window(m_connection, client, m_root, int16_t(at->x()), int16_t(at->y()));
                xcb_change_save_set(m_connection, XCB_SET_MODE_DELETE, client);
            }
        }
        xcb_destroy_window(m_connection, framed->second.frame);
        m_framed.erase(framed);
    }

    Style m_style;
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = XCB_NONE;
    xcb_window_t m_own = XCB_NONE;
    uint32_t m_black = 0;
    uint8_t m_shapeNotify = 0;
    // Only on the manager's thread.
    std::map<xcb_window_t, Framed> m_framed;
    std::atomic<int> m_framesShaped{0};
    std::atomic<int> m_windowsTaken{0};
    std::thread m_thread;
};

} // namespace VantorTest
