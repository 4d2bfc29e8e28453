/*
 * Tests the local HTTP server that other tests use, with Qt's network client on the other side. A
 * handler turns each request into an answer, a silent connection or a closed one, and the server
 * records the requests as they arrived. Server and client share one event loop, so a test has to
 * spin it before a reply can finish.
 */
#include "FakeHttpServer.h"

#include "CoroutineTest.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

#include <memory>

using namespace std::chrono_literals;
using VantorTest::FakeHttpServer;
using VantorTest::HttpRequest;
using VantorTest::HttpResponse;
using VantorTest::spinUntil;

namespace {
// Takes ownership of the reply and runs the event loop until it finishes. EXPECT is used because
// ASSERT needs a function returning void; after 5 seconds without an end the test is marked as
// failed and the unfinished reply is still returned.
std::unique_ptr<QNetworkReply> finish(QNetworkReply* reply) {
    std::unique_ptr<QNetworkReply> owned(reply);
    EXPECT_TRUE(spinUntil([&] { return owned->isFinished(); }, 5s));
    return owned;
}
} // namespace

TEST(FakeHttpServer, RecordsRawRequestsAndAnswersThroughTheHandler) {
    FakeHttpServer server;
    server.setHandler([](const HttpRequest& request) {
        if (request.method == "POST")
            return HttpResponse::json(201, "{\"echo\":\"" + request.body + "\"}");
        return HttpResponse::text(418, "teapot");
    });
    QNetworkAccessManager manager;
    // Keeps a proxy configured on the machine out of the way of these local requests.
    manager.setProxy(QNetworkProxy::NoProxy);

    // Built from encoded text so that %2F stays as it is; decoded, it would become a slash and
    // change the path.
    QNetworkRequest post(QUrl::fromEncoded(server.url().toEncoded() + "/v1/a%2Fb?x=1", QUrl::StrictMode));
    post.setRawHeader("X-Custom", "value");
    post.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    auto reply = finish(manager.post(post, "abc"));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
    EXPECT_EQ(reply->readAll(), R"({"echo":"abc"})");
    // A second request on the same (kept-alive) connection.
    auto second = finish(manager.get(QNetworkRequest(server.url())));
    EXPECT_EQ(second->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 418);
    EXPECT_EQ(second->readAll(), "teapot");

    ASSERT_EQ(server.requestCount(), 2);
    const HttpRequest& first = server.requests()[0];
    EXPECT_EQ(first.method, "POST");
    // The target is the raw request line part with its query, while path() cuts at the question
    // mark. Neither decodes %2F.
    EXPECT_EQ(first.target, "/v1/a%2Fb?x=1");
    EXPECT_EQ(first.path(), "/v1/a%2Fb");
    // Header names are looked up without regard to case, as HTTP asks: X-Custom is found as
    // x-custom.
    EXPECT_EQ(first.header("x-custom"), "value");
    EXPECT_EQ(first.header("CONTENT-TYPE"), "application/json");
    EXPECT_FALSE(first.hasHeader("Authorization"));
    EXPECT_EQ(first.body, "abc");
    // The plain server address is requested with the path "/".
    EXPECT_EQ(server.requests()[1].target, "/");
}

TEST(FakeHttpServer, HangAndClose) {
    FakeHttpServer server;
    server.setHandler([](const HttpRequest& request) {
        return request.path() == "/hang" ? HttpResponse::hang() : HttpResponse::closeConnection();
    });
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);

    QUrl closeUrl = server.url();
    closeUrl.setPath(QStringLiteral("/close"));
    auto closed = finish(manager.get(QNetworkRequest(closeUrl)));
    EXPECT_NE(closed->error(), QNetworkReply::NoError);
    // The connection closed before any status line came, so the attribute is unset rather than 0.
    EXPECT_FALSE(closed->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());

    QUrl hangUrl = server.url();
    hangUrl.setPath(QStringLiteral("/hang"));
    // Not passed to finish(), which would report the missing answer as a failure.
    std::unique_ptr<QNetworkReply> hanging(manager.get(QNetworkRequest(hangUrl)));
    // A lower bound, so the wait also ends if the client sent the /close request more than once.
    ASSERT_TRUE(spinUntil([&] { return server.requests().size() >= 2; }, 5s));
    // Here running into the 200 ms limit is the expected outcome: the request has no answer.
    EXPECT_FALSE(spinUntil([&] { return hanging->isFinished(); }, 200ms));
    server.closeAllConnections();
    // Closing the connection from the server side is what finally ends the hanging reply.
    EXPECT_TRUE(spinUntil([&] { return hanging->isFinished(); }, 5s));
}
