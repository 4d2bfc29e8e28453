#include "VantorMac/Popup/PanelWindowKeyboard_p.h"

#include "VantorMac/Popup/PopupLogging.h"

#include <QWindow>

#include <utility>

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

// Takes back a second, at most, before it leaves the keyboard where a manager insists on putting it.
constexpr int takesBackPerSecond = 5;

} // namespace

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
    KeyboardMove move;
    move.to = kindOf(now);
    move.duringGrab = duringGrab;
    move.pointerWasOnPopup = pointerWasOnPopup;
    move.afterAWindowWent = std::exchange(aWindowWent, false);
    move.pressesSeen = pressesSeen;
    if (move.to == KeyboardMove::To::application) {
        const xcb_window_t topLevel = topLevelOf(now);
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
