/*
 * Runs the pairing client against small HTTP servers on the loopback address and checks what it
 * sends, how it reads answers and how it fails. begin() registers the public key and then asks for
 * a code; poll() repeats the register request and decodes the state. Failures arrive as one of
 * three exception types, which failureOf() turns into a value and describe() into short text that
 * the tables can compare. The clients in a test share the fixture's network manager, so a transfer
 * time-out set on it affects later requests until it is set back to 0.
 */
#include "VantorMac/Pairing/TerminalPairingClient.h"

#include "CoroutineTest.h"
#include "FakeHttpServer.h"

#include "KivoKit/Crypto/Base64Coding.h"
#include "KivoKit/Crypto/Box.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <variant>

using namespace VantorMac;
using namespace std::chrono_literals;
using VantorTest::FakeHttpServer;
using VantorTest::HttpRequest;
using VantorTest::HttpResponse;
using VantorTest::runTask;

namespace {

const QByteArray registerPath = "/v1/auth/request";
const QByteArray codesPath = "/v1/pairing/codes";
const QByteArray goodGrant = R"({"code":"123456","expiresAt":"2026-12-14T06:00:00Z"})";

// Runs `task` and returns the error it ended with, as one of the client's three error kinds.
using Failure =
    std::variant<std::monostate, TerminalPairingError, PairingTransportError, KivoKit::CancelledError>;

// Takes the task by value and drives it to its end; the result of a successful task is dropped. An
// exception of another type is not caught here and so fails the test. The 10 s bound is longer
// than the 5 s the fixture gives its clients, so a client's own time-out ends a stuck request
// first.
template <typename T> Failure failureOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task), 10s);
    } catch (const TerminalPairingError& e) {
        return e;
    } catch (const PairingTransportError& e) {
        return e;
    } catch (const KivoKit::CancelledError& e) {
        return e;
    }
    return std::monostate{};
}

// Gives the text the tables compare: a pairing error as its name and HTTP status, such as
// "http(404)", with 0 where no status applies, and a transport error as the number of its Qt error
// code.
std::string describe(const Failure& failure) {
    if (auto* e = std::get_if<TerminalPairingError>(&failure))
        return std::string(e->what()) + "(" + std::to_string(e->status) + ")";
    if (auto* e = std::get_if<PairingTransportError>(&failure))
        return "transport " + std::to_string(int(e->error));
    if (std::holds_alternative<KivoKit::CancelledError>(failure))
        return "cancelled";
    return "success";
}

// Gives each test a fresh server, manager and pair of good answers. A test changes what the server
// says by assigning registerAnswer or codeAnswer before it makes the call.
class PairingClientTest : public ::testing::Test {
protected:
    PairingClientTest() {
        // A proxy set on the machine must not come between the client and the loopback server.
        manager.setProxy(QNetworkProxy::NoProxy);
        // 32 bytes of 0xFF: the Base64 text is full of "/", which the body must write as "\/".
        requestID = QByteArray(32, char(0xFF));
        // The handler reads the answer members when a request arrives, so a new assignment takes
        // effect on the next request. Matching the end of the path lets server URLs with a prefix,
        // such as /relay, get the same answers.
        server.setHandler([this](const HttpRequest& request) {
            if (request.path().endsWith(registerPath))
                return registerAnswer;
            if (request.path().endsWith(codesPath))
                return codeAnswer;
            return HttpResponse::text(404, {});
        });
    }

    // The suffix is added to the URL text as it stands, so it can carry a path, a percent escape
    // or a query. The client uses the fixture's manager by pointer and must not make requests
    // after the fixture is gone.
    TerminalPairingClient client(const QString& suffix = {}, std::chrono::milliseconds timeout = 5s) {
        return TerminalPairingClient(QUrl(server.url().toString() + suffix), &manager, timeout);
    }

    FakeHttpServer server;
    QNetworkAccessManager manager;
    QByteArray requestID;
    // Answers both the first request of begin() and the request of poll(), as they go to the same
    // path.
    HttpResponse registerAnswer = HttpResponse::json(200, R"({"state":"pending"})");
    HttpResponse codeAnswer = HttpResponse::json(200, goodGrant);
};

} // namespace

TEST_F(PairingClientTest, BeginSendsTheRegisterAndCodeRequestsAsTheRelayExpects) {
    const PairingCodeGrant grant = runTask(client().begin(requestID));
    EXPECT_EQ(grant.code, QStringLiteral("123456"));
    EXPECT_EQ(grant.expiresAt, QDateTime(QDate(2026, 12, 14), QTime(6, 0), Qt::UTC));

    ASSERT_EQ(server.requestCount(), 2);
    // 32 bytes of 0xFF encode to 42 slashes followed by "8=", so the escaped key carries 42
    // backslashes. The bodies are written out by hand and compared byte for byte, which fixes the
    // key order and the absence of spaces too.
    const QByteArray key =
        KivoKit::Base64Coding::encode(requestID, KivoKit::Base64Variant::base64).toLatin1();
    const QByteArray escapedKey = QByteArray(key).replace("/", "\\/");
    const QByteArray expectedBodies[] = {
        "{\"publicKey\":\"" + escapedKey + "\",\"supportsV2\":true}",
        "{\"publicKey\":\"" + escapedKey + "\"}",
    };
    // Position matters: the register request must reach the server before the code request, and it
    // alone carries supportsV2.
    const QByteArray expectedTargets[] = {registerPath, codesPath};
    for (int i = 0; i < 2; ++i) {
        const HttpRequest& request = server.requests()[size_t(i)];
        SCOPED_TRACE(request.target.toStdString());
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, expectedTargets[i]);
        EXPECT_EQ(request.header("X-Kivo-Client"), "cli/1.2.5");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.body, expectedBodies[i]);
    }

    // The poll sends exactly the register request.
    server.clearRequests();
    // Made by a second client object with the same requestID, so the poll body depends on the key
    // and not on anything begin() left behind.
    const auto reply = runTask(client().poll(requestID));
    EXPECT_EQ(reply.state, QStringLiteral("pending"));
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests()[0].target, registerPath);
    EXPECT_EQ(server.requests()[0].body, expectedBodies[0]);
}

TEST_F(PairingClientTest, EndpointsJoinTheServerPathWithAndWithoutTrailingSlash) {
    // The targets are the raw request targets as sent, so escapes and queries are compared without
    // decoding.
    struct Case {
        const char* suffix;
        const char* registerTarget;
        const char* codesTarget;
    };
    // An empty path and "/" give the same target, and a trailing slash never doubles. The escaped
    // space must stay %20 instead of being decoded or escaped again, and the query must move
    // behind the joined path: "/relay?tenant=x" becomes "/relay/v1/auth/request?tenant=x".
    const Case cases[] = {
        {"", "/v1/auth/request", "/v1/pairing/codes"},
        {"/", "/v1/auth/request", "/v1/pairing/codes"},
        {"/relay", "/relay/v1/auth/request", "/relay/v1/pairing/codes"},
        {"/relay/", "/relay/v1/auth/request", "/relay/v1/pairing/codes"},
        {"/a%20b/", "/a%20b/v1/auth/request", "/a%20b/v1/pairing/codes"},
        {"/relay?tenant=x", "/relay/v1/auth/request?tenant=x", "/relay/v1/pairing/codes?tenant=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        server.clearRequests();
        runTask(client(QString::fromLatin1(c.suffix)).begin(requestID));
        ASSERT_EQ(server.requestCount(), 2);
        EXPECT_EQ(server.requests()[0].target, c.registerTarget);
        EXPECT_EQ(server.requests()[1].target, c.codesTarget);
    }
}

TEST_F(PairingClientTest, OnlyHttpAndHttpsServerURLsAreUsed) {
    for (const char* url : {"ftp://127.0.0.1/", "file:///tmp/relay", "data:text/plain,x", "relative/path",
                            "http://", "kivo://terminal"}) {
        SCOPED_TRACE(url);
        TerminalPairingClient bad{QUrl(QString::fromLatin1(url)), &manager};
        EXPECT_EQ(describe(failureOf(bad.begin(requestID))), "invalidServerURL(0)");
        EXPECT_EQ(describe(failureOf(bad.poll(requestID))), "invalidServerURL(0)");
    }
    // None of the refused URLs may lead to a request on the fixture's server.
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(PairingClientTest, BeginMapsServerAnswers) {
    struct Case {
        const char* name;
        HttpResponse registerAnswer;
        HttpResponse codeAnswer;
        std::string expected;
    };
    // Joins raw text into the JSON with no escaping or checks, so a row can send a code or date
    // that a proper encoder would not produce.
    const auto grant = [](const char* code, const char* expires) {
        return HttpResponse::json(200, QByteArray("{\"code\":\"") + code + "\",\"expiresAt\":\"" + expires +
                                           "\"}");
    };
    const auto ok = HttpResponse::json(200, goodGrant);
    // The register step needs a 200 with a non-empty body and does not parse it, so "x" passes. A
    // 404 becomes codeUnavailable on the code request alone; on the register request it stays a
    // plain http error. The code needs six digits, but not ASCII ones: the escaped bytes are the
    // Arabic-Indic digits 1 to 6 and succeed. The expiry needs a zone and whole seconds; 14:00 at
    // +08:00 is accepted just as 06:00Z is.
    const Case cases[] = {
        {"empty object registers", HttpResponse::json(200, "{}"), ok, "success"},
        {"any non-empty body registers", HttpResponse::text(200, "x"), ok, "success"},
        {"empty register body", HttpResponse::json(200, ""), ok, "invalidResponse(0)"},
        {"register 404 stays http", HttpResponse::text(404, "gone"), ok, "http(404)"},
        {"register 500", HttpResponse::text(500, ""), ok, "http(500)"},
        {"register 429", HttpResponse::text(429, ""), ok, "http(429)"},
        {"code 404", HttpResponse::json(200, "{}"), HttpResponse::text(404, ""), "codeUnavailable(404)"},
        {"code 500", HttpResponse::json(200, "{}"), HttpResponse::text(500, ""), "http(500)"},
        {"code 401", HttpResponse::json(200, "{}"), HttpResponse::text(401, ""), "http(401)"},
        {"5 digits", HttpResponse::json(200, "{}"), grant("12345", "2026-12-14T06:00:00Z"),
         "invalidResponse(0)"},
        {"7 digits", HttpResponse::json(200, "{}"), grant("1234567", "2026-12-14T06:00:00Z"),
         "invalidResponse(0)"},
        {"a letter", HttpResponse::json(200, "{}"), grant("12a456", "2026-12-14T06:00:00Z"),
         "invalidResponse(0)"},
        {"other numerals", HttpResponse::json(200, "{}"),
         grant("\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6", "2026-12-14T06:00:00Z"), "success"},
        {"fractional seconds", HttpResponse::json(200, "{}"), grant("123456", "2026-12-14T06:00:00.5Z"),
         "invalidResponse(0)"},
        {"no zone", HttpResponse::json(200, "{}"), grant("123456", "2026-12-14T06:00:00"),
         "invalidResponse(0)"},
        {"offset zone", HttpResponse::json(200, "{}"), grant("123456", "2026-12-14T14:00:00+08:00"),
         "success"},
        {"date only", HttpResponse::json(200, "{}"), grant("123456", "2026-12-14"), "invalidResponse(0)"},
        {"code as number", HttpResponse::json(200, "{}"),
         HttpResponse::json(200, R"({"code":123456,"expiresAt":"2026-12-14T06:00:00Z"})"),
         "invalidResponse(0)"},
        {"missing expiry", HttpResponse::json(200, "{}"), HttpResponse::json(200, R"({"code":"123456"})"),
         "invalidResponse(0)"},
        {"not JSON", HttpResponse::json(200, "{}"), HttpResponse::text(200, "<html>"), "invalidResponse(0)"},
        {"connection dropped", HttpResponse::closeConnection(), ok,
         "transport " + std::to_string(int(QNetworkReply::RemoteHostClosedError))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both answers are replaced on each pass, so nothing carries over from the row before.
        registerAnswer = c.registerAnswer;
        codeAnswer = c.codeAnswer;
        EXPECT_EQ(describe(failureOf(client().begin(requestID))), c.expected);
    }
}

// A request goes on the wire at most once: a connection the server drops after reading it fails the call with
// the lost connection, which the panel reads as "网络连接已中断。", and the server never sees it twice.
TEST_F(PairingClientTest, AConnectionDroppedBeforeTheReplyFailsAfterOneRequest) {
    registerAnswer = HttpResponse::closeConnection();
    // The two calls send the same register request, so the one dropped answer serves both passes.
    for (const bool polling : {false, true}) {
        SCOPED_TRACE(polling ? "poll" : "begin");
        server.clearRequests();
        const Failure failure =
            polling ? failureOf(client().poll(requestID)) : failureOf(client().begin(requestID));
        ASSERT_TRUE(std::holds_alternative<PairingTransportError>(failure)) << describe(failure);
        EXPECT_EQ(std::get<PairingTransportError>(failure).error, QNetworkReply::RemoteHostClosedError);
        EXPECT_EQ(std::get<PairingTransportError>(failure).description, QStringLiteral("网络连接已中断。"));
        // For begin() a count of 1 shows two things: the register request was not sent again, and
        // the code request did not follow the failed register.
        EXPECT_EQ(server.requestCount(), 1);
    }
}

// Covers the optional fields, which may be absent, null or of the wrong type, and the HTTP errors.
TEST_F(PairingClientTest, PollDecodesTheReplyOrRefusesIt) {
    struct Case {
        HttpResponse answer;
        std::optional<TerminalAuthPollResponse> expected; // nullopt: the error below
        std::string error;
    };
    // A null field reads as an absent one and the unknown key "x" is ignored, but a wrong type
    // refuses the whole reply, even in an optional field such as token. The status is judged
    // before the body: the 401 row carries a well-formed "authorized" body and must still fail as
    // http(401).
    const Case cases[] = {
        {HttpResponse::json(200, R"({"state":"pending"})"), TerminalAuthPollResponse{"pending", {}, {}, {}},
         ""},
        {HttpResponse::json(200, R"({"state":"pending","response":null,"token":null,"supportsV2":null})"),
         TerminalAuthPollResponse{"pending", {}, {}, {}}, ""},
        {HttpResponse::json(
             200, R"({"state":"authorized","response":"AAAA","token":"t","supportsV2":true,"x":1})"),
         TerminalAuthPollResponse{"authorized", QStringLiteral("AAAA"), QStringLiteral("t"), true}, ""},
        {HttpResponse::json(200, R"({"response":"AAAA"})"), std::nullopt, "invalidResponse(0)"},
        {HttpResponse::json(200, R"({"state":1})"), std::nullopt, "invalidResponse(0)"},
        {HttpResponse::json(200, R"({"state":"authorized","token":7})"), std::nullopt, "invalidResponse(0)"},
        {HttpResponse::json(200, R"(["state"])"), std::nullopt, "invalidResponse(0)"},
        {HttpResponse::json(200, ""), std::nullopt, "invalidResponse(0)"},
        {HttpResponse::json(401, R"({"state":"authorized"})"), std::nullopt, "http(401)"},
        {HttpResponse::json(404, ""), std::nullopt, "http(404)"},
        {HttpResponse::json(503, ""), std::nullopt, "http(503)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.body.toStdString());
        registerAnswer = c.answer;
        // A row with an expected reply lets exceptions escape and fail the test; the other rows
        // need the named error.
        if (c.expected) {
            EXPECT_EQ(runTask(client().poll(requestID)), *c.expected);
        } else {
            EXPECT_EQ(describe(failureOf(client().poll(requestID))), c.error);
        }
    }
}

TEST_F(PairingClientTest, TimeOutIsATransportErrorAndNotACancellation) {
    // This client is built without a time-out, so it shows the default. The other clients here use
    // shorter ones to keep the tests quick.
    EXPECT_EQ(TerminalPairingClient(server.url(), &manager).requestTimeout(), 20s);

    // Stays in force to the end of this test, so each later call also waits for an answer that
    // does not come.
    registerAnswer = HttpResponse::hang();
    const Failure timedOut = failureOf(client({}, 150ms).poll(requestID));
    ASSERT_TRUE(std::holds_alternative<PairingTransportError>(timedOut)) << describe(timedOut);
    EXPECT_TRUE(std::get<PairingTransportError>(timedOut).isTimeout());

    // A transfer time-out set on the shared manager aborts the reply the Qt way; it still reads as a
    // time-out.
    manager.setTransferTimeout(150);
    // This client's own limit is 5 s, so the manager's 150 ms runs out first and is the one being
    // tested.
    const Failure managerTimeOut = failureOf(client().poll(requestID));
    ASSERT_TRUE(std::holds_alternative<PairingTransportError>(managerTimeOut)) << describe(managerTimeOut);
    EXPECT_TRUE(std::get<PairingTransportError>(managerTimeOut).isTimeout());
    // Without this the manager's time-out would also apply to the cancellation below and blur
    // which of the two ended the request.
    manager.setTransferTimeout(0);

    KivoKit::CancellationSource source;
    // The timer fires while begin() waits for its register answer. At 50 ms it is far ahead of the
    // 5 s time-out, so the result must be a cancellation and not a transport error.
    QTimer::singleShot(50, [&] { source.cancel(); });
    EXPECT_EQ(describe(failureOf(client().begin(requestID, source.token()))), "cancelled");

    // The client may go away while its request is in flight.
    auto task = [&] {
        // The client is destroyed when this lambda returns, while the task lives on, so the
        // running request must not reach back into the client object. It ends through the 100 ms
        // time-out it was started with.
        auto shortLived = client({}, 100ms);
        return shortLived.poll(requestID);
    }();
    EXPECT_TRUE(std::holds_alternative<PairingTransportError>(failureOf(std::move(task))));
}

namespace {

// Answers every whole request with a 200 whose headers promise more body than is sent, then either drops the
// connection or leaves it hanging.
class ShortBodyServer {
public:
    // Listening without a port lets the system pick a free one, which url() then reports. The
    // choice between dropping and hanging is fixed for the life of the server.
    explicit ShortBodyServer(bool closeAfterward) {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, [this, closeAfterward] {
            // One newConnection signal can stand for several waiting sockets, so the queue is
            // emptied each time.
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, closeAfterward] {
                    // A request can arrive in pieces. Peeking leaves the bytes in the buffer, so
                    // each readyRead sees the request from its start until it is whole.
                    const QByteArray seen = socket->peek(socket->bytesAvailable());
                    const qsizetype headerEnd = seen.indexOf("\r\n\r\n");
                    // Header names ignore case, so the search runs on a lower-case copy; the
                    // positions stay valid for the original bytes.
                    const qsizetype lengthAt = seen.toLower().indexOf("content-length:");
                    if (headerEnd < 0 || lengthAt < 0)
                        return;
                    // 15 is the length of "content-length:", so the slice runs from just after the
                    // colon to the end of that line.
                    const int length = seen.mid(lengthAt + 15, seen.indexOf("\r\n", lengthAt) - lengthAt - 15)
                                           .trimmed()
                                           .toInt();
                    // The 4 is the blank line "\r\n\r\n" that closes the headers. Answering before
                    // the whole body is here would test a different failure.
                    if (seen.size() < headerEnd + 4 + length)
                        return;
                    // Takes the request out of the buffer, so that another one on the same
                    // connection would be read from its own start.
                    socket->readAll();
                    // The headers promise 100 bytes but 19 follow. Those 19 are a complete JSON
                    // reply, so a client that parsed what it had would wrongly report "pending".
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 100\r\n\r\n{\"state\":\"pending\"}");
                    socket->flush();
                    if (closeAfterward)
                        socket->disconnectFromHost();
                });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())); }

private:
    QTcpServer server;
};

} // namespace

TEST_F(PairingClientTest, ABodyCutShortIsATransportErrorNotAnAnswer) {
    struct Case {
        const char* name;
        bool closeAfterward;
        int managerTransferTimeout; // ms, 0 for none
        QNetworkReply::NetworkError expected;
    };
    // The two ways a body can stay short: the peer closes, or it goes silent and the manager's 150
    // ms limit ends the wait. The client's own 5 s is too long to interfere.
    const Case cases[] = {
        {"connection dropped mid-body", true, 0, QNetworkReply::RemoteHostClosedError},
        {"transfer time-out mid-body", false, 150, QNetworkReply::TimeoutError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShortBodyServer shortBody(c.closeAfterward);
        manager.setTransferTimeout(c.managerTransferTimeout);
        TerminalPairingClient shortClient(shortBody.url(), &manager, 5s);
        // Both calls finish before the loop body runs. begin() gets the short body as its register
        // answer, where any non-empty body would otherwise count as success.
        for (Failure failure :
             {failureOf(shortClient.poll(requestID)), failureOf(shortClient.begin(requestID))}) {
            ASSERT_TRUE(std::holds_alternative<PairingTransportError>(failure)) << describe(failure);
            EXPECT_EQ(std::get<PairingTransportError>(failure).error, c.expected);
        }
    }
    manager.setTransferTimeout(0);
}

// A failure of the network reads in Chinese, as the platform's own URL errors do in a Chinese session.
TEST_F(PairingClientTest, NetworkFailuresReadInChinese) {
    // Real failures: nobody listening, and TLS spoken to a server that answers in plain HTTP.
    quint16 closedPort = 0;
    {
        // Taking a free port and closing the listener at the end of this block gives a port number
        // where a connection is refused.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    QTcpServer plain;
    ASSERT_TRUE(plain.listen(QHostAddress::LocalHost));
    // Sends plain HTTP as soon as the connection opens, in place of a TLS handshake, so the https
    // request fails in the TLS layer.
    QObject::connect(&plain, &QTcpServer::newConnection, [&plain] {
        QTcpSocket* socket = plain.nextPendingConnection();
        socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        socket->disconnectFromHost();
    });
    const struct {
        const char* name;
        QUrl server;
        const char* description;
    } real[] = {
        {"refused", QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort)), "未能连接服务器。"},
        {"TLS", QUrl(QStringLiteral("https://127.0.0.1:%1").arg(plain.serverPort())),
         "发生了 SSL 错误，无法建立与该服务器的安全连接。"},
    };
    for (const auto& c : real) {
        SCOPED_TRACE(c.name);
        const Failure failure = failureOf(TerminalPairingClient(c.server, &manager, 5s).poll(requestID));
        ASSERT_TRUE(std::holds_alternative<PairingTransportError>(failure)) << describe(failure);
        EXPECT_EQ(std::get<PairingTransportError>(failure).description, QString::fromUtf8(c.description));
    }
    registerAnswer = HttpResponse::hang();
    // The time-out comes from the client's own limit here, so its wording is checked as well as
    // its kind.
    const Failure timedOut = failureOf(client({}, 100ms).poll(requestID));
    ASSERT_TRUE(std::holds_alternative<PairingTransportError>(timedOut));
    EXPECT_EQ(std::get<PairingTransportError>(timedOut).description, QStringLiteral("请求超时。"));

    // The others the table knows, and one it does not, which keeps the network layer's words.
    using E = QNetworkReply::NetworkError;
    const struct {
        E error;
        const char* description;
    } table[] = {
        {E::HostNotFoundError, "未能找到使用指定主机名的服务器。"},
        {E::NetworkSessionFailedError, "似乎已断开与互联网的连接。"},
        {E::RemoteHostClosedError, "网络连接已中断。"},
        {E::ProxyConnectionRefusedError, "未能连接代理服务器。"},
        {E::UnknownContentError, "发生了网络错误（Host api.kivo.dev sent junk）。"},
    };
    // The same network text goes in on each row. The known errors must drop it for their fixed
    // sentence; UnknownContentError has no sentence of its own and puts the text in brackets.
    for (const auto& c : table) {
        EXPECT_EQ(PairingTransportError(c.error, QStringLiteral("Host api.kivo.dev sent junk")).description,
                  QString::fromUtf8(c.description));
    }
}
