#pragma once

// A private session bus (a dbus-daemon child) and a stand-in for the desktop's StatusNotifierWatcher on it.
// The watcher runs on a thread of its own, so that it answers whatever the test's main thread is doing.

#include "tests/support/CoroutineTest.h"
#include "tests/support/PrivateDBusDaemon.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace VantorTest {

class FakeStatusNotifierWatcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registrations)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    explicit FakeStatusNotifierWatcher(bool hostRegistered) : m_hostRegistered(hostRegistered) {}

    bool isHostRegistered() const { return m_hostRegistered; }
    void setHostRegistered(bool registered = true) { m_hostRegistered = registered; }
    int protocolVersion() const { return 0; }
    // The service names items announced, in order, repeats included.
    QStringList registrations() const {
        const QMutexLocker lock(&m_mutex);
        return m_registrations;
    }
    // The unique bus names the announcements came from.
    QStringList senders() const {
        const QMutexLocker lock(&m_mutex);
        return m_senders;
    }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service) {
        const QMutexLocker lock(&m_mutex);
        m_registrations.append(service);
        m_senders.append(message().service());
    }

private:
    std::atomic<bool> m_hostRegistered;
    mutable QMutex m_mutex;
    QStringList m_registrations;
    QStringList m_senders;
};

// Calls without blocking the event loop: the object called may live on this thread.
inline QDBusMessage callAndWait(const QDBusConnection& bus, const QDBusMessage& message) {
    QDBusPendingCall pending = QDBusConnection(bus).asyncCall(message, 10000);
    spinUntil([&] { return pending.isFinished(); }, std::chrono::seconds(15));
    return pending.reply();
}

// A fresh dbus-daemon on a socket in a temporary folder; watchers come and go on connections of their own.
class PrivateSessionBus {
public:
    PrivateSessionBus() { m_thread.start(); }

    ~PrivateSessionBus() {
        stopWatcher();
        for (const QString& name : m_connections)
            QDBusConnection::disconnectFromBus(name);
        m_thread.quit();
        m_thread.wait();
        m_retired.clear();
        m_daemon.stop();
    }

    // Starts the daemon; the reason when it could not.
    QString start() { return m_daemon.start(); }

    QString address() const { return m_daemon.address(); }

    // A new connection of this process to the bus.
    QDBusConnection connect(const QString& role) {
        static std::atomic<int> counter{0};
        const QString name = QStringLiteral("private-bus-%1-%2").arg(role).arg(counter++);
        m_connections.append(name);
        return QDBusConnection::connectToBus(m_daemon.address(), name);
    }

    bool hasService(const QString& service) {
        return client().interface()->isServiceRegistered(service).value();
    }

    // A watcher appears on the bus (on a connection of its own); the one before goes first.
    FakeStatusNotifierWatcher& startWatcher(bool hostRegistered = true) {
        stopWatcher();
        return takeWatcherName(hostRegistered, QDBusConnectionInterface::DontQueueService);
    }

    // Another watcher takes the name from the one there, which lets it go without leaving the bus, as a
    // desktop's panel started with its replace option takes over from the one running.
    FakeStatusNotifierWatcher& replaceWatcher() {
        // Kept, and its connection too, until the bus goes.
        if (m_watcher)
            m_retired.push_back(std::move(m_watcher));
        return takeWatcherName(true, QDBusConnectionInterface::ReplaceExistingService);
    }

    // A host registers with the watcher there, as the desktop's panel does a moment after it started one, and
    // the watcher tells so; or the host leaves it.
    void registerHost(bool registered = true) {
        ASSERT_TRUE(m_watcher && m_watcherBus);
        m_watcher->setHostRegistered(registered);
        ASSERT_TRUE(m_watcherBus->send(QDBusMessage::createSignal(
            QStringLiteral("/StatusNotifierWatcher"), QStringLiteral("org.kde.StatusNotifierWatcher"),
            registered ? QStringLiteral("StatusNotifierHostRegistered")
                       : QStringLiteral("StatusNotifierHostUnregistered"))));
    }

    // The watcher leaves the bus, as when the desktop's panel ends.
    void stopWatcher() {
        if (!m_watcherBus)
            return;
        m_watcherBus->unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        QDBusConnection::disconnectFromBus(m_watcherBus->name());
        m_watcherBus.reset();
        // Kept until its thread has stopped: deleting it here could race with a call it is answering.
        m_retired.push_back(std::move(m_watcher));
        EXPECT_TRUE(spinUntil([&] { return !hasService(QStringLiteral("org.kde.StatusNotifierWatcher")); },
                              std::chrono::seconds(10)));
    }

    // The unique name of the process that holds the watcher's name, empty where none does.
    QString watcherOwner() {
        return client().interface()->serviceOwner(QStringLiteral("org.kde.StatusNotifierWatcher")).value();
    }

    QDBusConnection client() {
        if (!m_client)
            m_client = connect(QStringLiteral("client"));
        return *m_client;
    }

private:
    FakeStatusNotifierWatcher& takeWatcherName(bool hostRegistered,
                                               QDBusConnectionInterface::ServiceQueueOptions how) {
        m_watcher = std::make_unique<FakeStatusNotifierWatcher>(hostRegistered);
        m_watcher->moveToThread(&m_thread);
        m_watcherBus = connect(QStringLiteral("watcher"));
        EXPECT_TRUE(m_watcherBus->registerObject(QStringLiteral("/StatusNotifierWatcher"), m_watcher.get(),
                                                 QDBusConnection::ExportAllSlots |
                                                     QDBusConnection::ExportAllProperties));
        // Given up to the next one that asks for it.
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> taken =
            m_watcherBus->interface()->registerService(QStringLiteral("org.kde.StatusNotifierWatcher"), how,
                                                       QDBusConnectionInterface::AllowReplacement);
        EXPECT_EQ(taken.value(), QDBusConnectionInterface::ServiceRegistered)
            << taken.error().message().toStdString();
        return *m_watcher;
    }

    PrivateDBusDaemon m_daemon;
    QThread m_thread;
    QStringList m_connections;
    std::optional<QDBusConnection> m_client;
    std::optional<QDBusConnection> m_watcherBus;
    std::unique_ptr<FakeStatusNotifierWatcher> m_watcher;
    std::vector<std::unique_ptr<FakeStatusNotifierWatcher>> m_retired;
};

} // namespace VantorTest
