#pragma once

#include "KivoKit/Support/CodedError.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

#include <exception>

namespace VantorMac {

// What the Mac side of pairing reports when the relay server's answer cannot be used.
struct TerminalPairingErrorCases {
    enum class Code {
        http,             // status outside 200..299; `status` carries it
        codeUnavailable,  // the connection-code request answered 404; `status` is 404
        invalidServerURL, // no request URL can be formed from the server URL
        invalidResponse,  // not an HTTP reply, undecodable or empty body, bad code, unauthorized poll reply
        decryptionFailed, // the sealed answer is missing, malformed or cannot be opened
    };
    using enum Code;
    static const char* name(Code code) noexcept;
};

struct TerminalPairingError : KivoKit::CodedError<TerminalPairingErrorCases> {
    explicit TerminalPairingError(Code c, int httpStatus = 0) : CodedError(c), status(httpStatus) {}
    friend bool operator==(const TerminalPairingError& a, const TerminalPairingError& b) {
        return a.code == b.code && a.status == b.status;
    }

    int status; // for http and codeUnavailable, else 0
};

// The HTTP transport itself failed: no connection, a refused or reset connection, TLS, or the request's time
// bound ran out (`error` is QNetworkReply::TimeoutError then; a time-out is never reported as a
// cancellation). A cancellation through the caller's token is KivoKit::CancelledError instead.
struct PairingTransportError : std::exception {
    // `detail`: the network layer's own words for it (English).
    PairingTransportError(QNetworkReply::NetworkError networkError, QString detail);
    const char* what() const noexcept override { return m_what.constData(); }
    bool isTimeout() const { return error == QNetworkReply::TimeoutError; }

    // What the panel shows for a network failure: the platform's Chinese words for it, as its own URL
    // errors read in a Chinese session. A failure without such words keeps the network layer's detail.
    static QString localizedDescription(QNetworkReply::NetworkError error, const QString& detail);

    QNetworkReply::NetworkError error;
    QString detail;
    QString description; // localizedDescription() of the two

private:
    QByteArray m_what;
};

} // namespace VantorMac
