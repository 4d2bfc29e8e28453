/*
 * Signs a login challenge with an Ed25519 key pair made from a seed, and converts the result to
 * and from JSON. make only draws the random challenge; sign checks the lengths, signs and encodes
 * for both entry points.
 */
#include "KivoKit/Crypto/AuthChallenge.h"

#include "KivoKit/Crypto/Base64Coding.h"
#include "KivoKit/Crypto/Sodium.h"

#include <sodium.h>

#include <array>

namespace KivoKit {

nlohmann::json AuthChallengeResponse::toJson() const {
    return nlohmann::json{{"publicKey", publicKey.toStdString()},
                          {"challenge", challenge.toStdString()},
                          {"signature", signature.toStdString()}};
}

AuthChallengeResponse AuthChallengeResponse::fromJson(const nlohmann::json& json) {
    const auto text = [&](const char* key) {
        // at() throws when the key is missing and get_ref when the value is not a string. The
        // Base64 inside is not checked here.
        return QString::fromStdString(json.at(key).get_ref<const std::string&>());
    };
    return AuthChallengeResponse{text("publicKey"), text("challenge"), text("signature")};
}

AuthChallengeResponse AuthChallenge::make(const QByteArray& seed) {
    detail::ensureSodium();
    // randombytes_buf cannot report failure: libsodium aborts rather than return weak bytes.
    QByteArray challenge(32, Qt::Uninitialized);
    randombytes_buf(challenge.data(), size_t(challenge.size()));
    return sign(seed, challenge);
}

AuthChallengeResponse AuthChallenge::sign(const QByteArray& seed, const QByteArray& challenge) {
    detail::ensureSodium();
    // libsodium reads the seed through a bare pointer without a length, so a shorter one would be
    // read past its end.
    if (seed.size() != crypto_sign_SEEDBYTES || challenge.size() != 32)
        throw BoxError(BoxError::authenticationFailed);

    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secretKey{};
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    // Signing is skipped if the key pair fails. The null pointer declines the signature length,
    // which is fixed.
    const bool ok =
        crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(publicKey.data()), secretKey.data(),
                                 reinterpret_cast<const unsigned char*>(seed.constData())) == 0 &&
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(challenge.constData()),
                             quint64(challenge.size()), secretKey.data()) == 0;
    // Wiped before ok is tested, so that the throwing path clears the secret key as well.
    sodium_memzero(secretKey.data(), secretKey.size());
    if (!ok)
        throw BoxError(BoxError::authenticationFailed);

    // With padding, the 32-byte values become 44 characters each and the 64-byte signature 88.
    return AuthChallengeResponse{Base64Coding::encode(publicKey, Base64Variant::base64),
                                 Base64Coding::encode(challenge, Base64Variant::base64),
                                 Base64Coding::encode(signature, Base64Variant::base64)};
}

} // namespace KivoKit
