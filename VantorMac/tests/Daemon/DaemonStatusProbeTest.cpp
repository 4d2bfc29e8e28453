/*
 * Exercises the probe that reads a daemon's state file, calls the control port named there and, on
 * request, shuts that daemon down. The tests write daemon.state.json into a temporary folder,
 * script the replies of a local HTTP server, run a coroutine to its end and then look at both the
 * result and the requests received. A state file has to exist before a query that expects an
 * answer, because that is where the port comes from. Failures show up as neutral results, no
 * status or a count of 0, not as exceptions.
 */
#include "VantorMac/Daemon/DaemonStatusProbe.h"

#include "CoroutineTest.h"
#include "DaemonTestSupport.h"
#include "FakeHttpServer.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

using namespace VantorMac;
using namespace std::chrono_literals;
using VantorTest::FakeHttpServer;
using VantorTest::HttpRequest;
using VantorTest::HttpResponse;

namespace {

// Its pid, 777, differs from the pids in the state files, so a test can tell which of the two
// sources was used.
const QByteArray statusJson =
    R"({"machineId":"m1","cliVersion":"1.2.5","serverUrl":"https://relay.test","connected":true,"pid":777})";

class DaemonStatusProbeTest : public ::testing::Test {
protected:
    QString statePath() const { return home.filePath(QStringLiteral("daemon.state.json")); }
    void writeState(const QByteArray& json) { ASSERT_TRUE(DaemonTest::writeFile(statePath(), json)); }
    // Leaves out the key for an absent value instead of writing null. The concatenation at the end
    // is a QByteArray, so it goes to the overload above rather than back into this one.
    void writeState(std::optional<int> pid, int port, const char* startTime = nullptr) {
        QByteArray json = "{\"httpPort\":" + QByteArray::number(port);
        if (pid)
            json += ",\"pid\":" + QByteArray::number(*pid);
        if (startTime)
            json += ",\"startTime\":\"" + QByteArray(startTime) + "\"";
        writeState(json + "}");
    }
    DaemonStatusProbe probe(std::chrono::milliseconds grace = std::chrono::seconds(2)) const {
        return DaemonStatusProbe(home.path(), nullptr, DaemonStatusProbe::defaultProcessTerminator(),
                                 DaemonStatusProbe::defaultProcessIsAlive(), grace);
    }
    // Answers each control path with the given response.
    void answer(std::map<QByteArray, HttpResponse> replies) {
        // The map moves into the handler because the server calls it after this function has
        // returned. Paths without an entry get a 404.
        server.setHandler([replies = std::move(replies)](const HttpRequest& request) {
            const auto it = replies.find(request.path());
            return it == replies.end() ? HttpResponse::json(404, "{}") : it->second;
        });
    }

    QTemporaryDir home;
    FakeHttpServer server;
};

TEST_F(DaemonStatusProbeTest, StatusAnswersAndNeutralResults) {
    struct Case {
        const char* name;
        std::optional<QByteArray> state; // absent: no state file
        HttpResponse reply;
        std::optional<std::int32_t> expectedPid; // meaningful when an answer is expected
        bool answers;
        int requests; // 0: no request may be sent
    };
    const QByteArray port = QByteArray::number(server.port());
    // The pid reported comes from the state file: 4242 wins over the reply's 777, and with no
    // usable pid there the result has none, even though the reply does. 3000000000 exceeds the
    // 32-bit maximum of 2147483647, so it is dropped while the answer still counts. A missing port
    // or port 0 ends the query before a request is sent.
    const Case cases[] = {
        {"pidFromStateFileNotReply", "{\"pid\":4242,\"httpPort\":" + port + "}",
         HttpResponse::json(200, statusJson), 4242, true, 1},
        {"stateWithoutPid", "{\"httpPort\":" + port + "}", HttpResponse::json(200, statusJson), std::nullopt,
         true, 1},
        {"pidOutOfRange", "{\"pid\":3000000000,\"httpPort\":" + port + "}",
         HttpResponse::json(200, statusJson), std::nullopt, true, 1},
        {"noStateFile", std::nullopt, HttpResponse::json(200, statusJson), {}, false, 0},
        {"portZero",
         QByteArray("{\"pid\":1,\"httpPort\":0}"),
         HttpResponse::json(200, statusJson),
         {},
         false,
         0},
        {"stateWithoutPort", QByteArray("{\"pid\":1}"), HttpResponse::json(200, statusJson), {}, false, 0},
        {"serverError", "{\"httpPort\":" + port + "}", HttpResponse::json(500, statusJson), {}, false, 1},
        {"redirect",
         "{\"httpPort\":" + port + "}",
         HttpResponse{
             HttpResponse::Action::answer, 302, {{"Location", "http://127.0.0.1:" + port + "/x"}}, {}},
         {},
         false,
         1},
        {"notAStatus",
         "{\"httpPort\":" + port + "}",
         HttpResponse::json(200, R"({"ok":true})"),
         {},
         false,
         1},
        {"connectionDropped", "{\"httpPort\":" + port + "}", HttpResponse::closeConnection(), {}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(statePath());
        if (c.state)
            writeState(*c.state);
        server.clearRequests();
        answer({{"/status", c.reply}});
        const auto status = VantorTest::runTask(probe().status());
        ASSERT_EQ(status.has_value(), c.answers);
        if (status) {
            EXPECT_EQ(status->pid, c.expectedPid);
            EXPECT_EQ(status->machineId, QStringLiteral("m1"));
        }
        // Qt may retry a dropped connection once; what matters is whether the daemon was asked at all.
        EXPECT_EQ(server.requestCount() > 0, c.requests > 0);
        // A followed redirect would appear here as a request for /x and fail the target check.
        for (const HttpRequest& request : server.requests()) {
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.target, "/status");
            EXPECT_TRUE(request.body.isEmpty());
        }
    }
}

TEST_F(DaemonStatusProbeTest, HangingDaemonCountsAsNoAnswerAfterOneSecond) {
    writeState(1, server.port());
    answer({{"/status", HttpResponse::hang()}, {"/list", HttpResponse::hang()}});
    QElapsedTimer clock;
    clock.start();
    // Each query gives up after about one second and they run in turn, so both together take about
    // two. The lower bound of 1800 ms leaves room for timer tolerance and still shows that both
    // waited.
    EXPECT_EQ(VantorTest::runTask(probe().status()), std::nullopt);
    EXPECT_EQ(VantorTest::runTask(probe().activeSessionCount()), 0);
    EXPECT_LT(clock.elapsed(), 4000);
    EXPECT_GE(clock.elapsed(), 1800);
}

TEST_F(DaemonStatusProbeTest, CancelledStatusIsNoAnswer) {
    writeState(1, server.port());
    answer({{"/status", HttpResponse::hang()}});
    KivoKit::CancellationSource cancel;
    // Fires from the event loop that runTask spins, while the request is hanging. The 900 ms bound
    // lies below the one-second timeout, so passing it means the cancel ended the wait.
    QTimer::singleShot(50, [&] { cancel.cancel(); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(VantorTest::runTask(probe().status(cancel.token())), std::nullopt);
    EXPECT_LT(clock.elapsed(), 900);
}

TEST_F(DaemonStatusProbeTest, ActiveSessionCount) {
    // The HTTP status is checked as well as the body: the 500 reply lists one child and still
    // counts as 0.
    const std::pair<HttpResponse, int> cases[] = {
        {HttpResponse::json(200, R"({"children":[null,{"id":"a"},3]})"), 3},
        {HttpResponse::json(200, R"({"children":[]})"), 0},
        {HttpResponse::json(500, R"({"children":[1]})"), 0},
        {HttpResponse::json(200, R"({"items":[1]})"), 0},
    };
    writeState(1, server.port());
    for (const auto& [reply, count] : cases) {
        answer({{"/list", reply}});
        EXPECT_EQ(VantorTest::runTask(probe().activeSessionCount()), count);
    }
    EXPECT_EQ(server.requests().back().target, "/list");
    QFile::remove(statePath());
    EXPECT_EQ(VantorTest::runTask(probe().activeSessionCount()), 0);
}

TEST_F(DaemonStatusProbeTest, CredentialFileNewerThanDaemonStart) {
    const QString credentials = home.filePath(QStringLiteral("access.key"));
    const QDateTime now = QDateTime::currentDateTime();
    // A start written to the whole second, as the daemon writes it.
    const QDateTime started(now.date(), QTime(now.time().hour(), now.time().minute(), now.time().second()));
    // setFileTime needs an open file. The times are set after the content is written, since a
    // later write would move them again.
    auto setTimes = [](const QString& path, const QDateTime& time) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
    };
    auto text = [](const QDateTime& time) {
        // The C locale keeps AM, PM and the digits in the form the parser expects, whatever locale
        // the machine uses.
        return QLocale::c().toString(time, QStringLiteral("M/d/yyyy, h:mm:ss AP")).toUtf8();
    };
    struct Case {
        const char* name;
        std::optional<QByteArray> startTime; // absent: no "startTime" key
        bool stateFile;
        bool credentialsFile;
        QDateTime credentialsModified;
        QDateTime stateModified;
        bool expected;
    };
    // A start text in whole seconds hides its fraction, so a credential written 600 ms into that
    // second is not counted as newer. With an ISO start at 100 ms the same write is, as 600 is
    // later than 100. A missing startTime gives false even though the state file is three days
    // older; the fallback to the state file's time applies to a text that is present but
    // unreadable.
    const Case cases[] = {
        {"writtenAfterStart", text(started), true, true, started.addSecs(1), now, true},
        {"writtenBeforeStart", text(started), true, true, started.addSecs(-1), now, false},
        {"writtenInTheStartSecond", text(started), true, true, started.addMSecs(600), now, false},
        {"isoStartWithMilliseconds", started.addMSecs(100).toUTC().toString(Qt::ISODateWithMs).toUtf8(), true,
         true, started.addMSecs(600), now, true},
        {"noStateFile", text(started), false, true, started.addSecs(1), now, false},
        {"noCredentials", text(started), true, false, started.addSecs(1), now, false},
        {"noStartTime", std::nullopt, true, true, started.addSecs(1), now.addDays(-3), false},
        // An unreadable start falls back to when the daemon wrote its state file.
        {"unparseableStateWrittenBefore", QByteArray("sometime"), true, true, now, now.addDays(-3), true},
        {"unparseableStateWrittenAfter", QByteArray("sometime"), true, true, now, now.addDays(3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(statePath());
        QFile::remove(credentials);
        if (c.credentialsFile) {
            DaemonTest::writeFile(credentials, "secret");
            setTimes(credentials, c.credentialsModified);
        }
        if (c.stateFile) {
            // httpPort is written in both variants, because a state file without it does not
            // decode and the start time would not be looked at.
            writeState(c.startTime ? "{\"httpPort\":1,\"startTime\":\"" + *c.startTime + "\"}"
                                   : QByteArray("{\"httpPort\":1}"));
            setTimes(statePath(), c.stateModified);
        }
        EXPECT_EQ(probe().credentialFileIsNewerThanDaemonStart(credentials), c.expected);
    }
}

// terminateLocalDaemon with a recorded process table: who was asked, who was killed.
TEST_F(DaemonStatusProbeTest, TerminateLocalDaemon) {
    struct Case {
        const char* name;
        std::optional<int> statePid;
        bool alive;
        HttpResponse statusReply;
        bool exitsOnStop;
        bool stopSent;
        bool killed;
        bool stateRemoved;
    };
    // A daemon that is not connected to its server can still be stopped, hence connected is false
    // here.
    const QByteArray ownStatus =
        R"({"machineId":"m","cliVersion":"1.2.5","serverUrl":"https://r","connected":false,"pid":4242})";
    const QByteArray noPidStatus =
        R"({"machineId":"m","cliVersion":"1.2.5","serverUrl":"https://r","connected":true})";
    const QByteArray strangerStatus =
        R"({"machineId":"m","cliVersion":"1.2.5","serverUrl":"https://r","connected":true,"pid":999})";
    // Process 4242 is asked to stop when the reply carries the same pid or none, and is killed if
    // it outlives the grace. With a dead process or no valid status, nothing is stopped or killed,
    // but the stale state file goes. A reply from pid 999 means the port belongs to another
    // daemon, so everything is left alone, state file included. So it is with a missing or zero
    // pid; to POSIX kill, 0 would mean the caller's whole process group.
    const Case cases[] = {
        {"exitsWithinGrace", 4242, true, HttpResponse::json(200, ownStatus), true, true, false, true},
        {"replyWithoutPid", 4242, true, HttpResponse::json(200, noPidStatus), true, true, false, true},
        {"ignoresStop", 4242, true, HttpResponse::json(200, ownStatus), false, true, true, true},
        {"processGone", 4242, false, HttpResponse::json(200, ownStatus), false, false, false, true},
        {"noDaemonAnswers", 4242, true, HttpResponse::json(500, ownStatus), false, false, false, true},
        {"notADaemonStatus", 4242, true, HttpResponse::json(200, "{}"), false, false, false, true},
        {"stranger", 4242, true, HttpResponse::json(200, strangerStatus), false, false, false, false},
        {"noPid", std::nullopt, true, HttpResponse::json(200, ownStatus), false, false, false, false},
        {"pidZero", 0, true, HttpResponse::json(200, ownStatus), false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeState(c.statePid, server.port());
        bool alive = c.alive;
        bool stopped = false;
        std::vector<std::int32_t> killed;
        std::set<std::int32_t> askedAlive;
        server.clearRequests();
        server.setHandler([&](const HttpRequest& request) {
            if (request.path() == "/stop") {
                stopped = true;
                if (c.exitsOnStop)
                    alive = false;
                return HttpResponse::json(200, "{}");
            }
            return request.path() == "/status" ? c.statusReply : HttpResponse::json(404, "{}");
        });
        // Hides the fixture's probe() inside the loop. The terminator records the pid instead of
        // signalling it, so no real process 4242 is touched, and the 300 ms grace is what the
        // ignoresStop row waits out.
        DaemonStatusProbe probe(
            home.path(), nullptr,
            [&](std::int32_t pid) -> QCoro::Task<void> {
                killed.push_back(pid);
                co_return;
            },
            [&](std::int32_t pid) {
                askedAlive.insert(pid);
                return alive;
            },
            std::chrono::milliseconds(300));
        VantorTest::runTask(probe.terminateLocalDaemon());
        EXPECT_EQ(stopped, c.stopSent);
        EXPECT_EQ(killed, c.killed ? std::vector<std::int32_t>{4242} : std::vector<std::int32_t>{});
        EXPECT_EQ(!QFileInfo::exists(statePath()), c.stateRemoved);
        if (!c.statePid || *c.statePid <= 0) {
            EXPECT_TRUE(askedAlive.empty());
        }
        // The liveness check comes first: for a dead process not even /status is requested.
        if (!c.alive) {
            EXPECT_EQ(server.requestCount(), 0);
        }
    }
    QFile::remove(statePath());
    // Without a state file there is no port to ask, so terminating sends nothing.
    server.clearRequests();
    VantorTest::runTask(probe().terminateLocalDaemon());
    EXPECT_EQ(server.requestCount(), 0);
}

} // namespace
