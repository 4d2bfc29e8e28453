/*
 * Routes session encryption to one of two formats: the AES-GCM envelope or the secret box. The
 * objects hold nothing but their key.
 */
#include "KivoKit/Crypto/SessionEncryptor.h"

#include "KivoKit/Crypto/Sodium.h"

namespace KivoKit {

// If a copy of the encryptor still shares the key buffer, the wipe is left to the last holder.
DataKeySessionEncryptor::~DataKeySessionEncryptor() {
    detail::wipeIfUnshared(key);
}

QByteArray DataKeySessionEncryptor::encrypt(const QByteArray& json) const {
    return AESGCMEnvelope::encrypt(json, key);
}

QByteArray DataKeySessionEncryptor::decrypt(const QByteArray& data) const {
    return AESGCMEnvelope::decrypt(data, key);
}

LegacySessionEncryptor::~LegacySessionEncryptor() {
    detail::wipeIfUnshared(accountSecret);
}

QByteArray LegacySessionEncryptor::encrypt(const QByteArray& json) const {
    return SecretBox::encrypt(json, accountSecret);
}

QByteArray LegacySessionEncryptor::decrypt(const QByteArray& data) const {
    return SecretBox::decrypt(data, accountSecret);
}

} // namespace KivoKit
