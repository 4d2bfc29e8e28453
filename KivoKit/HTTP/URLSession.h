#pragma once

// The HTTP layer under the REST client: a shared network access manager with a request time-out, one request
// record, and one exchange that maps every Qt outcome onto an HTTP reply or a URLError.

#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Support/Clock.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace KivoKit {

// What carries a client's exchanges. Copies share one manager, which belongs to the thread that made the
// session: use the session, and every client built on it, from that thread only. A request waits at most the
// shorter of its own time-out and the session's; the wait runs on `clock`, so tests can move time by hand.
class URLSession {
public:
    static constexpr std::chrono::milliseconds defaultRequestTimeout{std::chrono::seconds(20)};

    explicit URLSession(std::chrono::milliseconds requestTimeout = defaultRequestTimeout,
                        Clock* clock = nullptr);

    QNetworkAccessManager* manager() const;
    std::chrono::milliseconds requestTimeout() const;
    Clock& clock() const;

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

struct HTTPRequest {
    QUrl url;       // empty: recorded as "about:blank" and refused
    QString method; // empty: "GET"
    QList<QPair<QByteArray, QByteArray>> headers;
    std::optional<QByteArray> body;
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};

    QString effectiveMethod() const;
    // Replaces every header of that name (compared case-insensitively).
    void setHeader(const QByteArray& name, const QByteArray& value);
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

// Whether a text may go into a header value as it is: a line break or NUL would let it smuggle in headers of
// its own.
bool isSafeHeaderValue(const QString& value);

struct HTTPResponse {
    int status = 0;
    QByteArray body;
};

// Performs one exchange. The request goes on the wire at most once: a connection that ends before the reply
// fails the exchange, however many connections the session keeps for reuse. Returns the HTTP reply of any
// status. Throws:
//  - CancelledError when `token` is cancelled (the reply is aborted);
//  - URLError for every failure without an HTTP reply: timedOut for our own time-out, cancelled for a reply
//    that someone else aborted, unsupportedURL for a URL that is not http or https (nothing is sent),
//    networkConnectionLost for a connection that ended before the reply or while it came (never a short
//    body), and the mapped code for the rest.
// A request that carries an "Authorization" header follows redirects only within its origin; a 307 or 308,
// which would send it again, is returned as the reply.
QCoro::Task<HTTPResponse> performExchange(HTTPRequest request, URLSession session,
                                          CancellationToken token = {});

// The host of an absolute URL text exactly as written (case kept, no IDNA or percent decoding); none when the
// text has no authority.
std::optional<QString> rawHost(const QString& urlText);
// The scheme of a URL text, lower-cased; empty when there is none.
QString rawScheme(const QString& urlText);

} // namespace KivoKit
