// Paging loops, the refresh-and-resend after a 401, attachment transfers and the key-value store.

#include "ApiTestSupport.h"

#include "KivoKit/API/KivoAPI_p.h"
#include "KivoKit/Auth/AuthenticatedAPI.h"
#include "KivoKit/HTTP/URLError.h"

#include <QRegularExpression>

using namespace KivoKit;
using namespace ApiTest;
using VantorTest::FakeRelay;
using VantorTest::HttpRequest;
using VantorTest::HttpResponse;
using VantorTest::runTask;

namespace {

// Each test sets up replies on a local HTTP server, runs client calls through runTask, and checks
// what comes back and what the server received. The builders here make session and message pages,
// and EndpointTest pairs a relay with a client holding fixed credentials. RefreshTest adds an auth
// session whose first token the relay refuses, so a call has to renew before it can succeed.
// Replies must be in place before the call that uses them. Where earlier calls would upset a
// count, a test clears the recorded requests or notes their number first.
QByteArray sessionJson(const QString& id) {
    return QStringLiteral(R"({"id":"%1","seq":1,"createdAt":1,"updatedAt":1,"active":true,"activeAt":1,)"
                          R"("metadataVersion":0,"agentStateVersion":0})")
        .arg(id)
        .toUtf8();
}

// A null cursor leaves nextCursor out, while an empty string writes it as "". Paging treats the
// two differently: the first ends the list, the second leads to one more request with an empty
// cursor.
QByteArray pageJson(const QStringList& ids, const char* cursor) {
    QByteArrayList sessions;
    for (const QString& id : ids)
        sessions << sessionJson(id);
    QByteArray json = "{\"sessions\":[" + sessions.join(',') + "]";
    if (cursor)
        json += ",\"nextCursor\":\"" + QByteArray(cursor) + "\"";
    return json + "}";
}

// hasMore has three states, because a reply without the field is a case of its own. Messages keep
// the order given, so {11, 13, 12} makes an unsorted page.
QByteArray messagesJson(std::initializer_list<int> seqs, std::optional<bool> hasMore) {
    QByteArrayList messages;
    // One arg() call fills both %1 places, so seq 11 also gets the id m11.
    for (int seq : seqs)
        messages << QStringLiteral(R"({"id":"m%1","seq":%1,"content":{"t":"encrypted","c":"AA=="},)"
                                   R"("createdAt":1,"updatedAt":1})")
                        .arg(seq)
                        .toUtf8();
    QByteArray json = "{\"messages\":[" + messages.join(',') + "]";
    if (hasMore)
        json += *hasMore ? ",\"hasMore\":true" : ",\"hasMore\":false";
    return json + "}";
}

// Keeps the order, so comparing the ids also checks the order in which pages were joined.
std::vector<QString> idsOf(const std::vector<Session>& sessions) {
    std::vector<QString> ids;
    for (const auto& session : sessions)
        ids.push_back(session.id);
    return ids;
}

// Googletest builds a new fixture for each test, so replies and recorded requests do not carry
// over from one test to the next.
class EndpointTest : public ::testing::Test {
protected:
    // Must stay above api: members are initialised in declaration order, and api takes its server
    // address from relay.url().
    FakeRelay relay;
    KivoAPI api{credentialsFor(relay.url()), loopbackSession()};
};

} // namespace

// The cursors run: none, c1, c2, empty, then c1 again. The fourth reply names a cursor that was
// already followed, so the loop stops and drops that whole page, which is why "d" is missing.
// Without that check this relay would keep the client going round for ever.
TEST_F(EndpointTest, AllSessionsFollowsCursorsUntilNoneOrARepeat) {
    relay.handle("GET", "/v2/sessions", [](const HttpRequest& request) {
        const QByteArray target = request.target;
        if (!target.contains("cursor="))
            return HttpResponse::json(200, pageJson({"a", "b"}, "c1"));
        if (target.contains("cursor=c1"))
            return HttpResponse::json(200, pageJson({}, "c2")); // an empty page does not end the loop
        if (target.contains("cursor=c2"))
            return HttpResponse::json(200, pageJson({"c"}, ""));
        // An empty cursor appears as cursor= directly before the & of limit, so this match depends
        // on cursor being written ahead of limit.
        if (target.contains("cursor=&"))
            return HttpResponse::json(200, pageJson({"d"}, "c1")); // repeats: "d" is not added
        // A cursor the test does not expect becomes a failed call instead of an endless or
        // silently shorter list.
        return HttpResponse::json(500, "{}");
    });
    EXPECT_EQ(idsOf(runTask(api.allSessions(2))), (std::vector<QString>{"a", "b", "c"}));
    // ASSERT rather than EXPECT, because the lines below index into the list and must not run when
    // it is shorter.
    ASSERT_EQ(relay.requests().size(), 4u);
    EXPECT_EQ(relay.requests()[0].target, "/v2/sessions?limit=2");
    EXPECT_EQ(relay.requests()[3].target, "/v2/sessions?cursor=&limit=2");
}

TEST_F(EndpointTest, PagingStopsAtTheEndAndAFailureDropsEverything) {
    // With no nextCursor at all, one request is enough, even though the page holds 1 session
    // against a limit of 5.
    relay.script("GET", "/v2/sessions", {HttpResponse::json(200, pageJson({"only"}, nullptr))});
    EXPECT_EQ(idsOf(runTask(api.allSessions(5))), std::vector<QString>{"only"});
    EXPECT_EQ(relay.requests().size(), 1u);

    // The first page succeeds and the second fails. The call ends with the 503 and its "busy"
    // text, and the caller does not get the partial list with "a".
    relay.script(
        "GET", "/v2/sessions",
        {HttpResponse::json(200, pageJson({"a"}, "n")), HttpResponse::json(503, R"({"error":"busy"})")});
    // errorAs gives an empty optional when nothing was thrown or the type differs, and an empty
    // optional never equals an error, so the comparison below covers those cases too.
    const auto failure = errorAs<KivoAPIError>(failureOf(api.allSessions(5)));
    EXPECT_EQ(failure, KivoAPIError::makeHTTP(503, QStringLiteral("busy")));

    // The active list is a single page: its cursor is not followed, and "x" is returned once.
    relay.script("GET", "/v2/sessions/active", {HttpResponse::json(200, pageJson({"x"}, "ignored"))});
    EXPECT_EQ(idsOf(runTask(api.activeSessions())), std::vector<QString>{"x"});
}

// The first page's highest seq is 13 although its last entry is 12, so the next request asks for
// after_seq=13. Going by the last entry would fetch 13 again. The second page's highest seq is 13
// as well, which is no advance, so the loop ends despite hasMore being true.
TEST_F(EndpointTest, AllMessagesMovesForwardByTheHighestSeqOnly) {
    relay.handle("GET", "/v3/sessions/s/messages", [](const HttpRequest& request) {
        // The closing & stops after_seq=10 from also matching a longer number such as 100. It
        // relies on limit following after_seq.
        if (request.target.contains("after_seq=10&"))
            return HttpResponse::json(200, messagesJson({11, 13, 12}, true));
        if (request.target.contains("after_seq=13&"))
            return HttpResponse::json(200, messagesJson({13}, true)); // no progress: stop, keep the page
        return HttpResponse::json(500, "{}");
    });
    const auto all = runTask(api.allMessages(QStringLiteral("s"), 10, 3));
    std::vector<std::int64_t> seqs;
    for (const auto& message : all)
        seqs.push_back(message.seq);
    // 13 appears twice because pages are joined without removing duplicates.
    EXPECT_EQ(seqs, (std::vector<std::int64_t>{11, 12, 13, 13})); // each page sorted by seq
    ASSERT_EQ(relay.requests().size(), 2u);
    EXPECT_EQ(relay.requests()[1].target, "/v3/sessions/s/messages?after_seq=13&limit=3");

    // Two more ways to end after one request: an empty page, even one that claims hasMore, and a
    // page that leaves hasMore out.
    for (const QByteArray& last : {messagesJson({}, true), messagesJson({5, 6}, std::nullopt)}) {
        relay.server().clearRequests();
        // The handler stays in the relay after this pass of the loop, so it holds its own copy of
        // the body.
        relay.handle("GET", "/v3/sessions/s/messages",
                     [last](const HttpRequest&) { return HttpResponse::json(200, last); });
        runTask(api.allMessages(QStringLiteral("s"), 0, 3));
        EXPECT_EQ(relay.requests().size(), 1u);
    }
}

// The members build on one another in declaration order: session needs the relay's address and the
// store, and bound needs session.
class RefreshTest : public EndpointTest {
protected:
    std::shared_ptr<InMemoryCredentialStore> store = std::make_shared<InMemoryCredentialStore>();
    std::shared_ptr<AuthSession> session = AuthSession::create(
        credentialsFor(relay.url(), QStringLiteral("stale")), store, KivoAuth(loopbackSession()));
    KivoAPI bound = authenticatedAPI(session, loopbackSession());

    // The refusal goes by token, not by script: a request with "stale" gets a 401, and the
    // scripted empty list is served once a renewed token arrives.
    void SetUp() override {
        relay.refuseToken("stale");
        relay.script("GET", "/v1/machines", {HttpResponse::json(200, "[]")});
    }
};

// The resend must be the same request apart from its token, hence the comparison of body and
// target. The new token must also end up in the session, or the next call would start with the
// stale one again.
TEST_F(RefreshTest, A401RenewsOnceAndResendsOnce) {
    // The diagnostics log is shared by the whole process, so the test measures how far it grows
    // and not its size.
    const auto before = httpEvents().size();
    EXPECT_TRUE(runTask(bound.machines()).empty());
    const auto machines = relay.requestsTo("/v1/machines");
    ASSERT_EQ(machines.size(), 2u);
    EXPECT_EQ(machines[0].header("Authorization"), "Bearer stale");
    EXPECT_EQ(machines[1].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(machines[1].body, machines[0].body);
    EXPECT_EQ(machines[1].target, machines[0].target);
    EXPECT_EQ(relay.loginCount(), 1);
    EXPECT_EQ(session->token(), QStringLiteral("token-1"));
    EXPECT_EQ(httpEvents().size(), before + 3); // refused, login, resent
}

TEST_F(RefreshTest, ASecond401FailsWithoutAnotherRenewal) {
    // The relay now refuses the renewed token as well. The sequence is 401, login, 401, and there
    // it stops: two machine requests, one login, and the plain unauthorized error.
    relay.refuseToken("token-1");
    EXPECT_EQ(errorAs<KivoAPIError>(failureOf(bound.machines())), KivoAPIError(KivoAPIError::unauthorized));
    EXPECT_EQ(relay.requestsTo("/v1/machines").size(), 2u);
    EXPECT_EQ(relay.loginCount(), 1);
}

TEST_F(RefreshTest, TheRenewalsErrorReplacesUnauthorized) {
    // An invalidated session cannot renew, so the 401 is followed by neither a login nor a resend.
    // The caller sees why the renewal failed instead of a bare unauthorized.
    session->invalidate();
    EXPECT_EQ(errorAs<AuthSessionError>(failureOf(bound.machines())),
              AuthSessionError(AuthSessionError::invalidated));
    EXPECT_EQ(relay.requestsTo("/v1/machines").size(), 1u);

    // Other statuses and clients without an auth session never renew.
    relay.script("GET", "/v1/machines", {HttpResponse::json(500, "{}")});
    // This session holds token-0, which the relay accepts, so the call reaches the scripted 500.
    const auto fresh = AuthSession::create(credentialsFor(relay.url()), store, KivoAuth(loopbackSession()));
    EXPECT_EQ(errorAs<KivoAPIError>(failureOf(authenticatedAPI(fresh, loopbackSession()).machines()))->status,
              500);
    // The same refused token, but in fixed credentials: there is nothing to renew with, and the
    // 401 comes back as unauthorized.
    const KivoAPI fixed(credentialsFor(relay.url(), QStringLiteral("stale")), loopbackSession());
    relay.script("GET", "/v1/machines", {HttpResponse::json(200, "[]")});
    EXPECT_EQ(errorAs<KivoAPIError>(failureOf(fixed.machines())), KivoAPIError(KivoAPIError::unauthorized));
    // Covers all three calls above, including the one on the invalidated session.
    EXPECT_EQ(relay.loginCount(), 0);
}

// The token goes to the server's own origin: its scheme, its host as written, and its port, a scheme's
// default port written out or left out alike.
TEST(AttachmentTokenRuleTest, OnlyTheServersSchemeHostAndPortGetTheToken) {
    // Calls the rule directly, so hosts and schemes can be covered that no local server could
    // answer for. The /relay row shows that the server's path plays no part.
    const struct {
        const char* server;
        const char* target;
        bool carriesToken;
    } cases[] = {
        {"https://api.example", "https://api.example/f", true},
        {"https://api.example", "https://api.example:443/f", true}, // the default port written out
        {"https://api.example:443", "https://api.example/f", true}, // and left out
        {"https://api.example", "https://api.example:8443/f", false},
        {"https://api.example", "http://api.example/f", false}, // never in clear text
        {"https://api.example", "http://api.example:443/f", false},
        {"http://api.example", "https://api.example/f", false},  // another scheme
        {"https://api.example", "https://API.example/f", false}, // the host as written
        {"https://api.example", "https://files.example/f", false},
        {"http://127.0.0.1:8080/relay", "http://127.0.0.1:8080/f", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1/f", false},
        {"http://127.0.0.1:8080", "http://127.0.0.1:80/f", false},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8081/f", false},
        {"http://127.0.0.1", "http://127.0.0.1:80/f", true},
    };
    // The target is passed as text because QUrl lowercases a host when it parses one, which would
    // hide the difference between API.example and api.example.
    for (const auto& c : cases)
        EXPECT_EQ(detail::sameServer(QString::fromLatin1(c.target), QUrl(QString::fromLatin1(c.server))),
                  c.carriesToken)
            << c.server << " " << c.target;
}

TEST_F(EndpointTest, TransfersSendTheTokenOnlyToTheServersOwnSchemeHostAndPort) {
    // A second relay receives the downloads, and its handler answers any path, so what varies
    // between the cases is the client and the spelling of the URL.
    FakeRelay files;
    files.server().setHandler([](const HttpRequest&) { return HttpResponse::text(200, "blob"); });
    const QUrl localhost = files.urlWithHost(QStringLiteral("localhost"));
    const KivoAPI onLocalhost(credentialsFor(localhost, QStringLiteral("secret-token")), loopbackSession());
    // Same host and port with another scheme. Nothing connects to this address; it just sets what
    // the client regards as its server.
    QUrl https = localhost;
    https.setScheme(QStringLiteral("https"));
    const KivoAPI httpsServer(credentialsFor(https, QStringLiteral("secret-token")), loopbackSession());
    // Another service on the server's host: the same scheme and host text at another port.
    VantorTest::FakeHttpServer elsewhere;
    const KivoAPI otherPort(
        credentialsFor(elsewhere.urlWithHost(QStringLiteral("localhost")), QStringLiteral("secret-token")),
        loopbackSession());
    // This client gets its token from a callback. Its server matches the download URL exactly,
    // which leaves the source of the token as the reason for withholding it.
    const KivoAPI provider(
        localhost, [](CancellationToken) -> QCoro::Task<QString> { co_return QStringLiteral("p"); },
        loopbackSession());
    const QString port = QString::number(files.server().port());
    const struct {
        const KivoAPI* client;
        QString url;
        bool carriesToken;
    } cases[] = {
        {&onLocalhost, QStringLiteral("http://localhost:%1/f").arg(port), true},
        {&onLocalhost, QStringLiteral("http://LOCALHOST:%1/f").arg(port), false}, // host text differs in case
        {&onLocalhost, QStringLiteral("http://127.0.0.1:%1/f").arg(port), false},
        {&httpsServer, QStringLiteral("http://localhost:%1/f").arg(port), false}, // never in clear text
        {&otherPort, QStringLiteral("http://localhost:%1/f").arg(port), false},
        {&provider, QStringLiteral("http://localhost:%1/f").arg(port), false}, // never from a provider
    };
    // The download itself must succeed in each case: a URL that does not qualify for the token is
    // still fetched, without the header.
    for (const auto& c : cases) {
        // Leaves this case's request as the sole entry, so index 0 below cannot be an earlier one.
        files.server().clearRequests();
        EXPECT_EQ(runTask(c.client->downloadAttachment(c.url)), "blob") << c.url.toStdString();
        ASSERT_EQ(files.requests().size(), 1u);
        const HttpRequest& request = files.requests()[0];
        EXPECT_EQ(request.hasHeader("Authorization"), c.carriesToken) << c.url.toStdString();
        if (c.carriesToken) {
            EXPECT_EQ(request.header("Authorization"), "Bearer secret-token");
        }
        // Even a download that carries the token goes without the client header used for API
        // calls.
        EXPECT_FALSE(request.hasHeader("X-Kivo-Client"));
        EXPECT_FALSE(request.hasHeader("Content-Type"));
    }

    // A client signed in through an auth session sends the session's current token.
    const auto authSession = AuthSession::create(credentialsFor(localhost, QStringLiteral("session-token")),
                                                 nullptr, KivoAuth(loopbackSession()));
    files.server().clearRequests();
    runTask(authenticatedAPI(authSession, loopbackSession()).downloadAttachment(localhost.toString() + "/f"));
    EXPECT_EQ(files.requests()[0].header("Authorization"), "Bearer session-token");
}

TEST_F(EndpointTest, TransfersCheckStatusAndRecordNothing) {
    // Compared again on the last line, so the span takes in successful, failed and refused
    // transfers alike.
    const auto before = KivoDiagnostics::shared().events().size();
    const QString url = relay.url().toString() + QStringLiteral("/blob");
    // A 204 counts as success and gives empty bytes, not an error.
    relay.script("GET", "/blob", {HttpResponse::text(204, "")});
    EXPECT_EQ(runTask(api.downloadAttachment(url)), QByteArray());
    // These statuses all end in the same invalidResponse. A 401 on a transfer is not reported as
    // unauthorized, unlike one on an API call.
    for (int status : {304, 401, 500}) {
        relay.script("GET", "/blob", {HttpResponse::text(status, "x")});
        EXPECT_EQ(errorAs<KivoAPIError>(failureOf(api.downloadAttachment(url))),
                  KivoAPIError(KivoAPIError::invalidResponse));
    }
    // With no HTTP reply at all, the transport's URLError comes through unchanged instead of being
    // turned into a KivoAPIError.
    relay.script("GET", "/blob", {HttpResponse::closeConnection()});
    EXPECT_EQ(errorAs<URLError>(failureOf(api.downloadAttachment(url)))->code,
              URLError::networkConnectionLost);
    EXPECT_EQ(relay.loginCount(), 0);

    // From here on the URLs must be turned down before anything is sent, which the unchanged
    // request count shows.
    const std::size_t sent = relay.requests().size();
    // Has the relay's real port but no host, so a check of scheme and port alone would let it
    // through.
    const QString hostless = QStringLiteral("http://:%1/blob").arg(relay.server().port());
    for (const QString& other : {QStringLiteral("file:///etc/passwd"), QStringLiteral("data:text/plain,hi"),
                                 QStringLiteral("qrc:/x"), QStringLiteral("ftp://h/x"),
                                 QStringLiteral("http:/blob"), QStringLiteral("http:///blob"), hostless})
        EXPECT_EQ(errorAs<URLError>(failureOf(api.downloadAttachment(other)))->code, URLError::unsupportedURL)
            << other.toStdString();
    // Uploads apply the same URL check as downloads, here to the address inside the grant.
    AttachmentUploadResponse fileGrant{
        QStringLiteral("r"), QStringLiteral("file:///tmp/x"), QStringLiteral("PUT"), {}};
    EXPECT_EQ(errorAs<URLError>(failureOf(api.uploadAttachment("x", fileGrant)))->code,
              URLError::unsupportedURL);
    EXPECT_EQ(relay.requests().size(), sent);
    EXPECT_EQ(KivoDiagnostics::shared().events().size(), before);
}

TEST_F(EndpointTest, UploadsPutRawBytesOrAMultipartForm) {
    relay.script("PUT", "/up", {HttpResponse::text(200, "ignored")});
    relay.script("POST", "/up", {HttpResponse::text(201, "")});
    const QString url = relay.url().toString() + QStringLiteral("/up");

    // The length is given because the data begins with a zero byte; read as a C string it would be
    // empty. The grant says "put" in lower case, and the request still goes out as PUT.
    runTask(api.uploadAttachment(QByteArray("\x00\x01raw", 5),
                                 {QStringLiteral("r"), url, QStringLiteral("put"), {}}));
    const HttpRequest put = relay.requests().back();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.body, QByteArray("\x00\x01raw", 5));
    EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(put.header("Authorization"), "Bearer token-0");
    EXPECT_FALSE(put.hasHeader("X-Kivo-Client"));

    const std::map<QString, QString> fields{{QStringLiteral("a"), QStringLiteral("b")}};
    runTask(api.uploadAttachment("DATA", {QStringLiteral("r"), url, QStringLiteral("POST"), fields}));
    const HttpRequest post = relay.requests().back();
    EXPECT_FALSE(post.hasHeader("Authorization")); // a form never carries the token
    const QByteArray contentType = post.header("Content-Type");
    ASSERT_TRUE(contentType.startsWith("multipart/form-data; boundary=KivoBoundary-"));
    // The first = in the header is the one after boundary, so the rest of the value is the
    // boundary itself.
    const QByteArray boundary = contentType.mid(contentType.indexOf('=') + 1);
    // The boundary is random, a UUID in upper-case hex, so the test checks its shape here and
    // builds the expected body from the value received.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^KivoBoundary-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))
                    .match(QString::fromLatin1(boundary))
                    .hasMatch());
    // Form fields come before the file part, and the last boundary has two extra dashes to close
    // the form. The file name is fixed and does not come from the grant.
    EXPECT_EQ(post.body,
              "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nb\r\n" + "--" +
                  boundary +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"attachment.enc\"\r\n"
                  "Content-Type: application/octet-stream\r\n\r\nDATA\r\n--" +
                  boundary + "--\r\n");

    // A POST grant without form fields still makes a multipart body, with just the file part.
    runTask(api.uploadAttachment("D", {QStringLiteral("r"), url, QStringLiteral("POST"), std::nullopt}));
    EXPECT_TRUE(relay.requests().back().body.startsWith("--KivoBoundary-"));
    EXPECT_TRUE(relay.requests().back().body.contains("name=\"file\""));

    // Taken before the refused uploads below, to show that none of them reaches the relay. The 501
    // is therefore made by the client and is not a server's reply.
    const std::size_t sent = relay.requests().size();
    EXPECT_EQ(errorAs<KivoAPIError>(failureOf(
                  api.uploadAttachment("x", {QStringLiteral("r"), url, QStringLiteral("PATCH"), {}}))),
              KivoAPIError::makeHTTP(501, QStringLiteral("Unsupported attachment upload method")));
    // A quote or line break in a name, or a line break in a value, could alter the structure of
    // the form, so the upload is refused instead of being escaped.
    for (const auto& [name, value] :
         {std::pair{"a\"b", "v"}, std::pair{"a", "v\r\nX: y"}, std::pair{"a\nb", "v"}}) {
        const std::map<QString, QString> bad{{QString::fromUtf8(name), QString::fromUtf8(value)}};
        EXPECT_EQ(errorAs<KivoAPIError>(failureOf(
                      api.uploadAttachment("x", {QStringLiteral("r"), url, QStringLiteral("POST"), bad}))),
                  KivoAPIError(KivoAPIError::invalidResponse));
    }
    EXPECT_EQ(relay.requests().size(), sent);
    // An upload's 401 gives invalidResponse too, the same as for a download.
    relay.script("PUT", "/up", {HttpResponse::json(401, "{}")});
    EXPECT_EQ(errorAs<KivoAPIError>(failureOf(
                  api.uploadAttachment("x", {QStringLiteral("r"), url, QStringLiteral("PUT"), {}}))),
              KivoAPIError(KivoAPIError::invalidResponse));
}

// The upper-case CDN must survive decoding. The URL stays text, because the token rule compares
// the host as written and a parsed URL would have lost the case.
TEST_F(EndpointTest, GrantsDecodeTheirUrlsAsWritten) {
    relay.script("POST", "/v1/sessions/s/attachments/request-download",
                 {HttpResponse::json(200, R"({"downloadUrl":"http://CDN.example/a?b=1"})")});
    EXPECT_EQ(runTask(api.requestAttachmentDownload(QStringLiteral("s"), QStringLiteral("ref"))),
              QStringLiteral("http://CDN.example/a?b=1"));
    EXPECT_EQ(relay.requests().back().body, R"({"ref":"ref"})");
    relay.script(
        "POST", "/v1/sessions/s/attachments/request-upload",
        {HttpResponse::json(
            200, R"({"ref":"r","uploadUrl":"https://u/x","method":"POST","formFields":{"k":"v"}})")});
    const auto grant = runTask(api.requestAttachmentUpload(QStringLiteral("s"), QStringLiteral("f"), 3));
    EXPECT_EQ(grant, (AttachmentUploadResponse{
                         QStringLiteral("r"), QStringLiteral("https://u/x"), QStringLiteral("POST"),
                         std::map<QString, QString>{{QStringLiteral("k"), QStringLiteral("v")}}}));
}

TEST_F(EndpointTest, MutateValueResendsWithTheServersVersionUpToACap) {
    // The refusal lists versions 7 and 9, and the resend uses the first. The mutation goes out
    // with version 1, then again with 7, keeping its key and value.
    relay.script("POST", "/v1/kv",
                 {HttpResponse::json(200, R"({"success":false,"errors":[{"version":7},{"version":9}]})"),
                  HttpResponse::json(200, R"({"success":true})")});
    runTask(api.mutateValue({QStringLiteral("k"), QStringLiteral("v"), 1}));
    auto posts = relay.requestsTo("/v1/kv");
    ASSERT_EQ(posts.size(), 2u);
    // Both sides are parsed first, so the order of the JSON keys does not matter.
    EXPECT_EQ(nlohmann::json::parse(posts[1].body.toStdString()),
              nlohmann::json::parse(R"({"mutations":[{"key":"k","value":"v","version":7}]})"));

    // A refusal without an error entry gives no version to resend with, so the call fails as
    // invalidResponse.
    for (const char* refusal : {R"({"success":false})", R"({"success":false,"errors":[]})"}) {
        relay.script("POST", "/v1/kv", {HttpResponse::json(200, refusal)});
        EXPECT_EQ(errorAs<KivoAPIError>(failureOf(api.mutateValue({QStringLiteral("k"), std::nullopt, 1}))),
                  KivoAPIError(KivoAPIError::invalidResponse));
    }

    // The posts made above would otherwise be counted in the total below.
    relay.server().clearRequests();
    // The relay repeats its last scripted reply, so each attempt is refused with version 8 until
    // mutationAttempts is used up. Without that cap the client would resend for ever.
    relay.script("POST", "/v1/kv",
                 {HttpResponse::json(200, R"({"success":false,"errors":[{"version":8}]})")});
    EXPECT_EQ(errorAs<KivoAPIError>(failureOf(api.mutateValue({QStringLiteral("k"), std::nullopt, 1}))),
              KivoAPIError(KivoAPIError::invalidResponse));
    EXPECT_EQ(relay.requestsTo("/v1/kv").size(), std::size_t(KivoAPI::mutationAttempts));
}
