#pragma once

#include "VantorMac/Popup/PanelWindowKeyboardMove.h"
#include "VantorMac/Popup/PanelWindowX11.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QWindow;

namespace VantorMac {

class PanelWindowKeyboardWatch;

// The popup's keyboard, which no window manager hands to it or takes from it: the popup does both itself.
// It takes the keyboard as it shows (take()), reclaims it from a move nobody asked for, gives it back as it
// goes (giveBack()), and hands who had it before over to a window made anew, which adopts it (handOver(),
// adopt()).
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
// included, a window that opens) takes the keyboard, and the popup goes (lost()). Where the manager
// named such a window active but the server dropped its focus (stamped older than the popup's own), or, the
// window taking the keyboard only by setting it itself (Java programs' windows), did nothing that shows, the
// popup hands that window the keyboard as a manager would: it sets the focus on it, or asks it to take it,
// with a time newer than its own take. A window that takes the focus the manager sets, and that the manager
// neither focused nor named active, stays without: the manager refused it. What moves the keyboard without a
// window chosen leaves the popup open:
//  - another program's grab of the keyboard (a shortcut held, an input method's switcher): the server's focus
//    stays with the popup, which has the keyboard again when the grab ends;
//  - the keyboard parked on no window, the root or a window of the manager's own, or handed on by the manager
//    to its active window (as managers do when any window goes): the popup reclaims it, each time a window
//    came or went, and a few times a second at most for nothing new: a manager that keeps putting it
//    elsewhere for nothing, the popup cannot keep it from, and goes;
//  - where the keyboard follows the pointer, the manager focusing the window the pointer came into: the popup
//    takes the keyboard again as the pointer comes onto it, and, as the pointer comes back into the window
//    the manager holds to have the keyboard (which it does not focus again), gives it that window, as the
//    manager would. The manager's late focus of a window the pointer was in before the popup showed is
//    reclaimed.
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

    // As the popup is about to show: reads who has the keyboard, to give it back, unless the window this one
    // replaces handed that over (adopt()). The keyboard is taken once the window is mapped: take().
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
    // Who had the keyboard before, for a window made anew to give it back to: this one then gives nothing
    // back. The window made anew adopts it, and gives it back as it goes.
    std::optional<PanelX11::Focus> handOver();
    void adopt(std::optional<PanelX11::Focus> keyboardBefore);
    // Whether it follows where the keyboard goes.
    bool watches() const;

Q_SIGNALS:
    // Another window took the keyboard, as the user or a program asked, or the window manager keeps putting
    // it elsewhere: the popup goes.
    void lost();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace VantorMac
