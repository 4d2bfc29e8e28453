#include "VantorMac/Popup/PanelWindowX11.h"

#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Last: its macros (None, Bool, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>

namespace VantorMac::PanelX11 {

namespace {

xcb_atom_t atomOf(xcb_connection_t* connection, const QByteArray& name, bool onlyIfExists = false) {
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
    const xcb_atom_t selection = atomOf(connection, "_NET_WM_CM_S" + QByteArray::number(screen), true);
    if (selection == XCB_ATOM_NONE)
        return false;
    const Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
    return owner && owner->owner != XCB_NONE;
}

bool hasShape(xcb_connection_t* connection) {
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(connection, &xcb_shape_id);
    return shape && shape->present;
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

uint32_t atomNamed(xcb_connection_t* connection, const char* name) {
    return atomOf(connection, QByteArray(name));
}

OwnConnection connectOwn(QWindow& window) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return {};
    const auto failed = [](xcb_connection_t* connection, const char* why) {
        if (connection)
            xcb_disconnect(connection);
        return OwnConnection{.failure = why};
    };
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    if (!display)
        return failed(nullptr, "Qt names no X display");
    xcb_connection_t* own = xcb_connect(XDisplayString(display), nullptr);
    if (xcb_connection_has_error(own))
        return failed(own, "no connection to the X server");
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(own, xcb_query_tree(own, xcb_window_t(window.winId())), nullptr));
    if (!tree)
        return failed(own, "the window is not on the X server");
    int screen = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(own)); it.rem && it.data->root != tree->root;
         xcb_screen_next(&it))
        ++screen;
    return {.connection = own, .root = tree->root, .screen = screen};
}

OwnConnection connectOwn() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return {};
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    if (!display)
        return {.failure = "Qt names no X display"};
    xcb_connection_t* own = xcb_connect(XDisplayString(display), nullptr);
    if (xcb_connection_has_error(own)) {
        xcb_disconnect(own);
        return {.failure = "no connection to the X server"};
    }
    return {.connection = own, .root = xcb_setup_roots_iterator(xcb_get_setup(own)).data->root};
}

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
    const auto [opacity, shadow] = atomsNamed<2>(c, {"_NET_WM_WINDOW_OPACITY", "_COMPTON_SHADOW"});
    // Opaque, whether it has the focus or not: it shows while it has the focus, and a compositor that dims
    // windows without it would show it dimmed for the moment before it takes the keyboard.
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

QRect nativeRect(const QRect& part, qreal ratio) {
    // Each edge on its own: rounding the width as well would put the far edge a pixel off wherever both the
    // near edge and the width fall on half a pixel. The default renderer (OpenGL) fills the pixels whose
    // centre lies inside a hard edge, and gives one whose centre lies on the edge to the side above it, or
    // right of it where the edge stands upright: an edge on half a pixel goes down, or left. The software
    // renderer gives that pixel to the side left of an upright edge: its card is a column off the shape at
    // such an edge. An antialiased edge (the card's, where a compositor runs) covers the pixels inside by
    // half or more, and those outside by half or less.
    const auto column = [ratio](int logical) {
        return int(std::ceil(logical * ratio - 0.5));
    };
    const auto row = [ratio](int logical) {
        return int(std::floor(logical * ratio + 0.5));
    };
    const int left = column(part.x());
    const int top = row(part.y());
    return {left, top, column(part.x() + part.width()) - left, row(part.y() + part.height()) - top};
}

void setBoundingShape(uint32_t window, qreal ratio, const std::optional<QRect>& shown) {
    xcb_connection_t* c = connection();
    if (!c || !hasShape(c))
        return;
    setShapeOf(c, window, XCB_SHAPE_SK_BOUNDING,
               shown ? std::optional<QRect>(nativeRect(*shown, ratio)) : std::nullopt);
    xcb_flush(c);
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

namespace {
// Holds of the server, from any thread: the server is held from the first until the last is let go.
std::mutex serverHoldMutex;
int serverHolds = 0;
} // namespace

bool holdServer() {
    xcb_connection_t* c = connection();
    if (!c)
        return false;
    const std::lock_guard lock(serverHoldMutex);
    if (serverHolds++ == 0) {
        xcb_grab_server(c);
        xcb_flush(c);
    }
    return true;
}

void releaseServer() {
    xcb_connection_t* c = connection();
    if (!c)
        return;
    const std::lock_guard lock(serverHoldMutex);
    if (serverHolds > 0 && --serverHolds == 0) {
        xcb_ungrab_server(c);
        xcb_flush(c);
    }
}

void flush() {
    if (xcb_connection_t* c = connection())
        xcb_flush(c);
}

std::optional<Focus> focus() {
    xcb_connection_t* c = connection();
    if (!c)
        return std::nullopt;
    const Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus)
        return std::nullopt;
    return Focus{focus->focus, focus->revert_to};
}

bool takeFocus(uint32_t window, std::optional<uint32_t> time) {
    xcb_connection_t* c = connection();
    if (!c)
        return false;
    // Should the window go, the keyboard goes to the root, and so to whatever window the pointer is in.
    const Reply<xcb_generic_error_t> error(xcb_request_check(
        c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, window, time.value_or(XCB_CURRENT_TIME))));
    return !error;
}

void giveFocusBack(uint32_t from, const Focus& to, std::optional<uint32_t> time) {
    xcb_connection_t* c = connection();
    if (!c || !holdServer())
        return;
    const std::optional<Focus> now = focus();
    // Where the window it goes back to is gone or no longer shows, the request fails: the keyboard then goes
    // where the server sends it as the popup unmaps.
    if (now && now->window == from)
        dropError(c, xcb_set_input_focus_checked(c, to.revertTo, to.window, time.value_or(XCB_CURRENT_TIME)));
    releaseServer();
}

FocusModel focusModelOf(uint32_t window, xcb_connection_t* connection) {
    xcb_connection_t* c = connection ? connection : PanelX11::connection();
    if (!c)
        return {};
    const auto [protocolsAtom, takeFocusAtom] = atomsNamed<2>(c, {"WM_PROTOCOLS", "WM_TAKE_FOCUS"});
    const xcb_get_property_cookie_t hintsAsked =
        xcb_get_property(c, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 2);
    const xcb_get_property_cookie_t protocolsAsked =
        xcb_get_property(c, 0, window, protocolsAtom, XCB_ATOM_ATOM, 0, 32);
    xcb_generic_error_t* error = nullptr;
    const Reply<xcb_get_property_reply_t> hints(xcb_get_property_reply(c, hintsAsked, &error));
    std::free(std::exchange(error, nullptr));
    const Reply<xcb_get_property_reply_t> protocols(xcb_get_property_reply(c, protocolsAsked, &error));
    std::free(error);
    FocusModel model;
    // flags, then input: the input hint set and false, the focus is not to be set on it.
    if (hints && hints->format == 32 && xcb_get_property_value_length(hints.get()) >= 8) {
        const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(hints.get()));
        model.takesFocus = !(values[0] & 1) || values[1] != 0;
    }
    if (protocols && protocols->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(protocols.get()));
        const int count = xcb_get_property_value_length(protocols.get()) / 4;
        model.setsFocusItself =
            takeFocusAtom != XCB_ATOM_NONE && std::find(atoms, atoms + count, takeFocusAtom) != atoms + count;
    }
    return model;
}

void handFocus(uint32_t from, uint32_t to, std::optional<uint32_t> time) {
    xcb_connection_t* c = connection();
    if (!c)
        return;
    const FocusModel model = focusModelOf(to);
    const auto [protocolsAtom, takeFocusAtom] = atomsNamed<2>(c, {"WM_PROTOCOLS", "WM_TAKE_FOCUS"});
    if (!holdServer())
        return;
    const std::optional<Focus> now = focus();
    if (now && now->window == from) {
        // Where it goes, should that window go: as managers set it, to the window it lies in.
        if (model.takesFocus)
            dropError(c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, to,
                                                     time.value_or(XCB_CURRENT_TIME)));
        if (model.setsFocusItself) {
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = to;
            message.type = protocolsAtom;
            message.data.data32[0] = takeFocusAtom;
            message.data.data32[1] = time.value_or(XCB_CURRENT_TIME);
            // To the client that made the window, whatever it selected.
            dropError(c, xcb_send_event_checked(c, 0, to, XCB_EVENT_MASK_NO_EVENT,
                                                reinterpret_cast<const char*>(&message)));
        }
    }
    releaseServer();
}

bool giveFocusFromNoWindow(const Focus& to, std::optional<uint32_t> time) {
    xcb_connection_t* c = connection();
    if (!c || !holdServer())
        return false;
    std::optional<Focus> now = focus();
    if (now && isNoWindow(now->window)) {
        dropError(c, xcb_set_input_focus_checked(c, to.revertTo, to.window, time.value_or(XCB_CURRENT_TIME)));
        now = focus();
    }
    releaseServer();
    return now && now->window == to.window;
}

bool isNoWindow(uint32_t window) {
    if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT)
        return true;
    xcb_connection_t* c = connection();
    if (!c)
        return false;
    for (auto screen = xcb_setup_roots_iterator(xcb_get_setup(c)); screen.rem; xcb_screen_next(&screen)) {
        if (screen.data->root == window)
            return true;
    }
    return false;
}

bool viewable(uint32_t window, xcb_connection_t* connection) {
    xcb_connection_t* c = connection ? connection : PanelX11::connection();
    if (!c || window == XCB_NONE)
        return false;
    xcb_generic_error_t* error = nullptr;
    const Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), &error));
    std::free(error);
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

uint32_t topLevelOf(uint32_t window, xcb_connection_t* connection) {
    xcb_connection_t* c = connection ? connection : PanelX11::connection();
    for (int depth = 0; c && depth < 32; ++depth) {
        xcb_generic_error_t* error = nullptr;
        const Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), &error));
        std::free(error);
        if (!tree || tree->parent == XCB_NONE)
            return XCB_NONE;
        if (tree->parent == tree->root)
            return window;
        window = tree->parent;
    }
    return XCB_NONE;
}

namespace {

// The windows the root of Qt's first screen holds in its property `name`, as many as `most`.
std::vector<xcb_window_t> rootWindows(const char* name, uint32_t most) {
    xcb_connection_t* c = connection();
    if (!c)
        return {};
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, atomOf(c, name, true), XCB_ATOM_WINDOW, 0, most), nullptr));
    if (!property || property->format != 32)
        return {};
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(property.get()));
    return {windows, windows + xcb_get_property_value_length(property.get()) / 4};
}

} // namespace

std::optional<uint32_t> activeWindow() {
    const std::vector<xcb_window_t> active = rootWindows("_NET_ACTIVE_WINDOW", 1);
    if (active.empty() || active.front() == XCB_NONE)
        return std::nullopt;
    return active.front();
}

namespace {

// Whether `window` is an application's that takes the keyboard: no dock or desktop, and not one that says it
// takes no keyboard input.
bool takesKeyboard(xcb_connection_t* c, xcb_window_t window) {
    const xcb_get_property_cookie_t typeAsked =
        xcb_get_property(c, 0, window, atomOf(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 0, 16);
    const xcb_get_property_cookie_t hintsAsked =
        xcb_get_property(c, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 2);
    const Reply<xcb_get_property_reply_t> type(xcb_get_property_reply(c, typeAsked, nullptr));
    const Reply<xcb_get_property_reply_t> hints(xcb_get_property_reply(c, hintsAsked, nullptr));
    if (type && type->format == 32) {
        const xcb_atom_t dock = atomOf(c, "_NET_WM_WINDOW_TYPE_DOCK");
        const xcb_atom_t desktop = atomOf(c, "_NET_WM_WINDOW_TYPE_DESKTOP");
        const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(type.get()));
        for (int i = 0; i < xcb_get_property_value_length(type.get()) / 4; ++i) {
            if (types[i] == dock || types[i] == desktop)
                return false;
        }
    }
    // flags, then input: with the input hint set and false, the window takes no keyboard input.
    if (hints && hints->format == 32 && xcb_get_property_value_length(hints.get()) >= 8) {
        const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(hints.get()));
        if ((values[0] & 1) && values[1] == 0)
            return false;
    }
    return true;
}

} // namespace

std::optional<uint32_t> highestClient() {
    xcb_connection_t* c = connection();
    if (!c)
        return std::nullopt;
    const std::vector<xcb_window_t> stacking = rootWindows("_NET_CLIENT_LIST_STACKING", 1024);
    for (auto window = stacking.rbegin(); window != stacking.rend(); ++window) {
        if (viewable(*window) && takesKeyboard(c, *window))
            return *window;
    }
    return std::nullopt;
}

bool pointerIn(uint32_t window) {
    xcb_connection_t* c = connection();
    if (!c)
        return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
    const xcb_window_t topLevel = topLevelOf(window);
    return pointer && topLevel != XCB_NONE && pointer->child == topLevel;
}

WindowWatch::WindowWatch(QWindow& window, Handlers handlers)
    : m_window(window), m_handlers(std::move(handlers)) {
    if (xcb_connection_t* c = connection()) {
        // Told when the compositor's selection changes owner: a compositor starts, stops or is replaced.
        const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
        if (fixes && fixes->present) {
            // Qt has agreed a version of the extension on its connection already; asking again is harmless.
            std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
            m_selectionNotify = uint8_t(fixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
            int number = 0;
            for (auto screen = xcb_setup_roots_iterator(xcb_get_setup(c)); screen.rem;
                 xcb_screen_next(&screen), ++number) {
                const xcb_atom_t selection = atomOf(c, "_NET_WM_CM_S" + QByteArray::number(number));
                xcb_xfixes_select_selection_input(
                    c, screen.data->root, selection,
                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
                m_compositorSelections.push_back(selection);
            }
            xcb_flush(c);
        }
    }
    qApp->installNativeEventFilter(this);
}

WindowWatch::~WindowWatch() {
    qApp->removeNativeEventFilter(this);
}

bool WindowWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto& event = *static_cast<const xcb_generic_event_t*>(message);
    const uint8_t type = event.response_type & 0x7f;
    if (type == XCB_CONFIGURE_NOTIFY) {
        const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        if (m_window.handle() && configure.window == xcb_window_t(m_window.winId()) && m_handlers.configured)
            m_handlers.configured(event.sequence, QSize(configure.width, configure.height));
    } else if (m_selectionNotify && type == m_selectionNotify) {
        const auto& notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event);
        const bool compositor = std::find(m_compositorSelections.begin(), m_compositorSelections.end(),
                                          notify.selection) != m_compositorSelections.end();
        if (compositor && m_handlers.compositorChanged)
            m_handlers.compositorChanged(compositorRuns());
    }
    return false;
}

} // namespace VantorMac::PanelX11
