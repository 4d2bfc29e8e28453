// Fuzzes Base64Coding::decode: it must either throw Base64CodingError or return bytes whose encoding decodes
// back to the same bytes. First byte: bit 0 picks the variant, bit 1 reads the rest as UTF-16 code units
// (reaching lone surrogates) instead of UTF-8.
#include "KivoKit/Crypto/Base64Coding.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

using namespace KivoKit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const Base64Variant variant = (data[0] & 1) ? Base64Variant::base64url : Base64Variant::base64;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const auto restSize = qsizetype(size - 1);
    const QString text = (data[0] & 2) ? QString(reinterpret_cast<const QChar*>(rest), restSize / 2)
                                       : QString::fromUtf8(rest, restSize);
    QByteArray decoded;
    try {
        decoded = Base64Coding::decode(text, variant);
    } catch (const Base64CodingError&) {
        return 0;
    }
    for (const Base64Variant v : {Base64Variant::base64, Base64Variant::base64url}) {
        if (Base64Coding::decode(Base64Coding::encode(decoded, v), v) != decoded)
            std::abort();
    }
    // Canonical input: the alphabet characters of the text, in URL-safe spelling, are exactly the URL-safe
    // encoding of the result (everything else in an accepted text is white space or padding).
    QString symbols;
    for (QChar c : text) {
        if (c.isLetterOrNumber() && c.unicode() < 128)
            symbols.append(c);
        else if (c == u'+' || c == u'-')
            symbols.append(u'-');
        else if (c == u'/' || c == u'_')
            symbols.append(u'_');
    }
    if (symbols != Base64Coding::encode(decoded, Base64Variant::base64url))
        std::abort();
    return 0;
}
