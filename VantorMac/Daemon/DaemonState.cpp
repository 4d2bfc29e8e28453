/*
 * Turns a DaemonState into short text for debug output and for GoogleTest, which finds PrintTo
 * through the argument's namespace. Both go through describe, so logs and test failures show the
 * same wording.
 */
#include "VantorMac/Daemon/DaemonState.h"

#include <ostream>

namespace VantorMac {

namespace {
const char* kindName(DaemonState::Kind kind) {
    switch (kind) {
    case DaemonState::Kind::running:
        return "running";
    case DaemonState::Kind::external:
        return "external";
    case DaemonState::Kind::restarting:
        return "restarting";
    case DaemonState::Kind::failed:
        return "failed";
    case DaemonState::Kind::stopped:
        return "stopped";
    case DaemonState::Kind::starting:
        return "starting";
    case DaemonState::Kind::disconnected:
        return "disconnected";
    case DaemonState::Kind::stopping:
        return "stopping";
    }
    return "?";
}

// Adds the detail that belongs to the kind: a running daemon with pid 812 gives "running(812)", a
// restart after exit code 1 gives "restarting(1)", and a stopped one is just "stopped".
std::string describe(const DaemonState& state) {
    std::string text = kindName(state.kind);
    switch (state.kind) {
    case DaemonState::Kind::running:
    case DaemonState::Kind::external:
        return text + "(" + std::to_string(state.pid) + ")";
    case DaemonState::Kind::restarting:
        return text + "(" + std::to_string(state.afterExitCode) + ")";
    case DaemonState::Kind::failed:
        return text + "(" + state.message.toStdString() + ")";
    default:
        return text;
    }
}
} // namespace

QDebug operator<<(QDebug debug, const DaemonState& state) {
    // Restores the caller's stream settings on return; without it, noquote would also apply to
    // whatever is written next.
    QDebugStateSaver saver(debug);
    debug.noquote() << QString::fromStdString(describe(state));
    return debug;
}

void PrintTo(const DaemonState& state, std::ostream* os) {
    *os << describe(state);
}

} // namespace VantorMac
