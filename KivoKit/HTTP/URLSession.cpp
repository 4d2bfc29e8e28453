#include "KivoKit/HTTP/URLSession.h"

#include "KivoKit/HTTP/Redirect_p.h"
#include "KivoKit/HTTP/URLError.h"
#include "KivoKit/Support/Await.h"
#include "KivoKit/Support/ScopeExit.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <cstring>

namespace KivoKit {

struct URLSession::Impl {
    std::unique_ptr<QNetworkAccessManager> owned; // none when the caller owns the manager
    QPointer<QNetworkAccessManager> manager;
    std::chrono::milliseconds requestTimeout;
    Clock* clock;
};

URLSession::URLSession(std::chrono::milliseconds requestTimeout, Clock* clock)
    : URLSession(nullptr, requestTimeout, clock) {
    d->owned = std::make_unique<QNetworkAccessManager>();
    d->manager = d->owned.get();
}

URLSession::URLSession(QNetworkAccessManager* manager, std::chrono::milliseconds requestTimeout, Clock* clock)
    : d(std::make_shared<Impl>()) {
    d->manager = manager;
    d->requestTimeout = requestTimeout;
    d->clock = clock ? clock : &Clock::system();
}

QNetworkAccessManager* URLSession::manager() const {
    return d->manager.data();
}

std::chrono::milliseconds URLSession::requestTimeout() const {
    return d->requestTimeout;
}

Clock& URLSession::clock() const {
    return *d->clock;
}

bool isSafeHeaderValue(const QString& value) {
    return !value.contains(QLatin1Char('\r')) && !value.contains(QLatin1Char('\n')) &&
           !value.contains(QChar(0));
}

QString HTTPRequest::effectiveMethod() const {
    return method.isEmpty() ? QStringLiteral("GET") : method;
}

void HTTPRequest::setHeader(const QByteArray& name, const QByteArray& value) {
    headers.removeIf(
        [&name](const auto& entry) { return entry.first.compare(name, Qt::CaseInsensitive) == 0; });
    headers.append(qMakePair(name, value));
}

QByteArray HTTPRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

void HTTPRequest::setCredentialHeader(const QByteArray& name, const QByteArray& value) {
    setHeader(name, value);
    carriesCredential = true;
}

bool HTTPRequest::hasHeader(const QByteArray& name) const {
    for (const auto& entry : headers)
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

namespace {

// Deletes the reply later, unless its manager took it along already.
struct ReplyHolder {
    QPointer<QNetworkReply> reply;
    ~ReplyHolder() {
        if (reply)
            reply->deleteLater();
    }
};

// The request body as Qt reads it: a device that refuses to be rewound. Qt's HTTP/1 channel sends a request
// again, on a new connection, when the connection ends before the reply (seen with a server that read the
// whole request and then closed it); before sending again it rewinds the body, on this thread, while its own
// thread waits. The refusal makes it fail the reply with ContentReSendError instead, so a request goes on the
// wire at most once. Requests without a body get an empty one for the same reason (so they carry
// "Content-Length: 0"). Qt would rewind before following a 307 or 308 too, so Qt follows no redirect: each
// hop is a request of its own, with a device of its own.
class SendOnceBody final : public QIODevice {
public:
    explicit SendOnceBody(QByteArray data) : m_data(std::move(data)) { open(ReadOnly | Unbuffered); }

    // Qt copies a sequential device into a buffer of its own, which it can rewind.
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_data.size(); }
    bool reset() override { return false; }
    bool seek(qint64 position) override { return position == m_offset && QIODevice::seek(position); }
    qint64 bytesAvailable() const override { return m_data.size() - m_offset; }

protected:
    qint64 readData(char* out, qint64 maximum) override {
        const qint64 count = std::min(maximum, m_data.size() - m_offset);
        std::memcpy(out, m_data.constData() + m_offset, std::size_t(count));
        m_offset += count;
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    const QByteArray m_data;
    qint64 m_offset = 0;
};

std::chrono::milliseconds effectiveTimeout(std::chrono::milliseconds request,
                                           std::chrono::milliseconds session) {
    using std::chrono::milliseconds;
    if (request <= milliseconds::zero())
        return session;
    if (session <= milliseconds::zero())
        return request;
    return std::min(request, session);
}

// Cancels `source` after `duration` on `clock` unless `stop` is cancelled first.
QCoro::Task<void> fireAfter(Clock* clock, std::chrono::milliseconds duration, CancellationToken stop,
                            CancellationSource source) {
    try {
        co_await clock->sleep(duration, stop);
    } catch (const CancelledError&) {
        co_return;
    }
    source.cancel();
}

// Errors Qt derives from the HTTP status itself (400 reads as ProtocolInvalidOperationError, 407 as
// ProxyAuthenticationRequiredError): the reply is still an answer.
bool isStatusError(QNetworkReply::NetworkError error) {
    const int code = int(error);
    return error == QNetworkReply::NoError ||
           (code >= QNetworkReply::ContentAccessDenied && code <= QNetworkReply::UnknownContentError) ||
           (code >= QNetworkReply::InternalServerError && code <= QNetworkReply::UnknownServerError) ||
           error == QNetworkReply::ProtocolInvalidOperationError ||
           error == QNetworkReply::ProxyAuthenticationRequiredError;
}

// One request on the wire, and what came back of it.
struct Hop {
    enum class Outcome { answered, stopped }; // stopped: `wait` was cancelled first
    Outcome outcome = Outcome::stopped;
    HTTPResponse response; // status 0: not an HTTP reply
    QByteArray location;   // the reply's Location header
};

// Sends `request` once and waits for its reply, or throws the URLError of a failure without one.
QCoro::Task<Hop> sendOnce(HTTPRequest request, QNetworkAccessManager* manager, CancellationToken wait) {
    QNetworkRequest qrequest(request.url);
    for (const auto& [name, value] : request.headers)
        qrequest.setRawHeader(name, value);
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Our own wait decides the time-out; Qt's would read as a cancellation.
    qrequest.setTransferTimeout(0);

    auto* body = new SendOnceBody(request.body.value_or(QByteArray()));
    ReplyHolder holder{manager->sendCustomRequest(qrequest, request.effectiveMethod().toUtf8(), body)};
    body->setParent(holder.reply); // Qt reads it until the reply ends

    // A reply to HEAD has no body, but Qt knows that only of its own head(), which sends no body device and
    // so could be resent: sent as a custom verb, HEAD would wait for the body its Content-Length announces
    // until the time-out. Its headers are the whole answer instead; the reply is then aborted, which closes
    // the connection it would otherwise read on.
    CancellationSource headersArrived;
    QObject context;
    if (request.effectiveMethod() == QLatin1String("HEAD")) {
        QObject::connect(holder.reply.data(), &QNetworkReply::metaDataChanged, &context, [&] {
            if (!wait.isCancelled() &&
                holder.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
                headersArrived.cancel();
        });
    }

    const CancellationToken replyWait = wait.linkedWith(headersArrived.token());
    auto waiting = awaitReply(holder.reply, replyWait);
    const WaitResult result = co_await std::move(waiting);
    Hop hop;
    if (result != WaitResult::finished && !headersArrived.isCancelled())
        co_return hop;
    QNetworkReply* reply = holder.reply;
    if (!reply) // its manager was destroyed
        throw URLError(URLError::unknown);
    hop.outcome = Hop::Outcome::answered;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A HEAD reply ended at its headers has no error to look at and nothing to read.
    const bool headersOnly = headersArrived.isCancelled();
    if (!headersOnly) {
        const QNetworkReply::NetworkError error = reply->error();
        if (!status.isValid() || !isStatusError(error)) {
            if (error != QNetworkReply::NoError)
                throw URLError::forReply(error);
            co_return hop; // not an HTTP reply
        }
    }
    hop.response = HTTPResponse{status.toInt(), headersOnly ? QByteArray() : reply->readAll()};
    hop.location = reply->rawHeader("Location");
    co_return hop;
}

} // namespace

bool isHttpURL(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    // Without a host there is nothing to connect to: refused here, like any URL the layer does not fetch,
    // instead of failing later as a host that was not found.
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

std::optional<HTTPRequest> detail::redirectedRequest(const HTTPRequest& request, int status,
                                                     const QByteArray& location) {
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
        return std::nullopt;
    if (location.isEmpty())
        return std::nullopt;
    const QUrl target = request.url.resolved(QUrl::fromEncoded(location));
    if (!isHttpURL(target))
        return std::nullopt;
    const bool fromHttps = request.url.scheme().toLower() == QLatin1String("https");
    if (fromHttps && target.scheme().toLower() != QLatin1String("https"))
        return std::nullopt;
    if (request.carriesCredential && !sameOrigin(request.url, target))
        return std::nullopt;

    HTTPRequest next = request;
    next.url = target;
    const QString method = request.effectiveMethod();
    const bool toGet = (status == 303 && method != QLatin1String("GET") && method != QLatin1String("HEAD")) ||
                       ((status == 301 || status == 302) && method == QLatin1String("POST"));
    if (toGet) {
        next.method = QStringLiteral("GET");
        next.body.reset();
        next.headers.removeIf([](const auto& entry) { return entry.first.toLower().startsWith("content-"); });
    }
    return next;
}

QCoro::Task<HTTPResponse> performExchange(HTTPRequest request, URLSession session, CancellationToken token) {
    token.throwIfCancelled();
    if (!isHttpURL(request.url))
        throw URLError(URLError::unsupportedURL, QNetworkReply::ProtocolUnknownError);

    // One time-out for the whole exchange, redirects included.
    CancellationSource timeoutSource;
    CancellationSource stopTimer;
    ScopeExit stopTimerOnExit{[stopTimer]() mutable {
        stopTimer.cancel();
    }};
    const auto timeout = effectiveTimeout(request.timeout, session.requestTimeout());
    if (timeout > std::chrono::milliseconds::zero()) {
        Clock* clock = &session.clock();
        CancellationToken stop = stopTimer.token();
        fireAfter(clock, timeout, stop, timeoutSource);
    }
    const CancellationToken timeoutToken = timeoutSource.token();
    const CancellationToken waitToken = token.linkedWith(timeoutToken);

    for (int redirects = 0;; ++redirects) {
        QNetworkAccessManager* manager = session.manager();
        if (!manager)
            throw URLError(URLError::unknown);
        auto send = sendOnce(request, manager, waitToken);
        Hop hop = co_await std::move(send);
        if (hop.outcome == Hop::Outcome::stopped) {
            if (token.isCancelled())
                throw CancelledError();
            throw URLError(URLError::timedOut, QNetworkReply::TimeoutError);
        }
        std::optional<HTTPRequest> next =
            detail::redirectedRequest(request, hop.response.status, hop.location);
        if (!next)
            co_return std::move(hop.response);
        if (redirects == maximumRedirects)
            throw URLError(URLError::httpTooManyRedirects, QNetworkReply::TooManyRedirectsError);
        request = std::move(*next);
    }
}

std::optional<QString> rawHost(const QString& urlText) {
    const qsizetype schemeEnd = urlText.indexOf(QLatin1String("://"));
    if (schemeEnd < 0)
        return std::nullopt;
    const qsizetype start = schemeEnd + 3;
    qsizetype end = start;
    while (end < urlText.size() && urlText[end] != QLatin1Char('/') && urlText[end] != QLatin1Char('?') &&
           urlText[end] != QLatin1Char('#'))
        ++end;
    QString authority = urlText.mid(start, end - start);
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        authority = authority.mid(at + 1);
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        return close < 0 ? authority : authority.left(close + 1);
    }
    const qsizetype colon = authority.indexOf(QLatin1Char(':'));
    return colon < 0 ? authority : authority.left(colon);
}

QString rawScheme(const QString& urlText) {
    const qsizetype colon = urlText.indexOf(QLatin1Char(':'));
    return colon <= 0 ? QString() : urlText.left(colon).toLower();
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    const auto defaultPort = [](const QUrl& url) {
        return url.scheme().toLower() == QLatin1String("https") ? 443 : 80;
    };
    return a.scheme().toLower() == b.scheme().toLower() && a.host() == b.host() &&
           a.port(defaultPort(a)) == b.port(defaultPort(b));
}

} // namespace KivoKit
