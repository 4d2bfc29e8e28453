/*
 * Translates between the JSON bytes of the credential and settings files and the values the app
 * works with, leaving all file access to the caller. Reading starts in parseObject(), which turns
 * malformed text into an empty result; fromJson() then checks the shape of the credentials, and
 * usableFingerprint(), called on its result, checks that a key really decodes. Writing ends in
 * dumped(), for new credentials as well as for settings merged into what was there.
 */
#include "VantorMac/App/CredentialFiles.h"

#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Crypto/Base64Coding.h"

#include <QStringList>

#include <nlohmann/json.hpp>

#include "KivoKit/Support/SecretBytes.h"

namespace VantorMac::CredentialFiles {

namespace {

using Json = nlohmann::json;

// The final false makes the parser return a discarded value instead of throwing. Valid JSON that
// is not an object, such as [1], is refused too, so callers can look up keys at once.
std::optional<Json> parseObject(const QByteArray& bytes) {
    Json value = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

// The value must be a string, or get() throws; callers test is_string() first.
QString text(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}

std::string utf8(const QString& value) {
    return value.toStdString();
}

QByteArray dumped(const Json& value) {
    // Texts come from our own values or from a file nlohmann already validated as UTF-8.
    return QByteArray::fromStdString(value.dump(2, ' ', false, Json::error_handler_t::replace)) + '\n';
}

} // namespace

// Only the token is required, but an optional key of the wrong type refuses the whole file. Base64
// and key lengths are not checked here. The reasons name keys, not values, because the caller logs
// them.
std::optional<StoredCredentials> StoredCredentials::fromJson(const QByteArray& json, QString* problem) {
    auto refuse = [problem](const char* why) -> std::optional<StoredCredentials> {
        if (problem)
            *problem = QString::fromUtf8(why);
        return std::nullopt;
    };
    const auto object = parseObject(json);
    if (!object)
        return refuse("it is not a JSON object");
    const auto token = object->find("token");
    if (token == object->end() || !token->is_string())
        return refuse("\"token\" is missing or not a string");
    StoredCredentials credentials;
    credentials.token = text(*token);
    // An optional key holding null counts as absent, as for "machineId" in the settings.
    if (const auto secret = object->find("secret"); secret != object->end() && !secret->is_null()) {
        if (!secret->is_string())
            return refuse("\"secret\" is not a string");
        credentials.secret = text(*secret);
    }
    if (const auto encryption = object->find("encryption");
        encryption != object->end() && !encryption->is_null()) {
        if (!encryption->is_object())
            return refuse("\"encryption\" is not an object");
        const auto publicKey = encryption->find("publicKey");
        const auto machineKey = encryption->find("machineKey");
        if (publicKey == encryption->end() || !publicKey->is_string())
            return refuse("\"encryption\".\"publicKey\" is missing or not a string");
        if (machineKey == encryption->end() || !machineKey->is_string())
            return refuse("\"encryption\".\"machineKey\" is missing or not a string");
        credentials.encryption = StoredEncryption{text(*publicKey), text(*machineKey)};
    }
    return credentials;
}

// Eight bytes give 16 upper-case hex digits: a key starting 01 ab yields "01AB" and twelve more.
QString fingerprint(const QByteArray& contentPublicKey) {
    return QString::fromLatin1(contentPublicKey.left(8).toHex().toUpper());
}

// Tries the stored public key first and falls back to the secret, even when the public key was
// present but unusable. The problem text is written only when neither works, with both reasons
// joined.
std::optional<QString> usableFingerprint(const StoredCredentials& credentials, QString* problem) {
    using KivoKit::Base64Coding;
    using KivoKit::Base64Variant;
    // Why each key could not be used; only lengths and key names, never the keys themselves.
    QStringList problems;
    if (credentials.encryption) {
        try {
            const QByteArray publicKey =
                Base64Coding::decode(credentials.encryption->publicKey, Base64Variant::base64);
            if (publicKey.size() == 32)
                return fingerprint(publicKey);
            problems << QStringLiteral("\"encryption\".\"publicKey\" holds %1 bytes, not 32")
                            .arg(publicKey.size());
        } catch (const std::exception&) {
            problems << QStringLiteral("\"encryption\".\"publicKey\" is not valid Base64");
        }
    }
    if (credentials.secret) {
        // Declared outside the try so that its length can still be reported below. Decoding and
        // key derivation have separate handlers, which tells bad Base64 apart from a wrong length.
        std::optional<KivoKit::SecretBytes> secret;
        try {
            secret.emplace(Base64Coding::decode(*credentials.secret, Base64Variant::base64));
        } catch (const std::exception&) {
            problems << QStringLiteral("\"secret\" is not valid Base64");
        }
        if (secret) {
            try {
                const KivoKit::AccountKeys keys(secret->bytes());
                return fingerprint(keys.contentPublicKey());
            } catch (const std::exception&) {
                problems << QStringLiteral("\"secret\" holds %1 bytes, not 32").arg(secret->bytes().size());
            }
        }
    }
    if (!credentials.encryption && !credentials.secret)
        problems << QStringLiteral("it holds neither \"encryption\" nor \"secret\"");
    if (problem)
        *problem = problems.join(QStringLiteral("; "));
    return std::nullopt;
}

// The outer optional is empty when the text is no JSON object or the id is not a string; the inner
// one is empty when the settings simply hold no id. loadCredentials() keeps its current id in the
// first case and clears it in the second.
std::optional<std::optional<QString>> storedMachineID(const QByteArray& json) {
    const auto object = parseObject(json);
    if (!object)
        return std::nullopt;
    const auto machineID = object->find("machineId");
    // The typed empty value fills the outer optional; std::nullopt here would report unreadable
    // settings instead.
    if (machineID == object->end() || machineID->is_null())
        return std::optional<QString>();
    if (!machineID->is_string())
        return std::nullopt;
    return std::optional<QString>(text(*machineID));
}

// A legacy pairing is stored as "secret", a data key pairing as "encryption", the forms fromJson()
// reads back. The returned bytes still hold the secrets, and wiping them is up to the caller.
QByteArray credentialsJson(const TerminalPairingOutcome& outcome) {
    using KivoKit::Base64Coding;
    using KivoKit::Base64Variant;
    Json object = Json::object();
    object["token"] = utf8(outcome.token);
    if (const auto* legacy = std::get_if<TerminalPairingOutcome::Legacy>(&outcome.encryption)) {
        object["secret"] = utf8(Base64Coding::encode(legacy->secret, Base64Variant::base64));
    } else if (const auto* dataKey = std::get_if<TerminalPairingOutcome::DataKey>(&outcome.encryption)) {
        object["encryption"] = {
            {"publicKey", utf8(Base64Coding::encode(dataKey->publicKey, Base64Variant::base64))},
            {"machineKey", utf8(Base64Coding::encode(dataKey->machineKey, Base64Variant::base64))},
        };
    }
    // Must come before the wiping below, which overwrites the very strings that are serialised
    // here.
    QByteArray bytes = dumped(object);
    // The JSON object held the secret in std::strings of its own.
    for (auto& [key, value] : object.items()) {
        if (value.is_string())
            KivoKit::wipeSecret(value.get_ref<std::string&>());
    }
    // The loop above sees only top-level strings, so the nested machine key needs its own wipe.
    // Without the contains() test, a legacy object would gain a null "encryption" entry and
    // get_ref() would throw.
    if (object.contains("encryption"))
        KivoKit::wipeSecret(object["encryption"]["machineKey"].get_ref<std::string&>());
    return bytes;
}

QByteArray mergedSettingsJson(const std::optional<QByteArray>& existing, const QString& serverURL,
                              const std::optional<QString>& machineID) {
    Json object = Json::object();
    if (existing) {
        if (auto parsed = parseObject(*existing))
            object = std::move(*parsed);
    }
    // The server URL is always replaced, while a machine id already present wins over the one
    // passed in. Stored "m1" with "m2" given stays "m1", and unrelated keys are carried over
    // untouched.
    object["serverUrl"] = utf8(serverURL);
    if (!object.contains("machineId") && machineID)
        object["machineId"] = utf8(*machineID);
    return dumped(object);
}

} // namespace VantorMac::CredentialFiles
