#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace VantorMac {

// The X server's time, for the popup to stamp its focus requests with: a time it read, unlike the server's
// "now", is known to be older than what a user does after it. It is read as the server stamps the notice of
// a change of a property on a window of the clock's own (never mapped, and one the manager leaves alone).
//
// Failure policy: a reading gives none where the notice does not come within the bound (a server that does
// not answer) or the change fails. Another client may spoil the clock: a property it rewrote with another
// type is replaced all the same; a window it destroyed fails the change, and the clock makes a new one for
// the next reading. Nothing the server fails to send holds the caller longer than the bound.
class ServerClock {
public:
    // On `connection`, which must outlive it, beneath `root`.
    ServerClock(xcb_connection_t* connection, xcb_window_t root,
                std::chrono::milliseconds bound = std::chrono::milliseconds(1000));

    // The window that holds the clock's property (another one after a failed reading).
    xcb_window_t window() const { return m_window; }

    // The server's time now, as an event made now would carry it; none where it cannot be read. Reads what
    // the connection receives meanwhile: events other than its notice go to `others`, in the order they
    // came.
    std::optional<uint32_t> read(const std::function<void(const xcb_generic_event_t&)>& others);

private:
    xcb_window_t make();

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    std::chrono::milliseconds m_bound;
    xcb_atom_t m_atom = XCB_ATOM_NONE;
    xcb_window_t m_window = XCB_NONE;
};

} // namespace VantorMac
