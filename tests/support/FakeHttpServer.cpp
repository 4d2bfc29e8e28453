/*
 * Listens on a loopback port, turns the bytes of each connection into requests, and writes back
 * what the handler decides. onNewConnection() hooks up a socket, onReadyRead() cuts complete
 * requests out of its buffered bytes and calls the handler, and send() puts the reply on the wire,
 * at once, after a timer, or when releaseHeld() is called. Bytes that do not yet form a whole
 * request wait in a property on their socket, so connections do not mix. Everything runs from Qt
 * signals, so the thread's event loop has to turn for requests to be answered. Sockets are kept as
 * QPointer because a client may leave while its reply is still waiting.
 */
#include "FakeHttpServer.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace VantorTest {

namespace {

// A status outside this list gets the filler phrase "Status", so 418 goes out as "HTTP/1.1 418
// Status".
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

// An absent header and one sent with an empty value both give an empty result; hasHeader() tells
// them apart.
QByteArray HttpRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool HttpRequest::hasHeader(const QByteArray& name) const {
    for (const auto& entry : headers)
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// "/a?x=1" gives "/a"; a target without "?" comes back whole.
QByteArray HttpRequest::path() const {
    const qsizetype query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

HttpResponse HttpResponse::json(int status, const QByteArray& body) {
    HttpResponse response;
    response.status = status;
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    response.body = body;
    return response;
}

HttpResponse HttpResponse::text(int status, const QByteArray& body) {
    HttpResponse response;
    response.status = status;
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/plain; charset=utf-8")));
    response.body = body;
    return response;
}

HttpResponse HttpResponse::hang() {
    HttpResponse response;
    response.action = Action::hang;
    return response;
}

HttpResponse HttpResponse::closeConnection() {
    HttpResponse response;
    response.action = Action::close;
    return response;
}

HttpResponse HttpResponse::rawBytes(const QByteArray& bytes) {
    HttpResponse response;
    response.raw = bytes;
    return response;
}

// Only the action changes; status, headers and body are kept for the moment of release.
HttpResponse HttpResponse::held(HttpResponse response) {
    response.action = Action::hold;
    return response;
}

FakeHttpServer::FakeHttpServer(QObject* parent) : QObject(parent) {
    // A handler is in place before listening starts, so a request that arrives before setHandler()
    // still has something to call.
    m_handler = [](const HttpRequest&) {
        return HttpResponse::text(404, {});
    };
    connect(&m_server, &QTcpServer::newConnection, this, &FakeHttpServer::onNewConnection);
    // Port 0 lets the system pick a free port, so servers in parallel tests do not collide; port()
    // reports the one chosen.
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qFatal("FakeHttpServer: cannot listen on 127.0.0.1");
}

FakeHttpServer::~FakeHttpServer() {
    closeAllConnections();
}

void FakeHttpServer::setHandler(Handler handler) {
    m_handler = std::move(handler);
}

QUrl FakeHttpServer::url() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

QUrl FakeHttpServer::urlWithHost(const QString& host) const {
    return QUrl(QStringLiteral("http://%1:%2").arg(host).arg(port()));
}

int FakeHttpServer::releaseHeld() {
    // The list is emptied before anything is sent, so a reply held from here on waits for the next
    // release.
    auto held = std::move(m_held);
    m_held.clear();
    int count = 0;
    for (auto& [socket, response, head] : held) {
        // The socket is gone, so nothing is sent and the reply is left out of the returned count.
        if (!socket)
            continue;
        response.action = HttpResponse::Action::answer;
        // send() looks at neither the action nor delayMs, so a held reply that also carries a
        // delay goes out immediately.
        send(socket, response, head);
        ++count;
    }
    return count;
}

quint16 FakeHttpServer::port() const {
    return m_server.serverPort();
}

void FakeHttpServer::closeAllConnections() {
    // Works on a copy, since abort() emits signals while the loop runs. Entries of sockets deleted
    // earlier are still in the list, but as null pointers.
    const auto sockets = m_sockets;
    m_sockets.clear();
    for (const auto& socket : sockets) {
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    }
}

void FakeHttpServer::onNewConnection() {
    // One newConnection signal may stand for several waiting clients, so the queue is drained
    // until it returns null.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        ++m_connections;
        m_sockets.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // Deleting the socket on disconnect is what turns the QPointers in m_sockets, m_held and
        // delayed replies null.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void FakeHttpServer::onReadyRead(QTcpSocket* socket) {
    // Prepends what the previous call left over: a request may arrive in several pieces, and one
    // read may hold several requests, which the loop takes in turn.
    QByteArray buffer = socket->property("vantorPending").toByteArray() + socket->readAll();
    for (;;) {
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            break;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        HttpRequest request;
        // Splitting at "\n" leaves a "\r" on the lines, except the last, whose line end belongs to
        // the separator. value() gives an empty array where an index is missing, so a short
        // request line yields empty fields instead of a failed index check.
        request.requestLine = lines.value(0).endsWith('\r') ? lines.value(0).chopped(1) : lines.value(0);
        const QList<QByteArray> requestLine = request.requestLine.split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        request.version = requestLine.value(2);
        // Stays 0 without a Content-Length header, or with one that is not a number; the request
        // then counts as having no body.
        qsizetype contentLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append(qMakePair(name, value));
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                contentLength = value.toLongLong();
        }
        // Skips the four bytes of the blank-line separator. With headerEnd 40 and a Content-Length
        // of 5, the body starts at 44 and the request is complete once the buffer holds 49 bytes.
        const qsizetype bodyStart = headerEnd + 4;
        // The buffer is still untouched here, so the headers are parsed again when more bytes
        // arrive, and the request is neither recorded nor handled before it is whole.
        if (buffer.size() - bodyStart < contentLength)
            break; // wait for the rest of the body
        request.body = buffer.mid(bodyStart, contentLength);
        buffer.remove(0, bodyStart + contentLength);

        // Recorded before the handler runs, so the handler already finds this request in
        // requests().
        m_requests.push_back(request);
        const HttpResponse response = m_handler(request);
        const bool head = request.method == "HEAD";
        // Emitted after the handler has chosen the reply but before any of it is written.
        Q_EMIT requestReceived();
        // The request is already out of the buffer; going on lets later requests on the same
        // connection be handled while this one stays unanswered. The hold and delay cases below do
        // the same.
        if (response.action == HttpResponse::Action::hang)
            continue;
        if (response.action == HttpResponse::Action::hold) {
            m_held.push_back(Held{QPointer<QTcpSocket>(socket), response, head});
            continue;
        }
        if (response.action == HttpResponse::Action::close) {
            socket->setProperty("vantorPending", QByteArray());
            socket->abort();
            return;
        }
        if (response.delayMs > 0) {
            // With the server as context, the timer does not fire into a destroyed server; the
            // QPointer covers a socket that went away during the delay.
            QTimer::singleShot(response.delayMs, this,
                               [this, guarded = QPointer<QTcpSocket>(socket), response, head] {
                                   if (guarded)
                                       send(guarded, response, head);
                               });
            continue;
        }
        send(socket, response, head);
        if (!response.raw.isEmpty())
            return;
    }
    // Keeps the unfinished rest for the next readyRead; it is empty when the data ended exactly
    // with a request.
    socket->setProperty("vantorPending", buffer);
}

void FakeHttpServer::send(QTcpSocket* socket, const HttpResponse& response, bool head) {
    if (!response.raw.isEmpty()) {
        // Raw bytes end the exchange: the connection closes after them, so a cut-short body shows as such.
        socket->write(response.raw);
        // Closes only after the pending bytes are written, unlike abort(), which would discard
        // them.
        socket->disconnectFromHost();
        return;
    }
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    bool closeAfter = false;
    for (const auto& [name, value] : response.headers) {
        // A length set by the handler is dropped, so the one computed from the body below is the
        // only one sent.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            continue;
        if (name.compare("Connection", Qt::CaseInsensitive) == 0 &&
            value.compare("close", Qt::CaseInsensitive) == 0)
            closeAfter = true;
        out += name + ": " + value + "\r\n";
    }
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
    // For HEAD and a body of "hello" the client sees "Content-Length: 5" and then nothing.
    if (!head)
        out += response.body;
    socket->write(out);
    if (closeAfter)
        socket->disconnectFromHost();
}

} // namespace VantorTest
