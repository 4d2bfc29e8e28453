#include "KivoKit/HTTP/URLSession.h"

#include "KivoKit/HTTP/URLError.h"
#include "KivoKit/Support/Await.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <cstring>

namespace KivoKit {

struct URLSession::Impl {
    std::unique_ptr<QNetworkAccessManager> manager = std::make_unique<QNetworkAccessManager>();
    std::chrono::milliseconds requestTimeout;
    Clock* clock;
};

URLSession::URLSession(std::chrono::milliseconds requestTimeout, Clock* clock) : d(std::make_shared<Impl>()) {
    d->requestTimeout = requestTimeout;
    d->clock = clock ? clock : &Clock::system();
}

QNetworkAccessManager* URLSession::manager() const {
    return d->manager.get();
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

bool HTTPRequest::hasHeader(const QByteArray& name) const {
    for (const auto& entry : headers)
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

namespace {

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

// The request body as Qt reads it: a device that refuses to be rewound. Qt's HTTP/1 channel sends a request
// again, on a new connection, when the connection ends before the reply (seen with a server that read the
// whole request and then closed it); before sending again it rewinds the body, on this thread, while its own
// thread waits. The refusal makes it fail the reply with ContentReSendError instead, so a request goes on the
// wire at most once. Requests without a body get an empty one for the same reason (so they carry
// "Content-Length: 0"). The same rewind comes before following a 307 or 308, which is therefore not followed.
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
                            CancellationSource source, std::shared_ptr<bool> fired) {
    try {
        co_await clock->sleep(duration, stop);
    } catch (const CancelledError&) {
        co_return;
    }
    *fired = true;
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
           error == QNetworkReply::ProxyAuthenticationRequiredError ||
           // A redirect we refused to follow: the 3xx stands. So does a 307 or 308, which would have sent the
           // request again (see SendOnceBody).
           error == QNetworkReply::InsecureRedirectError || error == QNetworkReply::ContentReSendError;
}

} // namespace

QCoro::Task<HTTPResponse> performExchange(HTTPRequest request, URLSession session, CancellationToken token) {
    token.throwIfCancelled();
    const QString scheme = request.url.scheme().toLower();
    if (!request.url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw URLError(URLError::unsupportedURL);

    QNetworkRequest qrequest(request.url);
    for (const auto& [name, value] : request.headers)
        qrequest.setRawHeader(name, value);
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                          request.hasHeader("Authorization") ? QNetworkRequest::SameOriginRedirectPolicy
                                                             : QNetworkRequest::NoLessSafeRedirectPolicy);
    // Our own wait decides the time-out; Qt's would read as a cancellation.
    qrequest.setTransferTimeout(0);

    const QByteArray verb = request.effectiveMethod().toUtf8();
    auto* body = new SendOnceBody(request.body.value_or(QByteArray()));
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
        session.manager()->sendCustomRequest(qrequest, verb, body));
    body->setParent(reply.get()); // Qt reads it until the reply ends

    CancellationSource timeoutSource;
    CancellationSource stopTimer;
    auto timedOut = std::make_shared<bool>(false);
    const auto timeout = effectiveTimeout(request.timeout, session.requestTimeout());
    if (timeout > std::chrono::milliseconds::zero()) {
        Clock* clock = &session.clock();
        CancellationToken stop = stopTimer.token();
        fireAfter(clock, timeout, stop, timeoutSource, timedOut);
    }
    const CancellationToken timeoutToken = timeoutSource.token();
    const CancellationToken waitToken = token.linkedWith(timeoutToken);
    const WaitResult result = co_await awaitReply(reply.get(), waitToken);
    stopTimer.cancel();

    if (result != WaitResult::finished) {
        if (token.isCancelled())
            throw CancelledError();
        if (*timedOut)
            throw URLError(URLError::timedOut);
    }
    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || !isStatusError(error)) {
        if (error == QNetworkReply::NoError)
            co_return HTTPResponse{0, {}}; // not an HTTP reply
        throw URLError(URLError::codeFor(error));
    }
    co_return HTTPResponse{status.toInt(), reply->readAll()};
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

} // namespace KivoKit
