#pragma once

#include <QDebug>
#include <QObject>
#include <QString>

#include <cstdint>
#include <iosfwd>

namespace VantorMac {

// Where the supervised daemon stands.
struct DaemonState {
    Q_GADGET
    Q_PROPERTY(Kind kind MEMBER kind)
    Q_PROPERTY(int pid MEMBER pid)
    Q_PROPERTY(int afterExitCode MEMBER afterExitCode)
    Q_PROPERTY(QString message MEMBER message)

public:
    enum class Kind {
        running,  // own daemon reported itself connected (pid)
        external, // a daemon with the right identity that the supervisor did not launch (pid, 0 when unknown)
        restarting, // own daemon exited or failed its health checks; a relaunch is under way (exit code)
        failed,     // the supervisor gave up (message)
        stopped,
        starting,     // own daemon launched, not yet connected
        disconnected, // own daemon did not answer as connected at the last health check
        stopping,     // own process is being ended
    };
    Q_ENUM(Kind)

    Kind kind = Kind::stopped;
    std::int32_t pid = 0;           // running, external
    std::int32_t afterExitCode = 0; // restarting
    QString message;                // failed

    static DaemonState running(std::int32_t pid) { return {Kind::running, pid, 0, {}}; }
    static DaemonState external(std::int32_t pid) { return {Kind::external, pid, 0, {}}; }
    static DaemonState restarting(std::int32_t exitCode) { return {Kind::restarting, 0, exitCode, {}}; }
    static DaemonState failed(QString message) { return {Kind::failed, 0, 0, std::move(message)}; }
    static DaemonState stopped() { return {Kind::stopped, 0, 0, {}}; }
    static DaemonState starting() { return {Kind::starting, 0, 0, {}}; }
    static DaemonState disconnected() { return {Kind::disconnected, 0, 0, {}}; }
    static DaemonState stopping() { return {Kind::stopping, 0, 0, {}}; }

    bool is(Kind k) const { return kind == k; }
    // Running or adopted: a daemon serves this machine.
    bool isUp() const { return kind == Kind::running || kind == Kind::external; }
    bool operator==(const DaemonState&) const = default;
};

QDebug operator<<(QDebug debug, const DaemonState& state);
// For test failure messages.
void PrintTo(const DaemonState& state, std::ostream* os);

} // namespace VantorMac
