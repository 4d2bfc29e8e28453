#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace VantorMac {

// What a window manager moves the keyboard for, as PanelWindowKeyboardWatch hears it while the popup shows,
// in the order the server sent it, and which of it explains a move of the keyboard the watch hears next (the
// popup's focus going, or the manager naming a window active). Each explains only the move it came with:
//  - the pointer coming into a window at the top level explains the next move only, and only where nothing
//    else a manager moves the keyboard for came between: a window that maps, unmaps or goes, a request to
//    make a window active, the pointer coming into another window; nor where a window unmapped or went after
//    the move in the manager's same turn (xfwm4 hands the keyboard on as a window closes before it lets that
//    window's frame go): a move only the pointer explains is judged once the manager has had it;
//  - a window that maps, and a request to make a window active, explain the first move to that window, until
//    the manager has had them (managerHad(): a round trip through the manager, sent after them, came back); a
//    request the manager had that no move to its window followed is told once (unanswered());
//  - a window that maps, unmaps or goes tells that the next move may be the manager handing the keyboard on.
// Windows that bypass the manager (menus, tool tips) map and unmap as they please: they explain no move but
// one to themselves.
//
// It knows nothing of the server: the watch tells it what it heard, in order, and asks it as it judges.
class KeyboardCauses {
public:
    // What the watch heard. Windows are those at the top level (children of the root), but the one asked for.
    void pointerCameInto(uint32_t topLevel);
    void mapped(uint32_t topLevel, bool bypassesManager);
    void went(uint32_t topLevel);
    // A program or a pager asked the manager to make `window`, which lies in `topLevel`, active.
    void asked(uint32_t topLevel, uint32_t window);
    // The keyboard moved.
    void moved();

    // What explains the moves heard since the last ones were judged, for a move to `topLevel`.
    struct Marks {
        bool asked = false;
        bool opened = false;
        // The pointer came into it just before a move; or after the last move, nothing else coming since the
        // last were judged (the keyboard went on there, as the manager followed the pointer: no move of it
        // between windows of others is heard).
        bool pointerCame = false;
        bool pointerCameSince = false;
        bool windowsChanged = false;
    };
    Marks marksFor(uint32_t topLevel) const;
    // The moves heard since the last ones were judged went to `topLevel` (none: to no window a mark names),
    // and were judged: what explained them is spent.
    void judged(uint32_t topLevel = 0);
    // Whether a request to make `topLevel` active came since the manager last had what came before.
    bool askedFor(uint32_t topLevel) const;
    // Whether the manager has had the last move, and what it did in the same turn; the watch waits for that
    // (awaitsManager() then says so).
    bool managerHadMove() const { return m_managerHad >= m_lastMove; }
    void waitForManager() { m_moveAwaitsManager = true; }

    // The round trip through the manager. What came last so far, to send one after it; whether anything came
    // after `sent` that the manager is to have (a window that mapped, a request).
    uint64_t heardSoFar() const { return m_heard; }
    bool awaitsManager(uint64_t sent) const;
    // The manager has had everything up to `heard`.
    void managerHad(uint64_t heard);
    // The windows asked for that the manager had, with no move to them since, the latest last: told once.
    // What else it had (windows that mapped) explains no move from then on. Asked once the moves heard are
    // judged.
    std::vector<uint32_t> unanswered();
    // Whether unanswered() would tell of a request.
    bool hasUnanswered() const;

    void clear();

private:
    enum class Kind { crossing, mapped, went, asked };
    struct Mark {
        Kind kind;
        uint32_t topLevel;
        uint32_t window;
        uint64_t heard;
    };
    void hear(Kind kind, uint32_t topLevel, uint32_t window = 0);

    uint64_t m_heard = 0;
    // What came last; a crossing of it counts for the next move.
    std::optional<Mark> m_last;
    // Maps and requests, until a move to their window or the manager has had them.
    std::vector<Mark> m_waiting;
    uint64_t m_managerHad = 0;
    // The last move heard, and what explained the moves heard since the last were judged: the windows the
    // pointer came into just before one, and whether a window mapped, unmapped or went before one.
    uint64_t m_lastMove = 0;
    std::vector<uint32_t> m_cameInto;
    bool m_changedSinceMove = false;
    bool m_changedBeforeMove = false;
    // Since the last move heard, not judged yet: whether a window went; whether the watch waits for the
    // manager to have had it.
    bool m_moveUnjudged = false;
    bool m_wentAfterMove = false;
    bool m_moveAwaitsManager = false;
};

} // namespace VantorMac
