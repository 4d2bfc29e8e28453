/*
 * Decides between Wayland, X11 and no display from the session type and the two display variables.
 */
#include "VantorMac/Platform/LinuxDisplayServerProbe.h"

namespace VantorMac {

DisplayServer detectDisplayServer(const QProcessEnvironment& environment) {
    const QString sessionType = environment.value(QStringLiteral("XDG_SESSION_TYPE")).trimmed().toLower();
    // Tested before X11 because a Wayland session with an X11 compatibility server usually sets
    // DISPLAY too.
    if (sessionType == QLatin1String("wayland") ||
        !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
        return DisplayServer::wayland;
    if (sessionType == QLatin1String("x11") || !environment.value(QStringLiteral("DISPLAY")).isEmpty())
        return DisplayServer::x11;
    return DisplayServer::none;
}

} // namespace VantorMac
