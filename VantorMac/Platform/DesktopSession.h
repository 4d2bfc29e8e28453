#pragma once

#include <QCoroTask>
#include <QDBusConnection>

#include <chrono>
#include <optional>

namespace VantorMac {

// How long ago the desktop session began, as systemd-logind (or elogind) on `bus`, the system bus, keeps it:
// the session of this process, or the user's graphical one where this process runs outside any session (as
// programs a systemd user manager starts do). None where the bus has no logind or logind knows no such
// session, or when it does not answer within `timeout`.
QCoro::Task<std::optional<std::chrono::milliseconds>>
desktopSessionAge(QDBusConnection bus, std::chrono::milliseconds timeout = std::chrono::seconds(1));

} // namespace VantorMac
