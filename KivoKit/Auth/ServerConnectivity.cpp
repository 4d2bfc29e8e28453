/*
 * Makes one request to a server URL and sorts what comes back into success or one of the
 * ServerConnectivityError kinds. check works through the results in a fixed order: a failed
 * exchange first, then the status, then the start of the body. The error factories fill in a
 * number and then rebuild the message, so that what() agrees with the fields.
 */
#include "KivoKit/Auth/ServerConnectivity.h"

#include "KivoKit/API/KivoAPI.h"
#include "KivoKit/HTTP/URLError.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QStringDecoder>

namespace KivoKit {

namespace {

// Keeps nothing: a check must not carry cookies into a later one, nor take any from an unknown server.
class NoCookieJar final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

// Strict UTF-8: a malformed sequence, or a character cut at the end, gives the empty text.
QString strictUtf8(const QByteArray& bytes) {
    // Without Stateless the decoder would hold back a character cut at the end, waiting for more
    // input, and hasError() would stay false.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text;
}

} // namespace

// The message is built here while the numbers are still 0, so a factory that sets one afterwards
// must call describe() again, or what() would read "badStatus(0)".
ServerConnectivityError::ServerConnectivityError(Case kind_) : kind(kind_) {
    describe();
}

ServerConnectivityError ServerConnectivityError::makeUnreachable(int code) {
    ServerConnectivityError error(unreachable);
    error.urlErrorCode = code;
    error.describe();
    return error;
}

ServerConnectivityError ServerConnectivityError::makeBadStatus(int status_) {
    ServerConnectivityError error(badStatus);
    error.status = status_;
    error.describe();
    return error;
}

void ServerConnectivityError::describe() {
    switch (kind) {
    case unreachable:
        m_text = "unreachable(" + std::to_string(urlErrorCode) + ")";
        return;
    case badStatus:
        m_text = "badStatus(" + std::to_string(status) + ")";
        return;
    case notKivoServer:
        m_text = "notKivoServer";
        return;
    }
}

ServerConnectivity::ServerConnectivity(URLSession session) : m_session(std::move(session)) {}

URLSession ServerConnectivity::probeSession() {
    // A fresh manager has no cache and no stored credentials; its default cookie jar would keep cookies.
    URLSession session(probeRequestTimeout);
    // The manager takes ownership of the jar, so nothing here deletes it.
    session.manager()->setCookieJar(new NoCookieJar);
    return session;
}

QCoro::Task<void> ServerConnectivity::check(QUrl url, CancellationToken token) const {
    // The coroutine keeps its own copy, so it does not need this object again once it has
    // suspended.
    const URLSession session = m_session;
    HTTPRequest request;
    request.url = url;
    request.timeout = checkTimeout;
    request.setHeader("X-Kivo-Client", KivoAPI::clientHeader.toUtf8());

    HTTPResponse response;
    try {
        auto exchange = performExchange(std::move(request), session, std::move(token));
        response = co_await std::move(exchange);
    } catch (const URLError& error) {
        // Only URLError is translated; other exceptions leave the coroutine as they were thrown.
        throw ServerConnectivityError::makeUnreachable(error.code);
    }
    // Status 0 has to be tested before the range below, which would report it as badStatus(0).
    if (response.status == 0)
        throw ServerConnectivityError(ServerConnectivityError::notKivoServer);
    if (response.status < 200 || response.status > 299)
        throw ServerConnectivityError::makeBadStatus(response.status);
    if (!strictUtf8(response.body.left(inspectedBytes)).contains(QLatin1String("Kivo")))
        throw ServerConnectivityError(ServerConnectivityError::notKivoServer);
}

} // namespace KivoKit
