/*
 * Checks a Base64 codec in its standard and URL spellings. Encoding must give padded text for the
 * first and unpadded text for the second, while decoding is looser: white space and missing
 * padding are forgiven, but stray characters, misplaced padding and non-zero spare bits are not.
 * Case tables drive most tests, and rejections go through expectError, so the error code counts as
 * well as the throw.
 */
#include "CryptoTestSupport.h"

#include "KivoKit/Crypto/Base64Coding.h"

using namespace KivoKit;
using namespace CryptoTest;

namespace {
constexpr auto std64 = Base64Variant::base64;
constexpr auto url64 = Base64Variant::base64url;
} // namespace

TEST(Base64Variant, RawValues) {
    EXPECT_EQ(rawValue(std64), "base64");
    EXPECT_EQ(rawValue(url64), "base64url");
    EXPECT_EQ(base64VariantFromRawValue(u"base64"), std64);
    EXPECT_EQ(base64VariantFromRawValue(u"base64url"), url64);
    // Matching is exact: another case, a trailing blank or a part of the name gives nullopt, not
    // the nearest variant.
    for (const char16_t* other : {u"", u"Base64", u"base64 ", u"url"})
        EXPECT_EQ(base64VariantFromRawValue(other), std::nullopt);
}

TEST(Base64Coding, EncodesBothVariants) {
    // Lengths 0 to 4 cover each remainder modulo 3. The bytes fb ff bf split into the six-bit
    // values 62, 63, 62, 63, the two places where the alphabets differ.
    const struct {
        QByteArray bytes;
        const char* standard;
        const char* url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {QByteArray("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
        {QByteArray("\xfb\xef", 2), "++8=", "--8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Coding::encode(c.bytes, std64), c.standard);
        EXPECT_EQ(Base64Coding::encode(c.bytes, url64), c.url);
    }
}

TEST(Base64Coding, RoundTripsEveryLength) {
    for (int n = 0; n < 70; ++n) {
        const QByteArray bytes = randomBytes(n);
        const QString standard = Base64Coding::encode(bytes, std64);
        const QString url = Base64Coding::encode(bytes, url64);
        EXPECT_EQ(Base64Coding::decode(standard, std64), bytes) << n;
        // The URL variant also reads the standard spelling, with its "+", "/" and padding. The
        // reverse does not hold, so url is decoded only as url64.
        EXPECT_EQ(Base64Coding::decode(standard, url64), bytes) << n;
        EXPECT_EQ(Base64Coding::decode(url, url64), bytes) << n;
        EXPECT_FALSE(url.contains('=') || url.contains('+') || url.contains('/'));
    }
}

TEST(Base64Coding, DecodeAcceptsLayoutVariations) {
    // White space does not count wherever it stands, even between padding signs: " Z m 9 v\r\nY g
    // = = " reads as "Zm9vYg==". Padding may be whole, partial or absent.
    const struct {
        QString text;
        Base64Variant variant;
        QByteArray expected;
    } cases[] = {
        {"", std64, ""},
        {" \t\r\n", std64, ""},
        {"Zg", std64, "f"},
        {"Zg=", std64, "f"},
        {"Zg==", std64, "f"},
        {"Zm8", std64, "fo"},
        {"Zm9v\nYmFy", std64, "foobar"},
        {" Z m 9 v\r\nY g = = ", std64, "foob"},
        // Every White_Space scalar counts, not only ASCII.
        {QString::fromUtf16(u"Zm\u00a09v\u2028Yg\u3000==\u0085\u200a\u202f\u205f\u1680\u000b\u000c"), std64,
         "foob"},
        {"--8", url64, QByteArray("\xfb\xef", 2)},
        {"-_-_", url64, QByteArray("\xfb\xff\xbf", 3)},
        {"+/+/", url64, QByteArray("\xfb\xff\xbf", 3)},
        {"-/+_", url64, QByteArray("\xfb\xff\xbf", 3)},
        {"Zg==", url64, "f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Coding::decode(c.text, c.variant), c.expected) << c.text.toStdString();
    }
}

TEST(Base64Coding, DecodeRejectsWhatCannotBeMended) {
    // A lone last character carries six bits, too few for a byte, so no padding can complete it.
    const struct {
        QString text;
        Base64Variant variant;
    } cases[] = {
        {"-_-_", std64}, // URL characters are not standard Base64
        {"Zm9v-g", std64},
        {"Z", std64}, // one character beyond a group
        {"Zm9vY", std64},
        {"Zm9vY", url64},
        {"Z===", std64},
        {"====", std64},
        {"=", std64},
        {"Zg==Zg==", std64}, // padding inside the text
        {"Zg=g", std64},
        {"Zm9v=", std64}, // surplus "=" makes a group of its own
        {"Zg===", std64},
        {"Zm9v*", std64}, // outside the alphabet
        {"Zm9v.", url64},
        {QString::fromUtf16(u"Zm9v\u00e9"), std64},
        {QString::fromUtf16(u"Zm\u200b9v"), std64}, // zero-width space is not White_Space
        {QString::fromUtf16(u"Zm9v\U0001F600"), std64},
        {QString(QChar(0xD800)) + "Zm9v", std64}, // lone surrogate
        {QString(QChar(0)) + "Zm9v", std64},
    };
    for (const auto& c : cases) {
        expectError<Base64CodingError>([&] { Base64Coding::decode(c.text, c.variant); },
                                       Base64CodingError::invalidInput, c.text.toStdString());
    }
}

// Decided: the unused low bits of a partial last group must be zero. Only the canonical spelling of a byte
// string decodes, so two different texts never stand for the same key or signature.
TEST(Base64Coding, NonZeroTrailingBitsAreRejected) {
    // In "Zg==" the values 25 and 32 give 011001 100000: eight bits for "f", then four zeros. "h"
    // is 33 and leaves 0001. In "Zm9=" the "9" is 61, 111101, and leaves 01.
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"Zg==", true}, {"Zh==", false}, {"Zv==", false}, // 4 unused bits
        {"Zm8=", true}, {"Zm9=", false}, {"Zm-", false},  // 2 unused bits
        {"Zh", false},  {"Zm9", false},                   // also when the padding is supplied
    };
    for (const auto& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(Base64Coding::decode(QString::fromLatin1(c.text), std64)) << c.text;
        } else {
            // Rejections run as url64 because "Zm-" must fail for its spare bits; under std64 the
            // "-" alone would already refuse it.
            expectError<Base64CodingError>([&] { Base64Coding::decode(QString::fromLatin1(c.text), url64); },
                                           Base64CodingError::invalidInput, c.text);
        }
    }
}
