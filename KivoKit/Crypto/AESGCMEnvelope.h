#pragma once

#include "KivoKit/Crypto/CryptoError.h"

#include <QByteArray>

namespace KivoKit {

// AES-256-GCM envelope: version 0x00 | nonce (12) | ciphertext (n) | tag (16); no additional data.
struct AESGCMEnvelope {
    AESGCMEnvelope() = delete;

    static constexpr char version = 0;
    static constexpr int nonceByteCount = 12;
    static constexpr int tagByteCount = 16;
    static constexpr int overhead = 29; // size of a sealed empty plaintext

    // Seals the caller's serialised JSON bytes as they are. Throws AESGCMEnvelopeError::invalidKey, or
    // AESGCMPrimitiveError when the primitive fails.
    static QByteArray encrypt(const QByteArray& json, const QByteArray& key);

    // Throws AESGCMEnvelopeError::invalidKey, invalidBundle (under 29 bytes), unsupportedVersion, or
    // authenticationFailed for anything that does not open.
    static QByteArray decrypt(const QByteArray& data, const QByteArray& key);
};

} // namespace KivoKit
