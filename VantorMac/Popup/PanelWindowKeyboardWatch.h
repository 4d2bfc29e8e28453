#pragma once

#include "VantorMac/Popup/PanelWindowKeyboardMove.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QWindow;

namespace VantorMac {

// Follows, while the popup shows, where the keyboard goes and why, on a connection of its own to the display
// Qt uses, and tells the popup's keyboard (PanelWindowKeyboard) of each move whole: a KeyboardMove with what
// was true as it moved. It hears the popup's focus change (and whether a grab was on), the pointer coming
// onto the popup and into the windows at the top level, the windows that map, unmap and go, the manager's
// word on the active window (_NET_ACTIVE_WINDOW), and the requests programs and pagers send the manager to
// make a window active.
//
// Its parts, each with a job: the events it hears are decoded (decodeKeyboardEvent()) and noted
// (KeyboardNotes); what it heard explains only the move it came with (KeyboardCauses): a request or a mapping
// until the manager has had it, which a round trip through the manager tells (ManagerProbe); a move the
// pointer's way alone explains, once the manager has had it, and what it did in the same turn. The watch
// itself judges: on the next turn of the event loop after what came together, it asks the server
// (KeyboardServer) where the keyboard is, which window the manager names active and where the pointer rests,
// and reports the move; a request the manager had that moved the keyboard nowhere, while the popup has it,
// is told as a move left undone. It also reads the server's time for the popup (ServerClock).
//
// Failure policy: where it cannot follow (not X11, a connection that fails or breaks) start() says so and it
// reports nothing; serverTime() answers none. Nothing the server or the manager fails to send holds it: a
// manager that does not answer within a second is taken to have had what came before, and the server's time
// not read within a second, or a clock another client spoiled (its window destroyed, which is then made
// anew), is none.
class PanelWindowKeyboardWatch : public QObject {
    Q_OBJECT

public:
    // `popup` must outlive it. `report` hears of each move, and answers whether it judged it: a move not
    // judged yet is reported again, with what happened since, at the next change or at reportAgain().
    PanelWindowKeyboardWatch(QWindow& popup, std::function<bool(const KeyboardMove&)> report,
                             QObject* parent = nullptr);
    ~PanelWindowKeyboardWatch() override;

    // Whether it can follow the keyboard: until it first tried, whether it could.
    bool canFollow() const;
    // Follows from now on, the popup having just asked for the keyboard; `before`: the window that had it,
    // which the manager may name active only now, catching up. Whether it follows.
    bool start(std::optional<uint32_t> before);
    void stop();
    bool following() const;

    // Reports the move not judged yet again, on the next turn of the event loop.
    void reportAgain();

    // The pointer came onto the popup at the server's `time` while another window has the keyboard.
    std::function<void(uint32_t time)> pointerCameOnto;
    // The pointer came into `topLevel`, a window at the top level, at the server's `time` while the popup has
    // the keyboard.
    std::function<void(uint32_t topLevel, uint32_t time)> pointerCameInto;

    // Where the keyboard is now; none where the server does not answer.
    std::optional<uint32_t> focus();
    // The server's time now, as an event made now would carry it; none where it cannot be read. Waits a
    // second at most.
    std::optional<uint32_t> serverTime();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace VantorMac
