// One exchange: its outcome, its one diagnostics event, and the failures of the network under it.

#include "ApiTestSupport.h"

#include "KivoKit/API/KivoAPI_p.h"

#include "KivoKit/HTTP/URLError.h"

#include <QTcpServer>

using namespace KivoKit;
using namespace ApiTest;
using namespace std::chrono_literals;
using VantorTest::FakeRelay;
using VantorTest::HttpRequest;
using VantorTest::HttpResponse;
using VantorTest::runTask;

namespace {

// Runs single calls against a relay with canned replies and checks what the caller gets together
// with the diagnostics event and the log lines. answer() sets the reply, outcomeOf() runs the task
// and sorts its failure into an Outcome, and httpEvents() gives the recorded events. Those events
// outlive a test, so the checks compare with an earlier count or look at the newest one, while the
// relay, client and log start fresh with the fixture. A reply stays in force until the next
// answer(), so it has to be set before the call it is meant for.
class TransportTest : public ::testing::Test {
protected:
    FakeRelay relay;
    // Declared before the client, whose logger appends to it through the captured this, so the
    // list outlives the client.
    QStringList logLines;
    KivoAPI api{credentialsFor(relay.url()), loopbackSession(),
                KivoAPILogger([this](const QString& line) { logLines << line; })};

    // The same reply goes to any method and path. It is captured by value, so a temporary may be
    // passed in.
    void answer(HttpResponse response) {
        relay.server().setHandler([response](const HttpRequest&) { return response; });
    }
};

// What a call ended with, in one comparable shape.
struct Outcome {
    std::optional<KivoAPIError> apiError;
    // Set when a DecodingError reaches the caller as it is, as from sessions(); a failure the
    // transport wraps appears in apiError with the kind decoding.
    std::optional<DecodingError::Kind> pageError;
    // False with both errors empty means that some other exception ended the call.
    bool succeeded = false;
};

// The call's value is dropped, which lets tasks of different result types share one Outcome. Tests
// that need the value use runTask.
template <typename T> Outcome outcomeOf(QCoro::Task<T> task) {
    Outcome outcome;
    const std::exception_ptr failure = failureOf(std::move(task));
    outcome.succeeded = !failure;
    outcome.apiError = errorAs<KivoAPIError>(failure);
    if (const auto page = errorAs<DecodingError>(failure))
        outcome.pageError = page->kind;
    return outcome;
}

} // namespace

TEST_F(TransportTest, RefusedRepliesCarryTheServersMessage) {
    // Twice the 500 bytes that are kept of a body, so the 502 row must come back cut in half.
    const QByteArray thousand(1000, 'x');
    // 499 letters and a two-byte character make 501 bytes. The cut at 500 leaves a lone C3, which
    // is not valid UTF-8, and the placeholder then replaces the whole text, not just its last
    // character.
    const QByteArray cutInCharacter = QByteArray(499, 'a') + "\xC3\xA9"; // byte 500 is half of é
    // The "error" field is the message when it is a string, even an empty one. When it is null, a
    // number or missing, the raw body takes its place.
    const struct {
        HttpResponse reply;
        KivoAPIError expected;
    } cases[] = {
        {HttpResponse::json(401, "not json at all"), KivoAPIError(KivoAPIError::unauthorized)},
        {HttpResponse::json(404, R"({"error":"not found"})"),
         KivoAPIError::makeHTTP(404, QStringLiteral("not found"))},
        {HttpResponse::json(400, R"({"error":""})"), KivoAPIError::makeHTTP(400, QString(""))},
        {HttpResponse::json(500, R"({"error":null})"),
         KivoAPIError::makeHTTP(500, QStringLiteral(R"({"error":null})"))},
        {HttpResponse::json(500, R"({"other":1})"),
         KivoAPIError::makeHTTP(500, QStringLiteral(R"({"other":1})"))},
        {HttpResponse::json(500, R"({"error":7})"),
         KivoAPIError::makeHTTP(500, QStringLiteral(R"({"error":7})"))},
        {HttpResponse::text(502, thousand),
         KivoAPIError::makeHTTP(502, QString::fromLatin1(thousand.left(500)))},
        {HttpResponse::text(503, cutInCharacter),
         KivoAPIError::makeHTTP(503, QStringLiteral("<non-utf8 body>"))},
        {HttpResponse::text(500, "\xFF\xFE"), KivoAPIError::makeHTTP(500, QStringLiteral("<non-utf8 body>"))},
        {HttpResponse::text(500, ""), KivoAPIError::makeHTTP(500, QString(""))},
        {HttpResponse::text(304, ""), KivoAPIError::makeHTTP(304, QString(""))},
        // A 1xx reply has no body in HTTP: whatever follows it is not read as one.
        {HttpResponse::rawBytes("HTTP/1.1 199 Odd\r\nContent-Length: 2\r\n\r\nhi"),
         KivoAPIError::makeHTTP(199, QString(""))},
    };
    for (const auto& c : cases) {
        answer(c.reply);
        const auto before = httpEvents().size();
        const Outcome outcome = outcomeOf(api.deleteSession(QStringLiteral("s")));
        ASSERT_TRUE(outcome.apiError) << c.reply.status;
        EXPECT_EQ(*outcome.apiError, c.expected) << outcome.apiError->what() << " vs " << c.expected.what();
        const auto events = httpEvents();
        ASSERT_EQ(events.size(), before + 1);
        // The unauthorized kind stands for 401 without going through makeHTTP, so the status for
        // that row is written out here.
        EXPECT_EQ(events.back().statusCode, c.expected.kind == KivoAPIError::http ? c.expected.status : 401);
        // A refusal is still an answered exchange: its event has a status, but no reason and no
        // error code.
        EXPECT_FALSE(events.back().rawReason || events.back().errorCode);
    }
    // Log lines are for decoding trouble; a refused reply adds none.
    EXPECT_TRUE(logLines.isEmpty());
}

TEST_F(TransportTest, SuccessfulBodiesDecodeByTheReplyTypesRule) {
    // 204 with no body: the empty success reply.
    answer(HttpResponse::text(204, ""));
    EXPECT_EQ(runTask(api.deleteSession(QStringLiteral("s"))), SuccessResponse::empty());
    EXPECT_EQ(httpEvents().back().statusCode, 204);

    // White space is not empty: it is decoded, and fails.
    answer(HttpResponse::json(200, " \n"));
    // The body is two bytes of white space, so the rule for an empty reply does not apply and the
    // JSON parser finds no value.
    const Outcome blank = outcomeOf(api.deleteSession(QStringLiteral("s")));
    ASSERT_TRUE(blank.apiError);
    EXPECT_EQ(blank.apiError->kind, KivoAPIError::decoding);
    ASSERT_EQ(logLines.size(), 1);
    EXPECT_EQ(logLines[0], QStringLiteral("KivoAPI decoding failed for DELETE /v1/sessions/s: ") +
                               *blank.apiError->message);

    // An empty 200 for a record: one log line naming the call as the caller wrote it, the same text in the
    // error.
    logLines.clear();
    // An empty body was a success for deleteSession's 204 above, but a session record cannot be
    // built from nothing.
    answer(HttpResponse::json(200, ""));
    const Outcome empty = outcomeOf(api.createSession({QStringLiteral("t"), QStringLiteral("m")}));
    ASSERT_TRUE(empty.apiError);
    EXPECT_EQ(empty.apiError->kind, KivoAPIError::decoding);
    ASSERT_EQ(logLines.size(), 1);
    EXPECT_TRUE(logLines[0].startsWith(QStringLiteral("KivoAPI decoding failed for POST /v1/sessions: ")));
    EXPECT_TRUE(logLines[0].endsWith(*empty.apiError->message));
    // The event describes the exchange, not the decoding: it keeps the 200 and gives no reason,
    // although the call failed.
    EXPECT_EQ(httpEvents().back().statusCode, 200);
    EXPECT_FALSE(httpEvents().back().rawReason);

    // A page decodes itself: its own error comes through unchanged and the transport logs nothing.
    logLines.clear();
    // The empty 200 set above is still the reply here.
    const Outcome page = outcomeOf(api.sessions({}));
    EXPECT_FALSE(page.apiError);
    EXPECT_EQ(page.pageError, DecodingError::Kind::invalidJSON);
    EXPECT_TRUE(logLines.isEmpty());

    // An optional reply: null is absent, a record is present, an empty body fails.
    answer(HttpResponse::json(200, "null"));
    EXPECT_EQ(runTask(api.getValue(QStringLiteral("k"))), std::nullopt);
    answer(HttpResponse::json(200, R"({"key":"k","value":"v","version":4})"));
    EXPECT_EQ(runTask(api.getValue(QStringLiteral("k"))),
              (KeyValueResponse{QStringLiteral("k"), QStringLiteral("v"), 4}));
    answer(HttpResponse::json(404, R"({"error":"gone"})"));
    // getValue reads a 404 as "no such key" and returns nothing, where deleteSession reports it as
    // an error. Other refusals, such as the 500 below, still fail.
    EXPECT_EQ(runTask(api.getValue(QStringLiteral("k"))), std::nullopt);
    answer(HttpResponse::json(500, "{}"));
    EXPECT_EQ(outcomeOf(api.getValue(QStringLiteral("k"))).apiError,
              KivoAPIError::makeHTTP(500, QStringLiteral("{}")));
    answer(HttpResponse::json(200, ""));
    EXPECT_EQ(outcomeOf(api.getValue(QStringLiteral("k"))).apiError->kind, KivoAPIError::decoding);
}

TEST_F(TransportTest, NetworkFailuresMapToUrlErrorCodes) {
    // Port 0 asks the system for a free port. Once the listener is closed nothing answers there,
    // so a connection is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 deadPort = closed.serverPort();
    closed.close();
    const KivoAPI unreachable(credentialsFor(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(deadPort))),
                              loopbackSession());

    const struct {
        // The row's lambda sets its reply and then starts its call, so the loop has to invoke the
        // rows one at a time.
        std::function<QCoro::Task<std::vector<Machine>>()> call;
        int code;
    } cases[] = {
        {[&] {
             answer(HttpResponse::closeConnection());
             return api.machines();
         },
         URLError::networkConnectionLost},
        // The status came, the body was cut short: a lost connection, never a short body.
        {[&] {
             answer(HttpResponse::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[]"));
             return api.machines();
         },
         URLError::networkConnectionLost},
        {[&] { return unreachable.machines(); }, URLError::cannotConnectToHost},
    };
    for (const auto& c : cases) {
        const auto before = httpEvents().size();
        const Outcome outcome = outcomeOf(c.call());
        ASSERT_TRUE(outcome.apiError);
        EXPECT_EQ(*outcome.apiError, KivoAPIError::makeNetwork(c.code)) << outcome.apiError->what();
        const auto events = httpEvents();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().errorCode, c.code);
        EXPECT_EQ(events.back().errorDomain, QStringLiteral("NSURLErrorDomain"));
        // This holds even for the row cut short after its 200 had arrived: a network failure is
        // recorded by its code, without the status.
        EXPECT_FALSE(events.back().statusCode);
    }
}

TEST_F(TransportTest, OwnTimeoutIsATimeoutAndCallerCancellationStaysACancellation) {
    // The time-out sleeps on this clock, so 20 seconds pass without real waiting. The session gets
    // its address, so it is declared before the client.
    ManualClock clock;
    const KivoAPI slow(credentialsFor(relay.url()), loopbackSession(20s, &clock));
    answer(HttpResponse::hang());

    // QCoro tasks start when they are created, so the exchange is under way before anything awaits
    // it.
    auto timing = slow.machines();
    // Both conditions matter: if the clock moved before the time-out had begun its sleep, that
    // advance would not count towards it and the hanging call would not end.
    ASSERT_TRUE(
        VantorTest::spinUntil([&] { return relay.requests().size() == 1 && clock.pendingSleeps() == 1; }));
    clock.advance(20s);
    const Outcome timedOut = outcomeOf(std::move(timing));
    EXPECT_EQ(timedOut.apiError, KivoAPIError::makeNetwork(URLError::timedOut));
    EXPECT_EQ(httpEvents().back().errorCode, URLError::timedOut);

    CancellationSource source;
    auto cancelled = slow.machines(source.token());
    // The first call's request is still in the list, so two means that this one has reached the
    // server and the cancellation meets a running exchange.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return relay.requests().size() == 2; }));
    source.cancel();
    EXPECT_THROW(runTask(std::move(cancelled)), CancelledError);
    const KivoDiagnosticEvent event = httpEvents().back();
    // A call cancelled after it has started still leaves an event, marked by its reason, with
    // neither an error code nor a status.
    EXPECT_EQ(event.rawReason, QStringLiteral("cancelled"));
    EXPECT_FALSE(event.errorCode || event.statusCode);
}

TEST_F(TransportTest, RequestsWithoutMethodOrUrlAreRecordedAsGetAndAboutBlank) {
    HTTPRequest request; // no URL, no method: refused unsent, still one event
    // The transport is called directly because the client's endpoints fill in a URL and a method
    // themselves.
    auto call = KivoAPIPrivate::transport<SuccessResponse>(request, loopbackSession(),
                                                           KivoAPILogger::disabled(), QString());
    EXPECT_EQ(outcomeOf(std::move(call)).apiError, KivoAPIError::makeNetwork(URLError::unsupportedURL));
    EXPECT_EQ(httpEvents().back().method, QStringLiteral("GET"));
    EXPECT_EQ(httpEvents().back().path, QStringLiteral("blank"));
}

TEST_F(TransportTest, RedirectsCarryingTheTokenStayWithinTheOrigin) {
    FakeRelay other;
    // This reply would satisfy machines(), so a redirect that was followed would show up as a
    // success.
    other.server().setHandler([](const HttpRequest&) { return HttpResponse::json(200, "[]"); });
    HttpResponse redirect = HttpResponse::text(302, "");
    // The other relay listens on a port of its own, which makes it a different origin.
    redirect.headers.append({"Location", other.url().toEncoded() + "/v1/machines"});
    answer(redirect);
    const Outcome outcome = outcomeOf(api.machines());
    ASSERT_TRUE(outcome.apiError);
    EXPECT_EQ(outcome.apiError->kind, KivoAPIError::http);
    // The redirect that was not followed becomes the answer itself, and its 302 is reported like
    // any other refusal.
    EXPECT_EQ(outcome.apiError->status, 302);
    EXPECT_EQ(other.requests().size(), 0u);
}

TEST_F(TransportTest, MachineListDecodesTolerantly) {
    // An object around the list is not unwrapped: the top level has to be the array.
    answer(HttpResponse::json(200, R"({"machines":[]})"));
    EXPECT_EQ(outcomeOf(api.machines()).apiError,
              KivoAPIError::makeDecoding(QStringLiteral("machines is not an array")));
    answer(HttpResponse::json(200, "[]"));
    EXPECT_TRUE(runTask(api.machines()).empty());
    EXPECT_TRUE(logLines.isEmpty());
    const QByteArray machine =
        R"({"id":"m1","metadataVersion":1,"daemonStateVersion":0,"active":true,"activeAt":1,
                                   "createdAt":1,"updatedAt":2})";
    // The middle record has a number for its id and lacks the other fields, so it is skipped. The
    // two good ones are identical and both are kept: the list is not reduced by id.
    answer(HttpResponse::json(200, "[" + machine + R"(,{"id":5},)" + machine + "]"));
    EXPECT_EQ(runTask(api.machines()).size(), 2u);
    // The log gets one line with the number skipped, and the call still succeeds.
    EXPECT_EQ(logLines, QStringList{QStringLiteral("KivoAPI skipped 1 machine record(s)")});
    answer(HttpResponse::json(200, "[oops"));
    // Text that is not JSON at all fails the whole call with a DecodingError, unlike the
    // well-formed object above, which gave a KivoAPIError.
    EXPECT_EQ(outcomeOf(api.machines()).pageError, DecodingError::Kind::invalidJSON);
}
