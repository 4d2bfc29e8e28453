#pragma once

// Opens and seals the encrypted fields of one session or machine. A record that carries a wrapped data key is
// sealed with AES-GCM under that key; an older session without one uses the secret box keyed by the account
// secret. Attachment blobs use their own secret-box key derived from the data key.

#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Crypto/SessionEncryptor.h"
#include "KivoKit/Models/AgentModes.h"
#include "KivoKit/Models/Decoding.h"
#include "KivoKit/Models/Metadata.h"
#include "KivoKit/Models/ServerRecords.h"
#include "KivoKit/Support/CodedError.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace KivoKit {

// The failures SessionCrypto reports; the cause below (Base64, crypto, JSON) is deliberately not carried.
struct SessionCryptoErrorCases {
    enum class Code {
        missingDataEncryptionKey,
        invalidDataEncryptionKey,
        unsupportedEnvelope,
        decryptionFailed
    };
    using enum Code;
    static const char* name(Code code) noexcept;
};
using SessionCryptoError = CodedError<SessionCryptoErrorCases>;

class SessionCrypto {
public:
    // Any encryptor. A data-key encryptor gives dataEncryptionKey = its key and the blob key derived from it
    // (the key itself when it cannot be derived from, i.e. is not 32 bytes); any other gives no data key and
    // an empty blob key, with which the blob operations fail.
    explicit SessionCrypto(std::shared_ptr<const SessionEncryptor> encryptor);
    // A session: its wrapped data key opened with the account's content key, else (no key) the legacy secret
    // box over the account secret with the account's legacy blob key. Throws
    // SessionCryptoError::invalidDataEncryptionKey for a key that is not Base64, does not open or is not 32
    // bytes.
    SessionCrypto(const AccountKeys& accountKeys, const Session& session);
    // A machine always has a data key: missingDataEncryptionKey when it has none or it is not Base64,
    // decryptionFailed when it does not open, invalidDataEncryptionKey when it is not 32 bytes.
    static SessionCrypto machineCrypto(const AccountKeys& accountKeys, const Machine& machine);

    SessionCrypto(const SessionCrypto&) = default;
    SessionCrypto(SessionCrypto&&) noexcept = default;
    SessionCrypto& operator=(const SessionCrypto&) = default;
    SessionCrypto& operator=(SessionCrypto&&) noexcept = default;
    ~SessionCrypto();

    const SessionEncryptor& encryptor() const { return *m_encryptor; }
    const std::shared_ptr<const SessionEncryptor>& sharedEncryptor() const { return m_encryptor; }
    const QByteArray& blobKey() const { return m_blobKey; }
    const std::optional<QByteArray>& dataEncryptionKey() const { return m_dataEncryptionKey; }

    // Secret box under the blob key; SecretBoxError passes on unchanged.
    QByteArray encryptBlob(const QByteArray& data) const;
    QByteArray decryptBlob(const QByteArray& data) const;

    // No text gives no document. Throws unsupportedEnvelope (not Base64) or decryptionFailed (does not open,
    // or is not a metadata document).
    std::optional<SessionMetadata> decryptMetadata(const std::optional<QString>& base64) const;
    // Any record type, e.g. MachineMetadata. Errors as for decryptMetadata.
    template <typename T> T decryptJSON(const QString& base64) const {
        const QByteArray plaintext = open(base64);
        try {
            return decodeDocument<T>(plaintext);
        } catch (const DecodingError&) {
            throw SessionCryptoError(SessionCryptoError::Code::decryptionFailed);
        }
    }
    // The agent state document's UTF-8 JSON bytes, undecoded.
    std::optional<QByteArray> decryptAgentState(const std::optional<QString>& base64) const;
    // The plaintext JSON of a message. unsupportedEnvelope unless its kind is "encrypted" and its text
    // Base64.
    QByteArray decryptMessage(const SessionMessage& message) const;

    // {"role":"user","content":{"type":"text","text":...},"meta":{...}}; "meta" only with a meta.
    EncryptedEnvelope encryptUserMessage(const QString& text,
                                         const std::optional<UserMessageMeta>& meta) const;
    EncryptedEnvelope encryptUserMessage(const QString& text) const {
        return encryptUserMessage(text, std::nullopt);
    }
    // A file event inside a session envelope; "image" only when both width and height are given.
    EncryptedEnvelope encryptAttachmentEvent(const QString& ref, const QString& name, std::int64_t size,
                                             std::optional<std::int64_t> width,
                                             std::optional<std::int64_t> height) const;

    // Strict standard Base64 (padded, no white space, nothing outside the alphabet), as the encrypted fields
    // are written. No value for any other text.
    static std::optional<QByteArray> decodeBase64(const QString& text);

private:
    SessionCrypto() = default;
    QByteArray open(const QString& base64) const;
    EncryptedEnvelope seal(const nlohmann::json& plaintext) const;

    std::shared_ptr<const SessionEncryptor> m_encryptor;
    QByteArray m_blobKey;
    std::optional<QByteArray> m_dataEncryptionKey;
};

} // namespace KivoKit
