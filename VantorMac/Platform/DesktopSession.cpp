/*
 * Asks logind over D-Bus when the session began and subtracts that from the current reading of the
 * same monotonic clock, so setting the wall clock does not change the age. Each step that fails
 * ends the coroutine with no value, which keeps a failure distinct from an age of zero.
 */
#include "VantorMac/Platform/DesktopSession.h"

#include <QCoroDBusPendingCall>
#include <QCoroDBusPendingReply>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <time.h>

namespace VantorMac {

QCoro::Task<std::optional<std::chrono::milliseconds>> desktopSessionAge(QDBusConnection bus,
                                                                        std::chrono::milliseconds timeout) {
    if (!bus.isConnected())
        co_return std::nullopt;
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1/session/auto"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.login1.Session") << QStringLiteral("TimestampMonotonic");
    QDBusPendingReply<QDBusVariant> reply = bus.asyncCall(get, static_cast<int>(timeout.count()));
    co_await reply;
    // A reply that does not carry a single variant counts as an error too, so value() is read only
    // from a matching one.
    if (reply.isError())
        co_return std::nullopt;
    // Microseconds on the clock CLOCK_MONOTONIC reads, the same for every process of the machine; 0 where
    // logind did not note it.
    bool isNumber = false;
    const qulonglong began = reply.value().variant().toULongLong(&isNumber);
    timespec now{};
    if (!isNumber || began == 0 || ::clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        co_return std::nullopt;
    // Brought to microseconds, the unit of the reply: 50 s and 250000999 ns make 50250000, and a
    // start at 50000000 then gives 250 ms.
    const auto sinceBoot =
        std::chrono::seconds(now.tv_sec) +
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(now.tv_nsec));
    const auto age = sinceBoot - std::chrono::microseconds(began);
    if (age.count() < 0)
        co_return std::nullopt;
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(age);
}

} // namespace VantorMac
