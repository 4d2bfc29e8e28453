#include "KivoKit/Crypto/CryptoError.h"

namespace KivoKit {

const char* KeyDerivationError::what() const noexcept {
    return "invalidMasterSecret";
}

const char* BoxError::what() const noexcept {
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
    return "BoxError";
}

const char* AESGCMEnvelopeError::what() const noexcept {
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

const char* SecretBoxError::what() const noexcept {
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

const char* Base64CodingError::what() const noexcept {
    return "invalidInput";
}

} // namespace KivoKit
