/*
 * Listens to X events on a connection of its own and turns them into judgements of where the
 * keyboard went. Events come in from the socket, from the queue or while the clock is read, and
 * all pass through Impl::note(), which decodes them, lets KeyboardNotes record them and acts on
 * what it asks for. An event that calls for a judgement leads to reportSoon() rather than to a
 * report on the spot. open() has to succeed before select() is called, since select() uses the
 * connection and the parts made with it.
 */
#include "VantorMac/Popup/PanelWindowKeyboardWatch_p.h"

#include "VantorMac/Popup/PanelWindowKeyboardEvents.h"
#include "VantorMac/Popup/PopupLogging.h"

#include <QWindow>

#include <algorithm>
#include <utility>

namespace VantorMac {

using PanelX11::Reply;

// Tries once only. After a failure, or after close() on a broken connection, tried stays true and
// later calls answer false without connecting again.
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
    server = std::make_unique<KeyboardServer>(connection, own.root, own.screen);
    clock = std::make_unique<ServerClock>(connection, own.root);
    probe =
        std::make_unique<ManagerProbe>(connection, own.root, [this](uint64_t heard) { managerHad(heard); });
    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &q, [this] { readEvents(); });
    return true;
}

// The notifier goes first, as it watches the connection's socket, and the parts that use the
// connection go before it is disconnected. Calling it with nothing open does no harm to the state:
// it ends up the same.
void PanelWindowKeyboardWatch::Impl::close() {
    notifier.reset();
    probe.reset();
    clock.reset();
    server.reset();
    if (connection)
        xcb_disconnect(connection);
    connection = nullptr;
    listening = false;
}

// Starts or ends listening, dropping in both cases what was noted before, so that nothing from an
// earlier showing explains a move in this one.
void PanelWindowKeyboardWatch::Impl::select(bool on) {
    listening = on;
    unanswered.clear();
    probe->forget();
    echoAwaited = XCB_NONE;
    self = xcb_window_t(popup.winId());
    notes.restart(self);
    // The root's children that map and go, requests to the manager sent to the root, and the root's
    // properties (the active window); the popup's focus and the pointer's crossings of it.
    const uint32_t rootMask =
        on ? uint32_t(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE) : 0u;
    const uint32_t selfMask =
        on ? uint32_t(XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW)
           : 0u;
    xcb_change_window_attributes(connection, server->root(), XCB_CW_EVENT_MASK, &rootMask);
    xcb_change_window_attributes(connection, self, XCB_CW_EVENT_MASK, &selfMask);
    const uint32_t none = 0;
    // A mask of 0 ends only this connection's selection on the window; other clients keep theirs.
    // The exchange empties the list, which hearCrossings() fills again below.
    for (const xcb_window_t topLevel : std::exchange(topLevels, {}))
        xcb_change_window_attributes(connection, topLevel, XCB_CW_EVENT_MASK, &none);
    if (!on) {
        xcb_flush(connection);
        return;
    }
    // Listed after the root's events were selected: a window that maps in between is heard of as
    // an event, and one met both ways is stored once.
    for (const xcb_window_t topLevel : server->topLevels())
        hearCrossings(topLevel);
    const std::optional<xcb_window_t> active = server->activeWindow();
    lastActive = active.value_or(XCB_NONE);
    activePublished = active.has_value();
    server->readManager();
    // Where the pointer is from now on, the crossings heard since the selection tell.
    notes.pointerFoundIn(server->pointerTopLevel());
    // What came with the answers waits in the queue, where the socket notifier no longer sees it.
    reportSoon();
}

void PanelWindowKeyboardWatch::Impl::hearCrossings(xcb_window_t topLevel) {
    // A new mask replaces the one this connection had on a window. Setting it here would end the
    // popup's focus events and the property changes the probe's window waits for.
    if (topLevel == self || topLevel == clock->window() || topLevel == probe->window())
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
            // No event means either an empty queue or a broken connection; only this check tells
            // them apart.
            if (xcb_connection_has_error(connection)) {
                qCWarning(lcPopup) << "where the keyboard goes is no longer followed: the X connection broke";
                close();
            }
            break;
        }
        // note() stands first so that it runs for each event; the other way round, the first
        // change would keep the rest from being noted.
        changed = note(*event) || changed;
    }
    if (changed)
        reportSoon();
}

// Returns whether a judgement is due. Events still queued after listening ended are dropped here.
bool PanelWindowKeyboardWatch::Impl::note(const xcb_generic_event_t& event) {
    if (!listening)
        return false;
    KeyboardEvent decoded =
        decodeKeyboardEvent(event, {server->root(), self, clock->window(), probe->window(),
                                    server->activeAtom(), probe->answerAtom()});
    // What the event alone does not tell.
    xcb_window_t topLevel = XCB_NONE;
    // The window remembered as bypassing is checked first: that saves a round trip and still holds
    // once the window is destroyed, when bypasses() could only answer no.
    if (decoded.kind == KeyboardEvent::Kind::activationAsked)
        topLevel = server->topLevelOf(decoded.window);
    else if (decoded.kind == KeyboardEvent::Kind::unmapped)
        decoded.bypassesManager = notes.knownToBypass(decoded.window) || server->bypasses(decoded.window);
    const KeyboardNotes::Noted noted = notes.note(decoded, topLevel);
    if (noted.hearCrossingsOf != XCB_NONE)
        hearCrossings(noted.hearCrossingsOf);
    if (noted.askManager)
        askManager();
    if (noted.managerAnswered)
        probe->answered();
    return noted.judge;
}

// Takes only events already read from the socket, such as those that came in while a reply was
// awaited, and does not read the socket itself.
bool PanelWindowKeyboardWatch::Impl::drainQueue() {
    bool judgement = false;
    while (const Reply<xcb_generic_event_t> event{xcb_poll_for_queued_event(connection)})
        judgement = note(*event) || judgement;
    return judgement;
}

// Sends nothing while a request is under way. managerHad() calls this again when that one ends, so
// causes that came meanwhile and still await the manager get a round trip of their own.
void PanelWindowKeyboardWatch::Impl::askManager() {
    if (!probe->underWay() && causes().awaitsManager(probe->sentAfter()))
        probe->send(causes().heardSoFar());
}

// Runs from the probe's finish(), after an answer or a timeout alike, with the count the request
// went after. The probe is free again by then, so askManager() can send the next one.
void PanelWindowKeyboardWatch::Impl::managerHad(uint64_t heard) {
    causes().managerHad(heard);
    if (listening) {
        askManager();
        reportSoon();
    }
}

PanelWindowKeyboardWatch::PanelWindowKeyboardWatch(QWindow& popup,
                                                   std::function<bool(const KeyboardMove&)> report,
                                                   QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(*this, popup, std::move(report))) {}

PanelWindowKeyboardWatch::~PanelWindowKeyboardWatch() = default;

bool PanelWindowKeyboardWatch::canFollow() const {
    // Before the first try, Qt's own X connection is enough for a yes; after it, only an open
    // connection of the watch's is.
    return PanelX11::connection() && (!d->tried || d->connection);
}

// While already listening it does not select again, so notes gathered so far are kept and only
// `before` is added.
bool PanelWindowKeyboardWatch::start(std::optional<uint32_t> before) {
    if (!d->listening && d->open())
        d->select(true);
    // The manager may name the window that had the keyboard only now, catching up with it.
    if (d->listening && before)
        d->sawKeyboardOn(*before);
    return d->listening;
}

// Keeps the connection open, so the next start() only has to select again.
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
    return d->connection ? d->server->focus() : std::nullopt;
}

std::optional<uint32_t> PanelWindowKeyboardWatch::serverTime() {
    if (!d->connection)
        return std::nullopt;
    bool changed = false;
    // Other events read while waiting for the time are noted as usual, so none of those handed
    // over is lost; any judgement they call for waits until the read is done.
    const std::optional<uint32_t> time = d->clock->read(
        [this, &changed](const xcb_generic_event_t& event) { changed = d->note(event) || changed; });
    if (changed)
        d->reportSoon();
    return time;
}

} // namespace VantorMac
