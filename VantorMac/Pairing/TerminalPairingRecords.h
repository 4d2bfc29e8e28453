#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>
#include <variant>

namespace VantorMac {

// Body of "/v1/auth/request", sent by both the register step and the poll.
struct AuthRequestBody {
    QString publicKey; // standard, padded Base64 of the request public key
    bool supportsV2 = true;

    // {"publicKey":...,"supportsV2":...} in this key order, "/" written as "\/" as the relay's other clients
    // do.
    QByteArray toJson() const;
    friend bool operator==(const AuthRequestBody&, const AuthRequestBody&) = default;
};

// Reply of "/v1/pairing/codes".
struct PairingCodeGrant {
    QString code;
    QDateTime expiresAt; // UTC

    // Both keys required; "expiresAt" must be an RFC 3339 date-time with a zone and without fractional
    // seconds.
    static std::optional<PairingCodeGrant> fromJson(const QByteArray& json);
    QByteArray toJson() const;
    friend bool operator==(const PairingCodeGrant&, const PairingCodeGrant&) = default;
};

// Reply of the poll. Absent and null keys give no value.
struct TerminalAuthPollResponse {
    QString state;
    std::optional<QString> response; // the phone's sealed answer, standard Base64
    std::optional<QString> token;
    std::optional<bool> supportsV2;

    static std::optional<TerminalAuthPollResponse> fromJson(const QByteArray& json);
    QByteArray toJson() const; // optional keys only when present
    friend bool operator==(const TerminalAuthPollResponse&, const TerminalAuthPollResponse&) = default;
};

// What a completed pairing yields.
struct TerminalPairingOutcome {
    // Answer version 1: the 32-byte account secret itself.
    struct Legacy {
        QByteArray secret;
        friend bool operator==(const Legacy&, const Legacy&) = default;
    };
    // Answer version 2: the account's content public key and a machine key the Mac drew for itself.
    struct DataKey {
        QByteArray publicKey;
        QByteArray machineKey;
        friend bool operator==(const DataKey&, const DataKey&) = default;
    };
    using Encryption = std::variant<Legacy, DataKey>;

    QString token;
    Encryption encryption;
    QString accountFingerprint; // 16 upper-case hex digits: the first 8 bytes of the content public key

    friend bool operator==(const TerminalPairingOutcome&, const TerminalPairingOutcome&) = default;
};

// Strict RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS" then "Z" or "+HH:MM"/"-HH:MM"; no fractional seconds.
std::optional<QDateTime> parseInternetDateTime(const QString& text);
QString formatInternetDateTime(const QDateTime& dateTime); // UTC, "Z"

// JSON string literal with the escapes of the platform writer the relay's clients share ("/" as "\/").
QByteArray jsonStringLiteral(const QString& text);

} // namespace VantorMac
