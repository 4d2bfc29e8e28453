// The watch's reports: on the next turn of the event loop after what came together, what it heard becomes a
// move of the keyboard, with what the server says of it now (where the keyboard is, which window the manager
// names active, what kind of window that is), told to the popup's keyboard to judge.

#include "VantorMac/Popup/PanelWindowKeyboardWatch_p.h"

#include <QWindow>

#include <utility>

namespace VantorMac {

// Judging may reach back into the watch: reclaiming the keyboard reads the server's time, which notes what
// comes meanwhile, and putting the popup away stops the watch. So a judgement is queued, never run inside
// another, what it judges is spent before it starts (what comes while it runs is noted for the next), and it
// goes on only while the watch listens still.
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
    const Since facts = notes.spendSince();
    // The window the manager says it made active. A manager names the window it gave the keyboard to after
    // it did, and may do so only once the popup took the keyboard from that window: that word is no news.
    xcb_window_t madeActive = XCB_NONE;
    const xcb_window_t activeBefore = lastActive;
    const bool publishedBefore = activePublished;
    const xcb_window_t echoBefore = echoAwaited;
    if (facts.activeChanged) {
        const std::optional<xcb_window_t> word = server->activeWindow();
        activePublished = word.has_value();
        const xcb_window_t said = word.value_or(XCB_NONE);
        if (said != XCB_NONE && said != self && said != echoAwaited)
            madeActive = said;
        if (said == echoAwaited)
            echoAwaited = XCB_NONE;
        lastActive = said;
    }
    const std::optional<xcb_window_t> now = server->focus();
    if (!now)
        return;
    std::optional<KeyboardMove> move;
    if (*now != self && (facts.focusMoved || facts.activeChanged)) {
        // The server answered on the focus after all it sent before: a move it shows that was not heard yet
        // (a window asked for took the keyboard) is judged with what came before it, noted first.
        if (drainQueue()) {
            notes.putBack(facts);
            lastActive = activeBefore;
            activePublished = publishedBefore;
            echoAwaited = echoBefore;
            reportSoon();
            return;
        }
        move = moveTo(*now, false, facts, activeBefore);
    } else if (*now == self && madeActive != XCB_NONE) {
        move = moveTo(madeActive, true, facts, activeBefore);
    } else if (facts.askedFor != XCB_NONE && *now == self && server->namesActive(facts.askedFor)) {
        // Asked to make active the window it holds to have the keyboard already, the manager moves nothing.
        causes().moved();
        move = moveTo(facts.askedFor, true, facts, activeBefore);
    }
    if (move && move->pointerCame && !causes().managerHadMove()) {
        // The manager may let a window go in the same turn, which it moved the keyboard for.
        causes().waitForManager();
        askManager();
        notes.putBack(facts);
        return;
    }
    if (move && !judge(*move)) {
        // Not judged yet: told again with what happens meanwhile.
        notes.putBack(facts);
        return;
    }
    if (!move)
        causes().judged();
    // Asked to make active the window that has the keyboard (the pointer's way gave it), the manager moves
    // nothing: the window was chosen all the same. Also after a move judged just now, which came before.
    if (listening && facts.askedFor != XCB_NONE) {
        const std::optional<xcb_window_t> current = server->focus();
        const xcb_window_t topLevel =
            current && *current != self ? server->topLevelOf(*current) : xcb_window_t(XCB_NONE);
        if (topLevel != XCB_NONE && topLevel == server->topLevelOf(facts.askedFor) &&
            causes().askedFor(topLevel)) {
            causes().moved();
            if (!judge(moveTo(*current, false, facts, lastActive))) {
                notes.keepAskedFor(facts.askedFor);
                return;
            }
        }
    }
    // Requests the manager has had, which moved the keyboard nowhere. A window that sets the focus itself
    // takes it when the manager asks it to, after the manager had the request: where the keyboard left the
    // popup while this was judged, that move is judged first, with the request that explains it. Its news
    // came before the server's answer on the focus.
    if (causes().hasUnanswered() && server->focus() != self && drainQueue()) {
        reportSoon();
        return;
    }
    for (const xcb_window_t window : causes().unanswered())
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
    const xcb_window_t pointerIn = notes.pointerIn();
    const bool onto = facts.entered && pointerIn == self && notes.enteredAt();
    const bool into = facts.cameInto != XCB_NONE && pointerIn == facts.cameInto;
    if (!listening || (!onto && !into))
        return;
    const std::optional<xcb_window_t> current = server->focus();
    if (onto && current && *current != self && q.pointerCameOnto) {
        sawKeyboardOn(*current);
        q.pointerCameOnto(*notes.enteredAt());
    } else if (into && current == self && q.pointerCameInto) {
        q.pointerCameInto(facts.cameInto, facts.cameAt);
    }
}

KeyboardMove PanelWindowKeyboardWatch::Impl::moveTo(xcb_window_t window, bool requestDropped,
                                                    const Since& facts, xcb_window_t activeBefore) {
    KeyboardMove move;
    move.window = window;
    move.requestDropped = requestDropped;
    move.to = requestDropped ? KeyboardMove::To::application : server->kindOf(window);
    // Where the pointer was as the keyboard moved, or, where the popup heard of it only from the manager (the
    // keyboard was elsewhere already, or stayed), as the manager named the window.
    const bool heard = facts.focusMoved && !requestDropped;
    const xcb_window_t pointer = heard ? facts.pointerAtMove : facts.pointerAtWord;
    move.duringGrab = heard ? facts.duringGrab : notes.grabbed();
    move.pointerWasOnPopup = pointer == self;
    if (move.pointerWasOnPopup)
        move.enteredAt = notes.enteredAt();
    if (move.to != KeyboardMove::To::application)
        return move;
    const xcb_window_t topLevel = server->topLevelOf(window);
    // A window of the popup's own, or one gone meanwhile.
    if (topLevel == self || topLevel == XCB_NONE) {
        move.to = topLevel == self ? KeyboardMove::To::popup : KeyboardMove::To::nothing;
        return move;
    }
    const KeyboardCauses::Marks marks = causes().marksFor(topLevel);
    move.asked = marks.asked;
    move.opened = marks.opened;
    move.windowsChanged = marks.windowsChanged;
    move.handedOn = handedOn(activeBefore, topLevel);
    move.pointerThere = pointer == topLevel;
    // The pointer's coming explains the move where it was in that window still as the keyboard moved, or as
    // the manager named it, or is now: not where it went on onto the popup.
    const xcb_window_t pointerIn = notes.pointerIn();
    const bool stayed =
        facts.pointerAtMove == topLevel || facts.pointerAtWord == topLevel || pointerIn == topLevel;
    move.pointerCame = (marks.pointerCame && stayed) || (marks.pointerCameSince && pointerIn == topLevel);
    return move;
}

bool PanelWindowKeyboardWatch::Impl::judge(const KeyboardMove& move) {
    const xcb_window_t topLevel =
        move.to == KeyboardMove::To::application ? server->topLevelOf(move.window) : XCB_NONE;
    if (move.to != KeyboardMove::To::popup) {
        if (move.to == KeyboardMove::To::application && !move.requestDropped)
            sawKeyboardOn(move.window);
        if (!report(move))
            return false;
    }
    causes().judged(topLevel);
    return true;
}

bool PanelWindowKeyboardWatch::Impl::judgeUnanswered(xcb_window_t window) {
    // Only where the popup has the keyboard: elsewhere the request's fate is the manager's business.
    if (server->focus() != self || !server->viewable(window))
        return true;
    const xcb_window_t topLevel = server->topLevelOf(window);
    if (topLevel == XCB_NONE || topLevel == self)
        return true;
    KeyboardMove move;
    move.to = KeyboardMove::To::application;
    move.window = window;
    move.unanswered = true;
    move.asked = true;
    move.duringGrab = notes.grabbed();
    move.pointerThere = notes.pointerIn() == topLevel;
    const PanelX11::FocusModel model = server->focusModelOf(window);
    move.setsFocusItself = model.setsFocusItself && !model.takesFocus;
    move.refused = server->demandsAttention(window);
    return report(move);
}

void PanelWindowKeyboardWatch::Impl::sawKeyboardOn(xcb_window_t window) {
    // The manager names that window once it gave it the keyboard, unless the popup heard it do so already.
    echoAwaited = lastActive == window ? xcb_window_t(XCB_NONE) : window;
}

bool PanelWindowKeyboardWatch::Impl::handedOn(xcb_window_t active, xcb_window_t topLevel) {
    // A manager that names no active window says nothing of it. One that names a new window active while the
    // one before still shows made a choice (a key binding), not a hand-on.
    if (!activePublished)
        return false;
    return active == XCB_NONE || server->topLevelOf(active) == topLevel || !server->viewable(active);
}

} // namespace VantorMac
