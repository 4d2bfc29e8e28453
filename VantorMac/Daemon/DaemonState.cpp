#include "VantorMac/Daemon/DaemonState.h"

#include <ostream>

namespace VantorMac {

namespace {
const char* kindName(DaemonState::Kind kind) {
    switch (kind) {
    case DaemonState::Kind::Running:
        return "running";
    case DaemonState::Kind::External:
        return "external";
    case DaemonState::Kind::Restarting:
        return "restarting";
    case DaemonState::Kind::Failed:
        return "failed";
    case DaemonState::Kind::Stopped:
        return "stopped";
    case DaemonState::Kind::Starting:
        return "starting";
    case DaemonState::Kind::Disconnected:
        return "disconnected";
    case DaemonState::Kind::Stopping:
        return "stopping";
    }
    return "?";
}

std::string describe(const DaemonState& state) {
    std::string text = kindName(state.kind);
    switch (state.kind) {
    case DaemonState::Kind::Running:
    case DaemonState::Kind::External:
        return text + "(" + std::to_string(state.pid) + ")";
    case DaemonState::Kind::Restarting:
        return text + "(" + std::to_string(state.afterExitCode) + ")";
    case DaemonState::Kind::Failed:
        return text + "(" + state.message.toStdString() + ")";
    default:
        return text;
    }
}
} // namespace

QDebug operator<<(QDebug debug, const DaemonState& state) {
    QDebugStateSaver saver(debug);
    debug.noquote() << QString::fromStdString(describe(state));
    return debug;
}

void PrintTo(const DaemonState& state, std::ostream* os) {
    *os << describe(state);
}

} // namespace VantorMac
