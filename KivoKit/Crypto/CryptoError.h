#pragma once

#include "KivoKit/Support/CodedError.h"

#include <exception>

namespace KivoKit {

// The error families of the crypto layer. Each is a CodedError of its own enumeration; the families stay
// apart so callers can tell a bad key from a bad bundle from a failed authentication.

struct KeyDerivationErrorCases {
    enum class Code { invalidMasterSecret };
    using enum Code;
    static const char* name(Code code) noexcept;
};
using KeyDerivationError = CodedError<KeyDerivationErrorCases>;

struct BoxErrorCases {
    enum class Code { invalidPublicKey, invalidSecretKey, invalidBundle, authenticationFailed };
    using enum Code;
    static const char* name(Code code) noexcept;
};
using BoxError = CodedError<BoxErrorCases>;

struct AESGCMEnvelopeErrorCases {
    enum class Code { invalidKey, invalidBundle, unsupportedVersion, authenticationFailed };
    using enum Code;
    static const char* name(Code code) noexcept;
};
using AESGCMEnvelopeError = CodedError<AESGCMEnvelopeErrorCases>;

// invalidUTF8 exists for format compatibility; nothing here throws it.
struct SecretBoxErrorCases {
    enum class Code { invalidKey, invalidBundle, authenticationFailed, invalidUTF8 };
    using enum Code;
    static const char* name(Code code) noexcept;
};
using SecretBoxError = CodedError<SecretBoxErrorCases>;

struct Base64CodingErrorCases {
    enum class Code { invalidInput };
    using enum Code;
    static const char* name(Code code) noexcept;
};
using Base64CodingError = CodedError<Base64CodingErrorCases>;

// The AES-GCM primitive's own failure while sealing (e.g. the library refused the context); opening never
// raises it, every opening failure is AESGCMEnvelopeError::authenticationFailed.
struct AESGCMPrimitiveError : std::exception {
    const char* what() const noexcept override { return "AES-GCM sealing failed"; }
};

} // namespace KivoKit
