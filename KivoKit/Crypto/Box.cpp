/*
 * Derives key pairs and seals or opens anonymous bundles with libsodium's public-key box.
 * encrypt() and decrypt() share one byte layout, walked with raw pointers, so a change to one must
 * be made in the other. libsodium takes keys and seeds as pointers without a length, so their
 * sizes are checked before it reads them.
 */
#include "KivoKit/Crypto/Box.h"

#include "KivoKit/Crypto/Sodium.h"

#include <sodium.h>

#include <array>

namespace KivoKit {

namespace {
const unsigned char* bytes(const QByteArray& a) {
    return reinterpret_cast<const unsigned char*>(a.constData());
}
// The non-const data() detaches a shared array first, so writes through this pointer cannot reach
// other copies.
unsigned char* bytes(QByteArray& a) {
    return reinterpret_cast<unsigned char*>(a.data());
}
} // namespace

BoxKeyPair::BoxKeyPair(QByteArray publicKey_, QByteArray secretKey_)
    : publicKey(std::move(publicKey_)), secretKey(std::move(secretKey_)) {}

// A pair that was moved into another holds an empty secret, which wipeIfUnshared() skips.
BoxKeyPair::~BoxKeyPair() {
    detail::wipeIfUnshared(secretKey);
}

bool operator==(const BoxKeyPair& a, const BoxKeyPair& b) {
    return a.publicKey == b.publicKey && a.secretKey == b.secretKey;
}

BoxKeyPair Box::keyPair(const QByteArray& seed) {
    detail::ensureSodium();
    if (seed.size() != crypto_box_SEEDBYTES)
        throw BoxError(BoxError::invalidSecretKey);
    QByteArray publicKey(crypto_box_PUBLICKEYBYTES, Qt::Uninitialized);
    QByteArray secretKey(crypto_box_SECRETKEYBYTES, Qt::Uninitialized);
    // A failed call may leave part of a secret behind, so the buffer is zeroed before the throw.
    if (crypto_box_seed_keypair(bytes(publicKey), bytes(secretKey), bytes(seed)) != 0) {
        sodium_memzero(secretKey.data(), size_t(secretKey.size()));
        throw BoxError(BoxError::authenticationFailed);
    }
    return BoxKeyPair(std::move(publicKey), std::move(secretKey));
}

QByteArray Box::encrypt(const QByteArray& data, const QByteArray& recipientPublicKey) {
    detail::ensureSodium();
    if (recipientPublicKey.size() != crypto_box_PUBLICKEYBYTES)
        throw BoxError(BoxError::invalidPublicKey);

    // No byte stays uninitialised on success: 32 for the key, 24 for the nonce, 16 for the tag and
    // the rest ciphertext. Five bytes of data give a bundle of 77.
    QByteArray bundle(bundleOverhead + data.size(), Qt::Uninitialized);
    unsigned char* ephemeralPublic = bytes(bundle);
    unsigned char* nonce = ephemeralPublic + crypto_box_PUBLICKEYBYTES;
    unsigned char* sealed = nonce + crypto_box_NONCEBYTES;

    std::array<unsigned char, crypto_box_SECRETKEYBYTES> ephemeralSecret{};
    // The && skips nonce and sealing when key generation fails. The result is kept instead of
    // throwing here, so that success and failure both pass the wipe below.
    const bool ok = crypto_box_keypair(ephemeralPublic, ephemeralSecret.data()) == 0 && [&] {
        randombytes_buf(nonce, crypto_box_NONCEBYTES);
        return crypto_box_easy(sealed, bytes(data), quint64(data.size()), nonce, bytes(recipientPublicKey),
                               ephemeralSecret.data()) == 0;
    }();
    // The ephemeral secret goes at once: not even the sender can open the bundle again.
    sodium_memzero(ephemeralSecret.data(), ephemeralSecret.size());
    if (!ok)
        throw BoxError(BoxError::authenticationFailed);
    return bundle;
}

QByteArray Box::decrypt(const QByteArray& bundle, const QByteArray& recipientSecretKey) {
    detail::ensureSodium();
    if (recipientSecretKey.size() != crypto_box_SECRETKEYBYTES)
        throw BoxError(BoxError::invalidSecretKey);
    // This must precede the arithmetic below, which would otherwise give a negative length and
    // pointers past the end.
    if (bundle.size() < bundleOverhead)
        throw BoxError(BoxError::invalidBundle);

    const unsigned char* senderPublic = bytes(bundle);
    const unsigned char* nonce = senderPublic + crypto_box_PUBLICKEYBYTES;
    const unsigned char* sealed = nonce + crypto_box_NONCEBYTES;
    // The sealed part still includes the 16-byte tag: a bundle of 77 bytes leaves 21 here and 5 of
    // plaintext.
    const qsizetype sealedSize = bundle.size() - crypto_box_PUBLICKEYBYTES - crypto_box_NONCEBYTES;

    QByteArray plain(sealedSize - crypto_box_MACBYTES, Qt::Uninitialized);
    if (crypto_box_open_easy(bytes(plain), sealed, quint64(sealedSize), nonce, senderPublic,
                             bytes(recipientSecretKey)) != 0)
        throw BoxError(BoxError::authenticationFailed);
    return plain;
}

} // namespace KivoKit
