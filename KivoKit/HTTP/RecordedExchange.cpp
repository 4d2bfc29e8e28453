/*
 * Times one performExchange call and writes its outcome to the log from one of three branches: a
 * thrown exception, a reply with status 0, or a reply with a real status.
 */
#include "KivoKit/HTTP/RecordedExchange.h"

#include <QElapsedTimer>

namespace KivoKit {

namespace {

// The reason a reply without an HTTP status is recorded with.
struct NotAnHTTPReply final : std::exception {
    const char* what() const noexcept override { return "invalidResponse"; }
};

} // namespace

QCoro::Task<HTTPResponse> recordedExchange(HTTPRequest request, URLSession session, ExchangeLog& log,
                                           CancellationToken token) {
    // Method and URL are copied out first because the request is moved into performExchange below,
    // and every log call still needs them.
    const QString method = request.effectiveMethod();
    const QUrl url = request.url.isEmpty() ? QUrl(QStringLiteral("about:blank")) : request.url;
    QElapsedTimer clock;
    clock.start();
    const auto seconds = [&clock] {
        return double(clock.nsecsElapsed()) / 1.0e9;
    };

    HTTPResponse response;
    try {
        auto exchange = performExchange(std::move(request), std::move(session), std::move(token));
        response = co_await std::move(exchange);
    } catch (const std::exception& error) {
        log.recordExchange(method, url, std::nullopt, &error, seconds());
        // A bare throw passes on the same exception object, so callers can still catch its
        // concrete type.
        throw;
    }
    if (response.status == 0) {
        const NotAnHTTPReply error;
        log.recordExchange(method, url, std::nullopt, &error, seconds());
    } else {
        log.recordExchange(method, url, response.status, nullptr, seconds());
    }
    co_return response;
}

} // namespace KivoKit
