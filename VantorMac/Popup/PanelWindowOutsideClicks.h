#pragma once

#include <QObject>

#include <cstdint>
#include <memory>

class QWindow;

namespace VantorMac {

// Tells a window when a pointer button goes down outside it, anywhere on the X11 display: on another
// application's window, but also on the desktop's bar or the bare desktop, which do not take the keyboard
// focus and so leave no focus loss to notice.
//
// It only listens: the button events come as XInput 2 raw events selected on the root window of a
// connection of its own to the display Qt uses, which the server delivers whoever holds a grab. Nothing is
// grabbed, so the press still reaches the window it was aimed at (a click on the tray icon still reaches the
// tray), the keyboard focus stays the window manager's business, and nothing is left to release when the
// popup goes.
//
// A press is judged by where it went, not by where the pointer is when it is read: a press is on the window
// when the window itself received a press at the same server time. The window's presses come on Qt's
// connection, which the raw event may overtake, so each press waits for a mark sent to the window after it:
// the server sends that mark on Qt's connection behind the window's own press, and once Qt hands it over,
// the window's press, if there was one, has been seen. A window above this one takes the press, so a press
// there is outside; so is every press while the window is hidden. A press that a window manager holds back
// in a synchronous grab, as some do on a window without the focus, can reach the window after its mark and
// then counts as outside.
//
// Buttons count as applications see them, through the device's own button map and the core pointer map (a
// left hand's swapped buttons, say), as in the pointer's state that adoptButtonsDown() reads; the raw events
// carry the button as the device reports it, and the maps are read for each. Wheel buttons do not count as
// presses, nor does a button mapped off.
//
// Failure policy: where it cannot listen (not X11, no XInput 2.1 on the server, a connection that fails or
// breaks) it never signals; the window then goes away on a focus loss only. A button map it cannot read
// leaves the button as it was before that map.
class PanelWindowOutsideClicks : public QObject {
    Q_OBJECT

public:
    // `window` must outlive the watch.
    explicit PanelWindowOutsideClicks(QWindow& window, QObject* parent = nullptr);
    ~PanelWindowOutsideClicks() override;

    // Listens from now until stop(); the window must exist. Listening costs a wake-up per press anywhere, so
    // it is kept to the time the popup shows and a moment after.
    void start();
    void stop();
    // Whether it listens now: where it cannot, presses beside the window go unseen.
    bool listens() const;

    // Counts the buttons down now as pressed outside: the press that took the focus away from the window,
    // when the focus loss is noticed before the press itself.
    void adoptButtonsDown();
    // Whether a button that went down outside is still held, after handling the events that have arrived
    // (a press not judged yet is not counted).
    bool isHeldOutside();
    // Whether a press was made, until now, that is not judged yet (pressesJudged() follows once it is):
    // everything the server sent before is read, in one round trip. A press made just before the window
    // manager moved the keyboard is then known.
    bool pressUnjudged();

Q_SIGNALS:
    // A button went down outside the window, at the server's `time`.
    void pressedOutside(uint32_t time);
    // The last button held since a press outside went up.
    void releasedOutside();
    // The presses made so far are judged (whether on the window or beside it).
    void pressesJudged();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace VantorMac
