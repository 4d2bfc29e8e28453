#include "VantorMac/Platform/LogindInhibitor.h"

#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace VantorMac {

LogindInhibitor::LogindInhibitor(QDBusConnection bus, std::chrono::milliseconds timeout)
    : m_bus(std::move(bus)), m_timeout(timeout) {}

int LogindInhibitor::inhibit(const QString& what, const QString& who, const QString& why, const QString& mode,
                             QString* error) const {
    auto fail = [error](const QString& reason) {
        if (error)
            *error = reason;
        return -1;
    };
    if (!m_bus.isConnected())
        return fail(QStringLiteral("Not connected to the D-Bus bus"));
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << what << who << why << mode;
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, static_cast<int>(m_timeout.count()));
    if (reply.type() == QDBusMessage::ErrorMessage)
        return fail(reply.errorName() + QLatin1String(": ") + reply.errorMessage());
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
        reply.arguments().constFirst().userType() != qMetaTypeId<QDBusUnixFileDescriptor>())
        return fail(QStringLiteral("Unexpected reply to Inhibit"));
    const auto lock = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    if (!lock.isValid())
        return fail(QStringLiteral("Inhibit returned no file descriptor"));
    // The reply owns its descriptor and closes it with the message; keep a copy of our own, never inherited
    // by child processes (a daemon holding it would keep the lock alive after we drop it).
    const int fd = ::fcntl(lock.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return fail(QStringLiteral("Cannot keep the inhibitor lock: %1")
                        .arg(QString::fromLocal8Bit(strerror(errno))));
    return fd;
}

bool LogindInhibitor::release(int fd) {
    if (fd < 0)
        return false;
    // After EINTR the descriptor is closed on Linux; retrying could close someone else's.
    return ::close(fd) == 0 || errno == EINTR;
}

} // namespace VantorMac
