// A request goes on the wire at most once per call: when the server reads it and drops the connection before
// any reply byte, the caller gets the lost connection, and the server never sees the request a second time.

#include "ApiTestSupport.h"

#include "KivoKit/HTTP/URLError.h"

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
