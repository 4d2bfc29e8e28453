#include "VantorMac/Popup/PanelWindowStacking.h"

#include "VantorMac/Popup/PanelWindowX11.h"
#include "VantorMac/Popup/PopupLogging.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QWindow>

#include <xcb/xcb.h>

#include <memory>
#include <vector>

namespace VantorMac {

namespace {

using PanelX11::Reply;

// Raises a second, at most, before it gives up on a window that insists on lying above the popup.
constexpr int raisesPerSecond = 5;

} // namespace

struct PanelWindowStacking::Impl {
    PanelWindowStacking& q;
    QWindow& window;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_NONE;
    std::unique_ptr<QSocketNotifier> notifier;
    bool tried = false;
    bool listening = false;
    bool checkQueued = false;
    // The raises in the second that started with the first of them.
    int raisesThisSecond = 0;
    QElapsedTimer second;
    bool gaveUp = false;

    Impl(PanelWindowStacking& owner, QWindow& w) : q(owner), window(w) {}
    ~Impl() { close(); }

    bool open();
    void close();
    void select(bool on);
    void readEvents();
    void checkSoon();
    void check();
};

bool PanelWindowStacking::Impl::open() {
    if (tried)
        return connection != nullptr;
    tried = true;
    const PanelX11::OwnConnection own = PanelX11::connectOwn(window);
    if (!own.connection) {
        if (own.failure)
            qCWarning(lcPopup) << "the panel is not kept above other windows:" << own.failure;
        return false;
    }
    connection = own.connection;
    root = own.root;
    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &q, [this] { readEvents(); });
    return true;
}

void PanelWindowStacking::Impl::close() {
    notifier.reset();
    if (connection)
        xcb_disconnect(connection);
    connection = nullptr;
    listening = false;
}

void PanelWindowStacking::Impl::select(bool on) {
    listening = on;
    // Mapping, restacking and reparenting of the root's children.
    const uint32_t mask = on ? uint32_t(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY) : 0u;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
}

void PanelWindowStacking::Impl::readEvents() {
    bool changed = false;
    while (connection) {
        const Reply<xcb_generic_event_t> event(xcb_poll_for_event(connection));
        if (!event) {
            if (xcb_connection_has_error(connection)) {
                qCWarning(lcPopup)
                    << "the panel is no longer kept above other windows: the X connection broke";
                close();
            }
            break;
        }
        switch (event->response_type & 0x7f) {
        case 0: // an error: a raise that failed, the window it was to go above having gone meanwhile
        case XCB_CONFIGURE_NOTIFY:
        case XCB_MAP_NOTIFY:
        case XCB_CIRCULATE_NOTIFY:
        case XCB_REPARENT_NOTIFY:
            changed = true;
            break;
        default:
            break;
        }
    }
    if (changed && listening)
        checkSoon();
}

// Once the events that came together are read: a manager restacks several windows in one go.
void PanelWindowStacking::Impl::checkSoon() {
    if (checkQueued)
        return;
    checkQueued = true;
    QMetaObject::invokeMethod(
        &q,
        [this] {
            checkQueued = false;
            check();
        },
        Qt::QueuedConnection);
}

void PanelWindowStacking::Impl::check() {
    if (!listening || !connection || gaveUp || !window.handle())
        return;
    const auto self = xcb_window_t(window.winId());
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (!tree) {
        readEvents();
        return;
    }
    // The children of the root, from the bottom to the top.
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    int at = count;
    for (int i = 0; i < count; ++i) {
        if (children[i] == self)
            at = i;
    }
    std::vector<xcb_get_window_attributes_cookie_t> asked;
    for (int i = at + 1; i < count; ++i)
        asked.push_back(xcb_get_window_attributes(connection, children[i]));
    // The highest window of the manager's above the popup.
    xcb_window_t managedAbove = XCB_NONE;
    for (int i = at + 1; i < count; ++i) {
        const Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection, asked[size_t(i - at - 1)], nullptr));
        if (attributes && !attributes->override_redirect && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
            managedAbove = children[i];
    }
    // What changed while the server answered was read with its answers, and the socket no longer tells of it.
    readEvents();
    if (!connection || at == count || managedAbove == XCB_NONE)
        return;
    if (!second.isValid() || second.elapsed() >= 1000) {
        second.start();
        raisesThisSecond = 0;
    }
    if (++raisesThisSecond > raisesPerSecond) {
        gaveUp = true;
        qCInfo(lcPopup) << "panel window: another window keeps going above it; left there";
        return;
    }
    qCDebug(lcPopup) << "panel window raised above a window that went above it";
    // Just above that window, not to the top: a window that bypasses the manager above it (another
    // application's menu, a screen locker) stays above the popup.
    const uint32_t values[] = {managedAbove, XCB_STACK_MODE_ABOVE};
    xcb_configure_window(connection, self, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
    xcb_flush(connection);
}

PanelWindowStacking::PanelWindowStacking(QWindow& window, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(*this, window)) {}

PanelWindowStacking::~PanelWindowStacking() = default;

void PanelWindowStacking::start() {
    d->gaveUp = false;
    d->second.invalidate();
    if (!d->listening && d->open())
        d->select(true);
    if (d->listening)
        d->checkSoon();
}

void PanelWindowStacking::stop() {
    if (d->listening && d->connection)
        d->select(false);
}

} // namespace VantorMac
