#include "KivoKit/Crypto/Base64Coding.h"

#include <array>
#include <cstdint>

namespace KivoKit {

namespace {

// Scalars with the Unicode White_Space property (PropList.txt); QChar::isSpace is not the same set.
bool isUnicodeWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;

constexpr std::array<std::uint8_t, 128> makeDecodeTable() {
    std::array<std::uint8_t, 128> table{};
    for (auto& entry : table)
        entry = kInvalid;
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i)
        table[std::size_t(alphabet[i])] = i;
    table[std::size_t('=')] = kPad;
    return table;
}

constexpr auto kDecodeTable = makeDecodeTable();

[[noreturn]] void invalid() {
    throw Base64CodingError(Base64CodingError::invalidInput);
}

} // namespace

QString rawValue(Base64Variant variant) {
    switch (variant) {
    case Base64Variant::base64:
        return QStringLiteral("base64");
    case Base64Variant::base64url:
        return QStringLiteral("base64url");
    }
    return {};
}

std::optional<Base64Variant> base64VariantFromRawValue(QStringView raw) {
    if (raw == u"base64")
        return Base64Variant::base64;
    if (raw == u"base64url")
        return Base64Variant::base64url;
    return std::nullopt;
}

QString Base64Coding::encode(const QByteArray& bytes, Base64Variant variant) {
    const auto options = variant == Base64Variant::base64url
                             ? QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals
                             : QByteArray::Base64Encoding;
    return QString::fromLatin1(bytes.toBase64(options));
}

QByteArray Base64Coding::decode(QStringView text, Base64Variant variant) {
    // 1-3: drop white space, map the URL-safe characters, and check the alphabet, one scalar at a time.
    QByteArray symbols; // 6-bit values, kPad for "="
    symbols.reserve(text.size());
    // Every White_Space scalar and every alphabet character lies in the BMP, so a surrogate (paired or
    // not) can only be an invalid character.
    for (QChar unit : text) {
        char32_t c = unit.unicode();
        if (unit.isSurrogate())
            invalid();
        if (isUnicodeWhiteSpace(c))
            continue;
        if (variant == Base64Variant::base64url) {
            if (c == U'-')
                c = U'+';
            else if (c == U'_')
                c = U'/';
        }
        if (c >= 128 || kDecodeTable[c] == kInvalid)
            invalid();
        symbols.append(char(kDecodeTable[c]));
    }

    // 4: complete the padding, counting "=" already present.
    while (symbols.size() % 4 != 0)
        symbols.append(char(kPad));

    // 5: strict decoding with mandatory padding. Only the last group may hold "=", and only as "xx==" or
    // "xxx="; its unused low bits must be zero (canonical form).
    QByteArray out;
    out.reserve(symbols.size() / 4 * 3);
    const auto* s = reinterpret_cast<const std::uint8_t*>(symbols.constData());
    const qsizetype groups = symbols.size() / 4;
    for (qsizetype g = 0; g < groups; ++g, s += 4) {
        const bool last = g == groups - 1;
        if (s[0] == kPad || s[1] == kPad)
            invalid();
        if (s[2] == kPad) {
            if (!last || s[3] != kPad || (s[1] & 0x0F) != 0)
                invalid();
            out.append(char((s[0] << 2) | (s[1] >> 4)));
            break;
        }
        if (s[3] == kPad) {
            if (!last || (s[2] & 0x03) != 0)
                invalid();
            out.append(char((s[0] << 2) | (s[1] >> 4)));
            out.append(char(((s[1] & 0x0F) << 4) | (s[2] >> 2)));
            break;
        }
        out.append(char((s[0] << 2) | (s[1] >> 4)));
        out.append(char(((s[1] & 0x0F) << 4) | (s[2] >> 2)));
        out.append(char(((s[2] & 0x03) << 6) | s[3]));
    }
    return out;
}

} // namespace KivoKit
