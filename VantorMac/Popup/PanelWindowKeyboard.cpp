#include "VantorMac/Popup/PanelWindowKeyboard.h"

#include "VantorMac/Popup/PopupLogging.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

// Last: its macros (None, Bool, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>

namespace VantorMac {

KeyboardVerdict judgeKeyboardMove(const KeyboardMove& move) {
    switch (move.to) {
    case KeyboardMove::To::popup:
        return KeyboardVerdict::keep;
    case KeyboardMove::To::nothing:
    case KeyboardMove::To::managersOwn:
        return KeyboardVerdict::takeBack;
    case KeyboardMove::To::application:
        break;
    }
    // A key binding, or a window that opened: the user asked for it.
    if (move.duringGrab || move.opened)
        return KeyboardVerdict::takenAway;
    // The manager passing the keyboard on as another window went.
    if (move.afterAWindowWent)
        return KeyboardVerdict::takeBack;
    // A window chosen while the pointer was on the popup. Else the pointer crossed into the window, and the
    // manager gave it the keyboard for that; where presses beside the popup go unseen, a press there would
    // look the same, and counts as asked for.
    if (move.pointerWasOnPopup || !move.pointerThere || !move.pressesSeen)
        return KeyboardVerdict::takenAway;
    return KeyboardVerdict::followsPointer;
}

namespace {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply>;

// Takes back a second, at most, before it leaves the keyboard where a manager insists on putting it.
constexpr int takesBackPerSecond = 5;

xcb_atom_t atomNamed(xcb_connection_t* connection, const char* name) {
    const Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr));
    return atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace

struct PanelWindowKeyboard::Impl {
    PanelWindowKeyboard& q;
    QWindow& window;
    // Who had the keyboard before the popup took it; whether it is to take it once mapped, and took it.
    std::optional<PanelX11::Focus> before;
    bool takePending = false;
    bool taken = false;
    bool pressesSeen = true;
    // The window the manager is yet to name active, having given it the keyboard before the popup took it.
    xcb_window_t echoAwaited = XCB_NONE;
    // When the pointer came onto the popup, while it is there; whether the popup last took the keyboard
    // stamped with that time.
    std::optional<xcb_timestamp_t> enteredTime;
    bool takenAtEnter = false;

    // The watch's own connection.
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_NONE;
    xcb_window_t self = XCB_NONE;
    xcb_atom_t activeAtom = XCB_ATOM_NONE;
    xcb_atom_t stateAtom = XCB_ATOM_NONE;
    xcb_atom_t managerSelection = XCB_ATOM_NONE;
    uint32_t idMask = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    bool tried = false;
    bool listening = false;

    // What came since the popup showed, and since it was last judged.
    std::unordered_set<xcb_window_t> mapped;    // top-level windows that mapped
    std::unordered_set<xcb_window_t> bypassing; // of them, those the manager leaves alone (menus, tool tips)
    // The root's children whose children it hears of: the manager's frames, whose windows go inside them.
    std::vector<xcb_window_t> frames;
    bool aWindowWent = false; // since the keyboard last moved
    bool pointerOnPopup = false;
    xcb_window_t lastActive = XCB_NONE;
    bool focusMoved = false;
    bool movedDuringGrab = false;
    bool pointerOnPopupAtMove = false;
    bool activeChanged = false;
    std::optional<xcb_timestamp_t> entered;
    bool judgeQueued = false;
    // Taking back: how often in the second that started with the first, and whether it gave up.
    int takesThisSecond = 0;
    QElapsedTimer second;
    bool gaveUp = false;

    Impl(PanelWindowKeyboard& owner, QWindow& w) : q(owner), window(w) {}
    ~Impl() { close(); }

    bool open();
    void close();
    void select(bool on);
    void readEvents();
    void judgeSoon();
    void judge();
    // The keyboard went to `now`, another window: whether the popup took it back or went.
    bool judgeMoveTo(xcb_window_t now, bool duringGrab, bool pointerWasOnPopup);
    void sawKeyboardOn(xcb_window_t window);
    // The window the keyboard is on; none where the server does not answer.
    std::optional<xcb_window_t> focus();
    // The window the manager names active; none where it names none.
    xcb_window_t activeWindow();
    KeyboardMove::To kindOf(xcb_window_t focus, xcb_window_t& application);
    xcb_window_t topLevelOf(xcb_window_t window);
    // Whether `window` bypasses the manager; a window already gone does not.
    bool bypasses(xcb_window_t window);
    // Hears, or no longer, of the windows that go inside `frame`, one of the root's children.
    void watchFrame(xcb_window_t frame, bool on);
    bool pointerIn(xcb_window_t topLevel);
    // The window manager's window that owns its selection, as read when the popup showed; none without one.
    xcb_window_t managerOwner();
    xcb_window_t manager = XCB_NONE;
    // Whether `window` is the manager's: its client's windows share the bits beyond the server's id mask.
    bool isManagers(xcb_window_t window) const {
        return manager != XCB_NONE && (window & ~idMask) == (manager & ~idMask);
    }
    bool hasState(const std::vector<xcb_window_t>& windows);
    void takeBack(const char* why);
    void giveTo(xcb_window_t application);
};

bool PanelWindowKeyboard::Impl::open() {
    if (tried)
        return connection != nullptr;
    tried = true;
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    const auto fail = [this](const char* why) {
        qCWarning(lcPopup) << "where the keyboard goes is not followed:" << why;
        close();
        return false;
    };
    // To the display Qt uses, which `-display` may name instead of $DISPLAY.
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    if (!display)
        return fail("Qt names no X display");
    connection = xcb_connect(XDisplayString(display), nullptr);
    if (xcb_connection_has_error(connection))
        return fail("no connection to the X server");
    self = xcb_window_t(window.winId());
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, self), nullptr));
    if (!tree)
        return fail("the window is not on the X server");
    root = tree->root;
    int screen = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem && it.data->root != root;
         xcb_screen_next(&it))
        ++screen;
    activeAtom = atomNamed(connection, "_NET_ACTIVE_WINDOW");
    stateAtom = atomNamed(connection, "WM_STATE");
    managerSelection = atomNamed(connection, ("WM_S" + std::to_string(screen)).c_str());
    // Every client's windows share the bits beyond this mask: a window's client is known by them.
    idMask = xcb_get_setup(connection)->resource_id_mask;
    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &q, [this] { readEvents(); });
    return true;
}

void PanelWindowKeyboard::Impl::close() {
    notifier.reset();
    if (connection)
        xcb_disconnect(connection);
    connection = nullptr;
    listening = false;
}

void PanelWindowKeyboard::Impl::select(bool on) {
    listening = on;
    mapped.clear();
    bypassing.clear();
    aWindowWent = false;
    pointerOnPopup = false;
    focusMoved = movedDuringGrab = pointerOnPopupAtMove = activeChanged = false;
    entered.reset();
    enteredTime.reset();
    takenAtEnter = false;
    echoAwaited = XCB_NONE;
    // The root's children that map, and its properties (the active window); the popup's focus and the
    // pointer's crossings of it.
    const uint32_t rootMask =
        on ? uint32_t(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE) : 0u;
    const uint32_t selfMask =
        on ? uint32_t(XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW)
           : 0u;
    self = xcb_window_t(window.winId());
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &rootMask);
    xcb_change_window_attributes(connection, self, XCB_CW_EVENT_MASK, &selfMask);
    // A window that goes inside a manager's frame is told of before the manager answers it, by passing the
    // keyboard on: the frame itself goes only after that.
    for (const xcb_window_t frame : std::exchange(frames, {}))
        watchFrame(frame, false);
    if (!on) {
        xcb_flush(connection);
        return;
    }
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
            watchFrame(children[i], true);
    }
    lastActive = activeWindow();
    manager = managerOwner();
    const Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr));
    pointerOnPopup = pointer && pointer->child == self;
    // What came with the answers waits in the queue, where the socket notifier no longer sees it.
    judgeSoon();
}

void PanelWindowKeyboard::Impl::readEvents() {
    bool changed = false;
    while (connection) {
        const Reply<xcb_generic_event_t> event(xcb_poll_for_event(connection));
        if (!event) {
            if (xcb_connection_has_error(connection)) {
                qCWarning(lcPopup) << "where the keyboard goes is no longer followed: the X connection broke";
                close();
            }
            break;
        }
        if (!listening)
            continue;
        switch (event->response_type & 0x7f) {
        case XCB_FOCUS_OUT:
        case XCB_FOCUS_IN: {
            const auto* f = reinterpret_cast<const xcb_focus_in_event_t*>(event.get());
            if (f->event != self || f->detail == XCB_NOTIFY_DETAIL_POINTER)
                break;
            // The first that moved it counts: the pointer's place then, and whether a grab was on.
            if (!focusMoved)
                pointerOnPopupAtMove = pointerOnPopup;
            focusMoved = true;
            if ((event->response_type & 0x7f) == XCB_FOCUS_OUT && f->mode == XCB_NOTIFY_MODE_WHILE_GRABBED)
                movedDuringGrab = true;
            changed = true;
            break;
        }
        case XCB_ENTER_NOTIFY:
        case XCB_LEAVE_NOTIFY: {
            const auto* crossing = reinterpret_cast<const xcb_enter_notify_event_t*>(event.get());
            if (crossing->event != self || crossing->detail == XCB_NOTIFY_DETAIL_INFERIOR)
                break;
            pointerOnPopup = (event->response_type & 0x7f) == XCB_ENTER_NOTIFY;
            if (pointerOnPopup) {
                entered = crossing->time;
                enteredTime = crossing->time;
                changed = true;
            } else {
                entered.reset();
                enteredTime.reset();
            }
            break;
        }
        case XCB_MAP_NOTIFY: {
            const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
            if (map->event == root) {
                mapped.insert(map->window);
                if (map->override_redirect)
                    bypassing.insert(map->window);
                else
                    watchFrame(map->window, true);
            }
            break;
        }
        case XCB_UNMAP_NOTIFY: {
            // A menu or a manager's own popup (the list Alt+Tab shows) that goes is no window going; nor is a
            // part of a manager's frame (a button, a title) that it hides.
            const auto* unmap = reinterpret_cast<const xcb_unmap_notify_event_t*>(event.get());
            if (unmap->window == self || unmap->from_configure)
                break;
            if (unmap->event == root
                    ? !bypassing.count(unmap->window) && !bypasses(unmap->window)
                    : std::find(frames.begin(), frames.end(), unmap->event) != frames.end() &&
                          !isManagers(unmap->window))
                aWindowWent = true;
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
            if (property->window == root && property->atom == activeAtom) {
                activeChanged = true;
                changed = true;
            }
            break;
        }
        default:
            break;
        }
    }
    if (changed)
        judgeSoon();
}

// Once the events that came together are read.
void PanelWindowKeyboard::Impl::judgeSoon() {
    if (judgeQueued)
        return;
    judgeQueued = true;
    QMetaObject::invokeMethod(
        &q,
        [this] {
            judgeQueued = false;
            judge();
            // What came while the server answered was read with its answers.
            readEvents();
        },
        Qt::QueuedConnection);
}

std::optional<xcb_window_t> PanelWindowKeyboard::Impl::focus() {
    const Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    if (!reply)
        return std::nullopt;
    return reply->focus;
}

xcb_window_t PanelWindowKeyboard::Impl::activeWindow() {
    const Reply<xcb_get_property_reply_t> active(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, activeAtom, XCB_ATOM_WINDOW, 0, 1), nullptr));
    return active && xcb_get_property_value_length(active.get()) == 4
               ? *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()))
               : xcb_window_t(XCB_NONE);
}

void PanelWindowKeyboard::Impl::watchFrame(xcb_window_t frame, bool on) {
    if (frame == self)
        return;
    // Errors (a frame gone meanwhile) come back as events, which the reading passes over.
    const uint32_t mask = on ? uint32_t(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY) : 0u;
    xcb_change_window_attributes(connection, frame, XCB_CW_EVENT_MASK, &mask);
    if (on && std::find(frames.begin(), frames.end(), frame) == frames.end())
        frames.push_back(frame);
}

bool PanelWindowKeyboard::Impl::bypasses(xcb_window_t window) {
    const Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    return attributes && attributes->override_redirect;
}

xcb_window_t PanelWindowKeyboard::Impl::topLevelOf(xcb_window_t window) {
    for (int depth = 0; depth < 32; ++depth) {
        const Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
        if (!tree || tree->parent == XCB_NONE)
            return XCB_NONE;
        if (tree->parent == tree->root)
            return window;
        window = tree->parent;
    }
    return XCB_NONE;
}

bool PanelWindowKeyboard::Impl::pointerIn(xcb_window_t topLevel) {
    const Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr));
    return pointer && topLevel != XCB_NONE && (pointer->child == topLevel || pointer->child == self);
}

xcb_window_t PanelWindowKeyboard::Impl::managerOwner() {
    if (managerSelection == XCB_ATOM_NONE)
        return XCB_NONE;
    const Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, managerSelection), nullptr));
    return owner ? owner->owner : xcb_window_t(XCB_NONE);
}

bool PanelWindowKeyboard::Impl::hasState(const std::vector<xcb_window_t>& windows) {
    std::vector<xcb_get_property_cookie_t> asked;
    asked.reserve(windows.size());
    for (const xcb_window_t window : windows)
        asked.push_back(xcb_get_property(connection, 0, window, stateAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1));
    bool found = false;
    for (const xcb_get_property_cookie_t cookie : asked) {
        const Reply<xcb_get_property_reply_t> state(xcb_get_property_reply(connection, cookie, nullptr));
        found = found || (state && state->type != XCB_ATOM_NONE);
    }
    return found;
}

KeyboardMove::To PanelWindowKeyboard::Impl::kindOf(xcb_window_t focus, xcb_window_t& application) {
    application = focus;
    if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus == root)
        return KeyboardMove::To::nothing;
    if (!isManagers(focus))
        return KeyboardMove::To::application;
    // The manager's: a frame around an application's window (focused for it), or a window of its own.
    if (hasState({focus}))
        return KeyboardMove::To::application;
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, focus), nullptr));
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        if (hasState({children, children + xcb_query_tree_children_length(tree.get())}))
            return KeyboardMove::To::application;
    }
    return KeyboardMove::To::managersOwn;
}

void PanelWindowKeyboard::Impl::judge() {
    if (!listening || !connection || !window.isVisible())
        return;
    const bool moved = std::exchange(focusMoved, false);
    const bool duringGrab = std::exchange(movedDuringGrab, false);
    const bool pointerWasOnPopup = std::exchange(pointerOnPopupAtMove, false);
    const bool announced = std::exchange(activeChanged, false);
    const std::optional<xcb_timestamp_t> enteredAt = std::exchange(entered, std::nullopt);
    // Until the popup took the keyboard, it goes where the popup found it.
    if (!taken)
        return;
    // The window the manager says it made active. A manager names the window it gave the keyboard to after
    // it did, and may do so only once the popup took the keyboard from that window: that word is no news.
    xcb_window_t madeActive = XCB_NONE;
    if (announced) {
        const xcb_window_t said = activeWindow();
        if (said != XCB_NONE && said != self && said != echoAwaited)
            madeActive = said;
        if (said == echoAwaited)
            echoAwaited = XCB_NONE;
        lastActive = said;
    }
    const std::optional<xcb_window_t> now = focus();
    if (!now)
        return;
    if (*now != self && (moved || announced)) {
        if (judgeMoveTo(*now, duringGrab, pointerWasOnPopup))
            return;
    } else if (*now == self && madeActive != XCB_NONE && pointerOnPopup && takenAtEnter) {
        // The manager's request came with a time older than the pointer's coming onto the popup: it was
        // for the pointer's way here.
        qCDebug(lcPopup) << "panel keyboard: kept, the manager having named a window the pointer crossed";
    } else if (*now == self && madeActive != XCB_NONE) {
        // The manager made another window active, and the server left the keyboard here: the manager's
        // request came with a time older than the popup's own. That window gets it from the popup.
        const xcb_window_t topLevel = topLevelOf(madeActive);
        KeyboardMove move;
        move.to = KeyboardMove::To::application;
        move.pressesSeen = pressesSeen;
        move.pointerWasOnPopup = pointerOnPopup;
        move.opened = mapped.count(topLevel) > 0;
        move.pointerThere = pointerIn(topLevel);
        const KeyboardVerdict verdict = judgeKeyboardMove(move);
        giveTo(madeActive);
        if (verdict == KeyboardVerdict::takenAway) {
            Q_EMIT q.takenAway();
            return;
        }
    }
    // The pointer came onto the popup, and the keyboard is elsewhere: it follows the pointer here, stamped
    // with the time it came, as a manager's focus that follows the pointer is.
    if (enteredAt && pointerOnPopup) {
        const std::optional<xcb_window_t> current = focus();
        if (current && *current != self) {
            sawKeyboardOn(*current);
            if (PanelX11::takeFocus(self, *enteredAt)) {
                takenAtEnter = true;
                qCDebug(lcPopup) << "panel keyboard: taken as the pointer came onto the panel";
            }
        }
    }
}

bool PanelWindowKeyboard::Impl::judgeMoveTo(xcb_window_t now, bool duringGrab, bool pointerWasOnPopup) {
    sawKeyboardOn(now);
    xcb_window_t application = XCB_NONE;
    KeyboardMove move;
    move.to = kindOf(now, application);
    move.duringGrab = duringGrab;
    move.pointerWasOnPopup = pointerWasOnPopup;
    move.afterAWindowWent = std::exchange(aWindowWent, false);
    move.pressesSeen = pressesSeen;
    if (move.to == KeyboardMove::To::application) {
        const xcb_window_t topLevel = topLevelOf(application);
        // A window of the popup's own.
        if (topLevel == self)
            return false;
        move.opened = mapped.count(topLevel) > 0;
        move.pointerThere = pointerIn(topLevel);
    }
    switch (judgeKeyboardMove(move)) {
    case KeyboardVerdict::keep:
        return false;
    case KeyboardVerdict::takeBack:
        takeBack(move.to == KeyboardMove::To::nothing       ? "from no window"
                 : move.to == KeyboardMove::To::managersOwn ? "from the manager's own window"
                                                            : "from the window it went to as another went");
        return true;
    case KeyboardVerdict::followsPointer:
        qCDebug(lcPopup) << "panel keyboard: follows the pointer into another window";
        return false;
    case KeyboardVerdict::takenAway:
        break;
    }
    // The pointer was on the popup as the keyboard moved: where the manager moved it for the pointer's
    // crossing of that window on its way here, late (a busy manager), its request is no newer than the
    // pointer's coming onto the popup. Stamped with that time, the popup's request is taken where the
    // manager's is that old, and dropped where the manager's is newer: a window chosen since.
    if (move.pointerWasOnPopup && !move.duringGrab && !move.opened && enteredTime &&
        PanelX11::takeFocus(self, *enteredTime) && focus() == self) {
        takenAtEnter = true;
        qCInfo(lcPopup)
            << "panel keyboard: taken back, the manager having moved it for the pointer's way here";
        return true;
    }
    qCInfo(lcPopup).nospace() << "panel keyboard: taken by window 0x" << Qt::hex << now
                              << (move.duringGrab ? " during a grab" : "")
                              << (move.opened ? ", which opened" : "")
                              << (move.pointerWasOnPopup ? ", the pointer on the panel" : "")
                              << (move.pointerThere ? "" : ", the pointer elsewhere");
    Q_EMIT q.takenAway();
    return true;
}

void PanelWindowKeyboard::Impl::sawKeyboardOn(xcb_window_t window) {
    // The manager names that window once it gave it the keyboard, unless the popup heard it do so already.
    echoAwaited = lastActive == window ? xcb_window_t(XCB_NONE) : window;
}

void PanelWindowKeyboard::Impl::takeBack(const char* why) {
    if (gaveUp)
        return;
    if (!second.isValid() || second.elapsed() >= 1000) {
        second.start();
        takesThisSecond = 0;
    }
    if (++takesThisSecond > takesBackPerSecond) {
        gaveUp = true;
        qCInfo(lcPopup) << "panel keyboard: the window manager keeps putting it elsewhere; left there";
        return;
    }
    qCInfo(lcPopup) << "panel keyboard: taken back" << why;
    PanelX11::takeFocus(self);
    takenAtEnter = false;
}

void PanelWindowKeyboard::Impl::giveTo(xcb_window_t application) {
    qCInfo(lcPopup) << "panel keyboard: handed to the window the manager made active";
    PanelX11::giveFocusBack(self, PanelX11::Focus{application, XCB_INPUT_FOCUS_PARENT});
}

PanelWindowKeyboard::PanelWindowKeyboard(QWindow& window, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(*this, window)) {}

PanelWindowKeyboard::~PanelWindowKeyboard() = default;

void PanelWindowKeyboard::prepare() {
    if (!PanelX11::connection())
        return;
    if (!d->before) {
        d->before = PanelX11::focus();
        if (d->before && d->before->window == uint32_t(d->window.winId()))
            d->before.reset();
    }
    d->takePending = true;
}

bool PanelWindowKeyboard::takePending() const {
    return d->takePending;
}

void PanelWindowKeyboard::take(bool pressesSeen) {
    d->takePending = false;
    d->pressesSeen = pressesSeen;

    if (!d->window.isVisible())
        return;
    d->taken = PanelX11::takeFocus(uint32_t(d->window.winId()));
    d->gaveUp = false;
    d->second.invalidate();
    if (!d->listening && d->open())
        d->select(true);
    // The manager may name the window that had the keyboard only now, catching up with it.
    if (d->listening && d->before)
        d->sawKeyboardOn(d->before->window);
}

void PanelWindowKeyboard::giveBack(std::optional<uint32_t> pressTime) {
    d->takePending = false;
    if (const std::optional<PanelX11::Focus> before = std::exchange(d->before, std::nullopt);
        before && d->window.handle())
        PanelX11::giveFocusBack(uint32_t(d->window.winId()), *before, pressTime);
}

void PanelWindowKeyboard::stop() {
    d->taken = false;
    d->takePending = false;
    if (d->listening && d->connection)
        d->select(false);
}

std::optional<PanelX11::Focus> PanelWindowKeyboard::handOver() {
    return std::exchange(d->before, std::nullopt);
}

void PanelWindowKeyboard::takeOver(std::optional<PanelX11::Focus> keyboardBefore) {
    d->before = keyboardBefore;
}

bool PanelWindowKeyboard::watches() const {
    // Until it first listens, it is known only whether it could.
    return PanelX11::connection() && (!d->tried || d->connection);
}

} // namespace VantorMac
