#pragma once

#include "KivoKit/Crypto/CryptoError.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

namespace KivoKit {

enum class Base64Variant { base64, base64url };

// Raw texts "base64" and "base64url"; any other text gives no variant.
QString rawValue(Base64Variant variant);
std::optional<Base64Variant> base64VariantFromRawValue(QStringView raw);

// Standard (RFC 4648 section 4, padded) and URL-safe (section 5, never padded) Base64.
struct Base64Coding {
    Base64Coding() = delete;

    static QString encode(const QByteArray& bytes, Base64Variant variant);

    // Lenient about layout, strict about content: Unicode white space anywhere is dropped, missing "="
    // padding is supplied, and base64url also accepts the standard "+" and "/". Anything else that is not
    // canonical Base64 throws Base64CodingError::invalidInput, including a last group whose unused low bits
    // are not zero, so every byte string has exactly one accepted spelling (modulo white space and padding).
    static QByteArray decode(QStringView text, Base64Variant variant);
};

} // namespace KivoKit
