#pragma once

#include "VantorMac/Daemon/DaemonStatus.h"
#include "VantorMac/System/CommandRunning.h"

#include <QDebug>
#include <QString>

#include <cstdint>
#include <optional>

namespace VantorMac {

// Where the supervised daemon stands.
struct DaemonState {
    enum class Kind {
        Running,  // own daemon reported itself connected (pid)
        External, // a daemon with the right identity that the supervisor did not launch (pid, 0 when unknown)
        Restarting, // own daemon exited or failed its health checks; a relaunch is under way (exit code)
        Failed,     // the supervisor gave up (message)
        Stopped,
        Starting,     // own daemon launched, not yet connected
        Disconnected, // own daemon did not answer as connected at the last health check
        Stopping,     // own process is being ended
    };

    Kind kind = Kind::Stopped;
    std::int32_t pid = 0;           // Running, External
    std::int32_t afterExitCode = 0; // Restarting
    QString message;                // Failed

    static DaemonState running(std::int32_t pid) { return {Kind::Running, pid, 0, {}}; }
    static DaemonState external(std::int32_t pid) { return {Kind::External, pid, 0, {}}; }
    static DaemonState restarting(std::int32_t exitCode) { return {Kind::Restarting, 0, exitCode, {}}; }
    static DaemonState failed(QString message) { return {Kind::Failed, 0, 0, std::move(message)}; }
    static DaemonState stopped() { return {Kind::Stopped, 0, 0, {}}; }
    static DaemonState starting() { return {Kind::Starting, 0, 0, {}}; }
    static DaemonState disconnected() { return {Kind::Disconnected, 0, 0, {}}; }
    static DaemonState stopping() { return {Kind::Stopping, 0, 0, {}}; }

    bool is(Kind k) const { return kind == k; }
    bool operator==(const DaemonState&) const = default;
};

QDebug operator<<(QDebug debug, const DaemonState& state);
// For test failure messages.
void PrintTo(const DaemonState& state, std::ostream* os);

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
