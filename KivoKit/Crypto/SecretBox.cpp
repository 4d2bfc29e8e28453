/*
 * Seals and opens bytes under a shared 32-byte key with libsodium's secret box. A random nonce is
 * stored in front of the sealed bytes, so decrypt() needs nothing but the key and the data.
 */
#include "KivoKit/Crypto/SecretBox.h"

#include "KivoKit/Crypto/Sodium.h"

#include <sodium.h>

namespace KivoKit {

namespace {
const unsigned char* u8(const char* p) {
    return reinterpret_cast<const unsigned char*>(p);
}
unsigned char* u8(char* p) {
    return reinterpret_cast<unsigned char*>(p);
}
} // namespace

// The header writes these sizes as plain numbers and does not include sodium.h; the build stops
// here if they ever differ from the library's.
static_assert(SecretBox::keyByteCount == crypto_secretbox_KEYBYTES);
static_assert(SecretBox::nonceByteCount == crypto_secretbox_NONCEBYTES);
static_assert(SecretBox::overhead == crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES);

QByteArray SecretBox::encrypt(const QByteArray& data, const QByteArray& key) {
    detail::ensureSodium();
    if (key.size() != keyByteCount)
        throw SecretBoxError(SecretBoxError::invalidKey);

    // Three bytes of data give 43: 24 nonce, 16 tag, 3 ciphertext.
    QByteArray out(overhead + data.size(), Qt::Uninitialized);
    unsigned char* nonce = u8(out.data());
    randombytes_buf(nonce, nonceByteCount);
    if (crypto_secretbox_easy(nonce + nonceByteCount, u8(data.constData()), quint64(data.size()), nonce,
                              u8(key.constData())) != 0)
        throw SecretBoxError(SecretBoxError::authenticationFailed);
    return out;
}

QByteArray SecretBox::decrypt(const QByteArray& data, const QByteArray& key) {
    detail::ensureSodium();
    if (key.size() != keyByteCount)
        throw SecretBoxError(SecretBoxError::invalidKey);
    // Exactly 40 bytes is allowed and opens to an empty plaintext; less would make the sizes below
    // negative.
    if (data.size() < overhead)
        throw SecretBoxError(SecretBoxError::invalidBundle);

    const unsigned char* nonce = u8(data.constData());
    const qsizetype sealedSize = data.size() - nonceByteCount;
    QByteArray plain(data.size() - overhead, Qt::Uninitialized);
    if (crypto_secretbox_open_easy(u8(plain.data()), nonce + nonceByteCount, quint64(sealedSize), nonce,
                                   u8(key.constData())) != 0)
        throw SecretBoxError(SecretBoxError::authenticationFailed);
    return plain;
}

} // namespace KivoKit
