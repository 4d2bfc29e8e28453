#include "VantorMac/Popup/PanelWindowOutsideClicks.h"

#include "VantorMac/Popup/PanelWindowX11.h"
#include "VantorMac/Popup/PopupLogging.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <vector>

namespace VantorMac {

namespace {

using PanelX11::Reply;

// Buttons 4 to 7 are the wheel's steps: scrolling elsewhere is no click elsewhere.
bool isWheel(uint32_t button) {
    return button >= 4 && button <= 7;
}

quint32 buttonBit(uint32_t button) {
    return button < 32 ? quint32(1) << button : 0;
}

// `button` through a device's button map, as its answer to `request` gives it; unchanged where the map cannot
// be read or does not reach that far.
uint32_t throughMap(xcb_connection_t* connection, xcb_input_get_device_button_mapping_cookie_t request,
                    uint32_t button) {
    xcb_generic_error_t* error = nullptr;
    const Reply<xcb_input_get_device_button_mapping_reply_t> map(
        xcb_input_get_device_button_mapping_reply(connection, request, &error));
    std::free(error);
    if (!map || button == 0 || button > map->map_size)
        return button;
    return xcb_input_get_device_button_mapping_map(map.get())[button - 1];
}

// Server times and mark numbers wrap around: whether `a` comes after `b`.
bool isAfter(uint32_t a, uint32_t b) {
    return int32_t(a - b) > 0;
}

// A raw button event that waits to be judged.
struct RawButton {
    bool press;
    uint32_t button;
    xcb_timestamp_t time;
    // The mark that must come back first: the press's own, or else that of the last press before it.
    uint32_t mark;
    bool whileHidden; // a press made while the window was hidden
};

// Presses the window received that no raw press claimed yet: with the raw presses they are a handful at most.
constexpr std::size_t maxWindowPresses = 32;

} // namespace

struct PanelWindowOutsideClicks::Impl : QAbstractNativeEventFilter {
    PanelWindowOutsideClicks& q;
    QWindow& window;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_NONE;
    xcb_window_t windowId = XCB_NONE;
    // The extension's opcode, the same on every connection to the server.
    uint8_t inputOpcode = 0;
    xcb_atom_t markAtom = XCB_ATOM_NONE;
    std::unique_ptr<QSocketNotifier> notifier;
    bool tried = false;
    bool listening = false;
    // Whether the window was mapped as the events read last were made: heard in order with the presses.
    bool mapped = false;
    quint32 heldOutside = 0; // one bit per button that went down outside and is still down
    std::deque<RawButton> pending;
    uint32_t lastMarkSent = 0;
    uint32_t lastMarkBack = 0;
    bool judgeQueued = false;
    std::vector<xcb_timestamp_t> windowPresses; // server times

    Impl(PanelWindowOutsideClicks& owner, QWindow& w) : q(owner), window(w) {}
    ~Impl() override { close(); }

    bool open();
    void close();
    void select(bool on);
    void readEvents();
    // Reads the events that arrived into `pending`, marking each press.
    void readQueued();
    void readEventsSoon();
    uint32_t mappedButton(const xcb_input_raw_button_press_event_t& raw);
    void sendMark(uint32_t mark);
    void markBack(uint32_t mark);
    void judge();
    bool hasPressPending() const;
    bool takeWindowPress(xcb_timestamp_t time);
    void recordWindowPress(xcb_timestamp_t time);
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
};

bool PanelWindowOutsideClicks::Impl::open() {
    if (tried)
        return connection != nullptr;
    tried = true;
    const auto fail = [this](const char* why) {
        qCWarning(lcPopup) << "clicks beside the panel are not seen:" << why;
        close();
        return false;
    };
    // A connection of its own, so that the raw events never meet Qt's handling of its own input events.
    const PanelX11::OwnConnection own = PanelX11::connectOwn(window);
    if (!own.connection)
        return own.failure ? fail(own.failure) : false;
    connection = own.connection;
    root = own.root;
    windowId = xcb_window_t(window.winId());
    const xcb_query_extension_reply_t* input = xcb_get_extension_data(connection, &xcb_input_id);
    if (!input || !input->present)
        return fail("the X server has no XInput extension");
    inputOpcode = input->major_opcode;
    // Announcing 2.2 makes the server deliver raw events to us whoever holds a grab (from 2.1 on).
    const Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr));
    if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 1))
        return fail("the X server's XInput is older than 2.1");
    markAtom = PanelX11::atomNamed(connection, "_VANTOR_PRESS_MARK");
    if (markAtom == XCB_ATOM_NONE)
        return fail("the X server names no atom");
    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &q, [this] { readEvents(); });
    // Qt's events, in the order it handles them: the window's presses and the marks.
    QCoreApplication::instance()->installNativeEventFilter(this);
    return true;
}

void PanelWindowOutsideClicks::Impl::close() {
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeNativeEventFilter(this);
    notifier.reset();
    if (connection)
        xcb_disconnect(connection);
    connection = nullptr;
    listening = false;
    heldOutside = 0;
    pending.clear();
    windowPresses.clear();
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
    pending.clear();
    windowPresses.clear();
    // Marks still on their way belong to presses no longer waited for.
    lastMarkBack = lastMarkSent;
    if (!on) {
        xcb_input_xi_select_events(connection, root, 1, &selection.head);
        const uint32_t none = 0;
        xcb_change_window_attributes(connection, windowId, XCB_CW_EVENT_MASK, &none);
        xcb_flush(connection);
        return;
    }
    windowId = xcb_window_t(window.winId());
    // The window's mapping and unmapping, heard in order with the presses: a press made before the window
    // showed is no press beside it, however late it is read.
    const uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, windowId, XCB_CW_EVENT_MASK, &structure);
    // Waited for: the server takes requests from its clients in turns, so without the answer a press right
    // after the window appears (its map request comes on Qt's connection) could come before the selection.
    const Reply<xcb_generic_error_t> error(xcb_request_check(
        connection, xcb_input_xi_select_events_checked(connection, root, 1, &selection.head)));
    if (error)
        qCWarning(lcPopup) << "clicks beside the panel are not seen: the X server refused the selection";
    // What came before the answer was made before the selection, for an earlier showing, however late it is
    // read: none of it counts.
    while (const Reply<xcb_generic_event_t> stale{xcb_poll_for_queued_event(connection)}) {
    }
    const Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, windowId), nullptr));
    mapped = attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
    readEventsSoon();
}

// A round trip reads what the socket holds into the connection's queue, where the socket notifier no longer
// sees it: read it on the next turn of the event loop.
void PanelWindowOutsideClicks::Impl::readEventsSoon() {
    QMetaObject::invokeMethod(
        &q, [this] { readEvents(); }, Qt::QueuedConnection);
}

void PanelWindowOutsideClicks::Impl::readEvents() {
    readQueued();
    judge();
}

void PanelWindowOutsideClicks::Impl::readQueued() {
    bool marked = false;
    while (connection) {
        const Reply<xcb_generic_event_t> event(xcb_poll_for_event(connection));
        if (!event) {
            if (xcb_connection_has_error(connection)) {
                qCWarning(lcPopup) << "clicks beside the panel are no longer seen: the X connection broke";
                close();
            }
            break;
        }
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY) {
            if (reinterpret_cast<const xcb_map_notify_event_t*>(event.get())->window == windowId)
                mapped = type == XCB_MAP_NOTIFY;
            continue;
        }
        if (type != XCB_GE_GENERIC)
            continue;
        const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
        if (generic->extension != inputOpcode || !listening)
            continue;
        const auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event.get());
        if (raw->event_type != XCB_INPUT_RAW_BUTTON_PRESS && raw->event_type != XCB_INPUT_RAW_BUTTON_RELEASE)
            continue;
        const uint32_t button = mappedButton(*raw);
        if (button == 0 || isWheel(button))
            continue;
        if (raw->event_type == XCB_INPUT_RAW_BUTTON_PRESS && (!mapped || !window.isVisible())) {
            // Nothing to wait for: a hidden window takes no press.
            pending.push_back({true, button, raw->time, lastMarkSent, true});
        } else if (raw->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
            pending.push_back({true, button, raw->time, ++lastMarkSent, false});
            sendMark(lastMarkSent);
            marked = true;
        } else {
            pending.push_back({false, button, raw->time, lastMarkSent, false});
        }
    }
    if (marked && connection)
        xcb_flush(connection);
}

// A raw event carries the button as the device reports it; the server maps that through the device's own map,
// then through its master's (the core pointer map), and the pointer's state and the window's presses give the
// mapped button. The maps are read for each event, not kept: the server announces a change of a device's own
// map only to clients that select it device by device, and presses are few while the watch listens. 0: a
// button mapped off, which makes no press.
uint32_t PanelWindowOutsideClicks::Impl::mappedButton(const xcb_input_raw_button_press_event_t& raw) {
    // The requests for a map name the device in a byte.
    if (raw.sourceid > 0xff || raw.deviceid > 0xff)
        return raw.detail;
    const auto deviceMap = xcb_input_get_device_button_mapping(connection, uint8_t(raw.sourceid));
    if (raw.sourceid == raw.deviceid)
        return throughMap(connection, deviceMap, raw.detail);
    const auto masterMap = xcb_input_get_device_button_mapping(connection, uint8_t(raw.deviceid));
    const uint32_t button = throughMap(connection, deviceMap, raw.detail);
    return throughMap(connection, masterMap, button);
}

// The server puts the mark on Qt's connection after every event it sent there before, the window's press
// among them: the raw press was made (and the window's press with it) before the mark was asked for.
void PanelWindowOutsideClicks::Impl::sendMark(uint32_t mark) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = windowId;
    message.type = markAtom;
    message.data.data32[0] = mark;
    // No event mask: the event goes to the client that made the window, Qt.
    xcb_send_event(connection, 0, windowId, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
}

// Judged on the next turn of the event loop, not in the midst of Qt's handling of its events.
void PanelWindowOutsideClicks::Impl::markBack(uint32_t mark) {
    if (isAfter(mark, lastMarkBack))
        lastMarkBack = mark;
    if (judgeQueued)
        return;
    judgeQueued = true;
    QMetaObject::invokeMethod(
        &q,
        [this] {
            judgeQueued = false;
            judge();
        },
        Qt::QueuedConnection);
}

// Judges the raw events in their order, as far as their marks came back. A signal may stop the listening.
void PanelWindowOutsideClicks::Impl::judge() {
    bool judgedPress = false;
    while (listening && !pending.empty() && !isAfter(pending.front().mark, lastMarkBack)) {
        const RawButton button = pending.front();
        pending.pop_front();
        const quint32 bit = buttonBit(button.button);
        if (button.press) {
            judgedPress = true;
            if (!button.whileHidden && takeWindowPress(button.time)) {
                qCDebug(lcPopup) << "press on the panel";
                continue;
            }
            // Already counted: adopted at a focus loss.
            if (heldOutside & bit)
                continue;
            heldOutside |= bit;
            Q_EMIT q.pressedOutside(button.time);
        } else if (heldOutside & bit) {
            heldOutside &= ~bit;
            if (!heldOutside)
                Q_EMIT q.releasedOutside();
        }
    }
    if (judgedPress && !hasPressPending())
        Q_EMIT q.pressesJudged();
}

bool PanelWindowOutsideClicks::Impl::hasPressPending() const {
    return std::any_of(pending.begin(), pending.end(),
                       [](const RawButton& button) { return button.press && !button.whileHidden; });
}

// Whether the window received a press at `time`, which that press then no longer matches. The raw presses
// come in the order of time, so the window's presses before `time` are dropped: none matches any more.
bool PanelWindowOutsideClicks::Impl::takeWindowPress(xcb_timestamp_t time) {
    bool found = false;
    auto kept = windowPresses.begin();
    for (const xcb_timestamp_t pressed : windowPresses) {
        if (!found && pressed == time)
            found = true;
        else if (!isAfter(time, pressed))
            *kept++ = pressed;
    }
    windowPresses.erase(kept, windowPresses.end());
    return found;
}

void PanelWindowOutsideClicks::Impl::recordWindowPress(xcb_timestamp_t time) {
    if (windowPresses.size() >= maxWindowPresses)
        windowPresses.erase(windowPresses.begin());
    windowPresses.push_back(time);
}

bool PanelWindowOutsideClicks::Impl::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    switch (event->response_type & 0x7f) {
    case XCB_CLIENT_MESSAGE: {
        const auto* mark = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (mark->type != markAtom || mark->window != windowId)
            return false;
        markBack(mark->data.data32[0]);
        return true; // ours: Qt has nothing to do with it
    }
    case XCB_GE_GENERIC: {
        // Qt takes the pointer through XInput 2 where the server has it.
        const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
        if (listening && generic->extension == inputOpcode && generic->event_type == XCB_INPUT_BUTTON_PRESS) {
            const auto* press = reinterpret_cast<const xcb_input_button_press_event_t*>(event);
            if (press->event == windowId && !isWheel(press->detail))
                recordWindowPress(press->time);
        }
        return false;
    }
    case XCB_BUTTON_PRESS: {
        const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event);
        if (listening && press->event == windowId && !isWheel(press->detail))
            recordWindowPress(press->time);
        return false;
    }
    default:
        return false;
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
    if (d->listening && d->connection) {
        d->select(false);
        qCDebug(lcPopup) << "presses beside the panel no longer watched";
    }
}

bool PanelWindowOutsideClicks::listens() const {
    return d->listening;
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

bool PanelWindowOutsideClicks::pressUnjudged() {
    if (!d->listening || !d->connection)
        return false;
    // The answer comes after every event the server sent before it.
    std::free(xcb_get_input_focus_reply(d->connection, xcb_get_input_focus(d->connection), nullptr));
    // Judged on the next turn of the event loop, not in the midst of the caller's work.
    d->readQueued();
    d->readEventsSoon();
    return d->hasPressPending();
}

bool PanelWindowOutsideClicks::isHeldOutside() {
    // The release may wait unread while the tray's click that followed it is handled.
    d->readEvents();
    return d->heldOutside != 0;
}

} // namespace VantorMac
