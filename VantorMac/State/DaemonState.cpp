/*
 * Turns a daemon state into one text, the kind's name with the field that kind carries in
 * brackets, and writes it to Qt's debug stream or a standard stream.
 */
#include "VantorMac/State/DaemonState.h"

#include <QMetaEnum>

#include <ostream>

namespace VantorMac {

namespace {

std::string describe(const DaemonState& state) {
    // Null for a value outside the enum, hence the "?". A running daemon with pid 42 reads
    // "running(42)".
    const char* name = QMetaEnum::fromType<DaemonState::Kind>().valueToKey(int(state.kind));
    std::string text = name ? name : "?";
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
    // Restores the caller's quoting and spacing, which noquote() changes.
    QDebugStateSaver saver(debug);
    debug.noquote() << QString::fromStdString(describe(state));
    return debug;
}

void PrintTo(const DaemonState& state, std::ostream* os) {
    *os << describe(state);
}

} // namespace VantorMac
