#pragma once

// Whether this device can reach the relay server at all, for a diagnostics screen: two independent TCP
// connection attempts to the server's host and port and one HTTP GET of its "/health", run at the same time.
// The probes record nothing in the diagnostics log.

#include "KivoKit/HTTP/URLSession.h"
#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Support/Clock.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

namespace KivoKit {

struct KivoDiagnosticsProbeResult {
    struct Success {
        std::int64_t latencyMilliseconds = 0;
        friend bool operator==(const Success&, const Success&) = default;
    };
    struct Failure {
        QString reason;
        // Absent when the probe failed before any network work.
        std::optional<std::int64_t> latencyMilliseconds;
        friend bool operator==(const Failure&, const Failure&) = default;
    };

    std::variant<Success, Failure> value;

    static KivoDiagnosticsProbeResult success(std::int64_t latencyMilliseconds);
    static KivoDiagnosticsProbeResult failure(QString reason,
                                              std::optional<std::int64_t> latencyMilliseconds = std::nullopt);

    bool isSuccess() const { return std::holds_alternative<Success>(value); }
    // "成功，42 ms", "失败：连接超时，5003 ms", or "失败：服务器地址无效" without a latency.
    QString displayText() const;

    friend bool operator==(const KivoDiagnosticsProbeResult&, const KivoDiagnosticsProbeResult&) = default;
};

struct KivoDiagnosticsProbeResults {
    KivoDiagnosticsProbeResult dns;
    KivoDiagnosticsProbeResult health;
    KivoDiagnosticsProbeResult socket;

    friend bool operator==(const KivoDiagnosticsProbeResults&, const KivoDiagnosticsProbeResults&) = default;
};

struct KivoDiagnosticsProbe {
    KivoDiagnosticsProbe() = delete;

    // How long a TCP connection attempt may take before it fails with "连接超时".
    static constexpr std::chrono::milliseconds connectTimeLimit{5000};

    // Runs the three probes concurrently and returns when the slowest has finished; never fails, except with
    // CancelledError when `token` is cancelled. `dns` and `socket` are each a TCP connection to the server's
    // host and its port (explicit, else 80 for "http" and 443 for any other scheme), bounded by
    // connectTimeLimit on `clock` (the system clock when none); `health` is a GET of "/health" at the
    // server's origin through `session`, whose time-outs bound it, and counts every status from 200 to 499 as
    // reachable. Latencies are whole milliseconds on `clock`.
    // The TCP port the connection probes use: the URL's own, else 80 for "http" and 443 otherwise; none for
    // a URL that is invalid (a port beyond 65535, say) or has no host.
    static std::optional<quint16> connectionPort(const QUrl& serverURL);

    static QCoro::Task<KivoDiagnosticsProbeResults> run(QUrl serverURL, URLSession session,
                                                        CancellationToken token = {}, Clock* clock = nullptr);
};

} // namespace KivoKit
