#pragma once

#include "VantorMac/Popup/PanelWindowX11.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QWindow;

namespace VantorMac {

// Where the keyboard went while the popup shows, as the server and the window manager tell at the moment it
// moved (PanelWindowKeyboardWatch reports it), and what the app knows beside it.
struct KeyboardMove {
    enum class To {
        popup,       // it stayed: another program grabs it, or the manager's request left it here
        nothing,     // no window, the root, or the pointer's window as the root's focus
        managersOwn, // a window of the window manager that holds no application
        application, // an application's window, or the manager's frame around one
    };
    To to = To::popup;
    // The window it went to (or, `requestDropped` or `unanswered`, the window the manager named or was asked
    // for).
    uint32_t window = 0;
    // The keyboard stayed with the popup, though the manager named that window active (its request was
    // stamped older than the popup's own, and the server dropped it), or was asked to make active the window
    // it names active already (and moves nothing).
    bool requestDropped = false;
    // The keyboard stayed with the popup, and the manager, having had a request to make that window active,
    // neither moved it nor named the window: it refused (focus stealing prevention), or asked the window to
    // take the keyboard itself with a time older than the popup's own, which the server dropped (icewm).
    // Whether the window takes the keyboard only by setting it itself when the manager asks it to (it lists
    // WM_TAKE_FOCUS, and its input hint says no: Java programs' windows), so that the manager's asking does
    // not show; whether the manager marked it as asking for attention instead, as it does where it refuses.
    bool unanswered = false;
    bool setsFocusItself = false;
    bool refused = false;
    // It moved while a keyboard grab was on, or as the first thing after another program's grab of the
    // keyboard ended: a key binding (Alt+Tab) moved it, as some managers do once they let the keyboard go.
    bool duringGrab = false;
    // Each of these explains only this move: it came before it, and nothing it does not explain came
    // between (KeyboardCauses).
    // A program or a pager asked the manager to make that window active.
    bool asked = false;
    // That window mapped: a window that opened, or came back.
    bool opened = false;
    // A window mapped, unmapped or went elsewhere (managers hand the keyboard on as any window does).
    bool windowsChanged = false;
    // The pointer came into that window just before, nothing else coming between, and was there as the
    // keyboard moved: where the keyboard follows the pointer, the manager focuses the window the pointer
    // comes into.
    bool pointerCame = false;
    // The manager handed the keyboard on, not for anything the user did: to the window it named active before
    // (as managers do when any window closes or hides), or, its active window gone, to another.
    bool handedOn = false;
    // The pointer was in that window as the keyboard moved.
    bool pointerThere = false;
    // The pointer was on the popup as the keyboard moved, since `enteredAt` (server time; none where it was
    // there as the popup showed).
    bool pointerWasOnPopup = false;
    std::optional<uint32_t> enteredAt;

    // What the app knows: whether it sees presses beside the popup (they put it away whatever the keyboard
    // does), and whether a press was made that it has not judged yet: a manager answers a press by moving
    // the keyboard, and the press puts the popup away.
    bool pressesSeen = true;
    bool pressUnderWay = false;
};

enum class KeyboardVerdict {
    keep,            // nothing to do
    waitForPress,    // judged again once the press under way is
    takeBack,        // nobody asked for the keyboard to move: the popup takes it back
    takeBackIfOlder, // the popup takes it back stamped with the pointer's coming onto it: kept where the move
                     // was older (the manager's late answer to the pointer's way), else taken away
    followsPointer,  // the keyboard follows the pointer into the window it crossed: the popup stays
    takenAway,       // another window took it as the user or a program asked: the popup goes
};

KeyboardVerdict judgeKeyboardMove(const KeyboardMove& move);

class PanelWindowKeyboardWatch;

// The popup's keyboard, which no window manager hands to it or takes from it: the popup does both itself.
//
// It takes the keyboard as the popup maps, and gives it back as the popup goes: to the window that had it
// (also a window of the manager's own, where the manager had put it on one), or, where that one is gone, to
// the one the manager names active (else the highest of the manager's windows that takes the keyboard). Put
// away by a press on the window the manager names active, it gives it to that one: the manager holds it to
// have the keyboard already (where the keyboard follows the pointer, it focused it before the popup took the
// keyboard back) and does not focus it again. Every request of the popup's own carries a server time it read
// (never "now" as the server takes it), and the hand-back carries the time of the popup's last own take: a
// request of the manager's or another program's made since then, for a press elsewhere or a window chosen, is
// never older, and wins whether it reaches the server before the hand-back or after it. Once the popup has
// gone, it reads back where the keyboard is: left with no window (the window it went back to went meanwhile,
// or nobody asked for it), it goes to that window or the manager's active one.
//
// While the popup shows, PanelWindowKeyboardWatch follows where the keyboard goes and reports each move with
// what explains it (each cause explaining only the move it came with); judgeKeyboardMove() decides. A window
// chosen (a key binding, a program's or a pager's request to activate it, the window that has the keyboard
// included, a window that opens) takes the keyboard, and the popup goes (takenAway()). Where the manager
// named such a window active but the server dropped its focus (stamped older than the popup's own), or, the
// window taking the keyboard only by setting it itself (Java programs' windows), did nothing that shows, the
// popup hands that window the keyboard as a manager would: it sets the focus on it, or asks it to take it,
// with a time newer than its own take. A window that takes the focus the manager sets, and that the manager
// neither focused nor named active, stays without: the manager refused it. What moves the keyboard without a
// window chosen leaves the popup open:
//  - another program's grab of the keyboard (a shortcut held, an input method's switcher): the server's focus
//    stays with the popup, which has the keyboard again when the grab ends;
//  - the keyboard parked on no window, the root or a window of the manager's own, or handed on by the manager
//    to its active window (as managers do when any window goes): the popup takes it back, each time a window
//    came or went, and a few times a second at most for nothing new: a manager that keeps putting it
//    elsewhere for nothing, the popup cannot keep it from, and goes;
//  - where the keyboard follows the pointer, the manager focusing the window the pointer came into: the popup
//    takes the keyboard again as the pointer comes onto it, and, as the pointer comes back into the window
//    the manager holds to have the keyboard (which it does not focus again), gives it that window, as the
//    manager would. The manager's late focus of a window the pointer was in before the popup showed is taken
//    back.
// A move that may be the manager's answer to a press not judged yet waits for that press, which puts the
// popup away where it was beside it.
//
// Failure policy: where it cannot follow the keyboard (not X11, a connection that fails or breaks), it still
// takes and gives back the keyboard on Qt's connection (stamped with the press that put the popup away, or
// now), and watches() says no: the popup then goes when Qt says its window lost the focus.
class PanelWindowKeyboard : public QObject {
    Q_OBJECT

public:
    // `window` must outlive it.
    explicit PanelWindowKeyboard(QWindow& window, QObject* parent = nullptr);
    ~PanelWindowKeyboard() override;

    // What it asks of the presses beside the popup: whether they are seen, and whether one was made that is
    // not judged yet (reading what the server sent until now).
    struct Presses {
        std::function<bool()> seen;
        std::function<bool()> underWay;
    };
    void setPresses(Presses presses);
    // The presses under way were judged: a move that waited for them is judged now.
    void pressesJudged();

    // As the popup is about to show: notes who has the keyboard, to have it back, unless a window made anew
    // handed that over (takeOver()). The keyboard is taken once the window is mapped: take().
    void prepare();
    bool takePending() const;
    // Takes the keyboard now that the window is mapped, and follows where it goes while the popup shows.
    void take();
    // As the popup goes, before its window unmaps: gives the keyboard back where the popup has it still, and
    // makes sure, once the window unmapped, that a window has it. `pressTime`: the server time of the press
    // elsewhere that put it away (the hand-back's stamp where the popup read no time of its own); none where
    // no press did.
    void giveBack(std::optional<uint32_t> pressTime = std::nullopt);
    // The popup went: it no longer follows the keyboard.
    void stop();
    // Who had the keyboard before, for a window made anew to give it back to (taken from this one, which
    // then gives nothing back).
    std::optional<PanelX11::Focus> handOver();
    void takeOver(std::optional<PanelX11::Focus> keyboardBefore);
    // Whether it follows where the keyboard goes.
    bool watches() const;

Q_SIGNALS:
    // Another window took the keyboard, as the user or a program asked, or the window manager keeps putting
    // it elsewhere: the popup goes.
    void takenAway();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace VantorMac
