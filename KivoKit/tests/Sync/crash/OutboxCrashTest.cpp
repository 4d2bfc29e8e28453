// Kills a program that sends messages through the outbox with SIGKILL at every point where a crash matters,
// restarts it on the same cache folder, and checks that every message whose send() returned reached the relay
// exactly once under its original localId and that the outbox file ends empty. The relay lives in this
// process and deduplicates by (session, localId) like the real server.

#include "../SyncTestSupport.h"

#include "RelayMessageStore.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

using namespace KivoKit;
using namespace SyncTest;
using VantorTest::RelayMessageStore;
using VantorTest::spinUntil;
using Fault = RelayMessageStore::Fault;

namespace {

const QString sessionId = QStringLiteral("s1");

// One run of the child program; its output is read line by line as the event loop turns.
class Child {
public:
    explicit Child(const QStringList& arguments) {
        m_process.setProgram(QStringLiteral(OUTBOX_CRASH_CHILD));
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            while (m_process.canReadLine())
                m_lines << QString::fromUtf8(m_process.readLine()).trimmed();
        });
        m_process.start();
    }
    ~Child() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    bool waitForLine(const QString& line) {
        return spinUntil([&] { return m_lines.contains(line) || m_process.state() == QProcess::NotRunning; },
                         std::chrono::seconds(30)) &&
               m_lines.contains(line);
    }
    void killHard() {
        ::kill(pid_t(m_process.processId()), SIGKILL);
        spinUntil([&] { return m_process.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
    }
    bool finishedCleanly() {
        spinUntil([&] { return m_process.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    // The localIds of every send() that returned.
    QStringList sent() const {
        QStringList ids;
        for (const QString& line : m_lines)
            if (line.startsWith("sent "))
                ids << line.mid(5);
        return ids;
    }
    const QStringList& lines() const { return m_lines; }

private:
    QProcess m_process;
    QStringList m_lines;
};

struct CrashWindow {
    const char* name;
    std::optional<Fault> fault; // what the relay does with the first batch
    const char* stopPoint;      // where the program stops to be killed; "-" for a batch held by the relay
};

class OutboxCrashTest : public ::testing::TestWithParam<CrashWindow> {};

TEST_P(OutboxCrashTest, EveryReturnedSendIsStoredOnceAfterAKillAndARestart) {
    const CrashWindow& window = GetParam();
    Harness h;
    DataKey key(h.account);
    h.serve({keyedSession(sessionId, key)}, {});
    RelayMessageStore store(h.relay);
    store.serve(sessionId);
    if (window.fault)
        store.queueFault(*window.fault);

    const QStringList common{h.relay.url().toString(), h.folder.path(),
                             QString::fromLatin1(h.account.secret.toHex()), sessionId};
    QStringList sent;
    {
        Child child(QStringList{"send"} + common + QStringList{window.stopPoint, "one", "two", "three"});
        if (QString(window.stopPoint) == "-") {
            ASSERT_TRUE(spinUntil([&] { return store.posts(sessionId) >= 1; }, std::chrono::seconds(30)))
                << child.lines().join('\n').toStdString();
        } else {
            ASSERT_TRUE(child.waitForLine(QStringLiteral("at ") + window.stopPoint))
                << child.lines().join('\n').toStdString();
        }
        child.killHard();
        sent = child.sent();
    }
    ASSERT_EQ(sent.size(), 3);

    {
        Child child(QStringList{"recover"} + common);
        ASSERT_TRUE(child.waitForLine("drained")) << child.lines().join('\n').toStdString();
        EXPECT_TRUE(child.finishedCleanly());
    }

    const auto& stored = store.messages(sessionId);
    QStringList storedIds;
    for (const auto& message : stored)
        storedIds << message.localId;
    EXPECT_EQ(storedIds, sent) << "each message once, in order, under the id it was given";
    EXPECT_TRUE(SyncDiskStore(h.folder.path()).loadOutbox().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Windows, OutboxCrashTest,
    ::testing::Values(CrashWindow{"BeforeThePost", std::nullopt, "before-send"},
                      CrashWindow{"DuringThePostNotStored", Fault::hold, "-"},
                      CrashWindow{"DuringThePostStored", Fault::commitThenHold, "-"},
                      CrashWindow{"AfterTheReplyBeforeTheSave", std::nullopt, "after-reply"},
                      CrashWindow{"AfterTheFailureWasSaved", Fault::commitThenFail, "after-failure-save"},
                      // The batch went on the wire once and failed: it is sent again after the restart.
                      CrashWindow{"AfterTheRelayDroppedTheConnectionOnceStored", Fault::commitThenDrop,
                                  "after-failure-save"}),
    [](const ::testing::TestParamInfo<CrashWindow>& window) { return std::string(window.param.name); });

} // namespace
