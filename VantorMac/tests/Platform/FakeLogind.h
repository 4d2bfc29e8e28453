#pragma once

// A private D-Bus bus (a dbus-daemon child) with a fake "org.freedesktop.login1" on it. The fake hands out
// the write end of a pipe as each inhibitor lock and keeps the read end, so a test sees the lock drop when
// the read end reaches end of file.

#include "tests/support/PrivateDBusDaemon.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QList>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace VantorTest {

class FakeLogind final : public QDBusVirtualObject {
public:
    enum class Mode { grant, refuse, wrongReply, silent };
    struct Call {
        QString what, who, why, mode;
    };

    ~FakeLogind() override {
        for (int fd : m_readEnds)
            ::close(fd);
    }

    void setMode(Mode mode) { m_mode = mode; }

    QList<Call> calls() const {
        const std::lock_guard guard(m_mutex);
        return m_calls;
    }
    // The read end that belongs to the i-th lock handed out.
    int readEnd(int i) const {
        const std::lock_guard guard(m_mutex);
        return m_readEnds.value(i, -1);
    }

    // Runs on the object's thread; the fixture gives it one of its own, so a client that blocks the main
    // thread in a call is still answered.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String("org.freedesktop.login1.Manager") ||
            message.member() != QLatin1String("Inhibit"))
            return false;
        const QList<QVariant> args = message.arguments();
        if (args.size() != 4 || message.signature() != QLatin1String("ssss")) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                                     QStringLiteral("expected ssss")));
            return true;
        }
        {
            const std::lock_guard guard(m_mutex);
            m_calls.append({args[0].toString(), args[1].toString(), args[2].toString(), args[3].toString()});
        }
        switch (m_mode.load()) {
        case Mode::refuse:
            connection.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                         QStringLiteral("Permission denied")));
            return true;
        case Mode::wrongReply:
            connection.send(message.createReply(QStringLiteral("not a descriptor")));
            return true;
        case Mode::silent:
            return true; // the caller's time-out has to end its wait
        case Mode::grant:
            break;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                                     QStringLiteral("pipe failed")));
            return true;
        }
        {
            const std::lock_guard guard(m_mutex);
            m_readEnds.append(fds[0]);
        }
        {
            const QDBusUnixFileDescriptor lock(fds[1]); // keeps a duplicate until the reply is gone
            ::close(fds[1]);
            connection.send(message.createReply(QVariant::fromValue(lock)));
        }
        return true;
    }

    QString introspect(const QString&) const override {
        return QStringLiteral("<interface name=\"org.freedesktop.login1.Manager\">"
                              "<method name=\"Inhibit\"><arg type=\"s\" direction=\"in\"/>"
                              "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
                              "<arg type=\"s\" direction=\"in\"/><arg type=\"h\" direction=\"out\"/></method>"
                              "</interface>");
    }

private:
    mutable std::mutex m_mutex;
    QList<Call> m_calls;
    QList<int> m_readEnds;
    std::atomic<Mode> m_mode{Mode::grant};
};

// Whether the lock behind `readEnd` has been dropped (every write end closed) within `timeoutMs`.
inline bool lockDropped(int readEnd, int timeoutMs) {
    pollfd p{readEnd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    char byte;
    return ::read(readEnd, &byte, 1) == 0;
}

// A fresh dbus-daemon on a socket in a temporary folder, a client connection and a service connection on it
// with the fake logind registered.
class LogindBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_thread.start();
        m_logind.moveToThread(&m_thread);
        const QString error = m_daemon.start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        m_address = m_daemon.address();

        static std::atomic<int> counter{0};
        const int n = counter++;
        m_serviceName = QStringLiteral("fake-logind-service-%1").arg(n);
        m_clientName = QStringLiteral("fake-logind-client-%1").arg(n);
        QDBusConnection service = QDBusConnection::connectToBus(m_address, m_serviceName);
        ASSERT_TRUE(service.isConnected()) << service.lastError().message().toStdString();
        ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &m_logind));
        ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.login1")));
        ASSERT_TRUE(client().isConnected());
    }

    void TearDown() override {
        QDBusConnection(m_serviceName).unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        QDBusConnection::disconnectFromBus(m_serviceName);
        QDBusConnection::disconnectFromBus(m_clientName);
        m_thread.quit();
        m_thread.wait();
        m_daemon.stop();
    }

    QDBusConnection client() { return QDBusConnection::connectToBus(m_address, m_clientName); }
    // The service goes away (its connection closes), leaving a bus without logind.
    void dropService() {
        QDBusConnection(m_serviceName).unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        QDBusConnection::disconnectFromBus(m_serviceName);
        for (int i = 0;
             i < 500 && client().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1"));
             ++i)
            ::usleep(10 * 1000);
    }

private:
    // Destroyed last, after its thread has stopped.
    std::unique_ptr<FakeLogind> m_logindObject = std::make_unique<FakeLogind>();

protected:
    FakeLogind& m_logind = *m_logindObject;

private:
    QThread m_thread;
    PrivateDBusDaemon m_daemon;
    QString m_address;
    QString m_serviceName;
    QString m_clientName;
};

} // namespace VantorTest
