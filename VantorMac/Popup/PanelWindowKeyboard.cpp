#include "VantorMac/Popup/PanelWindowKeyboard.h"

#include "VantorMac/Popup/PanelWindowKeyboardWatch.h"
#include "VantorMac/Popup/PopupLogging.h"

#include <QElapsedTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include <utility>

namespace VantorMac {

namespace {

// Reclaims a second, at most, for nothing new, before the popup gives up the keyboard to a manager that
// insists on putting it elsewhere, and goes.
constexpr int reclaimsPerSecond = 5;

const char* whereTo(KeyboardMove::To to) {
    switch (to) {
    case KeyboardMove::To::popup:
        return "the panel";
    case KeyboardMove::To::nothing:
        return "no window";
    case KeyboardMove::To::managersOwn:
        return "the manager's own window";
    case KeyboardMove::To::application:
        break;
    }
    return "window";
}

const char* verdictName(KeyboardVerdict verdict) {
    switch (verdict) {
    case KeyboardVerdict::keep:
        return "kept";
    case KeyboardVerdict::waitForPress:
        return "waits for the press under way";
    case KeyboardVerdict::reclaim:
        return "taken back";
    case KeyboardVerdict::reclaimIfOlder:
        return "taken back where older";
    case KeyboardVerdict::followsPointer:
        return "follows the pointer";
    case KeyboardVerdict::lost:
        break;
    }
    return "taken away";
}

} // namespace

struct PanelWindowKeyboard::Impl {
    PanelWindowKeyboard& q;
    QWindow& window;
    PanelWindowKeyboardWatch watch;
    Presses presses;
    // Who had the keyboard before the popup took it; whether it is to take it once mapped, and took it.
    std::optional<PanelX11::Focus> before;
    bool takePending = false;
    bool taken = false;
    // The server time the popup's last own take of the keyboard was stamped with, where the server took it:
    // any focus set since for something done after it is stamped no older.
    std::optional<uint32_t> lastTake;
    // A move waits for the press under way to be judged.
    bool waitingForPress = false;
    // The manager gave the keyboard to a window the pointer came into, while the popup showed.
    bool followedPointer = false;
    // Taking back for nothing new: how often in the second that started with the first.
    int reclaimsThisSecond = 0;
    QElapsedTimer second;

    Impl(PanelWindowKeyboard& owner, QWindow& w)
        : q(owner), window(w), watch(
                                   w, [this](const KeyboardMove& move) { return judge(move); }, &owner) {
        watch.pointerCameInto = [this](uint32_t topLevel, uint32_t time) {
            pointerCameInto(topLevel, time);
        };
        watch.pointerCameOnto = [this](uint32_t time) {
            pointerCameOnto(time);
        };
    }

    uint32_t self() const { return uint32_t(window.winId()); }
    bool judge(KeyboardMove move);
    // Gives the popup the keyboard stamped with `time` (none: now); whether it has it.
    bool takeAt(std::optional<uint32_t> time);
    // Reclaims the keyboard, from a move that had a cause of its own (`fresh`: a window came or went) or
    // none: the manager insisting, for which the popup goes once it has reclaimed it a few times.
    void reclaim(const char* why, bool fresh);
    // Gives `to`, chosen, the keyboard as a manager would, where the popup has it still.
    void handTo(uint32_t to);
    void pointerCameOnto(uint32_t time);
    void pointerCameInto(uint32_t topLevel, uint32_t time);
    // Where the keyboard goes back to, put away by a press elsewhere or not (`pressed`): the window the
    // manager names active where the press was in it, else `before`, else the manager's active window, else
    // the highest of its windows that takes the keyboard; one that shows.
    std::optional<PanelX11::Focus> meant(const std::optional<PanelX11::Focus>& before, bool pressed) const;
    void settle(const std::optional<PanelX11::Focus>& before, bool pressed, std::optional<uint32_t> stamp);
};

bool PanelWindowKeyboard::Impl::judge(KeyboardMove move) {
    move.pressesSeen = presses.seen && presses.seen();
    move.pressUnderWay = move.pressesSeen && presses.underWay && presses.underWay();
    const KeyboardVerdict verdict = judgeKeyboardMove(move);
    if (verdict != KeyboardVerdict::keep || move.unanswered)
        qCDebug(lcPopup).nospace() << "panel keyboard: "
                                   << (move.unanswered       ? "asked for, and left alone: "
                                       : move.requestDropped ? "named "
                                                             : "moved to ")
                                   << whereTo(move.to) << " 0x" << Qt::hex << move.window << Qt::dec << ":"
                                   << (move.setsFocusItself ? " sets the focus itself," : "")
                                   << (move.refused ? " refused," : "") << (move.duringGrab ? " a grab," : "")
                                   << (move.asked ? " asked for," : "") << (move.opened ? " opened," : "")
                                   << (move.windowsChanged ? " windows changed," : "")
                                   << (move.handedOn ? " handed on," : "")
                                   << (move.pointerThere ? " the pointer there," : "")
                                   << (move.pointerCame ? " came," : "")
                                   << (move.pointerWasOnPopup ? " the pointer on the panel," : "") << " "
                                   << verdictName(verdict);
    switch (verdict) {
    case KeyboardVerdict::keep:
        return true;
    case KeyboardVerdict::waitForPress:
        waitingForPress = true;
        return false;
    case KeyboardVerdict::reclaim:
        reclaim(move.to == KeyboardMove::To::nothing       ? "from no window"
                : move.to == KeyboardMove::To::managersOwn ? "from the manager's own window"
                : move.handedOn                            ? "from the window the manager handed it to"
                                : "from the window the pointer was in before the panel showed",
                move.windowsChanged);
        return true;
    case KeyboardVerdict::reclaimIfOlder:
        if (move.enteredAt && takeAt(*move.enteredAt)) {
            qCInfo(lcPopup)
                << "panel keyboard: taken back, the manager having moved it for the pointer's way here";
            return true;
        }
        break;
    case KeyboardVerdict::followsPointer:
        followedPointer = true;
        if (move.requestDropped)
            handTo(move.window);
        qCDebug(lcPopup) << "panel keyboard: follows the pointer into another window";
        return true;
    case KeyboardVerdict::lost:
        break;
    }
    if (move.requestDropped || move.unanswered) {
        qCInfo(lcPopup) << (move.requestDropped
                                ? "panel keyboard: handed to the window the manager made active"
                                : "panel keyboard: handed to the window asked for");
        handTo(move.window);
    }
    qCInfo(lcPopup).nospace() << "panel keyboard: taken by window 0x" << Qt::hex << move.window
                              << (move.duringGrab ? " during a grab" : "")
                              << (move.asked ? ", asked for" : "") << (move.opened ? ", which opened" : "")
                              << (move.pointerThere ? "" : ", the pointer elsewhere");
    Q_EMIT q.lost();
    return true;
}

bool PanelWindowKeyboard::Impl::takeAt(std::optional<uint32_t> time) {
    if (!PanelX11::takeFocus(self(), time))
        return false;
    // Dropped without a word where older than the last change of the focus: read back.
    if (!watch.following())
        return true;
    if (watch.focus() != self())
        return false;
    lastTake = time;
    return true;
}

void PanelWindowKeyboard::Impl::reclaim(const char* why, bool fresh) {
    if (!fresh) {
        if (!second.isValid() || second.elapsed() >= 1000) {
            second.start();
            reclaimsThisSecond = 0;
        }
        if (++reclaimsThisSecond > reclaimsPerSecond) {
            // Shown without the keyboard, it would be a panel that no key reaches.
            qCInfo(lcPopup)
                << "panel keyboard: the window manager keeps putting it elsewhere; the panel goes";
            Q_EMIT q.lost();
            return;
        }
    }
    qCInfo(lcPopup) << "panel keyboard: taken back" << why;
    takeAt(watch.serverTime());
}

void PanelWindowKeyboard::Impl::handTo(uint32_t to) {
    // Stamped with a time read now, no older than the popup's last take: a window that sets the focus itself
    // stamps its own request with it, which then wins over the hand-back as the popup goes.
    PanelX11::handFocus(self(), to, watch.serverTime());
}

void PanelWindowKeyboard::Impl::pointerCameOnto(uint32_t time) {
    // A press beside the popup puts it away, and the manager's answer to it must stand.
    if (presses.underWay && presses.underWay())
        return;
    // Stamped with the time it came, as a manager's focus that follows the pointer is.
    if (takeAt(time))
        qCDebug(lcPopup) << "panel keyboard: taken as the pointer came onto the panel";
}

void PanelWindowKeyboard::Impl::pointerCameInto(uint32_t topLevel, uint32_t time) {
    // Where the manager gives the keyboard to the window the pointer comes into, it may hold the window it
    // gave it to last to have it still, though the popup took it since, and not give it again: the popup
    // does, stamped with the time the pointer came, as the manager's would be.
    if (!followedPointer || (presses.underWay && presses.underWay()))
        return;
    const std::optional<uint32_t> active = PanelX11::activeWindow();
    if (!active || PanelX11::topLevelOf(*active) != topLevel)
        return;
    PanelX11::handFocus(self(), *active, time);
    qCDebug(lcPopup) << "panel keyboard: follows the pointer into the window the manager holds to have it";
}

std::optional<PanelX11::Focus> PanelWindowKeyboard::Impl::meant(const std::optional<PanelX11::Focus>& before,
                                                                bool pressed) const {
    const auto shows = [this](std::optional<uint32_t> window) {
        return window && *window != self() && PanelX11::viewable(*window);
    };
    const std::optional<uint32_t> active = PanelX11::activeWindow();
    // The manager holds that window to have the keyboard, and a press on it asks it for nothing.
    if (pressed && shows(active) && PanelX11::pointerIn(*active))
        return PanelX11::Focus{*active, XCB_INPUT_FOCUS_PARENT};
    if (before && shows(before->window))
        return before;
    if (shows(active))
        return PanelX11::Focus{*active, XCB_INPUT_FOCUS_PARENT};
    if (const std::optional<uint32_t> highest = PanelX11::highestClient(); shows(highest))
        return PanelX11::Focus{*highest, XCB_INPUT_FOCUS_PARENT};
    return std::nullopt;
}

void PanelWindowKeyboard::Impl::settle(const std::optional<PanelX11::Focus>& before, bool pressed,
                                       std::optional<uint32_t> stamp) {
    // Shown again meanwhile, it took the keyboard anew.
    if (window.isVisible())
        return;
    const std::optional<PanelX11::Focus> now = PanelX11::focus();
    if (!now || !PanelX11::isNoWindow(now->window))
        return;
    const std::optional<PanelX11::Focus> meant = this->meant(before, pressed);
    if (!meant) {
        qCInfo(lcPopup) << "panel keyboard: left with no window, and no window shows to take it";
        return;
    }
    // Stamped as the hand-back was, so that the manager's answer to what the user did still wins; where the
    // server drops that, now.
    if (!PanelX11::giveFocusFromNoWindow(*meant, stamp) && stamp)
        PanelX11::giveFocusFromNoWindow(*meant, watch.serverTime());
    qCInfo(lcPopup).nospace() << "panel keyboard: left with no window; handed to window 0x" << Qt::hex
                              << meant->window;
}

PanelWindowKeyboard::PanelWindowKeyboard(QWindow& window, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(*this, window)) {}

PanelWindowKeyboard::~PanelWindowKeyboard() = default;

void PanelWindowKeyboard::setPresses(Presses presses) {
    d->presses = std::move(presses);
}

void PanelWindowKeyboard::pressesJudged() {
    if (std::exchange(d->waitingForPress, false))
        d->watch.reportAgain();
}

void PanelWindowKeyboard::prepare() {
    if (!PanelX11::connection())
        return;
    if (!d->before) {
        d->before = PanelX11::focus();
        if (d->before && (d->before->window == d->self() || PanelX11::isNoWindow(d->before->window)))
            d->before.reset();
    }
    d->takePending = true;
}

bool PanelWindowKeyboard::takePending() const {
    return d->takePending;
}

void PanelWindowKeyboard::take() {
    d->takePending = false;
    if (!d->window.isVisible())
        return;
    d->followedPointer = false;
    d->second.invalidate();
    d->lastTake.reset();
    d->watch.start(d->before ? std::optional<uint32_t>(d->before->window) : std::nullopt);
    d->taken = true;
    d->takeAt(d->watch.serverTime());
}

void PanelWindowKeyboard::giveBack(std::optional<uint32_t> pressTime) {
    d->takePending = false;
    d->waitingForPress = false;
    const std::optional<PanelX11::Focus> before = std::exchange(d->before, std::nullopt);
    if (!std::exchange(d->taken, false) || !d->window.handle())
        return;
    const bool pressed = pressTime.has_value();
    const std::optional<PanelX11::Focus> meant = d->meant(before, pressed);
    // A focus the manager or a program set since the popup last took the keyboard is stamped no older than
    // that take: stamped with it, the hand-back never wins over one, whichever reaches the server first.
    const std::optional<uint32_t> stamp = d->lastTake ? d->lastTake : pressTime;
    if (meant)
        PanelX11::giveFocusBack(d->self(), *meant, stamp);
    // Once the window unmapped (it goes after this, in the same turn of the event loop), the keyboard is with
    // a window.
    QMetaObject::invokeMethod(
        this, [this, before, pressed, stamp] { d->settle(before, pressed, stamp); }, Qt::QueuedConnection);
}

void PanelWindowKeyboard::stop() {
    d->takePending = false;
    d->waitingForPress = false;
    d->watch.stop();
}

std::optional<PanelX11::Focus> PanelWindowKeyboard::handOver() {
    d->taken = false;
    return std::exchange(d->before, std::nullopt);
}

void PanelWindowKeyboard::adopt(std::optional<PanelX11::Focus> keyboardBefore) {
    d->before = keyboardBefore;
}

bool PanelWindowKeyboard::watches() const {
    return PanelX11::connection() && d->watch.canFollow();
}

} // namespace VantorMac
