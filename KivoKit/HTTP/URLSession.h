#pragma once

// The HTTP layer under the toolkit's clients and the app's pairing client: a shared network access manager
// with a request time-out, one request record, and one exchange that sends each request at most once, follows
// redirects by its own rules and maps every Qt outcome onto an HTTP reply or a URLError.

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
    // A session over a manager that the caller owns and keeps for other uses. Once the manager is destroyed,
    // manager() is null and exchanges fail with URLError::unknown.
    URLSession(QNetworkAccessManager* manager, std::chrono::milliseconds requestTimeout,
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
    // Whether the request proves the account (it carries the bearer token or the signed login challenge): a
    // redirect to another origin is then not followed. Set by whoever puts the proof in
    // (setCredentialHeader() for a header).
    bool carriesCredential = false;

    QString effectiveMethod() const;
    // Replaces every header of that name (compared case-insensitively).
    void setHeader(const QByteArray& name, const QByteArray& value);
    QByteArray header(const QByteArray& name) const;
    // setHeader() for a header that proves the account (the bearer token), marking the request as carrying a
    // credential.
    void setCredentialHeader(const QByteArray& name, const QByteArray& value);
    bool hasHeader(const QByteArray& name) const;
};

// Whether the layer fetches `url`: a valid http or https URL with a host (never file:, data:, qrc: and the
// like, nor "http:/path", "http:///path" or "http://:80").
bool isHttpURL(const QUrl& url);

// Whether a text may go into a header value as it is: a line break or NUL would let it smuggle in headers of
// its own.
bool isSafeHeaderValue(const QString& value);

// How many redirects one exchange follows (Qt's own default); the next one fails it.
inline constexpr int maximumRedirects = 50;

struct HTTPResponse {
    int status = 0;
    QByteArray body;
};

// Performs one exchange. Each request goes on the wire at most once: a connection that ends before the reply
// fails the exchange, however many connections the session keeps for reuse. Returns the HTTP reply of any
// status. Throws:
//  - CancelledError when `token` is cancelled (the reply is aborted);
//  - URLError for every failure without an HTTP reply: timedOut for our own time-out, cancelled for a reply
//    that someone else aborted, unsupportedURL for a URL that isHttpURL refuses (nothing is sent),
//    networkConnectionLost for a connection that ended before the reply or while it came (never a short
//    body), httpTooManyRedirects past `maximumRedirects`, and the mapped code for the rest.
//
// Redirects are followed here, not by Qt, each hop a request of its own on the wire: a 301, 302, 303, 307 or
// 308 with a Location (resolved against the URL it answered) leads to a new request there, at most
// `maximumRedirects` times in one exchange. A 303 turns any method but GET and HEAD into a GET, and a 301 or
// 302 turns a POST into one, without body or "Content-" headers, as browsers do; every other redirect sends
// the same method, headers and body again. A body therefore goes out again only to a location a server
// answered with, never after a connection that ended unanswered. A redirect is refused, and the 3xx is the
// reply, when it leads from https to http, to a URL that isHttpURL refuses, or a request that carries a
// credential (`carriesCredential`: the bearer token, the login's signed challenge) to another origin (scheme,
// host or port, a scheme's default port counting as written out). The time-out covers every hop.
//
// A HEAD exchange ends with the reply's headers, whatever body length they announce.
QCoro::Task<HTTPResponse> performExchange(HTTPRequest request, URLSession session,
                                          CancellationToken token = {});

// The host of an absolute URL text exactly as written (case kept, no IDNA or percent decoding); none when the
// text has no authority.
std::optional<QString> rawHost(const QString& urlText);
// The scheme of a URL text, lower-cased; empty when there is none.
QString rawScheme(const QString& urlText);
// Whether two URLs have one origin: the same scheme, host and port, a scheme's default port counting as
// written out.
bool sameOrigin(const QUrl& a, const QUrl& b);

} // namespace KivoKit
