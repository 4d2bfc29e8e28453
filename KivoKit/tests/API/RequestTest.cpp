// What the client puts on the wire: URLs byte for byte at the server's request line, headers and bodies.

#include "ApiTestSupport.h"

using namespace KivoKit;
using namespace ApiTest;
using VantorTest::FakeRelay;
using VantorTest::HttpRequest;
using VantorTest::HttpResponse;
using VantorTest::runTask;

// Compares what KivoAPI puts on the wire with literal text. The URL table calls KivoAPI::url
// directly, with no server; the WireTest cases run a client against a loopback relay and mostly
// read the recorded request back through sent(), which ignores the call's result. A test that uses
// sent() first installs a handler, so that the relay has a reply to give. The environment
// registered on this line is handed to GoogleTest during static initialisation, before the tests
// run, and GoogleTest owns and deletes it.
static auto* const isolatedDataHome = ::testing::AddGlobalTestEnvironment(new IsolatedDataHome);

TEST(UrlBuilder, JoinsBasePathAndEncodesEachPiece) {
    struct Case {
        const char* base;
        const char* path;
        // True escapes the path, so a "%" in it becomes "%25" and "/%2F" goes out as "/%252F".
        // False takes the path as already encoded and keeps "%2F" as it is.
        bool encode;
        // An item without a value still goes out as "cursor=". An empty list leaves the base URL's
        // own query in place, while a list with items replaces it: "?keep=1" becomes "?n=v".
        QList<QueryItem> query;
        const char* expected;
    };
    const QList<QueryItem> none;
    const Case cases[] = {
        {"https://h", "/v2/sessions", true, none, "https://h/v2/sessions"},
        {"https://h/", "/v2/sessions", true, none, "https://h/v2/sessions"},
        {"https://h/relay/", "/v2/sessions", true, none, "https://h/relay/v2/sessions"},
        {"https://h/relay", "v2/sessions", true, none, "https://h/relay/v2/sessions"},
        {"https://h/relay//", "/x", true, none, "https://h/relay//x"}, // only one slash comes off
        {"https://h", "//x", true, none, "https://h//x"},
        {"https://h", "/v1/kv/a b", true, none, "https://h/v1/kv/a%20b"},
        {"https://h", "/x?y#z/\u00e9/%2F/~-._", true, none, "https://h/x%3Fy%23z/%C3%A9/%252F/~-._"},
        {"https://h", "/v1//kv", true, none, "https://h/v1//kv"},
        {"https://h", "", true, none, "https://h/"},
        {"https://h/base", "", true, none, "https://h/base/"},
        {"https://h", "/a%2Fb", false, none, "https://h/a%2Fb"},
        {"https://h",
         "/q",
         true,
         {{"limit", QStringLiteral("20")}, {"cursor", std::nullopt}},
         "https://h/q?limit=20&cursor="},
        {"https://h",
         "/q",
         true,
         {{"k", QStringLiteral("a+b/c= d&e")}},
         "https://h/q?k=a%2Bb%2Fc%3D%20d%26e"},
        {"https://h/p?keep=1#frag", "/q", true, none, "https://h/p/q?keep=1#frag"},
        {"https://h/p?keep=1", "/q", true, {{"n", QStringLiteral("v")}}, "https://h/p/q?n=v"},
        {"http://user:pw@h:8080", "/q", true, none, "http://user:pw@h:8080/q"},
    };
    for (const Case& c : cases) {
        const QUrl url =
            KivoAPI::url(QUrl(QString::fromUtf8(c.base)), QString::fromUtf8(c.path), c.encode, c.query);
        // Comparing encoded bytes, not two QUrl values, makes a difference in escaping alone fail
        // the row.
        EXPECT_EQ(url.toEncoded(), QByteArray(c.expected)) << c.base << " + " << c.path;
    }
    EXPECT_THROW(KivoAPI::url(QUrl(), QStringLiteral("/x"), true), KivoAPIError);
    // The base gives up its one slash, so the joined path would be "//x" with no host before it, a
    // form that a URL without an authority cannot hold.
    EXPECT_THROW(KivoAPI::url(QUrl(QStringLiteral("/")), QStringLiteral("//x"), true), KivoAPIError);
    // A path the caller encoded itself must be one: a "#" or "?" would move the rest into a fragment or
    // query.
    for (const char* raw : {"/bad path", "/a#b", "/a?b=1", "/50%", "/%zz", "/\u00e9"})
        EXPECT_THROW(KivoAPI::url(QUrl(QStringLiteral("https://h")), QString::fromUtf8(raw), false),
                     KivoAPIError)
            << raw;
    // Slashes stay bare in the JSON. "\/" would mean the same to a parser but would be other bytes
    // on the wire.
    EXPECT_EQ(KivoAPI::encode(nlohmann::json{{"url", "https://h/a/b"}}), R"({"url":"https://h/a/b"})");
}

// GoogleTest builds a new fixture for each test, so the relay's request list starts empty.
class WireTest : public ::testing::Test {
protected:
    // The relay is declared before the client because the client's credentials take its URL.
    // Members are destroyed in reverse, so the client goes first.
    FakeRelay relay;
    KivoAPI api{credentialsFor(relay.url()), loopbackSession()};

    // The single request the call made.
    template <typename T> HttpRequest sent(QCoro::Task<T> task) {
        // Several calls may share one relay in a test, so the check is for one request more than
        // before, not for a total of one.
        const std::size_t before = relay.requests().size();
        try {
            // Handlers here answer "{}", which some calls cannot decode: machines(), for one,
            // wants an array.
            runTask(std::move(task));
        } catch (const std::exception&) {
            // the reply does not matter here; the request does
        }
        EXPECT_EQ(relay.requests().size(), before + 1);
        return relay.requests().back();
    }
};

TEST_F(WireTest, EndpointsSendTheirExactRequestLines) {
    relay.server().setHandler([](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
    // These three bytes are "+/8A" in base64. They bring in both characters that need escaping in
    // a query value, hence "%2B%2F8A" in the expected line.
    const QByteArray key = QByteArray::fromHex("fbff00");
    const struct {
        // A row holds its call unsent. The loop below runs it, so building the table sends
        // nothing.
        std::function<HttpRequest()> call;
        QByteArray line;
    } cases[] = {
        {[&] { return sent(api.sessions({})); }, "GET /v2/sessions HTTP/1.1"},
        {[&] {
             // Empty, zero and negative values are sent as they are. An item is left out when its
             // optional is absent, as the limit is in the next row.
             return sent(api.sessions({QString(), 0, -1}));
         },
         "GET /v2/sessions?cursor=&limit=0&changedSince=-1 HTTP/1.1"},
        {[&] {
             return sent(api.sessions({QStringLiteral("c/1+"), std::nullopt, 5}));
         },
         "GET /v2/sessions?cursor=c%2F1%2B&changedSince=5 HTTP/1.1"},
        {[&] { return sent(api.activeSessions()); }, "GET /v2/sessions/active HTTP/1.1"},
        {[&] { return sent(api.activeSessions(3)); }, "GET /v2/sessions/active?limit=3 HTTP/1.1"},
        {[&] { return sent(api.latestMessages(QStringLiteral("s 1"), 50)); },
         "GET /v3/sessions/s%201/messages?before_seq=2147483647&limit=50 HTTP/1.1"},
        {[&] { return sent(api.messages(QStringLiteral("s"), MessageQuery::after(-3))); },
         "GET /v3/sessions/s/messages?after_seq=-3 HTTP/1.1"},
        {[&] { return sent(api.messages(QStringLiteral("s"), std::nullopt, 7)); },
         "GET /v3/sessions/s/messages?limit=7 HTTP/1.1"},
        {[&] { return sent(api.deleteSession(QStringLiteral("a/b"))); }, "DELETE /v1/sessions/a/b HTTP/1.1"},
        {[&] { return sent(api.deletePushToken(QStringLiteral("ab/c:d"))); },
         "DELETE /v1/push-tokens/ab%2Fc%3Ad HTTP/1.1"},
        {[&] { return sent(api.getValue(QStringLiteral("a b"))); }, "GET /v1/kv/a%20b HTTP/1.1"},
        {[&] { return sent(api.machine(QStringLiteral("m\u00e9"))); }, "GET /v1/machines/m%C3%A9 HTTP/1.1"},
        {[&] { return sent(api.terminalStatus(key)); },
         "GET /v1/auth/request/status?publicKey=%2B%2F8A HTTP/1.1"},
    };
    // A slash in a session id stays a path separator ("a/b"), while a push token is escaped as a
    // single piece, "/" and ":" included.
    for (const auto& c : cases)
        EXPECT_EQ(c.call().requestLine, c.line);
}

TEST_F(WireTest, BaseUrlWithPathPrefixesEveryEndpoint) {
    relay.server().setHandler([](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
    QUrl base = relay.url();
    // This base ends in a slash and the endpoint's path begins with one. A plain join would ask
    // for "/relay//v1/machines".
    base.setPath(QStringLiteral("/relay/"));
    const KivoAPI prefixed(credentialsFor(base), loopbackSession());
    EXPECT_EQ(sent(prefixed.machines()).requestLine, "GET /relay/v1/machines HTTP/1.1");
}

TEST_F(WireTest, HeadersAndBodies) {
    relay.server().setHandler([](const HttpRequest&) { return HttpResponse::json(200, "{}"); });

    const HttpRequest archive = sent(api.archiveSession(QStringLiteral("s1")));
    EXPECT_EQ(archive.requestLine, "POST /v1/sessions/s1/archive HTTP/1.1");
    // A POST with nothing to say still carries a JSON body, the literal null, and so a content
    // type. The DELETE below has neither.
    EXPECT_EQ(archive.body, "null");
    EXPECT_EQ(archive.header("Content-Type"), "application/json");
    EXPECT_EQ(archive.header("X-Kivo-Client"), "ios/1.0.0");
    EXPECT_EQ(archive.header("Authorization"), "Bearer token-0");

    const HttpRequest remove = sent(api.deleteSession(QStringLiteral("s1")));
    EXPECT_FALSE(remove.hasHeader("Content-Type"));
    EXPECT_TRUE(remove.body.isEmpty());

    // Parsing first means that key order does not matter in these comparisons.
    const auto bodyOf = [](const HttpRequest& request) {
        return nlohmann::json::parse(request.body.toStdString());
    };
    EXPECT_EQ(bodyOf(sent(api.createSession({QStringLiteral("t"), QStringLiteral("m")}))),
              nlohmann::json({{"tag", "t"}, {"metadata", "m"}}));
    const std::vector<OutgoingMessage> two{{QStringLiteral("c1"), QStringLiteral("l1")},
                                           {QStringLiteral("c2"), QStringLiteral("l2")}};
    EXPECT_EQ(bodyOf(sent(api.sendMessages(QStringLiteral("s"), two))),
              nlohmann::json::parse(
                  R"({"messages":[{"content":"c1","localId":"l1"},{"content":"c2","localId":"l2"}]})"));
    // An empty list is still sent, as an empty array.
    EXPECT_EQ(sent(api.sendMessages(QStringLiteral("s"), {})).body, R"({"messages":[]})");
    // The file name travels in the body, so its slash needs no escaping.
    EXPECT_EQ(bodyOf(sent(api.requestAttachmentUpload(QStringLiteral("s"), QStringLiteral("a/b.png"), 12))),
              nlohmann::json({{"filename", "a/b.png"}, {"size", 12}}));
    EXPECT_EQ(sent(api.requestAttachmentUpload(QStringLiteral("s"), QStringLiteral("f"), 1)).requestLine,
              "POST /v1/sessions/s/attachments/request-upload HTTP/1.1");
    EXPECT_EQ(bodyOf(sent(api.registerPushToken(QStringLiteral("p")))), nlohmann::json({{"token", "p"}}));
    // Base64 keeps its "+", "/" and "=" padding here: in a JSON string they need no escaping,
    // unlike in the query of terminalStatus.
    EXPECT_EQ(bodyOf(sent(api.approveTerminal(QByteArray::fromHex("fbff"), QByteArray("ab")))),
              nlohmann::json({{"publicKey", "+/8="}, {"response", "YWI="}}));
    // A mutation without a value leaves the "value" key out altogether; it does not send null.
    EXPECT_EQ(bodyOf(sent(api.mutateValue({QStringLiteral("k"), std::nullopt, 3}))),
              nlohmann::json::parse(R"({"mutations":[{"key":"k","version":3}]})"));
}

TEST_F(WireTest, TokenSources) {
    relay.server().setHandler([](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
    int calls = 0;
    const KivoAPI provided(
        relay.url(),
        [&calls](CancellationToken) -> QCoro::Task<QString> {
            ++calls;
            co_return QStringLiteral("from-provider");
        },
        loopbackSession());
    EXPECT_EQ(sent(provided.machines()).header("Authorization"), "Bearer from-provider");
    EXPECT_EQ(sent(provided.machines()).header("Authorization"), "Bearer from-provider");
    EXPECT_EQ(calls, 2); // asked anew for every request

    const KivoAPI failing(
        relay.url(),
        [](CancellationToken) -> QCoro::Task<QString> {
            // The co_return after the throw cannot be reached, but it makes the lambda a
            // coroutine: the exception is then kept in the task and appears when the task is
            // awaited.
            throw std::runtime_error("no token");
            co_return QString();
        },
        loopbackSession());
    // Taken after the two provider calls, so the last check covers the failing provider and the
    // refused tokens together.
    const std::size_t before = relay.requests().size();
    EXPECT_THROW(runTask(failing.machines()), std::runtime_error);

    // A token that would break the header is refused before anything is sent.
    for (const char* bad : {"a\r\nX-Evil: 1", "a\nb", "a\0b"}) {
        // fromUtf8 with -1 reads up to the terminating NUL, which would cut "a\0b" down to "a". A
        // NUL at index 1 marks that row, and its length of 3 is passed instead.
        const KivoAPI api2(credentialsFor(relay.url(), QString::fromUtf8(bad, bad[1] == '\0' ? 3 : -1)),
                           loopbackSession());
        EXPECT_THROW(runTask(api2.machines()), KivoAPIError);
    }
    // The same NUL token, joined from QString pieces so that it does not depend on the length
    // chosen above.
    const KivoAPI nul(credentialsFor(relay.url(), QStringLiteral("a") + QChar(0) + QStringLiteral("b")),
                      loopbackSession());
    EXPECT_THROW(runTask(nul.machines()), KivoAPIError);
    EXPECT_EQ(relay.requests().size(), before);
}

TEST_F(WireTest, CancelledBeforeTheStartSendsAndRecordsNothing) {
    CancellationSource source;
    source.cancel();
    // The diagnostics are shared by the whole process and may hold events from earlier tests, so
    // they are compared with a count taken here; the relay is new and can be compared with zero.
    const auto events = httpEvents().size();
    EXPECT_THROW(runTask(api.machines(source.token())), CancelledError);
    EXPECT_EQ(relay.requests().size(), 0u);
    EXPECT_EQ(httpEvents().size(), events);
}

TEST_F(WireTest, ConstructionNamesTheServerInTheDiagnostics) {
    const QUrl other(QStringLiteral("https://relay.example/x"));
    const KivoAPI client(credentialsFor(other), loopbackSession());
    // No call is made: constructing the client is enough. The fixture built its own client
    // earlier, so this also shows that the newer URL is the one held.
    EXPECT_EQ(KivoDiagnostics::shared().serverURL(), other);
}
