#pragma once

#include <QDBusConnection>
#include <QString>

namespace VantorMac {

// Takes systemd-logind inhibitor locks ("org.freedesktop.login1" Manager.Inhibit). A lock is an open file
// descriptor: it holds exactly as long as some process keeps that descriptor open.
class LogindInhibitor {
public:
    static constexpr int defaultTimeoutMs = 5000;

    // `bus` is normally the system bus; tests hand in a private one. Calls block the calling thread for at
    // most `timeoutMs`, so any thread may use the object.
    explicit LogindInhibitor(QDBusConnection bus, int timeoutMs = defaultTimeoutMs);

    // Takes a lock; returns its descriptor (close-on-exec, owned by the caller) or -1, with the reason in
    // `error` when one is given.
    int inhibit(const QString& what, const QString& who, const QString& why, const QString& mode,
                QString* error = nullptr) const;

    // Drops a lock by closing its descriptor; false when the descriptor was not open.
    static bool release(int fd);

private:
    QDBusConnection m_bus;
    int m_timeoutMs;
};

} // namespace VantorMac
