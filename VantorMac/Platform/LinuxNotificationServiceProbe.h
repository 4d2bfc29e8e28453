#pragma once

#include <QCoroTask>
#include <QDBusConnection>

#include <chrono>
#include <optional>

namespace VantorMac {

// Whether the desktop notification service ("org.freedesktop.Notifications") runs on `bus` or can be started
// by it. None when the bus is not connected or does not answer within `timeout`.
QCoro::Task<std::optional<bool>>
notificationServicePresent(QDBusConnection bus, std::chrono::milliseconds timeout = std::chrono::seconds(2));

} // namespace VantorMac
