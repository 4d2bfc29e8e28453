#pragma once

#include "VantorMac/Pairing/TerminalPairingRecords.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace VantorMac::CredentialFiles {

inline constexpr char accessKeyName[] = "access.key";
inline constexpr char settingsName[] = "settings.json";

// "access.key" in the Kivo home folder.
inline QString accessKeyPath(const QString& kivoHomePath) {
    return kivoHomePath + QLatin1Char('/') + QLatin1String(accessKeyName);
}

// "access.key" as read: the token is required, the rest optional.
struct StoredEncryption {
    QString publicKey;  // standard Base64
    QString machineKey; // standard Base64
};
struct StoredCredentials {
    QString token;
    std::optional<QString> secret; // standard Base64 of the 32-byte account secret (legacy accounts)
    std::optional<StoredEncryption> encryption;

    // Absent when the bytes are not a JSON object with a string "token", or a present key has the wrong
    // type; `problem` (if given) then says which, naming keys only, never values.
    static std::optional<StoredCredentials> fromJson(const QByteArray& json, QString* problem = nullptr);
};

// 16 upper-case hex digits of the first 8 bytes of the content public key.
QString fingerprint(const QByteArray& contentPublicKey);

// The fingerprint of usable credentials: the encryption's 32-byte public key when it decodes, else the
// content public key derived from a 32-byte secret; absent when neither works, with `problem` (if given)
// saying why without any of the content.
std::optional<QString> usableFingerprint(const StoredCredentials& credentials, QString* problem = nullptr);

// The "machineId" of "settings.json". Outer absent: not an object, or "machineId" is not a string (the model
// keeps its value); inner absent: no such key.
std::optional<std::optional<QString>> storedMachineID(const QByteArray& json);

// Pretty-printed "access.key" for a pairing outcome: "token" and exactly one of "secret" / "encryption".
QByteArray credentialsJson(const TerminalPairingOutcome& outcome);

// "settings.json" after a pairing: the existing object (or a new one when `existing` is absent, not JSON or
// not an object) with "serverUrl" set and "machineId" added only when missing. Pretty-printed, keys sorted.
QByteArray mergedSettingsJson(const std::optional<QByteArray>& existing, const QString& serverURL,
                              const std::optional<QString>& machineID);

} // namespace VantorMac::CredentialFiles
