// The server check against a loopback server: what counts as a relay server's answer.

#include "../API/ApiTestSupport.h"

#include "KivoKit/Auth/ServerConnectivity.h"
#include "KivoKit/HTTP/URLError.h"

#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QTcpServer>

using namespace KivoKit;
using namespace ApiTest;
using namespace std::chrono_literals;
using VantorTest::FakeHttpServer;
using VantorTest::HttpRequest;
using VantorTest::HttpResponse;
using VantorTest::runTask;

namespace {

// An empty result means that the check succeeded, so a table row can state success and failure in
// one optional value.
std::optional<ServerConnectivityError> checkError(const ServerConnectivity& connectivity, const QUrl& url) {
    return errorAs<ServerConnectivityError>(failureOf(connectivity.check(url)));
}

} // namespace

// The table pins three conditions together: a 2xx status, valid UTF-8 in the inspected bytes, and
// "Kivo" spelled with that exact case within them. A body that would pass does not rescue a bad
// status, as the 500 and 404 rows show.
TEST(ServerConnectivityTest, AcceptsOnlyASuccessNamingKivoInItsFirst200Bytes) {
    FakeHttpServer server;
    HttpResponse reply;
    // The handler holds a reference to reply, so assigning a new value to it changes what the next
    // request gets without setting a new handler.
    server.setHandler([&reply](const HttpRequest&) { return reply; });
    const ServerConnectivity connectivity(loopbackSession());
    // The trailing slash and the query are there for the target comparison at the end, which would
    // fail if the check appended a path or tidied the URL.
    const QUrl url(server.url().toString() + QStringLiteral("/relay/?probe=1"));

    // 196 bytes of filler plus the four of "Kivo" make exactly 200. With one more "x" in between,
    // the word covers bytes 198 to 201 and its last letter falls outside the inspected part.
    const QByteArray filler(196, 'x');
    const std::vector<std::pair<HttpResponse, std::optional<ServerConnectivityError>>> cases = {
        {HttpResponse::text(200, "Welcome to the Kivo relay"), std::nullopt},
        {HttpResponse::text(204, ""), ServerConnectivityError(ServerConnectivityError::notKivoServer)},
        {HttpResponse::text(299, filler + "Kivo"), std::nullopt}, // the word ends exactly at byte 200
        {HttpResponse::text(200, filler + "xKivo"),
         ServerConnectivityError(ServerConnectivityError::notKivoServer)},
        {HttpResponse::text(200, "welcome to kivo"),
         ServerConnectivityError(ServerConnectivityError::notKivoServer)},
        {HttpResponse::text(200, "Kivo \xff relay"),
         ServerConnectivityError(ServerConnectivityError::notKivoServer)},
        // A character cut at byte 200 makes the inspected bytes invalid UTF-8; one after it does not matter.
        {HttpResponse::text(200, "Kivo" + QByteArray(195, 'x') + "\xc3\xa9"),
         ServerConnectivityError(ServerConnectivityError::notKivoServer)},
        {HttpResponse::text(200, "Kivo" + QByteArray(196, 'x') + "\xc3\xa9"), std::nullopt},
        {HttpResponse::text(200, "Kivo \xc3\xa9"), std::nullopt},
        {HttpResponse::text(500, "Kivo"), ServerConnectivityError::makeBadStatus(500)},
        {HttpResponse::text(404, "Kivo"), ServerConnectivityError::makeBadStatus(404)},
    };
    for (const auto& [answer, expected] : cases) {
        // The answer has to be in place before the check starts, because the handler copies it
        // when the request arrives.
        reply = answer;
        EXPECT_EQ(checkError(connectivity, url), expected)
            << answer.status << " " << answer.body.left(20).toStdString();
    }

    // The URL exactly as given, nothing but the client header, no token.
    const HttpRequest& request = server.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/relay/?probe=1");
    EXPECT_EQ(request.header("X-Kivo-Client"), "ios/1.0.0");
    EXPECT_FALSE(request.hasHeader("Authorization"));
    EXPECT_TRUE(request.body.isEmpty());
}

TEST(ServerConnectivityTest, TransportFailuresAreUnreachableWithTheirCode) {
    // Listening lets the system pick a free port, and closing leaves that port with no listener,
    // so the connection is refused at once. The port number must be read before close(), since a
    // QTcpServer that is not listening reports 0.
    QTcpServer gone;
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost));
    const QUrl closed(QStringLiteral("http://127.0.0.1:%1").arg(gone.serverPort()));
    gone.close();
    EXPECT_EQ(checkError(ServerConnectivity(loopbackSession()), closed),
              ServerConnectivityError::makeUnreachable(URLError::cannotConnectToHost));
    // A scheme the session cannot load is reported in the same way as a network failure, with its
    // own code.
    EXPECT_EQ(checkError(ServerConnectivity(loopbackSession()), QUrl(QStringLiteral("ftp://127.0.0.1/"))),
              ServerConnectivityError::makeUnreachable(URLError::unsupportedURL));

    FakeHttpServer silent;
    // The server takes the request but leaves it unanswered, so only the timeout or a cancellation
    // can end the check.
    silent.setHandler([](const HttpRequest&) { return HttpResponse::hang(); });
    ManualClock clock;
    const ServerConnectivity slow(loopbackSession(8s, &clock));
    auto timing = slow.check(silent.url());
    // Both conditions matter: the request must have arrived and the timeout must already be
    // sleeping on the manual clock. Advancing the clock sooner could miss a sleep that is not
    // registered yet.
    ASSERT_TRUE(
        VantorTest::spinUntil([&] { return silent.requestCount() == 1 && clock.pendingSleeps() == 1; }));
    clock.advance(8s);
    EXPECT_EQ(errorAs<ServerConnectivityError>(failureOf(std::move(timing))),
              ServerConnectivityError::makeUnreachable(URLError::timedOut));

    // The caller's cancellation is not a verdict on the server.
    CancellationSource source;
    auto cancelled = slow.check(silent.url(), source.token());
    // The count is 2 because the timed-out request was the first. The clock is not advanced again,
    // so the timeout cannot end this check before the cancellation does.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return silent.requestCount() == 2; }));
    source.cancel();
    EXPECT_THROW(runTask(std::move(cancelled)), CancelledError);
}

TEST(ServerConnectivityTest, TheProbeSessionIsFreshAndKeepsNoCookies) {
    FakeHttpServer server;
    server.setHandler([](const HttpRequest&) {
        HttpResponse reply = HttpResponse::text(200, "Kivo");
        // Path=/ makes the cookie apply to the whole server, so a session that stored cookies
        // would send it back with the second check.
        reply.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("session=abc; Path=/")));
        return reply;
    });
    const URLSession first = ServerConnectivity::probeSession();
    const URLSession second = ServerConnectivity::probeSession();
    EXPECT_NE(first.manager(), second.manager());
    EXPECT_EQ(first.requestTimeout(), 8s);
    EXPECT_EQ(first.manager()->cache(), nullptr);
    // A proxy configured on the machine running the tests must not come between the session and
    // the loopback server.
    first.manager()->setProxy(QNetworkProxy::NoProxy);

    const ServerConnectivity connectivity(first);
    runTask(connectivity.check(server.url()));
    // The second check has to use the same session: the first one receives the cookie, and only a
    // later request could show that it was kept.
    runTask(connectivity.check(server.url()));
    ASSERT_EQ(server.requestCount(), 2);
    EXPECT_FALSE(server.requests()[1].hasHeader("Cookie"));
}
