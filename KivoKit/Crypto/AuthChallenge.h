#pragma once

#include "KivoKit/Crypto/CryptoError.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

namespace KivoKit {

// The signed login challenge, sent as the JSON body {"publicKey", "challenge", "signature"}; all three are
// standard, padded Base64 texts.
struct AuthChallengeResponse {
    QString publicKey; // Ed25519 public key, 32 bytes
    QString challenge; // 32 bytes
    QString signature; // detached Ed25519 signature, 64 bytes

    friend bool operator==(const AuthChallengeResponse&, const AuthChallengeResponse&) = default;

    nlohmann::json toJson() const;
    // All three keys are required and must be strings; throws nlohmann::json::exception otherwise.
    static AuthChallengeResponse fromJson(const nlohmann::json& json);
};

// Proves possession of the account secret: an Ed25519 key pair seeded by it signs 32 fresh random bytes.
struct AuthChallenge {
    AuthChallenge() = delete;

    // Throws BoxError::authenticationFailed on any failure.
    static AuthChallengeResponse make(const QByteArray& seed);
    // Seed and challenge must each be 32 bytes; every failure is BoxError::authenticationFailed.
    static AuthChallengeResponse sign(const QByteArray& seed, const QByteArray& challenge);
};

} // namespace KivoKit
