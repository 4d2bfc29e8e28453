// Redirects against the loopback server: each call behind 301, 302, 303, 307 and 308, to its own origin and
// to another, is followed or refused as the exchange's rules say, with one request on the wire per hop and
// the bearer token and the login's signed challenge only where they may go.

#include "ApiTestSupport.h"

#include "KivoKit/Auth/ServerConnectivity.h"
#include "KivoKit/Crypto/AuthChallenge.h"
#include "KivoKit/HTTP/URLError.h"

using namespace KivoKit;
using namespace ApiTest;
using VantorTest::FakeHttpServer;
using VantorTest::FakeRelay;
using VantorTest::HttpRequest;
using VantorTest::HttpResponse;

namespace {

// What a call ended with: "ok", or its error in a form the table can name.
std::string outcomeText(std::exception_ptr failure) {
    if (!failure)
        return "ok";
    if (const auto api = errorAs<KivoAPIError>(failure)) {
        if (api->kind == KivoAPIError::http)
            return "http " + std::to_string(api->status);
        if (api->kind == KivoAPIError::network)
            return "network " + std::to_string(api->urlErrorCode);
        return api->kind == KivoAPIError::invalidResponse ? "invalidResponse" : "other KivoAPIError";
    }
    if (const auto check = errorAs<ServerConnectivityError>(failure))
        return check->what();
    if (const auto url = errorAs<URLError>(failure))
        return "URLError " + std::to_string(url->code);
    return "other";
}

const QByteArray movedPath = "/moved";
// A body every call takes for success: JSON for the REST calls and the login, "Kivo" for the server check.
const QByteArray movedBody = R"({"messages":[],"server":"Kivo"})";
const QByteArray loginPath = "/v1/auth";

struct RedirectedCall {
    const char* name;
    QByteArray method;
    QByteArray path;
    // Whether the first request carries the bearer token: the attachment transfers send it only to the
    // server's own host text, so the "storage" rows start at the same loopback server under "localhost".
    bool carriesToken;
    // Whether it proves the account (the token, the login's signed challenge), which keeps it at its origin.
    bool provesAccount;
    // What the call ends with when the redirect of `status` is refused and stands as the answer.
    std::string (*refused)(int status);
    std::function<std::exception_ptr(const KivoAPI&, const QUrl& start)> run;
};

std::string refusedCheck(int status) {
    return ServerConnectivityError::makeBadStatus(status).what();
}
std::string refusedTransfer(int) {
    return "invalidResponse";
}
std::string refusedRequest(int status) {
    return "http " + std::to_string(status);
}

std::function<std::exception_ptr(const KivoAPI&, const QUrl&)> downloadFrom() {
    return [](const KivoAPI& api, const QUrl& start) {
        return failureOf(api.downloadAttachment(start.toString()));
    };
}

// A HEAD with the client's token or without; a reply outside 2xx fails it, as it does a transfer.
QCoro::Task<void> checkedHead(URLSession session, QUrl url, std::optional<QString> token) {
    auto exchange = headExchange(std::move(session), std::move(url), std::move(token));
    const HTTPResponse response = co_await std::move(exchange);
    if (response.status < 200 || response.status > 299)
        throw KivoAPIError(KivoAPIError::invalidResponse);
}

std::function<std::exception_ptr(const KivoAPI&, const QUrl&)> headFrom(bool withToken) {
    return [withToken](const KivoAPI& api, const QUrl& start) {
        const std::optional<QString> token =
            withToken ? std::optional(api.credentials()->token) : std::nullopt;
        return failureOf(checkedHead(api.session(), start, token));
    };
}

std::function<std::exception_ptr(const KivoAPI&, const QUrl&)> putUpload() {
    return [](const KivoAPI& api, const QUrl& start) {
        const AttachmentUploadResponse grant{QStringLiteral("r"), start.toString(), QStringLiteral("PUT"),
                                             std::nullopt};
        return failureOf(api.uploadAttachment("attachment bytes", grant));
    };
}

const RedirectedCall redirectedCalls[] = {
    {"server check", "GET", "/start", false, false, refusedCheck,
     [](const KivoAPI&, const QUrl& start) {
         return failureOf(ServerConnectivity(loopbackSession()).check(start));
     }},
    {"download from the server", "GET", "/start", true, true, refusedTransfer, downloadFrom()},
    {"download from storage", "GET", "/start", false, false, refusedTransfer, downloadFrom()},
    {"PUT upload to the server", "PUT", "/start", true, true, refusedTransfer, putUpload()},
    {"PUT upload to storage", "PUT", "/start", false, false, refusedTransfer, putUpload()},
    {"POST messages", "POST", "/v3/sessions/s1/messages", true, true, refusedRequest,
     [](const KivoAPI& api, const QUrl&) {
         return failureOf(
             api.sendMessages(QStringLiteral("s1"), {{QStringLiteral("AA=="), QStringLiteral("l1")}}));
     }},
    {"login", "POST", loginPath, false, true, refusedRequest,
     [](const KivoAPI& api, const QUrl&) {
         const AuthChallengeResponse challenge = AuthChallenge::make(QByteArray(32, '\x07'));
         return failureOf(KivoAPI::login(api.serverURL(), challenge, api.session()));
     }},
    // The loopback server announces the length of a body it does not send with a reply to HEAD.
    {"HEAD with the token", "HEAD", "/start", true, true, refusedTransfer, headFrom(true)},
    {"HEAD", "HEAD", "/start", false, false, refusedTransfer, headFrom(false)},
};

void answerMoved(FakeRelay& relay) {
    for (const QByteArray method : {"GET", "HEAD", "PUT", "POST"})
        relay.script(method, movedPath, {HttpResponse::json(200, movedBody)});
}

HttpResponse redirectTo(int status, const QByteArray& location) {
    HttpResponse redirect = HttpResponse::text(status, "moved");
    redirect.headers.append({"Location", location});
    return redirect;
}

} // namespace

TEST(RedirectTest, EachCallFollowsOrRefusesAsTheRulesSay) {
    for (const RedirectedCall& call : redirectedCalls) {
        for (const int status : {301, 302, 303, 307, 308}) {
            for (const bool otherOrigin : {false, true}) {
                const std::string label = std::string(call.name) + ", " + std::to_string(status) +
                                          (otherOrigin ? ", other origin" : ", same origin");
                SCOPED_TRACE(label);
                FakeRelay relay;
                FakeRelay other;
                answerMoved(relay);
                answerMoved(other);
                const KivoAPI api(credentialsFor(relay.url()), loopbackSession());
                const QUrl origin =
                    call.provesAccount ? relay.url() : relay.urlWithHost(QStringLiteral("localhost"));
                const QByteArray location = otherOrigin ? other.url().toEncoded() + movedPath : movedPath;
                if (call.path == loginPath)
                    relay.loginReply = redirectTo(status, location); // the relay answers its login itself
                else
                    relay.script(call.method, call.path, {redirectTo(status, location)});

                const std::exception_ptr failure = call.run(api, QUrl(origin.toString() + call.path));

                // Nothing that proves the account leaves its origin: such a redirect is the answer.
                const bool followed = !(call.provesAccount && otherOrigin);
                EXPECT_EQ(outcomeText(failure), followed ? "ok" : call.refused(status));
                FakeRelay& target = otherOrigin ? other : relay;
                ASSERT_EQ(relay.requestsTo(call.path).size(), 1u);
                ASSERT_EQ(target.requestsTo(movedPath).size(), followed ? 1u : 0u);
                EXPECT_EQ(relay.requests().size() + (otherOrigin ? other.requests().size() : 0),
                          followed ? 2u : 1u);
                if (!followed)
                    continue;

                const HttpRequest first = relay.requestsTo(call.path).front();
                const HttpRequest moved = target.requestsTo(movedPath).front();
                // 303 turns anything but GET and HEAD into a GET, 301 and 302 a POST; the rest go again as
                // they were.
                const bool toGet = (status == 303 && call.method != "GET" && call.method != "HEAD") ||
                                   ((status == 301 || status == 302) && call.method == "POST");
                EXPECT_EQ(moved.method, toGet ? QByteArray("GET") : call.method);
                EXPECT_EQ(moved.body, toGet ? QByteArray() : first.body);
                EXPECT_EQ(moved.header("Content-Type"), toGet ? QByteArray() : first.header("Content-Type"));
                EXPECT_EQ(moved.hasHeader("Authorization"), call.carriesToken);
                EXPECT_EQ(moved.header("Authorization"), first.header("Authorization"));
            }
        }
    }
}

TEST(RedirectTest, OneExchangeFollowsAtMostTheHopLimit) {
    for (const bool endless : {false, true}) {
        SCOPED_TRACE(endless ? "endless" : "ends at the limit");
        FakeHttpServer server;
        server.setHandler([endless](const HttpRequest& request) {
            const int hop = request.path().mid(int(strlen("/hop/"))).toInt();
            if (!endless && hop == maximumRedirects)
                return HttpResponse::text(200, "Kivo");
            return redirectTo(308, "/hop/" + QByteArray::number(hop + 1));
        });

        const std::exception_ptr failure =
            failureOf(ServerConnectivity(loopbackSession())
                          .check(QUrl(server.url().toString() + QStringLiteral("/hop/0"))));

        EXPECT_EQ(outcomeText(failure),
                  endless ? ServerConnectivityError::makeUnreachable(URLError::httpTooManyRedirects).what()
                          : "ok");
        EXPECT_EQ(server.requestCount(), maximumRedirects + 1);
    }
}

// The body goes again only to a location a server answered with: a connection dropped there fails the call.
TEST(RedirectTest, AConnectionDroppedAtTheNextHopFailsAfterOneSendThere) {
    for (const RedirectedCall& call : {redirectedCalls[3], redirectedCalls[5]}) {
        SCOPED_TRACE(call.name);
        FakeRelay relay;
        const KivoAPI api(credentialsFor(relay.url()), loopbackSession());
        relay.script(call.method, call.path, {redirectTo(307, movedPath)});
        relay.script(call.method, movedPath, {HttpResponse::closeConnection()});

        const std::exception_ptr failure = call.run(api, QUrl(relay.url().toString() + call.path));

        const std::optional<KivoAPIError> wrapped = errorAs<KivoAPIError>(failure);
        const std::optional<URLError> passed = errorAs<URLError>(failure);
        EXPECT_EQ(wrapped  ? wrapped->urlErrorCode
                  : passed ? passed->code
                           : 0,
                  URLError::networkConnectionLost);
        EXPECT_EQ(relay.requestsTo(call.path).size(), 1u);
        EXPECT_EQ(relay.requestsTo(movedPath).size(), 1u);
    }
}

TEST(RedirectTest, AFollowedCallIsRecordedOnceUnderTheURLItAskedFor) {
    FakeRelay relay;
    const KivoAPI api(credentialsFor(relay.url()), loopbackSession());
    answerMoved(relay);
    relay.script("POST", "/v3/sessions/s1/messages", {redirectTo(307, movedPath)});
    KivoDiagnostics::shared().clear();

    VantorTest::runTask(
        api.sendMessages(QStringLiteral("s1"), {{QStringLiteral("AA=="), QStringLiteral("l1")}}));

    const std::vector<KivoDiagnosticEvent> events = httpEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().path, QStringLiteral("/v3/sessions/s1/messages"));
    EXPECT_EQ(events.front().statusCode, 200);
}
