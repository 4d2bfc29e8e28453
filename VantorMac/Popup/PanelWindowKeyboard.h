#pragma once

#include "VantorMac/Popup/PanelWindowX11.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>

class QWindow;

namespace VantorMac {

// The popup's keyboard, which no window manager hands to it or takes from it: the popup does both itself.
//
// It takes the keyboard as the popup maps, and gives it back as the popup goes to the window that had it,
// unless another window has it by then. Given back after a press elsewhere, it is stamped with that press's
// time: a manager that focuses the window pressed stamps its request with the same time, which a later stamp
// would make the server drop, leaving the keyboard with the window that had it before.
//
// While the popup shows, it follows where the keyboard goes, on a connection of its own to the display Qt
// uses: the popup's focus changes, the pointer coming onto it and leaving it, the windows that map, and the
// manager's word on the active window (_NET_ACTIVE_WINDOW). From these it judges (judgeKeyboardMove) whether
// another window took the keyboard as the user asked (a window brought forward, by the keyboard or by a
// pager; a window that opened): then the popup goes (takenAway()). What moves the keyboard without that
// leaves the popup open:
//  - another program's grab of the keyboard (a shortcut held, a screenshot tool choosing a region): the
//    server's focus stays with the popup, which has the keyboard again when the grab ends;
//  - the keyboard parked on no window, the root or a window of the manager's own that holds no application,
//    or handed on to another window as a window closes or hides (as managers do when any window goes): the
//    popup takes it back, a few times a second at most;
//  - where the keyboard follows the pointer, the manager focusing the window the pointer is in as it crosses
//    it: the popup takes the keyboard again as the pointer comes onto it.
// A window the manager announces as active while the server leaves the keyboard with the popup (a manager
// that stamps its request with the time of the last event it saw, older than the popup's) gets the keyboard
// from the popup: that window, or, where the pointer is in it and the keyboard follows the pointer, the popup
// stays open.
//
// Failure policy: where it cannot follow the keyboard (not X11, a connection that fails or breaks), it still
// takes and gives back the keyboard on Qt's connection, and watches() says no: the popup then goes when Qt
// says its window lost the focus.
class PanelWindowKeyboard : public QObject {
    Q_OBJECT

public:
    // `window` must outlive it.
    explicit PanelWindowKeyboard(QWindow& window, QObject* parent = nullptr);
    ~PanelWindowKeyboard() override;

    // As the popup is about to show: notes who has the keyboard, to have it back, unless a window made anew
    // handed that over (takeOver()). The keyboard is taken once the window is mapped: take().
    void prepare();
    bool takePending() const;
    // Takes the keyboard now that the window is mapped, and follows where it goes while the popup shows.
    // `pressesSeen`: whether the popup sees presses beside it, which put it away whatever the keyboard does;
    // where it does not, the keyboard following the pointer cannot be told from a press on another window.
    void take(bool pressesSeen);
    // As the popup goes: gives the keyboard back to who had it, where the popup has it still, stamped with
    // `pressTime`, the server time of the press elsewhere that put the popup away (none: now).
    void giveBack(std::optional<uint32_t> pressTime = std::nullopt);
    // The popup went: it no longer follows the keyboard.
    void stop();
    // Who had the keyboard before, for a window made anew to give it back to (taken from this one).
    std::optional<PanelX11::Focus> handOver();
    void takeOver(std::optional<PanelX11::Focus> keyboardBefore);
    // Whether it follows where the keyboard goes.
    bool watches() const;

Q_SIGNALS:
    // Another window took the keyboard, as the user asked: the popup goes.
    void takenAway();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Where the keyboard went while the popup shows, as the server and the manager tell.
struct KeyboardMove {
    enum class To {
        popup,       // it stayed: another program grabs it, or the manager's request left it here
        nothing,     // no window, the root, or the pointer's window as the root's focus
        managersOwn, // a window of the window manager that holds no application
        application, // an application's window, or the manager's frame around one
    };
    To to = To::popup;
    // It moved while a keyboard grab was on: a key binding (Alt+Tab) moved it.
    bool duringGrab = false;
    // The application's window mapped after the popup showed: a window that opened, or came back.
    bool opened = false;
    // Another window went since the keyboard last moved: the manager hands the keyboard on as it does when
    // a window closes.
    bool afterAWindowWent = false;
    // The pointer was on the popup as the keyboard moved, and, now, in the application's window or on the
    // popup again.
    bool pointerWasOnPopup = false;
    bool pointerThere = false;
    // Presses beside the popup are seen (they put it away whatever the keyboard does).
    bool pressesSeen = true;
};

enum class KeyboardVerdict {
    keep,           // nothing to do
    takeBack,       // nobody asked for the keyboard to move: the popup takes it back
    followsPointer, // the keyboard follows the pointer into the window it crossed: the popup stays
    takenAway,      // another window took it as the user asked: the popup goes
};

KeyboardVerdict judgeKeyboardMove(const KeyboardMove& move);

} // namespace VantorMac
