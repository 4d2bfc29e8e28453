/*
 * Puts its questions to the bus daemon, not to the notification service, so checking neither
 * starts that service nor shows anything. The second question, whether the name can be activated,
 * is asked only when the name has no owner. A call that fails gives no value, which callers can
 * tell from a definite false.
 */
#include "VantorMac/Platform/LinuxNotificationServiceProbe.h"

#include <QCoroDBusPendingCall>
#include <QCoroDBusPendingReply>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QStringList>

namespace VantorMac {

namespace {

QDBusMessage busCall(const QString& method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                          QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), method);
}

} // namespace

QCoro::Task<std::optional<bool>> notificationServicePresent(QDBusConnection bus,
                                                            std::chrono::milliseconds timeout) {
    if (!bus.isConnected())
        co_return std::nullopt;
    const QString service = QStringLiteral("org.freedesktop.Notifications");
    // The limit applies to each call on its own, so with the default of 2 seconds the two calls
    // together can take about 4.
    const int timeoutMs = static_cast<int>(timeout.count());

    QDBusMessage ownerCall = busCall(QStringLiteral("NameHasOwner"));
    ownerCall << service;
    QDBusPendingReply<bool> owned = bus.asyncCall(ownerCall, timeoutMs);
    co_await owned;
    if (owned.isError())
        co_return std::nullopt;
    if (owned.value())
        co_return true;

    // Most desktops start their notification daemon on the first message, so a service that the bus can
    // activate counts as present.
    QDBusPendingReply<QStringList> activatable =
        bus.asyncCall(busCall(QStringLiteral("ListActivatableNames")), timeoutMs);
    co_await activatable;
    if (activatable.isError())
        co_return std::nullopt;
    co_return activatable.value().contains(service);
}

} // namespace VantorMac
