// The connectivity probes against loopback servers: one that answers, one that is gone, one that accepts and
// never answers, and one whose connections never complete. A manual clock stands in for the 5-second bound.

#include "KivoKit/Diagnostics/KivoDiagnosticsProbe.h"

#include "../API/ApiTestSupport.h"

#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>

namespace KivoKit {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the result's own
// namespace. Without it a failed comparison could print raw bytes.
void PrintTo(const KivoDiagnosticsProbeResult& result, std::ostream* out) {
    *out << result.displayText().toStdString();
}
} // namespace KivoKit

using namespace KivoKit;
using namespace std::chrono_literals;
using ApiTest::loopbackSession;
using Result = KivoDiagnosticsProbeResult;
using VantorTest::FakeHttpServer;
using VantorTest::HttpRequest;
using VantorTest::HttpResponse;
using VantorTest::runTask;
using VantorTest::spinUntil;

namespace {

QUrl urlWithPort(quint16 port, const QString& path = QString()) {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path));
}

// A listener on 127.0.0.1 whose accept queue is already full: Linux drops further SYNs, so a connection
// attempt stays pending (the client keeps retrying) instead of failing or succeeding.
class StalledListener {
public:
    StalledListener() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Binding to port 0 lets the system choose a free port, and getsockname reads it back. A
        // failure at any step leaves m_port at 0, which stalls() reports as false, so the test is
        // skipped.
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // Backlog 0 holds one finished connection; it fills the queue.
        m_filler = connectNonBlocking();
        // The queue should be full by now, so this attempt is expected to hang; stalls() watches
        // it as a sample of what a probe will meet.
        m_probe = connectNonBlocking();
    }
    ~StalledListener() {
        for (int fd : {m_probe, m_filler, m_listener})
            if (fd >= 0)
                ::close(fd);
    }

    quint16 port() const { return m_port; }
    // Whether a fresh connection attempt really stays pending here (a sandboxed network stack may differ).
    bool stalls() const {
        if (m_port == 0 || m_probe < 0)
            return false;
        // poll also wakes for an error or a hang-up, so 0 after 300 ms means that the attempt has
        // neither succeeded nor failed.
        pollfd entry{m_probe, POLLOUT, 0};
        return ::poll(&entry, 1, 300) == 0;
    }

private:
    // Returns a descriptor that the caller has to close, or -1. The connection may still be
    // pending on return: the wait ends after 50 ms at the latest, and its result is not looked at.
    // m_port must be set before the call.
    int connectNonBlocking() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        if (fd >= 0) {
            pollfd entry{fd, POLLOUT, 0};
            ::poll(&entry, 1, 50); // let the first one finish its handshake before the next is tried
        }
        return fd;
    }

    int m_listener = -1;
    int m_filler = -1;
    int m_probe = -1;
    quint16 m_port = 0;
};

} // namespace

TEST(ProbeResultTest, DisplayTextsUseFullWidthPunctuation) {
    EXPECT_EQ(Result::success(42).displayText(), QStringLiteral("成功，42 ms"));
    EXPECT_EQ(Result::failure(QStringLiteral("连接超时")).displayText(), QStringLiteral("失败：连接超时"));
    EXPECT_EQ(Result::failure(QStringLiteral("连接超时"), 5003).displayText(),
              QStringLiteral("失败：连接超时，5003 ms"));
    // No latency and a latency of 0 are different results. The tests below use this to tell a
    // failure before any traffic from one timed on a clock that has not moved.
    EXPECT_NE(Result::failure(QStringLiteral("x")), Result::failure(QStringLiteral("x"), 0));
    EXPECT_NE(Result::success(0), Result::failure(QString(), 0));
}

TEST(ProbeTest, AListeningServerIsReachableForEveryAnswerBelow500) {
    FakeHttpServer server;
    // The handler holds a reference to this, so changing it between rounds changes the server's
    // next answer.
    int status = 200;
    server.setHandler([&status](const HttpRequest&) { return HttpResponse::text(status, "ok"); });
    ManualClock clock; // never advanced: every latency is 0

    // The boundary lies between 499 and 500: an answer such as 401 or 404 still proves that the
    // server is up. The other two probes do not look at the status and succeed in each row.
    const std::vector<std::pair<int, Result>> cases = {
        {200, Result::success(0)},
        {404, Result::success(0)},
        {401, Result::success(0)},
        {499, Result::success(0)},
        {500, Result::failure(QStringLiteral("HTTP 响应无效"), 0)},
        {503, Result::failure(QStringLiteral("HTTP 响应无效"), 0)},
    };
    for (const auto& [answer, health] : cases) {
        status = answer;
        server.clearRequests();
        // The probe goes to the origin's "/health", whatever path and query the server URL has.
        QUrl serverURL = urlWithPort(server.port(), QStringLiteral("/api/?x=1"));
        const KivoDiagnosticsProbeResults results =
            runTask(KivoDiagnosticsProbe::run(serverURL, loopbackSession(20s, &clock), {}, &clock));
        // The extra parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_EQ(results, (KivoDiagnosticsProbeResults{Result::success(0), health, Result::success(0)}))
            << answer << ": " << results.health.displayText().toStdString();
        // One request per run shows that the DNS and socket probes send no HTTP of their own.
        ASSERT_EQ(server.requestCount(), 1);
        EXPECT_EQ(server.requests()[0].target, "/health");
        EXPECT_EQ(server.requests()[0].method, "GET");
    }
}

TEST(ProbeTest, AClosedPortFailsEveryProbeWithThePlatformsReason) {
    QTcpServer gone;
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost));
    // Listening first and closing again yields a port that was free a moment ago, so a connection
    // to it is refused.
    const quint16 port = gone.serverPort();
    gone.close();
    ManualClock clock;

    const KivoDiagnosticsProbeResults results =
        runTask(KivoDiagnosticsProbe::run(urlWithPort(port), loopbackSession(20s, &clock), {}, &clock));
    EXPECT_EQ(results.dns, Result::failure(QStringLiteral("Connection refused"), 0));
    EXPECT_EQ(results.socket, results.dns);
    EXPECT_EQ(results.health,
              Result::failure(
                  QStringLiteral("Could not connect to the server. (NSURLErrorDomain error -1004)"), 0));
}

TEST(ProbeTest, AServerThatAcceptsButNeverAnswersFailsOnlyTheHealthProbe) {
    FakeHttpServer server;
    server.setHandler([](const HttpRequest&) { return HttpResponse::hang(); });
    ManualClock clock;

    auto running =
        KivoDiagnosticsProbe::run(urlWithPort(server.port()), loopbackSession(8s, &clock), {}, &clock);
    // Two connection time limits and the request's time-out wait on the clock.
    ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 1 && clock.pendingSleeps() == 1; }));
    // One sleep is left by now, the request's time-out; the two connection limits ended with their
    // connections. Advancing sooner would take the clock past the 5-second bound while a
    // connection could still be pending.
    clock.advance(8s);
    const KivoDiagnosticsProbeResults results = runTask(std::move(running));
    EXPECT_EQ(results.dns, Result::success(0));
    EXPECT_EQ(results.socket, Result::success(0));
    EXPECT_EQ(results.health,
              Result::failure(QStringLiteral("The request timed out. (NSURLErrorDomain error -1001)"), 8000));
}

TEST(ProbeTest, AConnectionThatNeverCompletesEndsAtTheFiveSecondBound) {
    StalledListener listener;
    if (!listener.stalls())
        GTEST_SKIP() << "this network stack does not leave connections to a full listener pending";
    ManualClock clock;

    // The health request waits as long, on its session's own time-out.
    auto running =
        KivoDiagnosticsProbe::run(urlWithPort(listener.port()), loopbackSession(5s, &clock), {}, &clock);
    // All three sleeps must have started before the clock moves; one that began later would also
    // end later, and the 5000 ms below would not hold.
    ASSERT_TRUE(spinUntil([&] { return clock.pendingSleeps() == 3; }));
    clock.advance(4999ms);
    // The clock stands 1 ms before the bound. The 200 ms are real time, which gives a run that
    // ended too early the chance to show itself.
    EXPECT_FALSE(spinUntil([&] { return running.isReady(); }, 200ms));
    clock.advance(1ms);
    const KivoDiagnosticsProbeResults results = runTask(std::move(running));
    EXPECT_EQ(results.dns, Result::failure(QStringLiteral("连接超时"), 5000));
    EXPECT_EQ(results.socket, results.dns);
    EXPECT_EQ(results.health.displayText(),
              QStringLiteral("失败：The request timed out. (NSURLErrorDomain error -1001)，5000 ms"));
}

TEST(ProbeTest, PortsFollowTheScheme) {
    // An explicit port wins, even 0. Otherwise http gives 80, and the other schemes with a host
    // here, or no scheme at all, give 443. Without a host there is no port, and 70000 is above
    // 65535, which makes the whole QUrl invalid.
    const std::vector<std::pair<const char*, std::optional<quint16>>> cases = {
        {"http://relay.example", 80},
        {"HTTP://relay.example/x", 80}, // URLs keep schemes lower-cased
        {"https://relay.example", 443},
        {"wss://relay.example/v1/updates", 443},
        {"//relay.example", 443}, // no scheme
        {"http://relay.example:8080", 8080},
        {"https://relay.example:0", 0},
        {"/relative/only", std::nullopt},
        {"kivo:terminal", std::nullopt},
        {"http://relay.example:70000/", std::nullopt},
    };
    for (const auto& [url, port] : cases)
        EXPECT_EQ(KivoDiagnosticsProbe::connectionPort(QUrl(QString::fromLatin1(url))), port) << url;
}

TEST(ProbeTest, AServerURLWithoutHostFailsBeforeAnyTraffic) {
    ManualClock clock;
    for (const char* url : {"/relative/only", "kivo:terminal", "http://127.0.0.1:70000/"}) {
        const KivoDiagnosticsProbeResults results = runTask(KivoDiagnosticsProbe::run(
            QUrl(QString::fromLatin1(url)), loopbackSession(20s, &clock), {}, &clock));
        // The failure carries no latency, since nothing was timed. The health text is left open in
        // this loop and pinned down below for the bad port alone.
        EXPECT_EQ(results.dns, Result::failure(QStringLiteral("服务器地址无效"))) << url;
        EXPECT_EQ(results.socket, results.dns) << url;
        EXPECT_FALSE(results.health.isSuccess()) << url;
    }
    const KivoDiagnosticsProbeResults badPort = runTask(KivoDiagnosticsProbe::run(
        QUrl(QStringLiteral("http://127.0.0.1:70000/")), loopbackSession(20s, &clock), {}, &clock));
    EXPECT_EQ(badPort.health, Result::failure(QStringLiteral("地址无效")));
}
