#pragma once

// The phone's side of a connection code: a terminal waiting for pairing shows a 6-digit code that the relay
// server issued for its public key; resolving the code gives that key, which the phone then approves
// (TerminalPairing::approve).

#include "KivoKit/HTTP/URLSession.h"
#include "KivoKit/Models/Credentials.h"
#include "KivoKit/Support/Cancellation.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace KivoKit {

class KivoDiagnostics;

// Why a connection code did not resolve. what() is the case with its payload ("network(-1004)",
// "http(500, busy)", "expired"); it never carries the token.
struct PairingCodeError : std::exception {
    enum class Case {
        network,          // the request failed in transport; urlErrorCode carries the URLError code
        http,             // an unexpected status; status and the reply's "error" text
        decoding,         // a 2xx reply was unreadable; message describes why
        invalidURL,       // no request URL can be built from the server URL
        invalidCode,      // the code is malformed, or the server does not know it
        invalidPublicKey, // the key in the reply is not 32 bytes
        expired,          // the code has expired
        tooManyAttempts,  // the server rate-limits resolving (429)
        unauthorized,     // the bearer token was refused (401)
        invalidResponse,  // the reply is not an HTTP reply
    };
    using enum Case;

    explicit PairingCodeError(Case kind);
    static PairingCodeError makeNetwork(int urlErrorCode);
    static PairingCodeError makeHTTP(int status, std::optional<QString> message);
    static PairingCodeError makeDecoding(QString description);

    Case kind;
    int urlErrorCode = 0;
    int status = 0;
    std::optional<QString> message; // http: the reply's "error"; decoding: the description

    const char* what() const noexcept override { return m_text.c_str(); }
    friend bool operator==(const PairingCodeError& a, const PairingCodeError& b);
    bool operator==(Case c) const { return kind == c; }

private:
    void describe();
    std::string m_text;
};

struct PairingCodeResolution {
    QString code;         // as sent: the typed code without surrounding white space
    QByteArray publicKey; // the terminal's 32-byte Box public key

    friend bool operator==(const PairingCodeResolution&, const PairingCodeResolution&) = default;
};

// Resolves connection codes with POST "/v1/pairing/codes/resolve" below the credentials' server URL. Holds no
// mutable state; use it on its URL session's thread.
class PairingCodeClient {
public:
    static constexpr std::chrono::milliseconds requestTimeout{std::chrono::seconds(20)};

    // Sets the diagnostics log's server URL to the credentials'. The log must outlive every resolve call.
    PairingCodeClient(Credentials credentials, URLSession session, KivoDiagnostics& diagnostics);
    // The same with the process-wide log.
    PairingCodeClient(Credentials credentials, URLSession session);

    const Credentials& credentials() const { return m_credentials; }
    const URLSession& session() const { return m_session; }

    // Trims white space, checks for exactly six numeric characters (any script's digits), and asks the
    // server. Records "pairing.resolve.started", the exchange's "http" and "pairing.resolve.response" events,
    // and one closing "pairing.resolve.*" event (succeeded, unauthorized, rate-limited, rejected or failed).
    // Throws PairingCodeError; CancelledError when `token` is cancelled (after the "http" event, without a
    // closing one). A malformed code or server URL throws before anything is sent and closes no event.
    QCoro::Task<PairingCodeResolution> resolve(QString code, CancellationToken token = {}) const;

private:
    Credentials m_credentials;
    URLSession m_session;
    KivoDiagnostics* m_diagnostics;
};

} // namespace KivoKit
