/*
 * Turns a record's wrapped data key, or the account secret when a session has none, into an
 * encryptor and a blob key, then uses the two for separate jobs. Sealed fields and messages pass
 * through open() and seal(), which add the Base64 layer around the encryptor; attachment blobs are
 * raw bytes and go to the secret box directly. Failures on the opening path are reduced to
 * SessionCryptoError codes, while errors from sealing and from the blob calls pass through as they
 * are.
 */
#include "KivoKit/Models/SessionCrypto.h"

#include "KivoKit/Crypto/KeyDerivation.h"
#include "KivoKit/Crypto/SecretBox.h"
#include "KivoKit/Crypto/Sodium.h"

#include <array>
#include <cstdint>

namespace KivoKit {

namespace {

// Both texts are inputs of the key derivation: changing either gives another blob key, and blobs
// sealed before would no longer open.
const QString blobUsage = QStringLiteral("Kivo Blobs");
const QStringList blobPath = {QStringLiteral("session")};

// Opens a wrapped data key with the account's content secret key; any failure is reported as `failure`.
QByteArray unwrap(const AccountKeys& accountKeys, const QByteArray& bundle,
                  SessionCryptoError::Code failure) {
    try {
        return AccountKeys::unwrapDataEncryptionKey(bundle, accountKeys.contentKeyPair.secretKey);
    } catch (const SessionCryptoError&) {
        // An error that already has a code of this class keeps it; other standard exceptions
        // become `failure`.
        throw;
    } catch (const std::exception&) {
        throw SessionCryptoError(failure);
    }
}

} // namespace

const char* SessionCryptoErrorCases::name(Code code) noexcept {
    switch (code) {
    case missingDataEncryptionKey:
        return "missingDataEncryptionKey";
    case invalidDataEncryptionKey:
        return "invalidDataEncryptionKey";
    case unsupportedEnvelope:
        return "unsupportedEnvelope";
    case decryptionFailed:
        return "decryptionFailed";
    }
    return "SessionCryptoError";
}

// Decoded straight from the UTF-16 text: an open of a cached session decodes every message, and a detour
// through Latin-1 and Qt's decoder cost more than the decryption.
std::optional<QByteArray> SessionCrypto::decodeBase64(const QString& text) {
    // Maps a character to its six-bit value, with -1 for characters outside the alphabet: 'A' is
    // 0, 'a' 26, '0' 52 and '/' 63. '=' is also -1, so padding anywhere but at the end is refused.
    static constexpr auto table = [] {
        std::array<std::int8_t, 128> values{};
        values.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::int8_t i = 0; i < 64; ++i)
            values[std::size_t(alphabet[i])] = i;
        return values;
    }();
    const qsizetype size = text.size();
    // Empty text passes and decodes to empty bytes, which is not the same as no value.
    if (size % 4 != 0)
        return std::nullopt;
    // "QQ==" has padding 2 and digits 2, so 12 bits give one byte: 16 and 16 make 1040, and 1040
    // >> 4 is 65, 'A'.
    qsizetype padding = 0;
    while (padding < 2 && padding < size && text[size - 1 - padding] == u'=')
        ++padding;
    const qsizetype digits = size - padding;
    QByteArray bytes(digits * 6 / 8, Qt::Uninitialized);
    char* out = bytes.data();
    std::uint32_t pending = 0;
    int bits = 0;
    for (qsizetype i = 0; i < digits; ++i) {
        const char16_t c = text[i].unicode();
        const std::int8_t value = c < 128 ? table[c] : -1;
        if (value < 0)
            return std::nullopt;
        // Bytes already written are not cleared from `pending`; they move up and fall off the
        // unsigned value, while `bits` counts the unwritten low bits, at most 12.
        pending = (pending << 6) | std::uint32_t(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = char((pending >> bits) & 0xff);
        }
    }
    return bytes;
}

SessionCrypto::SessionCrypto(std::shared_ptr<const SessionEncryptor> encryptor)
    : m_encryptor(std::move(encryptor)) {
    if (auto* dataKey = dynamic_cast<const DataKeySessionEncryptor*>(m_encryptor.get())) {
        m_dataEncryptionKey = dataKey->key;
        try {
            m_blobKey = KeyDerivation::deriveKey(dataKey->key, blobUsage, blobPath);
        } catch (const KeyDerivationError&) {
            m_blobKey = dataKey->key;
        }
    }
}

SessionCrypto::SessionCrypto(const AccountKeys& accountKeys, const Session& session) {
    // The legacy path leaves m_dataEncryptionKey empty, so dataEncryptionKey() tells callers which
    // scheme the session uses.
    if (!session.dataEncryptionKey) {
        m_encryptor = std::make_shared<LegacySessionEncryptor>(accountKeys.masterSecret);
        m_blobKey = accountKeys.legacyBlobKey;
        return;
    }
    const auto bundle = decodeBase64(*session.dataEncryptionKey);
    if (!bundle)
        throw SessionCryptoError(SessionCryptoError::invalidDataEncryptionKey);
    QByteArray key = unwrap(accountKeys, *bundle, SessionCryptoError::invalidDataEncryptionKey);
    // The length is checked before derivation, so this constructor needs no fallback like the one
    // above.
    if (key.size() != 32) {
        detail::wipeIfUnshared(key);
        throw SessionCryptoError(SessionCryptoError::invalidDataEncryptionKey);
    }
    m_blobKey = KeyDerivation::deriveKey(key, blobUsage, blobPath);
    m_encryptor = std::make_shared<DataKeySessionEncryptor>(key);
    // The move comes last because the two lines before it still read `key`.
    m_dataEncryptionKey = std::move(key);
}

SessionCrypto SessionCrypto::machineCrypto(const AccountKeys& accountKeys, const Machine& machine) {
    if (!machine.dataEncryptionKey)
        throw SessionCryptoError(SessionCryptoError::missingDataEncryptionKey);
    const auto bundle = decodeBase64(*machine.dataEncryptionKey);
    if (!bundle)
        throw SessionCryptoError(SessionCryptoError::missingDataEncryptionKey);
    QByteArray key = unwrap(accountKeys, *bundle, SessionCryptoError::decryptionFailed);
    if (key.size() != 32) {
        detail::wipeIfUnshared(key);
        throw SessionCryptoError(SessionCryptoError::invalidDataEncryptionKey);
    }
    // The encryptor constructor fills in the blob key and the data key.
    return SessionCrypto(std::make_shared<DataKeySessionEncryptor>(std::move(key)));
}

SessionCrypto::~SessionCrypto() {
    // QByteArray copies share one buffer, and a copy of this object or the account's legacy blob
    // key may still use it, hence the wipe for unshared buffers only.
    detail::wipeIfUnshared(m_blobKey);
    if (m_dataEncryptionKey)
        detail::wipeIfUnshared(*m_dataEncryptionKey);
}

QByteArray SessionCrypto::encryptBlob(const QByteArray& data) const {
    return SecretBox::encrypt(data, m_blobKey);
}

QByteArray SessionCrypto::decryptBlob(const QByteArray& data) const {
    return SecretBox::decrypt(data, m_blobKey);
}

QByteArray SessionCrypto::open(const QString& base64) const {
    // Bad Base64 and a failed decryption get different codes. Empty text counts as valid Base64,
    // so it is left to the encryptor to judge.
    const auto sealed = decodeBase64(base64);
    if (!sealed)
        throw SessionCryptoError(SessionCryptoError::unsupportedEnvelope);
    try {
        return m_encryptor->decrypt(*sealed);
    } catch (const std::exception&) {
        throw SessionCryptoError(SessionCryptoError::decryptionFailed);
    }
}

std::optional<SessionMetadata> SessionCrypto::decryptMetadata(const std::optional<QString>& base64) const {
    if (!base64)
        return std::nullopt;
    return decryptJSON<SessionMetadata>(*base64);
}

std::optional<QByteArray> SessionCrypto::decryptAgentState(const std::optional<QString>& base64) const {
    if (!base64)
        return std::nullopt;
    // The bytes are not parsed, so malformed JSON in the state is not reported here.
    return open(*base64);
}

QByteArray SessionCrypto::decryptMessage(const SessionMessage& message) const {
    // The match is exact: "Encrypted" is refused before its text is looked at.
    if (message.content.t != QLatin1String("encrypted"))
        throw SessionCryptoError(SessionCryptoError::unsupportedEnvelope);
    return open(message.content.c);
}

EncryptedEnvelope SessionCrypto::seal(const nlohmann::json& plaintext) const {
    const QByteArray sealed = m_encryptor->encrypt(Json::dump(plaintext));
    // toBase64() writes the padded standard alphabet that decodeBase64 accepts, so open() can read
    // what is sealed here.
    return {QStringLiteral("encrypted"), QString::fromLatin1(sealed.toBase64())};
}

EncryptedEnvelope SessionCrypto::encryptUserMessage(const QString& text,
                                                    const std::optional<UserMessageMeta>& meta) const {
    nlohmann::json plaintext = {
        {"role", "user"},
        {"content", {{"type", "text"}, {"text", Json::text(text)}}},
    };
    if (meta)
        plaintext["meta"] = meta->toJson();
    return seal(plaintext);
}

EncryptedEnvelope SessionCrypto::encryptAttachmentEvent(const QString& ref, const QString& name,
                                                        std::int64_t size, std::optional<std::int64_t> width,
                                                        std::optional<std::int64_t> height) const {
    nlohmann::json event = {
        {"t", "file"}, {"ref", Json::text(ref)}, {"name", Json::text(name)}, {"size", size}};
    // One dimension alone is dropped without an error: a width of 640 with no height gives an
    // event without "image".
    if (width && height)
        event["image"] = {{"width", *width}, {"height", *height}};
    // The outer role marks the session envelope, and the inner one names the user as the sender of
    // the event.
    const nlohmann::json plaintext = {
        {"role", "session"},
        {"content", {{"type", "session"}, {"data", {{"role", "user"}, {"ev", event}}}}},
    };
    return seal(plaintext);
}

} // namespace KivoKit
