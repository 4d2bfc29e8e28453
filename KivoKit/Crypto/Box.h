#pragma once

#include "KivoKit/Crypto/CryptoError.h"

#include <QByteArray>

namespace KivoKit {

// A Curve25519 key pair of libsodium's public-key box. The secret key is wiped when the last copy goes.
struct BoxKeyPair {
    BoxKeyPair(QByteArray publicKey, QByteArray secretKey);
    BoxKeyPair(const BoxKeyPair&) = default;
    BoxKeyPair(BoxKeyPair&&) noexcept = default;
    BoxKeyPair& operator=(const BoxKeyPair&) = default;
    BoxKeyPair& operator=(BoxKeyPair&&) noexcept = default;
    ~BoxKeyPair();

    friend bool operator==(const BoxKeyPair& a, const BoxKeyPair& b);

    QByteArray publicKey; // 32 bytes
    QByteArray secretKey; // 32 bytes
};

// Public-key box bundles: ephemeral public key (32) | nonce (24) | crypto_box_easy output (16 + n).
struct Box {
    Box() = delete;

    static constexpr int keyByteCount = 32;
    static constexpr int nonceByteCount = 24;
    static constexpr int bundleOverhead = 72; // size of a sealed empty plaintext

    // crypto_box_seed_keypair: the same seed always gives the same pair. Throws BoxError::invalidSecretKey
    // unless the seed is 32 bytes.
    static BoxKeyPair keyPair(const QByteArray& seed);

    // Seals `data` to the recipient from a fresh ephemeral key that is discarded at once, so not even the
    // sender can open the bundle again. Throws BoxError::invalidPublicKey / authenticationFailed.
    static QByteArray encrypt(const QByteArray& data, const QByteArray& recipientPublicKey);

    // Throws BoxError::invalidSecretKey (checked first), invalidBundle (under 72 bytes) or
    // authenticationFailed.
    static QByteArray decrypt(const QByteArray& bundle, const QByteArray& recipientSecretKey);
};

} // namespace KivoKit
