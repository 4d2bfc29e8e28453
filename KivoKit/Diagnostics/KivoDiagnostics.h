#pragma once

// The toolkit's process-wide connection log: every REST exchange, login step and realtime connection event
// becomes one scrubbed event, kept as the 200 newest in memory, mirrored to a JSON file after each change and
// written as one line to the log category "dev.vantor.app.diagnostics". Safe to call from any thread.
//
// The file is written by a thread of the log's own, so that recording never waits for the disk on the
// caller's (often the GUI) thread: each change asks for a rewrite, and changes that arrive while one is being
// written are folded into the next. `flush()` waits until the file holds everything recorded before it; the
// destructor flushes.

#include "KivoKit/HTTP/RecordedExchange.h"

#include <QDateTime>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace KivoKit {

struct KivoDiagnosticEvent {
    QUuid id;
    QDateTime timestamp; // UTC, millisecond precision
    QString kind;        // "http", "pairing.<step>" or "realtime.<step>"
    std::optional<QString> method;
    std::optional<QString> path;
    std::optional<std::int64_t> statusCode;
    std::optional<std::int64_t> errorCode;
    std::optional<QString> errorDomain;
    std::optional<QString> rawReason;
    std::optional<std::int64_t> durationMilliseconds;

    // The file form: the id as upper-case hyphenated text, the time as seconds since 2001-01-01 00:00:00 UTC,
    // absent fields left out.
    nlohmann::json toJson() const;
    // Requires "id", "timestamp" and "kind"; an absent or null optional key gives an absent field. Throws
    // DecodingError.
    static KivoDiagnosticEvent fromJson(const nlohmann::json& json);

    friend bool operator==(const KivoDiagnosticEvent&, const KivoDiagnosticEvent&) = default;
};

// The network path as a client application describes it for the text report.
struct KivoNetworkPathSnapshot {
    QString status;
    QString interface;
    bool isExpensive = false;
    bool isConstrained = false;

    // "satisfied, wifi, expensive=false, constrained=false"
    QString summary() const;

    friend bool operator==(const KivoNetworkPathSnapshot&, const KivoNetworkPathSnapshot&) = default;
};

class KivoDiagnostics final : public ExchangeLog {
public:
    static constexpr int capacity = 200;
    static constexpr int reasonLimit = 500; // user-perceived characters

    // The process-wide log, mirrored to the default file.
    static KivoDiagnostics& shared();

    // A log mirrored to `filePath`, or to the default location when it is empty: "Vantor/diagnostics.json" in
    // the user's data folder; when that folder cannot be used, in $XDG_RUNTIME_DIR, else in a folder of the
    // user's own (mode 0700) under the temporary folder. Loads what the file holds; never fails.
    explicit KivoDiagnostics(const QString& filePath = {});
    ~KivoDiagnostics();

    KivoDiagnostics(const KivoDiagnostics&) = delete;
    KivoDiagnostics& operator=(const KivoDiagnostics&) = delete;

    void setServerURL(const std::optional<QUrl>& url);
    std::optional<QUrl> serverURL() const;
    QString filePath() const { return m_filePath; }

    // Scrubs the event's path and reason, stores it and returns the stored form.
    KivoDiagnosticEvent record(const KivoDiagnosticEvent& event);
    // One "http" event. `error`, when given, fills the reason from its what(); a URLError also fills the code
    // and domain. `duration` is in seconds.
    KivoDiagnosticEvent recordHTTP(const QString& method, const QUrl& url,
                                   std::optional<std::int64_t> statusCode, const std::exception* error,
                                   double duration);
    // The exchanges of the REST client and the pairing-code client: recordHTTP.
    void recordExchange(const QString& method, const QUrl& url, std::optional<std::int64_t> statusCode,
                        const std::exception* error, double seconds) override;
    KivoDiagnosticEvent recordPairing(const QString& name, const std::exception* error = nullptr);
    KivoDiagnosticEvent recordRealtime(const QString& name,
                                       const std::optional<QString>& reason = std::nullopt);

    std::vector<KivoDiagnosticEvent> events() const;
    void clear();
    // Waits until the file reflects every change made before the call.
    void flush();
    // The plain-text report: title, server, network, then the last 50 events, one per line.
    QString text(const std::optional<QUrl>& serverURL = std::nullopt,
                 const std::optional<KivoNetworkPathSnapshot>& path = std::nullopt) const;

    // The URL's path without query, percent-decoded, with every "/" followed by 16 or more hexadecimal digits
    // replaced by "/<id>".
    static QString redactedPath(const QUrl& url);
    // Bearer tokens and token/secret/key values replaced by "<redacted>", then cut to 500 characters. A lone
    // surrogate becomes U+FFFD.
    static QString redactedReason(const QString& text);
    // The system-log line of an event.
    static QString format(const KivoDiagnosticEvent& event);
    // The default file location described above.
    static QString defaultFilePath();

private:
    void persistLocked();
    void writerLoop();
    void writeFile(const std::vector<QByteArray>& encoded);

    mutable std::mutex m_lock;
    std::condition_variable m_wake; // the writer: a change or the end
    std::condition_variable m_idle; // flush(): the writer caught up
    bool m_dirty = false;           // the file lags behind m_encoded
    bool m_writing = false;
    bool m_stopping = false;
    std::thread m_writer; // started by the first change
    QString m_filePath;
    std::vector<KivoDiagnosticEvent> m_buffer; // oldest first
    std::vector<QByteArray> m_encoded;         // each event's JSON, so a write re-encodes nothing
    std::optional<QUrl> m_serverURL;
};

} // namespace KivoKit
