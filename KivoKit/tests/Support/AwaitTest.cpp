/*
 * Tests waiting for a network reply or a child process from a coroutine. Each wait ends as
 * finished, timed out or cancelled, and in the last two cases the awaited object has been stopped
 * by the time the result is returned. Replies come from a local server that can stay silent;
 * processes are small shell scripts, some of which ignore the request to terminate.
 */
#include "KivoKit/Support/Await.h"

#include "CoroutineTest.h"
#include "FakeHttpServer.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>

#include <memory>

using namespace KivoKit;
using namespace std::chrono_literals;
using VantorTest::FakeHttpServer;
using VantorTest::HttpRequest;
using VantorTest::HttpResponse;
using VantorTest::runTask;

namespace {

class AwaitReplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without this a proxy set up on the machine could receive the requests meant for the
        // local server.
        manager.setProxy(QNetworkProxy::NoProxy);
        server.setHandler([](const HttpRequest& request) {
            // No answer ever comes for this path, so only the time limit or the token can end the
            // wait.
            if (request.path() == "/hang")
                return HttpResponse::hang();
            return HttpResponse::json(200, R"({"ok":true})");
        });
    }
    // The caller owns the reply. A local one is destroyed at the end of the test body, before the
    // manager in the fixture.
    std::unique_ptr<QNetworkReply> get(const char* path) {
        QUrl url = server.url();
        url.setPath(QString::fromLatin1(path));
        return std::unique_ptr<QNetworkReply>(manager.get(QNetworkRequest(url)));
    }

    FakeHttpServer server;
    QNetworkAccessManager manager;
};

} // namespace

TEST_F(AwaitReplyTest, FinishedReplyKeepsItsBody) {
    auto reply = get("/ok");
    EXPECT_EQ(runTask(awaitReply(reply.get(), {}, 5s)), WaitResult::finished);
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(reply->readAll(), R"({"ok":true})");
    // Awaiting a finished reply returns at once.
    EXPECT_EQ(runTask(awaitReply(reply.get())), WaitResult::finished);
}

TEST_F(AwaitReplyTest, TimeOutIsToldApartFromCancellation) {
    auto timedOut = get("/hang");
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_EQ(runTask(awaitReply(timedOut.get(), {}, 100ms)), WaitResult::timedOut);
    // The timer starts before the wait does, so a limit of 100 ms must show as at least 100 here.
    EXPECT_GE(elapsed.elapsed(), 100);
    EXPECT_TRUE(timedOut->isFinished()) << "the reply is aborted";

    CancellationSource source;
    auto cancelled = get("/hang");
    QTimer::singleShot(50, [&] { source.cancel(); });
    EXPECT_EQ(runTask(awaitReply(cancelled.get(), source.token(), 10s)), WaitResult::cancelled);
    EXPECT_TRUE(cancelled->isFinished());

    CancellationSource early;
    early.cancel();
    auto never = get("/hang");
    // No time limit is given, so the cancelled token alone must end this wait.
    EXPECT_EQ(runTask(awaitReply(never.get(), early.token())), WaitResult::cancelled);
}

TEST(AwaitProcess, FinishesByItself) {
    QProcess process;
    process.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exit 3")});
    ASSERT_TRUE(process.waitForStarted());
    EXPECT_EQ(runTask(awaitProcess(&process)), WaitResult::finished);
    // A nonzero exit code still counts as finished: the result describes the wait, not the success
    // of the process.
    EXPECT_EQ(process.exitCode(), 3);
}

TEST(AwaitProcess, TerminateThenKillAfterTheGrace) {
    struct Case {
        const char* script;
        bool cancel; // else time out
        bool needsKill;
    };
    // exec replaces the shell with sleep, so the signal reaches sleep itself and no child is left
    // behind. An ignored signal stays ignored across exec, which is why the trap in the third
    // script makes sleep survive TERM.
    const Case cases[] = {
        {"echo ready; exec sleep 30", true, false},
        {"echo ready; exec sleep 30", false, false},
        {"trap '' TERM; echo ready; exec sleep 30", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        QProcess process;
        process.start(QStringLiteral("sh"), {QStringLiteral("-c"), QString::fromLatin1(c.script)});
        ASSERT_TRUE(process.waitForStarted());
        // The script has set up its signal handling once it speaks.
        ASSERT_TRUE(process.waitForReadyRead(5000));
        CancellationSource source;
        if (c.cancel)
            QTimer::singleShot(50, [&] { source.cancel(); });
        QElapsedTimer elapsed;
        elapsed.start();
        // 0ms sets no limit: the token fires after 50 ms and the result is still cancelled. The
        // last 1000ms is the grace between the terminate request and the kill. The 10s given to
        // runTask lies well below the 30 seconds of sleep, so a script running to its end would
        // fail the test.
        const auto result =
            runTask(awaitProcess(&process, source.token(), c.cancel ? 0ms : 50ms, 1000ms), 10s);
        EXPECT_EQ(result, c.cancel ? WaitResult::cancelled : WaitResult::timedOut);
        EXPECT_EQ(process.state(), QProcess::NotRunning);
        // Qt reports a death by signal as CrashExit, for TERM as well as KILL.
        EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
        // The third script is asked to stop after about 50 ms and killed 1000 ms later, so at
        // least 1000 ms pass; the others end soon after the request.
        if (c.needsKill)
            EXPECT_GE(elapsed.elapsed(), 1000) << "killed only after the grace";
        else
            EXPECT_LT(elapsed.elapsed(), 1000) << "ended by the terminate request";
    }
}
