#include "VantorMac/Popup/PanelWindowKeyboardMove.h"

namespace VantorMac {

KeyboardVerdict judgeKeyboardMove(const KeyboardMove& move) {
    if (move.to == KeyboardMove::To::popup)
        return KeyboardVerdict::keep;
    // The manager's answer to a press, maybe: the press decides.
    if (move.pressUnderWay)
        return KeyboardVerdict::waitForPress;
    // A window chosen that the manager neither focused nor named: where it takes the keyboard only when asked
    // to, the manager's asking was dropped (or is not seen), else the manager refused.
    if (move.unanswered)
        return move.setsFocusItself && !move.refused ? KeyboardVerdict::lost : KeyboardVerdict::keep;
    if (move.to != KeyboardMove::To::application)
        return KeyboardVerdict::reclaim;
    // A key binding, a request to make the window active, a window that opened: the user or a program asked.
    if (move.duringGrab || move.asked || move.opened)
        return KeyboardVerdict::lost;
    // Where presses beside the popup go unseen, the manager's answer to a press looks like any other move.
    if (!move.pressesSeen)
        return KeyboardVerdict::lost;
    if (move.pointerCame)
        return KeyboardVerdict::followsPointer;
    // The manager's late word, for a window it handed the keyboard to or the pointer crossed before: the
    // server left the keyboard here.
    if (move.requestDropped)
        return KeyboardVerdict::keep;
    if (move.handedOn)
        return KeyboardVerdict::reclaim;
    // A move that came while the pointer was on the popup: the manager's late answer to the pointer's way
    // here is older than the pointer's coming, a window chosen since is newer.
    if (move.pointerWasOnPopup && move.enteredAt)
        return KeyboardVerdict::reclaimIfOlder;
    // The manager focusing, late, the window the pointer was in before the popup showed.
    if (move.pointerThere)
        return KeyboardVerdict::reclaim;
    // A program gave its window the keyboard itself.
    return KeyboardVerdict::lost;
}

} // namespace VantorMac
