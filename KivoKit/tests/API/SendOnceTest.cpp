// A request goes on the wire at most once per call: when the server reads it and drops the connection before
// any reply byte, the caller gets the lost connection, and the server never sees the request a second time.
// A HEAD, sent the same way, ends with its reply's headers.

#include "ApiTestSupport.h"

#include "KivoKit/HTTP/URLError.h"
#include "KivoKit/Support/Clock.h"

using namespace KivoKit;
using namespace ApiTest;
using VantorTest::FakeRelay;
using VantorTest::HttpResponse;
using VantorTest::runTask;

namespace {

// The URLError code a failed call carries, whether the REST client wrapped it or a transfer passed it on.
std::optional<int> lostConnectionCode(std::exception_ptr failure) {
    if (const auto api = errorAs<KivoAPIError>(failure); api && api->kind == KivoAPIError::network)
        return api->urlErrorCode;
    if (const auto url = errorAs<URLError>(failure))
        return url->code;
    return std::nullopt;
}

struct Call {
    const char* name;
    QByteArray method;
    QByteArray path;
    std::function<std::exception_ptr(const KivoAPI&, const QUrl&)> run;
};

// An upload to the test server's "/upload", granted with `method`.
std::function<std::exception_ptr(const KivoAPI&, const QUrl&)> upload(QString method) {
    return [method](const KivoAPI& api, const QUrl& server) {
        const AttachmentUploadResponse grant{
            QStringLiteral("r"), server.toString() + QStringLiteral("/upload"), method, std::nullopt};
        return failureOf(api.uploadAttachment("bytes", grant));
    };
}

const Call calls[] = {
    {"GET sessions", "GET", "/v2/sessions",
     [](const KivoAPI& api, const QUrl&) {
         return failureOf(api.sessions({}));
     }},
    {"POST messages", "POST", "/v3/sessions/s1/messages",
     [](const KivoAPI& api, const QUrl&) {
         return failureOf(
             api.sendMessages(QStringLiteral("s1"), {{QStringLiteral("AA=="), QStringLiteral("l1")}}));
     }},
    {"DELETE session", "DELETE", "/v1/sessions/s1",
     [](const KivoAPI& api, const QUrl&) {
         return failureOf(api.deleteSession(QStringLiteral("s1")));
     }},
    {"PUT attachment", "PUT", "/upload", upload(QStringLiteral("PUT"))},
    {"POST attachment form", "POST", "/upload", upload(QStringLiteral("POST"))},
    {"GET attachment", "GET", "/blob",
     [](const KivoAPI& api, const QUrl& server) {
         return failureOf(api.downloadAttachment(server.toString() + QStringLiteral("/blob")));
     }},
    {"HEAD", "HEAD", "/head",
     [](const KivoAPI& api, const QUrl& server) {
         return failureOf(headExchange(api.session(), QUrl(server.toString() + QStringLiteral("/head"))));
     }},
};

} // namespace

TEST(SendOnceTest, AConnectionDroppedBeforeTheReplyFailsTheCallAfterOneSend) {
    for (const bool keptAlive : {false, true}) {
        for (const Call& call : calls) {
            FakeRelay relay;
            const KivoAPI api(credentialsFor(relay.url()), loopbackSession());
            if (keptAlive) {
                relay.script("GET", "/v1/machines", {HttpResponse::json(200, "[]")});
                runTask(api.machines());
            }
            relay.script(call.method, call.path, {HttpResponse::closeConnection()});

            const std::exception_ptr failure = call.run(api, relay.url());

            const std::string label = std::string(call.name) + (keptAlive ? ", kept-alive" : ", fresh");
            EXPECT_EQ(lostConnectionCode(failure), URLError::networkConnectionLost) << label;
            EXPECT_EQ(relay.requestsTo(call.path).size(), 1u) << label;
            EXPECT_EQ(relay.server().connectionCount(), 1) << label;
        }
    }
}

TEST(SendOnceTest, AnsweredExchangesKeepSharingOneConnection) {
    FakeRelay relay;
    const KivoAPI api(credentialsFor(relay.url()), loopbackSession());
    relay.script("GET", "/v1/machines", {HttpResponse::json(200, "[]")});
    relay.script("POST", "/v3/sessions/s1/messages", {HttpResponse::json(200, R"({"messages":[]})")});

    runTask(api.machines());
    runTask(api.sendMessages(QStringLiteral("s1"), {{QStringLiteral("AA=="), QStringLiteral("l1")}}));
    runTask(api.machines());

    EXPECT_EQ(relay.requests().size(), 3u);
    EXPECT_EQ(relay.server().connectionCount(), 1);
}

// Its headers announce a body that a reply to HEAD never has: the exchange ends with them, without waiting
// for a time-out (which the manual clock would never let come), and the session goes on as before.
TEST(SendOnceTest, AHeadEndsWithItsHeadersWhateverLengthTheyAnnounce) {
    FakeRelay relay;
    ManualClock clock;
    const URLSession session = loopbackSession(std::chrono::seconds(5), &clock);
    const HttpResponse announced = HttpResponse::text(200, "a body of 21 bytes...");
    relay.script("HEAD", "/head", {announced});
    relay.script("GET", "/head", {announced});

    const HTTPResponse head = runTask(headExchange(session, QUrl(relay.url().toString() + "/head")));

    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
    EXPECT_EQ(relay.requestsTo("/head").size(), 1u);

    HTTPRequest get;
    get.url = QUrl(relay.url().toString() + "/head");
    const HTTPResponse body = runTask(performExchange(get, session));
    EXPECT_EQ(body.status, 200);
    EXPECT_EQ(body.body, "a body of 21 bytes...");
}
