#pragma once

#include <QDBusConnection>
#include <QString>

#include <chrono>

namespace VantorMac {

// Takes systemd-logind inhibitor locks ("org.freedesktop.login1" Manager.Inhibit). A lock is an open file
// descriptor: it holds exactly as long as some process keeps that descriptor open.
class LogindInhibitor {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{5000};

    // `bus` is normally the system bus; tests hand in a private one. Calls block the calling thread for at
    // most `timeout`, so any thread may use the object.
    explicit LogindInhibitor(QDBusConnection bus, std::chrono::milliseconds timeout = defaultTimeout);

    // Takes a lock; returns its descriptor (close-on-exec, owned by the caller) or -1, with the reason in
    // `error` when one is given.
    int inhibit(const QString& what, const QString& who, const QString& why, const QString& mode,
                QString* error = nullptr) const;

    // Drops a lock by closing its descriptor; false when the descriptor was not open.
    static bool release(int fd);

private:
    QDBusConnection m_bus;
    std::chrono::milliseconds m_timeout;
};

} // namespace VantorMac
