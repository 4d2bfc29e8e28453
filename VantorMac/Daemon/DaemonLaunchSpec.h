#pragma once

#include "VantorMac/Daemon/DaemonStatus.h"
#include "VantorMac/State/DaemonState.h"
#include "VantorMac/System/CommandRunning.h"

#include <QString>

#include <optional>

namespace VantorMac {

// What a start is given.
struct DaemonLaunchSpec {
    QString executablePath;
    QStringList arguments;      // "daemon", "start-sync" in the app
    EnvironmentMap environment; // the daemon's complete environment
    QString logPath;            // appended to, never truncated
    std::optional<DaemonIdentity> identity;
    std::optional<QString> credentialsPath; // "access.key": a daemon older than it is replaced
    bool replaceExistingDaemon = false;

    bool operator==(const DaemonLaunchSpec&) const = default;
};

} // namespace VantorMac
