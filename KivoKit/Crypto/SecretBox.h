#pragma once

#include "KivoKit/Crypto/CryptoError.h"

#include <QByteArray>

#include <concepts>
#include <functional>

namespace KivoKit {

// libsodium secret box: nonce (24) | crypto_secretbox_easy output (16 + n).
struct SecretBox {
    SecretBox() = delete;

    static constexpr int keyByteCount = 32;
    static constexpr int nonceByteCount = 24;
    static constexpr int overhead = 40; // size of a sealed empty plaintext

    // Throws SecretBoxError::invalidKey or authenticationFailed.
    static QByteArray encrypt(const QByteArray& data, const QByteArray& key);

    // Seals the JSON that the caller's encoder makes of `value`; the encoder decides key order and escaping,
    // and its exceptions pass through unchanged.
    template <typename T, typename Encoder>
    requires std::invocable<Encoder&, const T&>
    static QByteArray encrypt(const T& value, const QByteArray& key, Encoder&& encoder) {
        const QByteArray json = std::invoke(encoder, value);
        return encrypt(json, key);
    }

    // Throws SecretBoxError::invalidKey, invalidBundle (under 40 bytes) or authenticationFailed.
    static QByteArray decrypt(const QByteArray& data, const QByteArray& key);
};

} // namespace KivoKit
