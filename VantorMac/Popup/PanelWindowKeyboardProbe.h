#pragma once

#include <QTimer>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace VantorMac {

// A round trip through the window manager: it asks the manager for a frame for a window of the probe's own
// (_NET_REQUEST_FRAME_EXTENTS), never mapped, and no window the manager leaves alone, which managers answer
// by setting its _NET_FRAME_EXTENTS. A manager handles what it is sent in turn: its answer tells that it has
// had everything the caller heard before the request went out, and done what it does for it in the same
// turn (as handing the keyboard on as a window goes). One is under way at a time; the caller says after what
// it goes, as a count of what it heard, and hears that count back.
//
// Failure policy: a manager that does not answer within the bound (none runs, or it does not know the
// request) is taken to have had it all the same: nothing it fails to send holds the caller.
class ManagerProbe {
public:
    // On `connection`, which must outlive it, beneath `root`; `had` hears, after each answer or bound, the
    // count that request went after.
    ManagerProbe(xcb_connection_t* connection, xcb_window_t root, std::function<void(uint64_t sentAfter)> had,
                 std::chrono::milliseconds bound = std::chrono::milliseconds(1000));

    xcb_window_t window() const { return m_window; }
    // The property the manager's answer sets on window(), for the caller to tell it among its events.
    xcb_atom_t answerAtom() const { return m_answerAtom; }

    bool underWay() const { return m_underWay; }
    // What the last request went after (0: none went since the last forget()).
    uint64_t sentAfter() const { return m_sentAfter; }
    // Sends a request after what the caller heard up to `heard`, unless one is under way or the server knows
    // no such request's atom.
    void send(uint64_t heard);
    // The manager's answer came: `had` hears of it.
    void answered();
    // No request is under way from now on: an answer to the last one tells nothing.
    void forget();

private:
    void finish();

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    std::function<void(uint64_t)> m_had;
    xcb_atom_t m_requestAtom = XCB_ATOM_NONE;
    xcb_atom_t m_answerAtom = XCB_ATOM_NONE;
    xcb_window_t m_window = XCB_NONE;
    bool m_underWay = false;
    uint64_t m_sentAfter = 0;
    QTimer m_bound;
};

} // namespace VantorMac
