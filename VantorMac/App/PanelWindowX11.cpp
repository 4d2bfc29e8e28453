#include "VantorMac/App/PanelWindowX11.h"

#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace VantorMac::PanelX11 {

namespace {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply>;

xcb_atom_t atomNamed(xcb_connection_t* connection, const QByteArray& name, bool onlyIfExists = false) {
    const Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, onlyIfExists, uint16_t(name.size()), name.constData()),
        nullptr));
    return atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The atoms `names` name, asked for together: one round trip to the server for all of them.
template <std::size_t N>
std::array<xcb_atom_t, N> atomsNamed(xcb_connection_t* connection, const std::array<const char*, N>& names) {
    std::array<xcb_intern_atom_cookie_t, N> asked{};
    for (std::size_t i = 0; i < N; ++i)
        asked[i] = xcb_intern_atom(connection, 0, uint16_t(std::strlen(names[i])), names[i]);
    std::array<xcb_atom_t, N> atoms{};
    for (std::size_t i = 0; i < N; ++i) {
        const Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(connection, asked[i], nullptr));
        atoms[i] = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    return atoms;
}

// An X11 compositing manager owns the selection _NET_WM_CM_S<screen> of the screen it composites.
bool screenComposited(xcb_connection_t* connection, int screen) {
    // Asked only if it exists: no atom, nobody ever claimed the selection.
    const xcb_atom_t selection = atomNamed(connection, "_NET_WM_CM_S" + QByteArray::number(screen), true);
    if (selection == XCB_ATOM_NONE)
        return false;
    const Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
    return owner && owner->owner != XCB_NONE;
}

// The code of the shape extension's notification on `connection`; 0 without the extension.
uint8_t shapeNotifyCode(xcb_connection_t* connection) {
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(connection, &xcb_shape_id);
    return shape && shape->present ? uint8_t(shape->first_event + XCB_SHAPE_NOTIFY) : 0;
}

bool hasShape(xcb_connection_t* connection) {
    return shapeNotifyCode(connection) != 0;
}

// The window system's pixels of `part` in a window of pixel ratio `ratio`, each edge rounded to the nearest
// one, as Qt's scene graph places the edges of what it draws: at a fractional scale a shape rounded outwards
// would show a sliver of the card's background beyond its outline.
QRect nativeRect(const QRect& part, qreal ratio) {
    return QRectF(part.x() * ratio, part.y() * ratio, part.width() * ratio, part.height() * ratio).toRect();
}

void setShapeOf(xcb_connection_t* connection, xcb_window_t window, xcb_shape_kind_t kind,
                const std::optional<QRect>& rect) {
    if (!rect) {
        xcb_shape_mask(connection, XCB_SHAPE_SO_SET, kind, window, 0, 0, XCB_NONE);
        return;
    }
    const xcb_rectangle_t rectangle{int16_t(rect->x()), int16_t(rect->y()), uint16_t(rect->width()),
                                    uint16_t(rect->height())};
    xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, 1,
                         &rectangle);
}

// Takes the error of a request about a window another client may have destroyed, so that Qt does not report
// it.
void dropError(xcb_connection_t* connection, xcb_void_cookie_t request) {
    std::free(xcb_request_check(connection, request));
}

} // namespace

xcb_connection_t* connection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

bool compositorRuns() {
    if (QGuiApplication::platformName() == QLatin1String("wayland"))
        return true;
    xcb_connection_t* c = connection();
    if (!c)
        return false;
    const int screens = xcb_setup_roots_length(xcb_get_setup(c));
    for (int screen = 0; screen < screens; ++screen) {
        if (screenComposited(c, screen))
            return true;
    }
    return false;
}

void keepLastFrameAtEdge(QWindow& window, Qt::Edge edge) {
    xcb_connection_t* c = connection();
    if (!c)
        return;
    const uint32_t gravity = edge == Qt::BottomEdge ? XCB_GRAVITY_SOUTH_WEST : XCB_GRAVITY_NORTH_WEST;
    xcb_change_window_attributes(c, xcb_window_t(window.winId()), XCB_CW_BIT_GRAVITY, &gravity);
}

void paintUndrawnParts(QWindow& window, bool clear) {
    xcb_connection_t* c = connection();
    if (!c)
        return;
    const auto id = xcb_window_t(window.winId());
    if (clear) {
        const uint32_t transparent = 0;
        xcb_change_window_attributes(c, id, XCB_CW_BACK_PIXEL, &transparent);
    } else {
        const uint32_t none = XCB_BACK_PIXMAP_NONE;
        xcb_change_window_attributes(c, id, XCB_CW_BACK_PIXMAP, &none);
    }
}

void markAsPopup(QWindow& window, bool ownShadow) {
    xcb_connection_t* c = connection();
    if (!c)
        return;
    const auto id = xcb_window_t(window.winId());
    const auto [state, skipTaskbar, skipPager, opacity, shadow] =
        atomsNamed<5>(c, {"_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER",
                          "_NET_WM_WINDOW_OPACITY", "_COMPTON_SHADOW"});
    // The states the window has asked for so far, and those of a popup: Qt adds its own as it maps the
    // window.
    std::vector<xcb_atom_t> states;
    const Reply<xcb_get_property_reply_t> current(
        xcb_get_property_reply(c, xcb_get_property(c, 0, id, state, XCB_ATOM_ATOM, 0, 64), nullptr));
    if (current && current->type == XCB_ATOM_ATOM && current->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
        states.assign(atoms, atoms + xcb_get_property_value_length(current.get()) / 4);
    }
    for (const xcb_atom_t atom : {skipTaskbar, skipPager}) {
        if (std::find(states.begin(), states.end(), atom) == states.end())
            states.push_back(atom);
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, uint32_t(states.size()),
                        states.data());
    // Opaque, whether it has the focus or not: it shows while it has the focus, and a compositor that dims
    // windows without it would show it dimmed for the moment before the manager hands the focus over.
    const uint32_t opaque = 0xffffffffu;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, opacity, XCB_ATOM_CARDINAL, 32, 1, &opaque);
    // The property compositors read for a window's shadow: 0, none.
    if (ownShadow) {
        const uint32_t none = 0;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, shadow, XCB_ATOM_CARDINAL, 32, 1, &none);
    } else {
        xcb_delete_property(c, id, shadow);
    }
}

PanelFrameGate::Shape setBoundingShape(uint32_t window, qreal ratio, const std::optional<QRect>& shown) {
    xcb_connection_t* c = connection();
    if (!c || !hasShape(c))
        return {};
    PanelFrameGate::Shape shape;
    if (shown)
        shape.extents = nativeRect(*shown, ratio);
    shape.mark = mark();
    setShapeOf(c, window, XCB_SHAPE_SK_BOUNDING, shape.extents);
    // Sent now: the frames may wait for the manager to take it up, and until then nothing else may send Qt's
    // requests.
    xcb_flush(c);
    return shape;
}

void setInputShape(uint32_t window, qreal ratio, const std::optional<QRect>& pointer) {
    xcb_connection_t* c = connection();
    if (!c || !hasShape(c))
        return;
    setShapeOf(c, window, XCB_SHAPE_SK_INPUT,
               pointer ? std::optional<QRect>(nativeRect(*pointer, ratio)) : std::nullopt);
    xcb_flush(c);
}

uint16_t mark() {
    xcb_connection_t* c = connection();
    return c ? uint16_t(xcb_no_operation(c).sequence) : 0;
}

bool holdServer() {
    xcb_connection_t* c = connection();
    if (!c)
        return false;
    xcb_grab_server(c);
    xcb_flush(c);
    return true;
}

void releaseServer() {
    if (xcb_connection_t* c = connection()) {
        xcb_ungrab_server(c);
        xcb_flush(c);
    }
}

void flush() {
    if (xcb_connection_t* c = connection())
        xcb_flush(c);
}

WindowWatch::WindowWatch(QWindow& window, Handlers handlers)
    : m_window(window), m_handlers(std::move(handlers)) {
    if (xcb_connection_t* c = connection())
        m_shapeNotify = shapeNotifyCode(c);
    qApp->installNativeEventFilter(this);
}

WindowWatch::~WindowWatch() {
    qApp->removeNativeEventFilter(this);
}

bool WindowWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t" || !m_window.handle())
        return false;
    const auto& event = *static_cast<const xcb_generic_event_t*>(message);
    const auto self = xcb_window_t(m_window.winId());
    const uint8_t type = event.response_type & 0x7f;
    const auto ancestor = [this](xcb_window_t window) {
        return std::find(m_ancestors.begin(), m_ancestors.end(), window) != m_ancestors.end();
    };
    switch (type) {
    case XCB_REPARENT_NOTIFY: {
        const auto& reparent = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
        // The window, or one of the windows around it, went into another.
        if (reparent.window == self || ancestor(reparent.window))
            readFrame();
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        if (configure.window == self && m_handlers.configured)
            m_handlers.configured(event.sequence, QSize(configure.width, configure.height));
        // A real move of the window, or of a wrapper, inside the frame moves it against the frame's shape.
        const bool real = !(event.response_type & 0x80);
        const bool inside = configure.window == self ||
                            (ancestor(configure.window) && configure.window != m_ancestors.back());
        if (real && inside && m_frame.id)
            readFrame();
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto& destroy = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
        if (ancestor(destroy.window))
            readFrame();
        break;
    }
    default:
        if (m_shapeNotify && type == m_shapeNotify) {
            const auto& shape = reinterpret_cast<const xcb_shape_notify_event_t&>(event);
            if (m_frame.id && shape.affected_window == m_frame.id &&
                shape.shape_kind == XCB_SHAPE_SK_BOUNDING && m_handlers.frameShaped) {
                m_handlers.frameShaped(
                    event.sequence,
                    shape.shaped ? std::optional<QRect>(QRect(shape.extents_x, shape.extents_y,
                                                              shape.extents_width, shape.extents_height))
                                 : std::nullopt);
            }
        }
        break;
    }
    return false;
}

void WindowWatch::readFrame() {
    xcb_connection_t* c = connection();
    if (!c)
        return;
    const auto self = xcb_window_t(m_window.winId());
    // Up from the window to the root: the last window before it is the frame.
    std::vector<uint32_t> ancestors;
    for (xcb_window_t window = self;;) {
        const Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree || tree->parent == XCB_NONE || tree->parent == tree->root)
            break;
        window = tree->parent;
        ancestors.push_back(window);
    }
    PanelFrameGate::Frame frame;
    if (!ancestors.empty()) {
        // Told when any of them goes into another window, moves, or goes; and of each change of the frame's
        // shape.
        for (const uint32_t window : ancestors) {
            if (std::find(m_ancestors.begin(), m_ancestors.end(), window) != m_ancestors.end())
                continue;
            const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            dropError(c, xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &mask));
        }
        frame.id = ancestors.back();
        if (m_shapeNotify)
            dropError(c, xcb_shape_select_input_checked(c, frame.id, 1));
        if (m_shapeNotify) {
            const xcb_shape_query_extents_cookie_t query = xcb_shape_query_extents(c, frame.id);
            frame.sequence = uint16_t(query.sequence);
            const Reply<xcb_shape_query_extents_reply_t> extents(
                xcb_shape_query_extents_reply(c, query, nullptr));
            if (extents && extents->bounding_shaped)
                frame.shape =
                    QRect(extents->bounding_shape_extents_x, extents->bounding_shape_extents_y,
                          extents->bounding_shape_extents_width, extents->bounding_shape_extents_height);
        }
        const Reply<xcb_translate_coordinates_reply_t> origin(
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, self, frame.id, 0, 0), nullptr));
        if (origin)
            frame.offset = QPoint(origin->dst_x, origin->dst_y);
    }
    m_ancestors = std::move(ancestors);
    m_frame = frame;
    if (m_handlers.frameChanged)
        m_handlers.frameChanged(frame);
}

} // namespace VantorMac::PanelX11
