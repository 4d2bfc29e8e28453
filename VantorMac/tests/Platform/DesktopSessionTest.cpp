// The desktop session's age as logind tells it, asked of a stand-in for logind on a private bus.

#include "VantorMac/Platform/DesktopSession.h"

#include "tests/support/CoroutineTest.h"
#include "tests/support/PrivateDBusDaemon.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include <time.h>

namespace {

using namespace VantorMac;
using namespace std::chrono_literals;

// Reads the clock that logind's TimestampMonotonic is measured on, in the same unit, microseconds,
// so that tests can make up timestamps relative to now. Nanoseconds are cut, not rounded: 1999 ns
// count as 1 µs.
std::chrono::microseconds monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) +
           std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(now.tv_nsec));
}

// logind's "session/auto", as far as the age goes: its TimestampMonotonic, or an error where logind knows
// no session for the caller, or no answer at all.
class FakeSession final : public QDBusVirtualObject {
public:
    enum class Answer { timestamp, noSession, silent };

    // Called on the test's thread while handleMessage reads on another. The two values are stored
    // one after the other, not as a pair, so set them before sending the request they are meant
    // for.
    void answer(Answer answer, quint64 timestamp = 0) {
        m_answer = answer;
        m_timestamp = timestamp;
    }

    // Returning true tells QtDBus that the message is dealt with, even if no reply was sent; false
    // leaves it to QtDBus to answer with an error.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QList<QVariant> args = message.arguments();
        // The number of arguments is checked before they are indexed, so a malformed call is
        // turned away instead of reading past the list.
        if (message.interface() != QLatin1String("org.freedesktop.DBus.Properties") ||
            message.member() != QLatin1String("Get") || args.size() != 2 ||
            args[0].toString() != QLatin1String("org.freedesktop.login1.Session") ||
            args[1].toString() != QLatin1String("TimestampMonotonic"))
            return false;
        switch (m_answer.load()) {
        // Claiming the message without replying keeps QtDBus from sending an error, so the caller
        // waits until its own time-out.
        case Answer::silent:
            return true;
        case Answer::noSession:
            connection.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSessionForPID"),
                                         QStringLiteral("Caller does not belong to any session")));
            return true;
        case Answer::timestamp:
            // Properties.Get returns a variant, so the number is wrapped in a QDBusVariant;
            // quint64 gives it the D-Bus type t.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(quint64(m_timestamp)))));
            return true;
        }
        return true;
    }

    QString introspect(const QString&) const override { return {}; }

private:
    std::atomic<Answer> m_answer{Answer::timestamp};
    std::atomic<quint64> m_timestamp{0};
};

class DesktopSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_thread.start();
        // The fake answers from a thread of its own, so it does not depend on what the test's
        // thread is doing. It has to be moved before startLogind registers it.
        m_session->moveToThread(&m_thread);
        const QString error = m_daemon.start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    void TearDown() override {
        // Not every test has to start logind; the flag says whether there is anything to
        // unregister.
        if (m_logindUp) {
            QDBusConnection(logindName()).unregisterObject(sessionPath());
            QDBusConnection::disconnectFromBus(logindName());
        }
        QDBusConnection::disconnectFromBus(clientName());
        // quit only asks the event loop to end; wait makes sure that it has, before the fake that
        // lives on the thread is destroyed.
        m_thread.quit();
        m_thread.wait();
        m_daemon.stop();
    }

    // Kept out of SetUp so that a test can first ask a bus without logind. The object is
    // registered before the service name, so whoever sees the name also finds the session. The
    // assertions only leave this method, hence the ASSERT_NO_FATAL_FAILURE around its calls.
    void startLogind() {
        QDBusConnection logind = QDBusConnection::connectToBus(m_daemon.address(), logindName());
        ASSERT_TRUE(logind.registerVirtualObject(sessionPath(), m_session.get()));
        ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
        m_logindUp = true;
    }

    // Connections are kept by name, so repeated calls give the same one, and TearDown can close it
    // by that name.
    QDBusConnection client() { return QDBusConnection::connectToBus(m_daemon.address(), clientName()); }

    static QString sessionPath() { return QStringLiteral("/org/freedesktop/login1/session/auto"); }
    // Connection names are shared by the whole process; the fixture's address keeps them apart
    // from those of other live fixtures.
    QString logindName() const { return QStringLiteral("logind-%1").arg(quintptr(this)); }
    QString clientName() const { return QStringLiteral("client-%1").arg(quintptr(this)); }

    // Destroyed last, after its thread has stopped.
    std::unique_ptr<FakeSession> m_session = std::make_unique<FakeSession>();
    QThread m_thread;
    VantorTest::PrivateDBusDaemon m_daemon;
    bool m_logindUp = false;
};

TEST_F(DesktopSessionTest, IsHowLongAgoLogindSaysTheSessionBegan) {
    ASSERT_NO_FATAL_FAILURE(startLogind());
    // Together with `after`, this bounds the age from above. With a clock at 10.000 s before and
    // 10.050 s after, the bounds are 6000 and 10050 ms, so the age may be at most 4050 ms. Cutting
    // both to milliseconds cannot make the limit too small.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(monotonicNow() - 4s);
    m_session->answer(FakeSession::Answer::timestamp, quint64((monotonicNow() - 4s).count()));
    const std::optional<std::chrono::milliseconds> age = VantorTest::runTask(desktopSessionAge(client()));
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(monotonicNow());
    ASSERT_TRUE(age.has_value());
    EXPECT_GE(*age, 4s);
    EXPECT_LE(*age, after - before) << "no older than the time it was asked";
}

// Wherever logind cannot tell, the age is not known: a session that began later than now (no clock it
// shares), no timestamp noted, no session for the caller, no logind, one that does not answer, no bus.
TEST_F(DesktopSessionTest, IsNotKnownWhereLogindCannotTell) {
    // Has to come before startLogind, while nobody owns the service name yet.
    EXPECT_EQ(VantorTest::runTask(desktopSessionAge(client())), std::nullopt) << "no logind";
    ASSERT_NO_FATAL_FAILURE(startLogind());
    m_session->answer(FakeSession::Answer::timestamp, quint64((monotonicNow() + 1h).count()));
    EXPECT_EQ(VantorTest::runTask(desktopSessionAge(client())), std::nullopt) << "later than now";
    // Taken at face value, 0 would make the session as old as the clock itself.
    m_session->answer(FakeSession::Answer::timestamp, 0);
    EXPECT_EQ(VantorTest::runTask(desktopSessionAge(client())), std::nullopt) << "no timestamp";
    m_session->answer(FakeSession::Answer::noSession);
    EXPECT_EQ(VantorTest::runTask(desktopSessionAge(client())), std::nullopt) << "no session";
    m_session->answer(FakeSession::Answer::silent);
    // The fake never replies here, so the short limit is what ends the call.
    EXPECT_EQ(VantorTest::runTask(desktopSessionAge(client(), 200ms)), std::nullopt) << "no answer";
    EXPECT_EQ(VantorTest::runTask(desktopSessionAge(QDBusConnection(QString()))), std::nullopt) << "no bus";
}

} // namespace
