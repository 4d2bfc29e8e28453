#pragma once

#include <QProcessEnvironment>

namespace VantorMac {

enum class DisplayServer {
    none,    // no graphical session (a console or a service)
    x11,     // any client may read the screen and send input to other windows
    wayland, // screen capture and input to other windows go through the desktop portal, with the user's
             // consent
};

// The display server of the session this process runs in, from the session's environment. A Wayland session
// counts as Wayland even when this process talks to its X11 compatibility server.
DisplayServer
detectDisplayServer(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

} // namespace VantorMac
