#pragma once

#include <exception>

namespace KivoKit {

// The error families of the crypto layer. Each is a small exception carrying one case of its own enumeration;
// the families stay apart so callers can tell a bad key from a bad bundle from a failed authentication.
// what() is the case name only: error texts never carry key material or plaintext.

struct KeyDerivationError : std::exception {
    enum class Code { invalidMasterSecret };
    using enum Code;

    explicit KeyDerivationError(Code c) : code(c) {}
    const char* what() const noexcept override;
    bool operator==(Code c) const { return code == c; }

    Code code;
};

struct BoxError : std::exception {
    enum class Code { invalidPublicKey, invalidSecretKey, invalidBundle, authenticationFailed };
    using enum Code;

    explicit BoxError(Code c) : code(c) {}
    const char* what() const noexcept override;
    bool operator==(Code c) const { return code == c; }

    Code code;
};

struct AESGCMEnvelopeError : std::exception {
    enum class Code { invalidKey, invalidBundle, unsupportedVersion, authenticationFailed };
    using enum Code;

    explicit AESGCMEnvelopeError(Code c) : code(c) {}
    const char* what() const noexcept override;
    bool operator==(Code c) const { return code == c; }

    Code code;
};

// invalidUTF8 exists for format compatibility; nothing here throws it.
struct SecretBoxError : std::exception {
    enum class Code { invalidKey, invalidBundle, authenticationFailed, invalidUTF8 };
    using enum Code;

    explicit SecretBoxError(Code c) : code(c) {}
    const char* what() const noexcept override;
    bool operator==(Code c) const { return code == c; }

    Code code;
};

struct Base64CodingError : std::exception {
    enum class Code { invalidInput };
    using enum Code;

    explicit Base64CodingError(Code c) : code(c) {}
    const char* what() const noexcept override;
    bool operator==(Code c) const { return code == c; }

    Code code;
};

// The AES-GCM primitive's own failure while sealing (e.g. the library refused the context); opening never
// raises it, every opening failure is AESGCMEnvelopeError::authenticationFailed.
struct AESGCMPrimitiveError : std::exception {
    const char* what() const noexcept override { return "AES-GCM sealing failed"; }
};

} // namespace KivoKit
