#pragma once

// A real HTTP/1.1 server on 127.0.0.1 (random port) for tests, living in the test's thread. It records every
// request and answers through a handler the test sets: a response, no answer at all (the request hangs), or
// closing the connection without answering. Bodies are framed by Content-Length; connections stay open for
// further requests unless the response says "Connection: close". A reply to HEAD announces the length of its
// body and sends none, as a server must.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>

#include <functional>
#include <vector>

class QTcpSocket;

namespace VantorTest {

struct HttpRequest {
    QByteArray requestLine; // the whole first line, without its CRLF
    QByteArray method;
    QByteArray target; // exactly as on the request line
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers; // in arrival order, names as sent
    QByteArray body;

    // The first header of that name, compared case-insensitively; empty if absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    // The target without its query.
    QByteArray path() const;
};

struct HttpResponse {
    enum class Action { answer, hang, close, hold };

    Action action = Action::answer;
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers; // Content-Length is added by the server
    QByteArray body;
    QByteArray raw;  // when not empty: written to the socket exactly as it stands, nothing else
    int delayMs = 0; // answer after this many milliseconds

    static HttpResponse json(int status, const QByteArray& body);
    static HttpResponse text(int status, const QByteArray& body);
    static HttpResponse hang();                            // never answer; the connection stays open
    static HttpResponse closeConnection();                 // drop the connection without a byte
    static HttpResponse rawBytes(const QByteArray& bytes); // e.g. a status line and a cut-short body
    // Answered only when the test calls FakeHttpServer::releaseHeld().
    static HttpResponse held(HttpResponse response);
};

class FakeHttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // Listens at once; the default handler answers 404 with an empty body.
    explicit FakeHttpServer(QObject* parent = nullptr);
    ~FakeHttpServer() override;

    void setHandler(Handler handler);
    // Base URL "http://127.0.0.1:<port>" (no trailing slash).
    QUrl url() const;
    // The same server under another name that resolves to the loopback address ("localhost").
    QUrl urlWithHost(const QString& host) const;
    quint16 port() const;

    const std::vector<HttpRequest>& requests() const { return m_requests; }
    int requestCount() const { return int(m_requests.size()); }
    void clearRequests() { m_requests.clear(); }
    // How many connections clients have opened so far.
    int connectionCount() const { return m_connections; }

    // Closes every open connection (hanging ones included).
    void closeAllConnections();
    // Answers every held response; returns how many there were.
    int releaseHeld();
    int heldCount() const { return int(m_held.size()); }

Q_SIGNALS:
    void requestReceived();

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);

    QTcpServer m_server;
    Handler m_handler;
    std::vector<HttpRequest> m_requests;
    int m_connections = 0;
    // `head`: the request was HEAD, so the body is announced but not sent.
    void send(QTcpSocket* socket, const HttpResponse& response, bool head);

    struct Held {
        QPointer<QTcpSocket> socket;
        HttpResponse response;
        bool head = false;
    };
    QList<QPointer<QTcpSocket>> m_sockets;
    std::vector<Held> m_held;
};

} // namespace VantorTest
