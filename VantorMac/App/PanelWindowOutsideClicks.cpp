#include "VantorMac/App/PanelWindowOutsideClicks.h"

#include "VantorMac/App/AppLogging.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>

// Last: its macros (None, Bool, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>

namespace VantorMac {

namespace {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply>;

// Buttons 4 to 7 are the wheel's steps: scrolling elsewhere is no click elsewhere.
bool isWheel(uint32_t button) {
    return button >= 4 && button <= 7;
}

quint32 buttonBit(uint32_t button) {
    return button < 32 ? quint32(1) << button : 0;
}

} // namespace

struct PanelWindowOutsideClicks::Impl {
    PanelWindowOutsideClicks& q;
    QWindow& window;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_NONE;
    uint8_t inputOpcode = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    bool tried = false;
    bool listening = false;
    quint32 heldOutside = 0; // one bit per button that went down outside and is still down

    Impl(PanelWindowOutsideClicks& owner, QWindow& w) : q(owner), window(w) {}
    ~Impl() { close(); }

    bool open();
    void close();
    void select(bool on);
    void readEvents();
    void readEventsSoon();
    bool pointerOnWindow();
};

bool PanelWindowOutsideClicks::Impl::open() {
    if (tried)
        return connection != nullptr;
    tried = true;
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    const auto fail = [this](const char* why) {
        qCWarning(lcShell) << "clicks beside the panel are not seen:" << why;
        close();
        return false;
    };
    // A connection of its own, so that the raw events never meet Qt's handling of its own input events; to
    // the display Qt uses, which `-display` may name instead of $DISPLAY.
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    if (!display)
        return fail("Qt names no X display");
    connection = xcb_connect(XDisplayString(display), nullptr);
    if (xcb_connection_has_error(connection))
        return fail("no connection to the X server");
    // The root of the window's own screen; that the window is there also shows it is Qt's server.
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, xcb_window_t(window.winId())), nullptr));
    if (!tree)
        return fail("the window is not on the X server");
    root = tree->root;
    const xcb_query_extension_reply_t* input = xcb_get_extension_data(connection, &xcb_input_id);
    if (!input || !input->present)
        return fail("the X server has no XInput extension");
    inputOpcode = input->major_opcode;
    // Announcing 2.2 makes the server deliver raw events to us whoever holds a grab (from 2.1 on).
    const Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr));
    if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 1))
        return fail("the X server's XInput is older than 2.1");
    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &q, [this] { readEvents(); });
    return true;
}

void PanelWindowOutsideClicks::Impl::close() {
    notifier.reset();
    if (connection)
        xcb_disconnect(connection);
    connection = nullptr;
    listening = false;
    heldOutside = 0;
}

void PanelWindowOutsideClicks::Impl::select(bool on) {
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } selection{
        {XCB_INPUT_DEVICE_ALL_MASTER, 1},
        on ? uint32_t(XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE)
           : 0u};
    listening = on;
    heldOutside = 0;
    if (!on) {
        xcb_input_xi_select_events(connection, root, 1, &selection.head);
        xcb_flush(connection);
        return;
    }
    // Waited for: the server takes requests from its clients in turns, so without the answer a press right
    // after the window appears (its map request comes on Qt's connection) could come before the selection.
    const Reply<xcb_generic_error_t> error(xcb_request_check(
        connection, xcb_input_xi_select_events_checked(connection, root, 1, &selection.head)));
    if (error)
        qCWarning(lcShell) << "clicks beside the panel are not seen: the X server refused the selection";
    readEventsSoon();
}

// A round trip reads what the socket holds into the connection's queue, where the socket notifier no longer
// sees it: read it on the next turn of the event loop.
void PanelWindowOutsideClicks::Impl::readEventsSoon() {
    QMetaObject::invokeMethod(
        &q, [this] { readEvents(); }, Qt::QueuedConnection);
}

// Whether the pointer is on the window now: on the window under the root that holds it (the window
// manager's frame around it where there is one), whatever lies beneath. A window above it is outside.
bool PanelWindowOutsideClicks::Impl::pointerOnWindow() {
    xcb_window_t topLevel = xcb_window_t(window.winId());
    for (int depth = 0; depth < 16; ++depth) {
        const Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, topLevel), nullptr));
        if (!tree)
            return false;
        if (tree->parent == root || tree->parent == XCB_NONE)
            break;
        topLevel = tree->parent;
    }
    const Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr));
    return pointer && pointer->same_screen && pointer->child == topLevel;
}

void PanelWindowOutsideClicks::Impl::readEvents() {
    while (connection) {
        const Reply<xcb_generic_event_t> event(xcb_poll_for_event(connection));
        if (!event) {
            if (xcb_connection_has_error(connection)) {
                qCWarning(lcShell) << "clicks beside the panel are no longer seen: the X connection broke";
                close();
            }
            return;
        }
        if ((event->response_type & 0x7f) != XCB_GE_GENERIC)
            continue;
        const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
        if (generic->extension != inputOpcode || !listening)
            continue;
        const auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event.get());
        if (isWheel(raw->detail))
            continue;
        const quint32 bit = buttonBit(raw->detail);
        if (raw->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
            // A press already counted (adopted at a focus loss), or one on the window.
            if ((heldOutside & bit) || (window.isVisible() && pointerOnWindow()))
                continue;
            heldOutside |= bit;
            Q_EMIT q.pressedOutside();
        } else if (raw->event_type == XCB_INPUT_RAW_BUTTON_RELEASE && (heldOutside & bit)) {
            heldOutside &= ~bit;
            if (!heldOutside)
                Q_EMIT q.releasedOutside();
        }
    }
}

PanelWindowOutsideClicks::PanelWindowOutsideClicks(QWindow& window, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(*this, window)) {}

PanelWindowOutsideClicks::~PanelWindowOutsideClicks() = default;

void PanelWindowOutsideClicks::start() {
    if (!d->listening && d->open())
        d->select(true);
    d->heldOutside = 0;
}

void PanelWindowOutsideClicks::stop() {
    if (d->listening && d->connection)
        d->select(false);
}

void PanelWindowOutsideClicks::adoptButtonsDown() {
    if (!d->listening || !d->connection)
        return;
    const Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(d->connection, xcb_query_pointer(d->connection, d->root), nullptr));
    if (!pointer)
        return;
    for (uint32_t button = 1; button <= 5; ++button) {
        if (!isWheel(button) && (pointer->mask & (XCB_BUTTON_MASK_1 << (button - 1))))
            d->heldOutside |= buttonBit(button);
    }
    d->readEventsSoon();
}

bool PanelWindowOutsideClicks::isHeldOutside() {
    // The release may wait unread while the tray's click that followed it is handled.
    d->readEvents();
    return d->heldOutside != 0;
}

} // namespace VantorMac
