// Resolving a connection code against the loopback relay: the code checks, the request, every answer the
// server can give, and the diagnostics events each one leaves.

#include "../API/ApiTestSupport.h"

#include "KivoKit/Auth/PairingCodeClient.h"
#include "KivoKit/HTTP/URLError.h"

#include <QTcpServer>

using namespace KivoKit;
using namespace ApiTest;
using VantorTest::FakeRelay;
using VantorTest::HttpRequest;
using VantorTest::HttpResponse;
using VantorTest::runTask;

namespace {

// Resolves connection codes through PairingCodeClient and compares the result or error, the
// request that reached the relay and the list of logged events. The fixture gives each test a log
// of its own in a temporary directory, so event positions can be checked exactly. answer() scripts
// the relay's reply, failure() runs a resolve that has to fail, and kinds() lists what was logged
// since the last clear. The key below is 32 bytes long, and a test cuts it to 31 to get it
// refused.
const QByteArray terminalKey =
    QByteArray::fromHex("5f1c9a3e0b7d4426a8e1f0c3b2d59e6741a0c8f3d2e1b4a59687706152433425");

// Base64 has no character that JSON needs escaped, so the text can be put between the quotes as it
// is.
HttpResponse keyReply(const QByteArray& key) {
    return HttpResponse::json(200, "{\"publicKey\":\"" + key.toBase64() + "\"}");
}

class PairingCodeTest : public ::testing::Test {
protected:
    // The order of these members matters: the log's file lies in this directory, and the client is
    // built from the relay's address and the log.
    QTemporaryDir dir;
    KivoDiagnostics log{dir.filePath(QStringLiteral("diagnostics.json"))};
    FakeRelay relay;
    PairingCodeClient client{credentialsFor(relay.url(), QStringLiteral("phone-token")), loopbackSession(),
                             log};

    void answer(HttpResponse reply) { relay.script("POST", "/v1/pairing/codes/resolve", {std::move(reply)}); }

    QStringList kinds() const {
        QStringList result;
        for (const auto& event : log.events())
            result << event.kind;
        return result;
    }

    // Expects a PairingCodeError. With any other outcome the test is marked as failed, and the
    // value returned is only there to let the caller's comparison go on.
    PairingCodeError failure(const QString& code) {
        const auto error = errorAs<PairingCodeError>(failureOf(client.resolve(code)));
        if (!error) {
            ADD_FAILURE() << "no PairingCodeError for " << code.toStdString();
            return PairingCodeError(PairingCodeError::invalidResponse);
        }
        return *error;
    }
};

} // namespace

TEST_F(PairingCodeTest, SendsTheTrimmedCodeAndReturnsTheTerminalsKey) {
    answer(keyReply(terminalKey));
    EXPECT_EQ(log.serverURL(), relay.url()); // set by the client's constructor

    const PairingCodeResolution resolution = runTask(client.resolve(QStringLiteral(" 482913\n")));
    // The result carries the trimmed code, the same text as in the request body, and the key
    // decoded from base64.
    EXPECT_EQ(resolution, (PairingCodeResolution{QStringLiteral("482913"), terminalKey}));

    ASSERT_EQ(relay.requests().size(), 1u);
    const HttpRequest& request = relay.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/pairing/codes/resolve");
    EXPECT_EQ(request.header("Authorization"), "Bearer phone-token");
    EXPECT_EQ(request.header("X-Kivo-Client"), "ios/1.0.0");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, R"({"code":"482913"})");

    EXPECT_EQ(kinds(), (QStringList{"pairing.resolve.started", "http", "pairing.resolve.response",
                                    "pairing.resolve.succeeded"}));
    const auto events = log.events();
    // Positions follow the list above: 1 is the "http" event and 2 is the response event, both
    // with path and status.
    EXPECT_EQ(events[1].path, QStringLiteral("/v1/pairing/codes/resolve"));
    EXPECT_EQ(events[1].statusCode, 200);
    EXPECT_EQ(events[2].statusCode, 200);
    EXPECT_EQ(events[2].path, QStringLiteral("/v1/pairing/codes/resolve"));
    // Method and duration belong to the "http" event; the response event leaves them unset.
    EXPECT_FALSE(events[2].method || events[2].durationMilliseconds);
    for (const auto& event : events)
        EXPECT_FALSE(event.rawReason && event.rawReason->contains(QLatin1String("phone-token")));
}

TEST_F(PairingCodeTest, ChecksTheCodeBeforeAnyRequest) {
    answer(keyReply(terminalKey));
    // Five digits, seven digits, a letter, a blank inside, nothing, only blanks, and seven
    // full-width digits. The last one fails for its length and not for its script, since six such
    // digits are accepted below.
    for (const QString& code :
         {QStringLiteral("48291"), QStringLiteral("4829130"), QStringLiteral("48a913"),
          QStringLiteral("482 913"), QString(), QStringLiteral("      "), QStringLiteral("４８２９１３４")}) {
        log.clear();
        EXPECT_EQ(failure(code), PairingCodeError(PairingCodeError::invalidCode)) << code.toStdString();
        // A refused code leaves the started event alone, with no closing event.
        EXPECT_EQ(kinds(), QStringList{"pairing.resolve.started"}) << code.toStdString();
    }
    EXPECT_TRUE(relay.requests().empty());

    // A token that would add headers of its own is not sent.
    const PairingCodeClient forging(credentialsFor(relay.url(), QStringLiteral("t\r\nX-Admin: 1")),
                                    loopbackSession(), log);
    log.clear();
    // The line break in the token would end the Authorization header and begin another one. The
    // code itself is valid, so here a failed event closes the attempt, unlike the refused codes
    // above.
    EXPECT_EQ(errorAs<PairingCodeError>(failureOf(forging.resolve(QStringLiteral("482913")))),
              PairingCodeError(PairingCodeError::invalidResponse));
    EXPECT_EQ(kinds(), (QStringList{"pairing.resolve.started", "pairing.resolve.failed"}));
    EXPECT_TRUE(relay.requests().empty());

    // Any script's digits are numbers; they are sent as typed. Unicode blanks around them are trimmed.
    for (const QString& code : {QStringLiteral("\u0664\u0668\u0662\u0669\u0661\u0663"), // Arabic-Indic
                                QStringLiteral("\u3000４８２９１３\u2028")}) {
        const PairingCodeResolution resolution = runTask(client.resolve(code));
        EXPECT_EQ(resolution.code, code.trimmed());
        // The body is decoded from UTF-8 before comparing, which shows that the digits were not
        // turned into ASCII. Six Arabic-Indic digits take twelve bytes, so the length check has to
        // count characters.
        EXPECT_EQ(QString::fromUtf8(relay.requests().back().body),
                  QStringLiteral("{\"code\":\"%1\"}").arg(code.trimmed()));
    }
}

TEST_F(PairingCodeTest, JoinsTheEndpointToTheServersPath) {
    VantorTest::FakeHttpServer server; // answers under any path
    server.setHandler([](const HttpRequest&) { return keyReply(terminalKey); });
    const QString origin = server.url().toString();
    // The server's own path is kept in front, a slash at its end is not doubled, and a query stays
    // behind the joined path: "/relay/?region=eu" becomes
    // "/relay/v1/pairing/codes/resolve?region=eu".
    const std::vector<std::pair<QString, QByteArray>> cases = {
        {origin, "/v1/pairing/codes/resolve"},
        {origin + "/", "/v1/pairing/codes/resolve"},
        {origin + "/relay/", "/relay/v1/pairing/codes/resolve"},
        {origin + "/relay", "/relay/v1/pairing/codes/resolve"},
        {origin + "/relay/?region=eu", "/relay/v1/pairing/codes/resolve?region=eu"},
    };
    for (const auto& [base, target] : cases) {
        const PairingCodeClient other(credentialsFor(QUrl(base)), loopbackSession(), log);
        runTask(other.resolve(QStringLiteral("482913")));
        EXPECT_EQ(server.requests().back().target, target) << base.toStdString();
    }

    // A port cannot be above 65535, so QUrl treats this address as invalid and the call ends
    // before any request.
    const PairingCodeClient invalid(credentialsFor(QUrl(QStringLiteral("http://127.0.0.1:70000"))),
                                    loopbackSession(), log);
    log.clear();
    EXPECT_EQ(errorAs<PairingCodeError>(failureOf(invalid.resolve(QStringLiteral("482913")))),
              PairingCodeError(PairingCodeError::invalidURL));
    EXPECT_EQ(kinds(), QStringList{"pairing.resolve.started"});
}

TEST_F(PairingCodeTest, MapsEveryAnswerToOneErrorAndOneClosingEvent) {
    struct Case {
        // One reply, the error it must lead to, and the kind of the last event logged for it.
        HttpResponse reply;
        PairingCodeError error;
        const char* closing;
    };
    // For 404 and 410 only a "reason" of exactly "expired" means an expired code; the same word
    // under "error", or written "Expired", gives invalidCode. Other statuses become an HTTP error
    // that carries the server's "error" text where it can be read: 500 keeps "database down",
    // while the HTML page sent with 503 gives none. A 200 can still fail, by a key of the wrong
    // length or one that is not base64.
    const std::vector<Case> cases = {
        {HttpResponse::json(401, R"({"error":"Invalid token"})"),
         PairingCodeError(PairingCodeError::unauthorized), "pairing.resolve.unauthorized"},
        {HttpResponse::json(429, R"({"error":"slow down"})"),
         PairingCodeError(PairingCodeError::tooManyAttempts), "pairing.resolve.rate-limited"},
        {HttpResponse::json(404, R"({"error":"gone","reason":"expired"})"),
         PairingCodeError(PairingCodeError::expired), "pairing.resolve.rejected"},
        {HttpResponse::json(410, R"({"reason":"expired"})"), PairingCodeError(PairingCodeError::expired),
         "pairing.resolve.rejected"},
        {HttpResponse::json(404, R"({"error":"expired"})"), PairingCodeError(PairingCodeError::invalidCode),
         "pairing.resolve.rejected"},
        {HttpResponse::json(410, ""), PairingCodeError(PairingCodeError::invalidCode),
         "pairing.resolve.rejected"},
        {HttpResponse::json(404, R"({"reason":"Expired"})"), PairingCodeError(PairingCodeError::invalidCode),
         "pairing.resolve.rejected"},
        {HttpResponse::json(500, R"({"error":"database down"})"),
         PairingCodeError::makeHTTP(500, QStringLiteral("database down")), "pairing.resolve.rejected"},
        {HttpResponse::text(503, "<html>busy</html>"), PairingCodeError::makeHTTP(503, std::nullopt),
         "pairing.resolve.rejected"},
        {HttpResponse::json(400, R"({"error":7,"reason":"expired"})"),
         PairingCodeError::makeHTTP(400, std::nullopt),
         "pairing.resolve.rejected"}, // a mistyped field spoils the whole error reply
        {keyReply(terminalKey.left(31)), PairingCodeError(PairingCodeError::invalidPublicKey),
         "pairing.resolve.failed"},
        {HttpResponse::json(200, R"({"publicKey":"not base64!"})"),
         PairingCodeError::makeDecoding(QStringLiteral("invalidInput")), "pairing.resolve.failed"},
    };
    for (const Case& c : cases) {
        // Scripts the endpoint anew for each case, and the log is cleared so that the positions
        // below start at the started event.
        answer(c.reply);
        log.clear();
        EXPECT_EQ(failure(QStringLiteral("482913")), c.error) << c.error.what();
        // The response event is logged for each of these replies, also for a 200 whose key turns
        // out to be unusable, because it comes before the body is judged.
        EXPECT_EQ(kinds(), (QStringList{"pairing.resolve.started", "http", "pairing.resolve.response",
                                        QString::fromLatin1(c.closing)}))
            << c.error.what();
        EXPECT_EQ(log.events()[2].statusCode, c.reply.status);
        // The closing event of a rejection or failure names the error; 401 and 429 carry none.
        const bool namesError = QByteArray(c.closing) != "pairing.resolve.unauthorized" &&
                                QByteArray(c.closing) != "pairing.resolve.rate-limited";
        // Checked both ways: a reason must be there for the other closing events and must be
        // absent for these two.
        EXPECT_EQ(log.events().back().rawReason.has_value(), namesError) << c.error.what();
    }

    // A 2xx reply without the key fails with the decoder's own description of what is missing.
    answer(HttpResponse::json(200, R"({"key":"x"})"));
    const PairingCodeError missing = failure(QStringLiteral("482913"));
    EXPECT_EQ(missing.kind, PairingCodeError::decoding);
    // Kept out of the table because only the field name is fixed here, not the full wording of the
    // message.
    EXPECT_TRUE(missing.message && missing.message->contains(QLatin1String("publicKey")));
}

TEST_F(PairingCodeTest, TransportFailuresAndCancellation) {
    // Listening for a moment yields a free port, and closing the server leaves nothing to accept a
    // connection there. The port is read before close(), since serverPort() is 0 afterwards.
    QTcpServer gone;
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost));
    const QUrl closed(QStringLiteral("http://127.0.0.1:%1").arg(gone.serverPort()));
    gone.close();
    const PairingCodeClient unreachable(credentialsFor(closed), loopbackSession(), log);
    log.clear();
    EXPECT_EQ(errorAs<PairingCodeError>(failureOf(unreachable.resolve(QStringLiteral("482913")))),
              PairingCodeError::makeNetwork(URLError::cannotConnectToHost));
    // No answer came, so there is no response event; the "http" event and the closing event both
    // carry the error code.
    EXPECT_EQ(kinds(), (QStringList{"pairing.resolve.started", "http", "pairing.resolve.failed"}));
    EXPECT_EQ(log.events()[1].errorCode, URLError::cannotConnectToHost);
    EXPECT_EQ(log.events()[2].errorCode, URLError::cannotConnectToHost);
    EXPECT_EQ(log.events()[2].errorDomain, QStringLiteral("NSURLErrorDomain"));

    // The caller's cancellation: one "http" event, no closing event, and a cancellation, not an error.
    answer(HttpResponse::hang());
    CancellationSource source;
    log.clear();
    auto pending = client.resolve(QStringLiteral("482913"), source.token());
    // Waits until the relay has the request, so that the cancellation meets a call in progress and
    // not one that has yet to start.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return relay.requests().size() == 1; }));
    source.cancel();
    EXPECT_THROW(runTask(std::move(pending)), CancelledError);
    EXPECT_EQ(kinds(), (QStringList{"pairing.resolve.started", "http"}));
    // The cancellation is still visible in the log, as the reason of the "http" event.
    EXPECT_EQ(log.events()[1].rawReason, QStringLiteral("cancelled"));
}
