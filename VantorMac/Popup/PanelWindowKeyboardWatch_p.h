#pragma once

// The state behind PanelWindowKeyboardWatch, shared by its two halves: listening (its connection, the events
// it hears and notes: PanelWindowKeyboardWatch.cpp) and reporting (the moves it judges from what it heard:
// PanelWindowKeyboardWatchReports.cpp).

#include "VantorMac/Popup/PanelWindowKeyboardClock.h"
#include "VantorMac/Popup/PanelWindowKeyboardNotes.h"
#include "VantorMac/Popup/PanelWindowKeyboardProbe.h"
#include "VantorMac/Popup/PanelWindowKeyboardServer.h"
#include "VantorMac/Popup/PanelWindowKeyboardWatch.h"

#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QWindow;

namespace VantorMac {

struct PanelWindowKeyboardWatch::Impl {
    using Since = KeyboardNotes::Since;

    PanelWindowKeyboardWatch& q;
    QWindow& popup;
    std::function<bool(const KeyboardMove&)> report;

    // Its own connection, once it tried (none where it could not, or once it broke), and what it asks and
    // keeps there.
    xcb_connection_t* connection = nullptr;
    std::unique_ptr<KeyboardServer> server;
    std::unique_ptr<ServerClock> clock;
    std::unique_ptr<ManagerProbe> probe;
    std::unique_ptr<QSocketNotifier> notifier;
    xcb_window_t self = XCB_NONE;
    bool tried = false;
    bool listening = false;
    // A report is queued for the next turn of the event loop.
    bool reportQueued = false;

    // What it heard since it started; the windows asked for that the manager moved the keyboard to nowhere,
    // not judged yet; whose pointer crossings it hears.
    KeyboardNotes notes;
    std::vector<xcb_window_t> unanswered;
    std::vector<xcb_window_t> topLevels;
    // The manager's word on the active window as last read (whether it says any), and the window it is yet to
    // name, having given it the keyboard before the popup took it back.
    xcb_window_t lastActive = XCB_NONE;
    bool activePublished = false;
    xcb_window_t echoAwaited = XCB_NONE;

    Impl(PanelWindowKeyboardWatch& owner, QWindow& w, std::function<bool(const KeyboardMove&)> r)
        : q(owner), popup(w), report(std::move(r)) {}
    ~Impl() { close(); }

    KeyboardCauses& causes() { return notes.causes(); }

    bool open();
    void close();
    void select(bool on);
    void hearCrossings(xcb_window_t topLevel);
    void readEvents();
    // Notes what `event` tells; whether it asks for a judgement.
    bool note(const xcb_generic_event_t& event);
    // Notes what waits in the connection's queue (what the server sent before its last answer, and what came
    // with it); whether any of it asks for a judgement.
    bool drainQueue();
    // The round trip through the manager: sent after what came so far, where something it is to have came
    // since the last; it has had everything up to `heard`.
    void askManager();
    void managerHad(uint64_t heard);

    // Judges on the next turn of the event loop, once the events that came together are noted.
    void reportSoon();
    void reportMoves();
    // The move to `window`, which has the keyboard (or, `requestDropped`, which the manager named active).
    KeyboardMove moveTo(xcb_window_t window, bool requestDropped, const Since& facts,
                        xcb_window_t activeBefore);
    // Judges `move` (not judged yet: false), and spends what explained it.
    bool judge(const KeyboardMove& move);
    // A request the manager had, which moved the keyboard nowhere, for `window`: judged where the popup has
    // the keyboard still.
    bool judgeUnanswered(xcb_window_t window);
    void sawKeyboardOn(xcb_window_t window);
    // Whether the manager hands the keyboard on to `topLevel`, having named `active` active before: to that
    // window, or, where it is gone or none, to any.
    bool handedOn(xcb_window_t active, xcb_window_t topLevel);
};

} // namespace VantorMac
