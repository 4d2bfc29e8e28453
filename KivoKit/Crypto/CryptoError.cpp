/*
 * Turns the codes of the crypto error families into fixed texts that equal the enumerator names.
 * The returned pointers are string literals, so they stay valid for the whole run and need no
 * freeing.
 */
#include "KivoKit/Crypto/CryptoError.h"

namespace KivoKit {

const char* KeyDerivationErrorCases::name(Code) noexcept {
    return "invalidMasterSecret";
}

const char* BoxErrorCases::name(Code code) noexcept {
    switch (code) {
    case invalidPublicKey:
        return "invalidPublicKey";
    case invalidSecretKey:
        return "invalidSecretKey";
    case invalidBundle:
        return "invalidBundle";
    case authenticationFailed:
        return "authenticationFailed";
    }
    // The switch has no default, so a compiler can warn when a new code lacks a case. This line
    // serves values outside the enumeration.
    return "BoxError";
}

const char* AESGCMEnvelopeErrorCases::name(Code code) noexcept {
    switch (code) {
    case invalidKey:
        return "invalidKey";
    case invalidBundle:
        return "invalidBundle";
    case unsupportedVersion:
        return "unsupportedVersion";
    case authenticationFailed:
        return "authenticationFailed";
    }
    return "AESGCMEnvelopeError";
}

const char* SecretBoxErrorCases::name(Code code) noexcept {
    switch (code) {
    case invalidKey:
        return "invalidKey";
    case invalidBundle:
        return "invalidBundle";
    case authenticationFailed:
        return "authenticationFailed";
    case invalidUTF8:
        return "invalidUTF8";
    }
    return "SecretBoxError";
}

const char* Base64CodingErrorCases::name(Code) noexcept {
    return "invalidInput";
}

} // namespace KivoKit
