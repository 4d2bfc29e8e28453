#pragma once

#include "KivoKit/Crypto/AESGCMEnvelope.h"
#include "KivoKit/Crypto/SecretBox.h"

#include <QByteArray>

#include <utility>

namespace KivoKit {

// Seals and opens a session's or machine's encrypted fields. encrypt() takes the caller's already serialised
// JSON and decrypt() returns exactly the sealed bytes: neither parses JSON. Errors pass on unchanged.
class SessionEncryptor {
public:
    virtual ~SessionEncryptor() = default;
    virtual QByteArray encrypt(const QByteArray& json) const = 0;
    virtual QByteArray decrypt(const QByteArray& data) const = 0;
};

// Sessions and machines that carry a data key: the AES-GCM envelope. The key length is checked on every
// call (AESGCMEnvelopeError::invalidKey), not here.
class DataKeySessionEncryptor final : public SessionEncryptor {
public:
    explicit DataKeySessionEncryptor(QByteArray key) : key(std::move(key)) {}
    ~DataKeySessionEncryptor() override;
    DataKeySessionEncryptor(const DataKeySessionEncryptor&) = default;
    DataKeySessionEncryptor& operator=(const DataKeySessionEncryptor&) = default;

    QByteArray encrypt(const QByteArray& json) const override;
    QByteArray decrypt(const QByteArray& data) const override;

    QByteArray key;
};

// Legacy sessions: the secret box keyed by the account secret itself. The secret length is checked on every
// call (SecretBoxError::invalidKey).
class LegacySessionEncryptor final : public SessionEncryptor {
public:
    explicit LegacySessionEncryptor(QByteArray accountSecret) : accountSecret(std::move(accountSecret)) {}
    ~LegacySessionEncryptor() override;
    LegacySessionEncryptor(const LegacySessionEncryptor&) = default;
    LegacySessionEncryptor& operator=(const LegacySessionEncryptor&) = default;

    QByteArray encrypt(const QByteArray& json) const override;
    QByteArray decrypt(const QByteArray& data) const override;

    QByteArray accountSecret;
};

} // namespace KivoKit
