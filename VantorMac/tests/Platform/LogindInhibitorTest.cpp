/*
 * Asks the fake logind of LogindBusTest for inhibitor locks over a private bus and checks what
 * comes back. A lock is a file descriptor, the write end of a pipe whose read end the fake keeps,
 * so a test can watch the lock from the other side. The other tests cover requests that fail,
 * which give -1 and an error text, and the release of descriptors without any bus.
 */
#include "VantorMac/Platform/LogindInhibitor.h"
#include "VantorMac/tests/Platform/FakeLogind.h"

#include <QElapsedTimer>

#include <fcntl.h>
#include <unistd.h>

using VantorMac::LogindInhibitor;
using VantorTest::FakeLogind;
using VantorTest::lockDropped;

namespace {

class LogindInhibitorTest : public VantorTest::LogindBusTest {};

TEST_F(LogindInhibitorTest, LockHoldsUntilItsDescriptorIsClosed) {
    const LogindInhibitor inhibitor(client());
    QString error;
    const int fd = inhibitor.inhibit(QStringLiteral("sleep"), QStringLiteral("who"), QStringLiteral("why"),
                                     QStringLiteral("block"), &error);
    // Fatal, because everything below works on this descriptor and on the first lock handed out.
    ASSERT_GE(fd, 0) << error.toStdString();

    const auto calls = m_logind.calls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].what, QStringLiteral("sleep"));
    EXPECT_EQ(calls[0].who, QStringLiteral("who"));
    EXPECT_EQ(calls[0].why, QStringLiteral("why"));
    EXPECT_EQ(calls[0].mode, QStringLiteral("block"));

    // Only our descriptor keeps the lock: the reply's copies are gone, and children do not inherit it.
    EXPECT_FALSE(lockDropped(m_logind.readEnd(0), 100));
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

    // Closes the last write end, so the fake's read end reaches end of file. The 2000 ms are only
    // a ceiling, as the poll returns once the pipe hangs up.
    EXPECT_TRUE(LogindInhibitor::release(fd));
    EXPECT_TRUE(lockDropped(m_logind.readEnd(0), 2000));
}

TEST_F(LogindInhibitorTest, FailedRequestsReturnNoDescriptor) {
    struct Case {
        const char* name;
        FakeLogind::Mode mode;
        const char* errorContains;
    };
    const Case cases[] = {
        {"refused", FakeLogind::Mode::refuse, "org.freedesktop.DBus.Error.AccessDenied"},
        {"reply without descriptor", FakeLogind::Mode::wrongReply, "Unexpected reply"},
        {"no reply", FakeLogind::Mode::silent, "NoReply"},
    };
    // The short time-out is for the silent case, which nothing else would end. One inhibitor
    // serves all cases, so a failed request must not spoil the next.
    const LogindInhibitor inhibitor(client(), std::chrono::milliseconds(300));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_logind.setMode(c.mode);
        QString error;
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(inhibitor.inhibit(QStringLiteral("sleep"), QStringLiteral("w"), QStringLiteral("y"),
                                    QStringLiteral("block"), &error),
                  -1);
        EXPECT_TRUE(error.contains(QLatin1String(c.errorContains))) << error.toStdString();
        // Far above the 300 ms asked for, to leave room for a slow machine.
        EXPECT_LT(timer.elapsed(), 5000); // bounded by the call's own time-out
    }
}

TEST_F(LogindInhibitorTest, MissingServiceOrBusFails) {
    // Waits for the name to leave the bus; the client's connection stays up, so the error comes
    // from a working bus.
    dropService();
    QString error;
    EXPECT_EQ(LogindInhibitor(client()).inhibit(QStringLiteral("sleep"), QStringLiteral("w"),
                                                QStringLiteral("y"), QStringLiteral("block"), &error),
              -1);
    EXPECT_TRUE(error.contains(QLatin1String("ServiceUnknown"))) << error.toStdString();

    // Otherwise the text of the first failure could satisfy the check on the second.
    error.clear();
    EXPECT_EQ(LogindInhibitor(QDBusConnection(QStringLiteral("never-connected")))
                  .inhibit(QStringLiteral("sleep"), QStringLiteral("w"), QStringLiteral("y"),
                           QStringLiteral("block"), &error),
              -1);
    EXPECT_FALSE(error.isEmpty());
}

TEST(LogindInhibitorRelease, RejectsInvalidDescriptors) {
    // This is the value a failed inhibit returns, so passing it on must be reported, not taken for
    // a lock.
    EXPECT_FALSE(LogindInhibitor::release(-1));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // Any open descriptor will do. This also closes the pipe's second end, so the test leaves none
    // open.
    EXPECT_TRUE(LogindInhibitor::release(fds[1]));
}

} // namespace
