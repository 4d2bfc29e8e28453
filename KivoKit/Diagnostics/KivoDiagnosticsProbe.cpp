#include "KivoKit/Diagnostics/KivoDiagnosticsProbe.h"

#include "KivoKit/Diagnostics/KivoDiagnostics.h"
#include "KivoKit/Support/Wakeup.h"

#include <QNetworkProxy>
#include <QTcpSocket>

#include <memory>

namespace KivoKit {

namespace {

using Result = KivoDiagnosticsProbeResult;

std::int64_t elapsedMilliseconds(const Clock& clock, Clock::TimePoint start) {
    // duration_cast cuts toward zero: whole milliseconds already passed.
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
}

// The first of connected, failed and the time limit settles a connection probe; later ones find it settled.
struct ConnectionOutcome {
    std::shared_ptr<detail::WakeSignal> wake = detail::WakeSignal::create();
    std::optional<Result> result;

    void settle(Result value) {
        if (result)
            return;
        result = std::move(value);
        wake->signal();
    }
};

QCoro::Task<void> settleAfterTimeLimit(Clock* clock, Clock::TimePoint start, CancellationToken stop,
                                       std::shared_ptr<ConnectionOutcome> outcome) {
    try {
        co_await clock->sleep(KivoDiagnosticsProbe::connectTimeLimit, stop);
    } catch (const CancelledError&) {
        co_return;
    }
    outcome->settle(Result::failure(QStringLiteral("连接超时"), elapsedMilliseconds(*clock, start)));
}

QCoro::Task<Result> probeConnection(QUrl serverURL, Clock* clock, CancellationToken token) {
    const Clock::TimePoint start = clock->now();
    const QString host = serverURL.host();
    const std::optional<quint16> port = KivoDiagnosticsProbe::connectionPort(serverURL);
    if (!port)
        co_return Result::failure(QStringLiteral("服务器地址无效"));

    auto outcome = std::make_shared<ConnectionOutcome>();
    QTcpSocket socket;
    // A proxy would answer in the server's place; the probe asks whether the server itself is reachable.
    socket.setProxy(QNetworkProxy::NoProxy);
    QObject context;
    QObject::connect(&socket, &QAbstractSocket::connected, &context, [outcome, clock, start] {
        outcome->settle(Result::success(elapsedMilliseconds(*clock, start)));
    });
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &context, [outcome, clock, start, &socket] {
        outcome->settle(Result::failure(socket.errorString(), elapsedMilliseconds(*clock, start)));
    });
    CancellationSource stopTimer;
    const CancellationToken stop = stopTimer.token();
    settleAfterTimeLimit(clock, start, stop, outcome);
    const CancelCallbackGuard onCancel(token, [wake = outcome->wake] { wake->signal(); });
    socket.connectToHost(host, *port);

    co_await outcome->wake->wait();
    stopTimer.cancel();
    socket.abort();
    if (!outcome->result)
        throw CancelledError();
    co_return *outcome->result;
}

QCoro::Task<Result> probeHealth(QUrl serverURL, URLSession session, Clock* clock, CancellationToken token) {
    const Clock::TimePoint start = clock->now();
    // An absolute path keeps the server's origin and replaces its whole path and query.
    const QUrl url = serverURL.isValid() ? serverURL.resolved(QUrl(QStringLiteral("/health"))) : QUrl();
    if (!url.isValid())
        co_return Result::failure(QStringLiteral("地址无效"));

    HTTPRequest request;
    request.url = url;
    HTTPResponse response;
    try {
        auto exchange = performExchange(std::move(request), session, token);
        response = co_await std::move(exchange);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& error) {
        co_return Result::failure(KivoDiagnostics::redactedReason(QString::fromUtf8(error.what())),
                                  elapsedMilliseconds(*clock, start));
    }
    const std::int64_t latency = elapsedMilliseconds(*clock, start);
    // Any answer up to 499 shows that the server is there; the probe does not judge its health.
    if (response.status >= 200 && response.status <= 499)
        co_return Result::success(latency);
    co_return Result::failure(QStringLiteral("HTTP 响应无效"), latency);
}

} // namespace

KivoDiagnosticsProbeResult KivoDiagnosticsProbeResult::success(std::int64_t latencyMilliseconds) {
    return {Success{latencyMilliseconds}};
}

KivoDiagnosticsProbeResult
KivoDiagnosticsProbeResult::failure(QString reason, std::optional<std::int64_t> latencyMilliseconds) {
    return {Failure{std::move(reason), latencyMilliseconds}};
}

QString KivoDiagnosticsProbeResult::displayText() const {
    if (const auto* success = std::get_if<Success>(&value))
        return QStringLiteral("成功，%1 ms").arg(success->latencyMilliseconds);
    const auto& failure = std::get<Failure>(value);
    QString text = QStringLiteral("失败：") + failure.reason;
    if (failure.latencyMilliseconds)
        text += QStringLiteral("，%1 ms").arg(*failure.latencyMilliseconds);
    return text;
}

std::optional<quint16> KivoDiagnosticsProbe::connectionPort(const QUrl& serverURL) {
    // An invalid URL (a port beyond 65535, say) names no TCP endpoint.
    if (!serverURL.isValid() || serverURL.host().isEmpty())
        return std::nullopt;
    const int port = serverURL.port();
    if (port >= 0)
        return quint16(port);
    // QUrl keeps schemes lower-cased, so "HTTP" counts as "http" here.
    return serverURL.scheme() == QLatin1String("http") ? 80 : 443;
}

QCoro::Task<KivoDiagnosticsProbeResults> KivoDiagnosticsProbe::run(QUrl serverURL, URLSession session,
                                                                   CancellationToken token, Clock* clock) {
    Clock* probeClock = clock ? clock : &Clock::system();
    // Tasks start at once: the three run side by side, and are awaited in a fixed order.
    auto dns = probeConnection(serverURL, probeClock, token);
    auto health = probeHealth(serverURL, session, probeClock, token);
    auto socket = probeConnection(serverURL, probeClock, token);
    const Result dnsResult = co_await std::move(dns);
    const Result healthResult = co_await std::move(health);
    const Result socketResult = co_await std::move(socket);
    co_return KivoDiagnosticsProbeResults{dnsResult, healthResult, socketResult};
}

} // namespace KivoKit
