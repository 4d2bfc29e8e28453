#include "VantorMac/Popup/PanelWindowKeyboardWatch.h"

#include "VantorMac/Popup/PanelWindowKeyboardCauses.h"
#include "VantorMac/Popup/PopupLogging.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace VantorMac {

using PanelX11::Reply;

namespace {

// How long it waits for the server's time, and for the manager to answer a round trip, before it goes on
// without: either comes within milliseconds where the server and the manager run.
constexpr std::chrono::milliseconds serverTimeBound{1000};
constexpr std::chrono::milliseconds managerBound{1000};

} // namespace

struct PanelWindowKeyboardWatch::Impl {
    PanelWindowKeyboardWatch& q;
    QWindow& popup;
    std::function<bool(const KeyboardMove&)> report;

    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_NONE;
    xcb_window_t self = XCB_NONE;
    xcb_atom_t activeAtom = XCB_ATOM_NONE;
    xcb_atom_t stateAtom = XCB_ATOM_NONE;
    xcb_atom_t managerSelection = XCB_ATOM_NONE;
    xcb_atom_t clockAtom = XCB_ATOM_NONE;
    xcb_atom_t frameExtentsAtom = XCB_ATOM_NONE;
    xcb_atom_t requestFrameExtentsAtom = XCB_ATOM_NONE;
    xcb_atom_t wmStateAtom = XCB_ATOM_NONE;
    xcb_atom_t attentionAtom = XCB_ATOM_NONE;
    // A window of its own whose property changes tell the server's time.
    xcb_window_t clock = XCB_NONE;
    // A window of its own the manager is asked for a frame of: its answer tells that it has had what came
    // before the request (it handles what it is sent in turn). Whether one is on its way, sent after what.
    xcb_window_t probe = XCB_NONE;
    bool probing = false;
    uint64_t probeSentAfter = 0;
    QTimer probeBound;
    uint32_t idMask = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    bool tried = false;
    bool listening = false;
    bool reportQueued = false;

    // What a manager moves the keyboard for, heard since it started, and which of it explains a move; the
    // windows asked for that the manager moved the keyboard to nowhere, not judged yet.
    KeyboardCauses causes;
    std::vector<xcb_window_t> unanswered;
    // Of the windows at the top level that mapped since it started, those the manager leaves alone.
    std::unordered_set<xcb_window_t> bypassing;
    // Whose pointer crossings it hears.
    std::vector<xcb_window_t> topLevels;
    // Where the pointer is, as the crossings tell: the window at the top level, the popup, or none (the bare
    // desktop); since when it is on the popup.
    xcb_window_t pointerIn = XCB_NONE;
    std::optional<xcb_timestamp_t> enteredAt;
    // Another program grabs the keyboard now; its grab ended, and nothing happened since that a manager moves
    // the keyboard for (a window going, the pointer coming into a window, the keyboard moving).
    bool grabbed = false;
    bool grabJustEnded = false;
    // The manager's word on the active window as last read (whether it says any), and the window it is yet to
    // name, having given it the keyboard before the popup took it back.
    xcb_window_t lastActive = XCB_NONE;
    bool activePublished = false;
    xcb_window_t echoAwaited = XCB_NONE;
    // The window manager's window that owns its selection, as read when it started.
    xcb_window_t manager = XCB_NONE;

    // What happened since the last move was judged, and as it happened.
    struct Since {
        bool focusMoved = false;
        bool activeChanged = false;
        bool entered = false;
        // The window a program or a pager last asked the manager to make active.
        xcb_window_t askedFor = XCB_NONE;
        // The window at the top level the pointer last came into, and when.
        xcb_window_t cameInto = XCB_NONE;
        xcb_timestamp_t cameAt = 0;
        // As the keyboard first moved, and as the manager last named a window active.
        bool duringGrab = false;
        xcb_window_t pointerAtMove = XCB_NONE;
        xcb_window_t pointerAtWord = XCB_NONE;

        void add(const Since& later) {
            if (!focusMoved) {
                pointerAtMove = later.pointerAtMove;
                duringGrab = later.duringGrab;
            }
            if (later.activeChanged)
                pointerAtWord = later.pointerAtWord;
            if (later.askedFor != XCB_NONE)
                askedFor = later.askedFor;
            if (later.cameInto != XCB_NONE) {
                cameInto = later.cameInto;
                cameAt = later.cameAt;
            }
            focusMoved = focusMoved || later.focusMoved;
            activeChanged = activeChanged || later.activeChanged;
            entered = entered || later.entered;
        }
    } since;

    Impl(PanelWindowKeyboardWatch& owner, QWindow& w, std::function<bool(const KeyboardMove&)> r)
        : q(owner), popup(w), report(std::move(r)) {
        probeBound.setSingleShot(true);
        probeBound.setInterval(managerBound);
        QObject::connect(&probeBound, &QTimer::timeout, &q, [this] {
            qCDebug(lcPopup) << "panel keyboard: the window manager did not answer in time";
            managerHad();
        });
    }
    ~Impl() { close(); }

    bool open();
    void close();
    void select(bool on);
    void readEvents();
    // Notes what `event` tells; whether it asks for a judgement.
    bool take(const xcb_generic_event_t& event);
    void reportSoon();
    void reportMoves();
    // Takes what waits in the connection's queue (what the server sent before its last answer, and what came
    // with it); whether any of it asks for a judgement.
    bool takeQueued();
    // `facts`, not judged yet, are told again with what happened since.
    void putBack(const Since& facts);
    // The move to `window`, which has the keyboard (or, `requestDropped`, which the manager named active).
    KeyboardMove moveTo(xcb_window_t window, bool requestDropped, const Since& facts,
                        xcb_window_t activeBefore);
    // Judges `move` (not judged yet: false), and spends what explained it.
    bool judge(const KeyboardMove& move);
    // A request the manager had, which moved the keyboard nowhere, for `window`: judged where the popup has
    // the keyboard still.
    bool judgeUnanswered(xcb_window_t window);
    // The round trip through the manager: sent after what came so far, where something it is to have came
    // since the last; it has had it, or did not answer in time.
    void askManager();
    void managerHad();
    void sawKeyboardOn(xcb_window_t window);
    void hearCrossings(xcb_window_t topLevel);

    // What it asks the server.
    std::optional<xcb_window_t> focus();
    // The window the manager names active: none where it publishes no such word, 0 where it names none.
    std::optional<xcb_window_t> activeWindow();
    KeyboardMove::To kindOf(xcb_window_t focus);
    xcb_window_t topLevelOf(xcb_window_t window) { return PanelX11::topLevelOf(window, connection); }
    // Whether the manager hands the keyboard on to `topLevel`, having named `active` active before: to that
    // window, or, where it is gone or none, to any.
    bool handedOn(xcb_window_t active, xcb_window_t topLevel);
    // Whether the manager names `window` (or a window in the same top-level window) active now.
    bool namesActive(xcb_window_t window) {
        const std::optional<xcb_window_t> active = activeWindow();
        return active && *active != XCB_NONE && topLevelOf(*active) == topLevelOf(window);
    }
    // Whether `window` bypasses the manager; a window already gone does not.
    bool bypasses(xcb_window_t window);
    xcb_window_t managerOwner();
    // Whether `window` is the manager's: its client's windows share the bits beyond the server's id mask.
    bool isManagers(xcb_window_t window) const {
        return manager != XCB_NONE && (window & ~idMask) == (manager & ~idMask);
    }
    bool hasState(const std::vector<xcb_window_t>& windows);
    // Whether the manager marked `window` as asking for the user's attention: its way to refuse a request to
    // make it active (focus stealing prevention).
    bool demandsAttention(xcb_window_t window);
    // The server's time, as a change of the clock's property tells it; none where the change fails or no
    // notice comes in time.
    std::optional<uint32_t> serverTime();
    xcb_window_t makeClock();
};

bool PanelWindowKeyboardWatch::Impl::open() {
    if (tried)
        return connection != nullptr;
    tried = true;
    const PanelX11::OwnConnection own = PanelX11::connectOwn(popup);
    if (!own.connection) {
        if (own.failure)
            qCWarning(lcPopup) << "where the keyboard goes is not followed:" << own.failure;
        return false;
    }
    connection = own.connection;
    root = own.root;
    activeAtom = PanelX11::atomNamed(connection, "_NET_ACTIVE_WINDOW");
    stateAtom = PanelX11::atomNamed(connection, "WM_STATE");
    managerSelection = PanelX11::atomNamed(connection, ("WM_S" + std::to_string(own.screen)).c_str());
    clockAtom = PanelX11::atomNamed(connection, "_VANTOR_SERVER_TIME");
    frameExtentsAtom = PanelX11::atomNamed(connection, "_NET_FRAME_EXTENTS");
    requestFrameExtentsAtom = PanelX11::atomNamed(connection, "_NET_REQUEST_FRAME_EXTENTS");
    wmStateAtom = PanelX11::atomNamed(connection, "_NET_WM_STATE");
    attentionAtom = PanelX11::atomNamed(connection, "_NET_WM_STATE_DEMANDS_ATTENTION");
    // Every client's windows share the bits beyond this mask: a window's client is known by them.
    idMask = xcb_get_setup(connection)->resource_id_mask;
    clock = makeClock();
    // Never mapped, and no window the manager leaves alone: it gives those no frame.
    probe = xcb_generate_id(connection);
    const uint32_t probeMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, probe, root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &probeMask);
    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &q, [this] { readEvents(); });
    return true;
}

xcb_window_t PanelWindowKeyboardWatch::Impl::makeClock() {
    const xcb_window_t made = xcb_generate_id(connection);
    const uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(connection, 0, made, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    return made;
}

void PanelWindowKeyboardWatch::Impl::close() {
    notifier.reset();
    if (connection)
        xcb_disconnect(connection);
    connection = nullptr;
    listening = false;
}

void PanelWindowKeyboardWatch::Impl::select(bool on) {
    listening = on;
    causes.clear();
    unanswered.clear();
    bypassing.clear();
    probing = false;
    probeSentAfter = 0;
    probeBound.stop();
    pointerIn = XCB_NONE;
    enteredAt.reset();
    grabbed = grabJustEnded = false;
    echoAwaited = XCB_NONE;
    since = {};
    // The root's children that map and go, requests to the manager sent to the root, and the root's
    // properties (the active window); the popup's focus and the pointer's crossings of it.
    const uint32_t rootMask =
        on ? uint32_t(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE) : 0u;
    const uint32_t selfMask =
        on ? uint32_t(XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW)
           : 0u;
    self = xcb_window_t(popup.winId());
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &rootMask);
    xcb_change_window_attributes(connection, self, XCB_CW_EVENT_MASK, &selfMask);
    const uint32_t none = 0;
    for (const xcb_window_t topLevel : std::exchange(topLevels, {}))
        xcb_change_window_attributes(connection, topLevel, XCB_CW_EVENT_MASK, &none);
    if (!on) {
        xcb_flush(connection);
        return;
    }
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
            hearCrossings(children[i]);
    }
    const std::optional<xcb_window_t> active = activeWindow();
    lastActive = active.value_or(XCB_NONE);
    activePublished = active.has_value();
    manager = managerOwner();
    // Where the pointer is from now on, the crossings heard since the selection tell.
    const Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr));
    pointerIn = pointer ? pointer->child : xcb_window_t(XCB_NONE);
    // What came with the answers waits in the queue, where the socket notifier no longer sees it.
    reportSoon();
}

void PanelWindowKeyboardWatch::Impl::hearCrossings(xcb_window_t topLevel) {
    if (topLevel == self || topLevel == clock || topLevel == probe)
        return;
    // Errors (a window gone meanwhile) come back as events, which the reading passes over.
    const uint32_t mask = XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW;
    xcb_change_window_attributes(connection, topLevel, XCB_CW_EVENT_MASK, &mask);
    if (std::find(topLevels.begin(), topLevels.end(), topLevel) == topLevels.end())
        topLevels.push_back(topLevel);
}

void PanelWindowKeyboardWatch::Impl::readEvents() {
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
        changed = take(*event) || changed;
    }
    if (changed)
        reportSoon();
}

bool PanelWindowKeyboardWatch::Impl::take(const xcb_generic_event_t& event) {
    if (!listening)
        return false;
    switch (event.response_type & 0x7f) {
    case XCB_FOCUS_OUT:
    case XCB_FOCUS_IN: {
        const auto& f = reinterpret_cast<const xcb_focus_in_event_t&>(event);
        if (f.event != self || f.detail == XCB_NOTIFY_DETAIL_POINTER)
            return false;
        const bool out = (event.response_type & 0x7f) == XCB_FOCUS_OUT;
        if (f.mode == XCB_NOTIFY_MODE_GRAB || f.mode == XCB_NOTIFY_MODE_UNGRAB) {
            grabbed = out;
            grabJustEnded = !out;
            return false;
        }
        // The first that moved it counts: the pointer's place then, and whether a grab was on or had just
        // ended.
        if (!since.focusMoved) {
            since.pointerAtMove = pointerIn;
            since.duringGrab = (out && f.mode == XCB_NOTIFY_MODE_WHILE_GRABBED) || grabJustEnded;
        }
        // The keyboard leaving the popup is a move; its coming back is the popup's own doing.
        if (out)
            causes.moved();
        since.focusMoved = true;
        grabJustEnded = false;
        return true;
    }
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY: {
        const auto& crossing = reinterpret_cast<const xcb_enter_notify_event_t&>(event);
        const bool enter = (event.response_type & 0x7f) == XCB_ENTER_NOTIFY;
        if (crossing.detail == XCB_NOTIFY_DETAIL_INFERIOR)
            return false;
        if (!enter) {
            if (pointerIn == crossing.event)
                pointerIn = XCB_NONE;
            if (crossing.event == self)
                enteredAt.reset();
            return false;
        }
        pointerIn = crossing.event;
        if (crossing.event != self) {
            // Into a window at the top level, from outside it: where the keyboard follows the pointer, the
            // manager focuses it.
            if (crossing.mode != XCB_NOTIFY_MODE_NORMAL)
                return false;
            causes.pointerCameInto(crossing.event);
            grabJustEnded = false;
            since.cameInto = crossing.event;
            since.cameAt = crossing.time;
            return true;
        }
        enteredAt = crossing.time;
        since.entered = true;
        return true;
    }
    case XCB_MAP_NOTIFY: {
        const auto& map = reinterpret_cast<const xcb_map_notify_event_t&>(event);
        if (map.event != root || map.window == self || map.window == clock || map.window == probe)
            return false;
        if (map.override_redirect)
            bypassing.insert(map.window);
        causes.mapped(map.window, map.override_redirect);
        hearCrossings(map.window);
        askManager();
        return false;
    }
    case XCB_UNMAP_NOTIFY: {
        // A window of the manager's that goes (its frame around one): the manager hands the keyboard on. A
        // menu or a manager's own popup (the list Alt+Tab shows) that goes is no such window.
        const auto& unmap = reinterpret_cast<const xcb_unmap_notify_event_t&>(event);
        if (unmap.event == root && unmap.window != self && !unmap.from_configure &&
            !bypassing.count(unmap.window) && !bypasses(unmap.window)) {
            causes.went(unmap.window);
            grabJustEnded = false;
        }
        return false;
    }
    case XCB_CLIENT_MESSAGE: {
        // A program or a pager asks the manager to make a window active: sent to the root for the manager,
        // and so heard by whoever hears what goes on beneath the root.
        const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
        if (message.type != activeAtom || message.window == self || message.window == XCB_NONE)
            return false;
        const xcb_window_t topLevel = topLevelOf(message.window);
        if (topLevel == XCB_NONE)
            return false;
        causes.asked(topLevel, message.window);
        since.askedFor = message.window;
        askManager();
        return true;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto& property = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        if (property.window == probe && property.atom == frameExtentsAtom &&
            property.state == XCB_PROPERTY_NEW_VALUE) {
            managerHad();
            return false;
        }
        if (property.window != root || property.atom != activeAtom)
            return false;
        causes.moved();
        since.activeChanged = true;
        since.pointerAtWord = pointerIn;
        return true;
    }
    default:
        return false;
    }
}

// Once the events that came together are read.
void PanelWindowKeyboardWatch::Impl::reportSoon() {
    if (reportQueued)
        return;
    reportQueued = true;
    QMetaObject::invokeMethod(
        &q,
        [this] {
            reportQueued = false;
            reportMoves();
            // What came while the server answered was read with its answers.
            readEvents();
        },
        Qt::QueuedConnection);
}

void PanelWindowKeyboardWatch::Impl::reportMoves() {
    if (!listening || !connection || !popup.isVisible())
        return;
    // What the popup does while it judges (taking the keyboard back, reading the time) is heard anew.
    const Since facts = std::exchange(since, {});
    // The window the manager says it made active. A manager names the window it gave the keyboard to after
    // it did, and may do so only once the popup took the keyboard from that window: that word is no news.
    xcb_window_t madeActive = XCB_NONE;
    const xcb_window_t activeBefore = lastActive;
    const bool publishedBefore = activePublished;
    const xcb_window_t echoBefore = echoAwaited;
    if (facts.activeChanged) {
        const std::optional<xcb_window_t> word = activeWindow();
        activePublished = word.has_value();
        const xcb_window_t said = word.value_or(XCB_NONE);
        if (said != XCB_NONE && said != self && said != echoAwaited)
            madeActive = said;
        if (said == echoAwaited)
            echoAwaited = XCB_NONE;
        lastActive = said;
    }
    const std::optional<xcb_window_t> now = focus();
    if (!now)
        return;
    std::optional<KeyboardMove> move;
    if (*now != self && (facts.focusMoved || facts.activeChanged)) {
        // The server answered on the focus after all it sent before: a move it shows that was not heard yet
        // (a window asked for took the keyboard) is judged with what came before it, read first.
        if (takeQueued()) {
            putBack(facts);
            lastActive = activeBefore;
            activePublished = publishedBefore;
            echoAwaited = echoBefore;
            reportSoon();
            return;
        }
        move = moveTo(*now, false, facts, activeBefore);
    } else if (*now == self && madeActive != XCB_NONE) {
        move = moveTo(madeActive, true, facts, activeBefore);
    } else if (facts.askedFor != XCB_NONE && *now == self && namesActive(facts.askedFor)) {
        // Asked to make active the window it holds to have the keyboard already, the manager moves nothing.
        causes.moved();
        move = moveTo(facts.askedFor, true, facts, activeBefore);
    }
    if (move && move->pointerCame && !causes.managerHadMove()) {
        // The manager may let a window go in the same turn, which it moved the keyboard for.
        causes.waitForManager();
        askManager();
        putBack(facts);
        return;
    }
    if (move && !judge(*move)) {
        // Not judged yet: told again with what happens meanwhile.
        putBack(facts);
        return;
    }
    if (!move)
        causes.judged();
    // Asked to make active the window that has the keyboard (the pointer's way gave it), the manager moves
    // nothing: the window was chosen all the same. Also after a move judged just now, which came before.
    if (listening && facts.askedFor != XCB_NONE) {
        const std::optional<xcb_window_t> current = focus();
        const xcb_window_t topLevel =
            current && *current != self ? topLevelOf(*current) : xcb_window_t(XCB_NONE);
        if (topLevel != XCB_NONE && topLevel == topLevelOf(facts.askedFor) && causes.askedFor(topLevel)) {
            causes.moved();
            if (!judge(moveTo(*current, false, facts, lastActive))) {
                since.askedFor = facts.askedFor;
                return;
            }
        }
    }
    // Requests the manager has had, which moved the keyboard nowhere. A window that sets the focus itself
    // takes it when the manager asks it to, after the manager had the request: where the keyboard left the
    // popup while this was judged, that move is judged first, with the request that explains it. Its news came
    // before the server's answer on the focus.
    if (causes.hasUnanswered() && focus() != self && takeQueued()) {
        reportSoon();
        return;
    }
    for (const xcb_window_t window : causes.unanswered())
        unanswered.push_back(window);
    // Judging one may put the popup away, which forgets the others.
    while (listening && !unanswered.empty()) {
        const xcb_window_t window = unanswered.front();
        unanswered.erase(unanswered.begin());
        if (!judgeUnanswered(window)) {
            unanswered.insert(unanswered.begin(), window);
            return;
        }
    }
    // The pointer came onto the popup, and the keyboard is elsewhere; or into another window, and the
    // keyboard is here.
    const bool onto = facts.entered && pointerIn == self && enteredAt;
    const bool into = facts.cameInto != XCB_NONE && pointerIn == facts.cameInto;
    if (!listening || (!onto && !into))
        return;
    const std::optional<xcb_window_t> current = focus();
    if (onto && current && *current != self && q.pointerCameOnto) {
        sawKeyboardOn(*current);
        q.pointerCameOnto(*enteredAt);
    } else if (into && current == self && q.pointerCameInto) {
        q.pointerCameInto(facts.cameInto, facts.cameAt);
    }
}

bool PanelWindowKeyboardWatch::Impl::takeQueued() {
    bool judgement = false;
    while (const Reply<xcb_generic_event_t> event{xcb_poll_for_queued_event(connection)})
        judgement = take(*event) || judgement;
    return judgement;
}

void PanelWindowKeyboardWatch::Impl::putBack(const Since& facts) {
    Since kept = facts;
    kept.add(since);
    since = kept;
}

KeyboardMove PanelWindowKeyboardWatch::Impl::moveTo(xcb_window_t window, bool requestDropped,
                                                    const Since& facts, xcb_window_t activeBefore) {
    KeyboardMove move;
    move.window = window;
    move.requestDropped = requestDropped;
    move.to = requestDropped ? KeyboardMove::To::application : kindOf(window);
    // Where the pointer was as the keyboard moved, or, where the popup heard of it only from the manager (the
    // keyboard was elsewhere already, or stayed), as the manager named the window.
    const bool heard = facts.focusMoved && !requestDropped;
    const xcb_window_t pointer = heard ? facts.pointerAtMove : facts.pointerAtWord;
    move.duringGrab = heard ? facts.duringGrab : grabbed;
    move.pointerWasOnPopup = pointer == self;
    if (move.pointerWasOnPopup)
        move.enteredAt = enteredAt;
    if (move.to != KeyboardMove::To::application)
        return move;
    const xcb_window_t topLevel = topLevelOf(window);
    // A window of the popup's own, or one gone meanwhile.
    if (topLevel == self || topLevel == XCB_NONE) {
        move.to = topLevel == self ? KeyboardMove::To::popup : KeyboardMove::To::nothing;
        return move;
    }
    const KeyboardCauses::Marks marks = causes.marksFor(topLevel);
    move.asked = marks.asked;
    move.opened = marks.opened;
    move.windowsChanged = marks.windowsChanged;
    move.handedOn = handedOn(activeBefore, topLevel);
    move.pointerThere = pointer == topLevel;
    // The pointer's coming explains the move where it was in that window still as the keyboard moved, or as
    // the manager named it, or is now: not where it went on onto the popup.
    const bool stayed =
        facts.pointerAtMove == topLevel || facts.pointerAtWord == topLevel || pointerIn == topLevel;
    move.pointerCame = (marks.pointerCame && stayed) || (marks.pointerCameSince && pointerIn == topLevel);
    return move;
}

bool PanelWindowKeyboardWatch::Impl::judge(const KeyboardMove& move) {
    const xcb_window_t topLevel =
        move.to == KeyboardMove::To::application ? topLevelOf(move.window) : XCB_NONE;
    if (move.to != KeyboardMove::To::popup) {
        if (move.to == KeyboardMove::To::application && !move.requestDropped)
            sawKeyboardOn(move.window);
        if (!report(move))
            return false;
    }
    causes.judged(topLevel);
    return true;
}

bool PanelWindowKeyboardWatch::Impl::judgeUnanswered(xcb_window_t window) {
    // Only where the popup has the keyboard: elsewhere the request's fate is the manager's business.
    if (focus() != self || !PanelX11::viewable(window, connection))
        return true;
    const xcb_window_t topLevel = topLevelOf(window);
    if (topLevel == XCB_NONE || topLevel == self)
        return true;
    KeyboardMove move;
    move.to = KeyboardMove::To::application;
    move.window = window;
    move.unanswered = true;
    move.asked = true;
    move.duringGrab = grabbed;
    move.pointerThere = pointerIn == topLevel;
    const PanelX11::FocusModel model = PanelX11::focusModelOf(window, connection);
    move.setsFocusItself = model.setsFocusItself && !model.takesFocus;
    move.refused = demandsAttention(window);
    return report(move);
}

void PanelWindowKeyboardWatch::Impl::askManager() {
    if (probing || !causes.awaitsManager(probeSentAfter) || requestFrameExtentsAtom == XCB_ATOM_NONE)
        return;
    probing = true;
    probeSentAfter = causes.heardSoFar();
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = probe;
    message.type = requestFrameExtentsAtom;
    xcb_send_event(connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
    probeBound.start();
}

void PanelWindowKeyboardWatch::Impl::managerHad() {
    if (!probing)
        return;
    probing = false;
    probeBound.stop();
    causes.managerHad(probeSentAfter);
    if (listening) {
        askManager();
        reportSoon();
    }
}

void PanelWindowKeyboardWatch::Impl::sawKeyboardOn(xcb_window_t window) {
    // The manager names that window once it gave it the keyboard, unless the popup heard it do so already.
    echoAwaited = lastActive == window ? xcb_window_t(XCB_NONE) : window;
}

std::optional<xcb_window_t> PanelWindowKeyboardWatch::Impl::focus() {
    const Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    if (!reply)
        return std::nullopt;
    return reply->focus;
}

std::optional<xcb_window_t> PanelWindowKeyboardWatch::Impl::activeWindow() {
    const Reply<xcb_get_property_reply_t> active(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, activeAtom, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!active || active->type == XCB_ATOM_NONE)
        return std::nullopt;
    return xcb_get_property_value_length(active.get()) == 4
               ? *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()))
               : xcb_window_t(XCB_NONE);
}

bool PanelWindowKeyboardWatch::Impl::handedOn(xcb_window_t active, xcb_window_t topLevel) {
    // A manager that names no active window says nothing of it. One that names a new window active while the
    // one before still shows made a choice (a key binding), not a hand-on.
    if (!activePublished)
        return false;
    return active == XCB_NONE || topLevelOf(active) == topLevel || !PanelX11::viewable(active, connection);
}

bool PanelWindowKeyboardWatch::Impl::bypasses(xcb_window_t window) {
    const Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    return attributes && attributes->override_redirect;
}

bool PanelWindowKeyboardWatch::Impl::demandsAttention(xcb_window_t window) {
    const Reply<xcb_get_property_reply_t> state(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, wmStateAtom, XCB_ATOM_ATOM, 0, 32), nullptr));
    if (!state || state->format != 32 || attentionAtom == XCB_ATOM_NONE)
        return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(state.get()));
    const int count = xcb_get_property_value_length(state.get()) / 4;
    return std::find(atoms, atoms + count, attentionAtom) != atoms + count;
}

xcb_window_t PanelWindowKeyboardWatch::Impl::managerOwner() {
    if (managerSelection == XCB_ATOM_NONE)
        return XCB_NONE;
    const Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, managerSelection), nullptr));
    return owner ? owner->owner : xcb_window_t(XCB_NONE);
}

bool PanelWindowKeyboardWatch::Impl::hasState(const std::vector<xcb_window_t>& windows) {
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

KeyboardMove::To PanelWindowKeyboardWatch::Impl::kindOf(xcb_window_t focus) {
    if (PanelX11::isNoWindow(focus))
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

PanelWindowKeyboardWatch::PanelWindowKeyboardWatch(QWindow& popup,
                                                   std::function<bool(const KeyboardMove&)> report,
                                                   QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(*this, popup, std::move(report))) {}

PanelWindowKeyboardWatch::~PanelWindowKeyboardWatch() = default;

bool PanelWindowKeyboardWatch::canFollow() const {
    return PanelX11::connection() && (!d->tried || d->connection);
}

bool PanelWindowKeyboardWatch::start(std::optional<uint32_t> before) {
    if (!d->listening && d->open())
        d->select(true);
    // The manager may name the window that had the keyboard only now, catching up with it.
    if (d->listening && before)
        d->sawKeyboardOn(*before);
    return d->listening;
}

void PanelWindowKeyboardWatch::stop() {
    if (d->listening && d->connection)
        d->select(false);
}

bool PanelWindowKeyboardWatch::following() const {
    return d->listening && d->connection;
}

void PanelWindowKeyboardWatch::reportAgain() {
    if (d->listening)
        d->reportSoon();
}

std::optional<uint32_t> PanelWindowKeyboardWatch::focus() {
    return d->connection ? d->focus() : std::nullopt;
}

std::optional<uint32_t> PanelWindowKeyboardWatch::serverTime() {
    return d->connection ? d->serverTime() : std::nullopt;
}

std::optional<uint32_t> PanelWindowKeyboardWatch::Impl::serverTime() {
    if (clockAtom == XCB_ATOM_NONE)
        return std::nullopt;
    // A change of a property of its own: the server stamps the notice with its time as it makes the change.
    // Replaced, the property takes any type another client gave it meanwhile.
    const xcb_void_cookie_t change = xcb_change_property(connection, XCB_PROP_MODE_REPLACE, clock, clockAtom,
                                                         XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(connection);
    const QDeadlineTimer deadline(serverTimeBound);
    bool changed = false;
    std::optional<uint32_t> time;
    while (!time) {
        const Reply<xcb_generic_event_t> event(xcb_poll_for_event(connection));
        if (!event) {
            if (xcb_connection_has_error(connection) || deadline.hasExpired())
                break;
            pollfd readable{xcb_get_file_descriptor(connection), POLLIN, 0};
            ::poll(&readable, 1, int(std::max<qint64>(1, deadline.remainingTime())));
            continue;
        }
        if (event->response_type == 0) {
            // The clock failed: another client destroyed it. It is made anew for the next time.
            if (reinterpret_cast<const xcb_generic_error_t&>(*event).full_sequence == change.sequence) {
                qCWarning(lcPopup)
                    << "panel keyboard: the server's time could not be read; the clock is made anew";
                clock = makeClock();
                break;
            }
            continue;
        }
        // The notice of this change, not of one that came too late for an earlier reading.
        const auto& property = reinterpret_cast<const xcb_property_notify_event_t&>(*event);
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && property.window == clock &&
            property.atom == clockAtom && event->full_sequence == change.sequence)
            time = property.time;
        else
            changed = take(*event) || changed;
    }
    if (!time && deadline.hasExpired())
        qCWarning(lcPopup) << "panel keyboard: the server's time did not come in time";
    if (changed)
        reportSoon();
    return time;
}

} // namespace VantorMac
