#pragma once

// One exchange as the toolkit's clients make it: sent at most once, timed, and recorded as one "http" event
// whatever its outcome, before each client maps that outcome onto errors of its own.

#include "KivoKit/HTTP/URLSession.h"
#include "KivoKit/Support/Cancellation.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <exception>
#include <optional>

namespace KivoKit {

// Where exchanges are recorded (the diagnostics log, which implements it). Called once per exchange, on the
// thread of the exchange.
class ExchangeLog {
public:
    // `statusCode` of an HTTP reply, else `error` says why there is none; `seconds` the exchange took.
    virtual void recordExchange(const QString& method, const QUrl& url,
                                std::optional<std::int64_t> statusCode, const std::exception* error,
                                double seconds) = 0;

protected:
    ~ExchangeLog() = default;
};

// performExchange, recorded in `log` (which must outlive the call) under the request's method ("GET" when it
// has none) and URL ("about:blank" when it has none) as soon as the outcome is known: the reply's status, or
// the failure, which is then rethrown unchanged. A reply that is not an HTTP reply is recorded with the
// reason "invalidResponse" and returned with status 0.
QCoro::Task<HTTPResponse> recordedExchange(HTTPRequest request, URLSession session, ExchangeLog& log,
                                           CancellationToken token = {});

} // namespace KivoKit
