/*
 * Converts a 32-byte secret to grouped Base32 text for backup and reads it back from that form or
 * from Base64. format encodes and inserts hyphens; parse guesses the form from the shape of the
 * text, tries it, and falls back to the other. parseFormatted is forgiving about case, separators
 * and look-alike digits, but insists on exactly 32 decoded bytes. Intermediate buffers that
 * spelled out the secret are wiped where this is possible.
 */
#include "KivoKit/Auth/SecretKeyBackup.h"

#include "KivoKit/Crypto/Base64Coding.h"
#include "KivoKit/Crypto/Sodium.h"
#include "KivoKit/Support/Graphemes.h"

#include <sodium.h>

#include <optional>
#include <string>

namespace KivoKit {

namespace {

// A character's position is its 5-bit value, and alphabetIndex must remain the exact inverse: 'A'
// is 0, 'Z' 25, '2' 26 and '7' 31.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The index of an alphabet character, else -1.
int alphabetIndex(char16_t c) {
    if (c >= u'A' && c <= u'Z')
        return c - u'A';
    if (c >= u'2' && c <= u'7')
        return 26 + (c - u'2');
    return -1;
}

// Best effort for texts that spelled out the secret: wipes a buffer that no other copy shares.
void wipe(QString& text) {
    // On a shared string, data() would first detach, so the wipe would only clear a fresh copy.
    if (!text.isEmpty() && text.isDetached())
        sodium_memzero(text.data(), std::size_t(text.size()) * sizeof(QChar));
}

void wipe(std::string& bytes) {
    if (!bytes.empty())
        sodium_memzero(bytes.data(), bytes.size());
}

QString base32(const QByteArray& bytes) {
    QString out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    unsigned buffer = 0;
    int bits = 0;
    for (const char byte : bytes) {
        // Old bits may shift out at the top of the buffer; unsigned arithmetic allows that, and
        // only the newest 12 bits at most are still needed.
        buffer = (buffer << 8) | std::uint8_t(byte);
        bits += 8;
        while (bits >= 5) {
            out.append(QLatin1Char(alphabet[(buffer >> (bits - 5)) & 0x1F]));
            bits -= 5;
        }
    }
    // The remainder is padded with zero bits on the right, without '=' signs. The byte 0xFF gives
    // '7' and leaves three bits, which become 28, or '4'. For 32 bytes one bit remains, so the
    // last character is 'A' or 'Q'.
    if (bits > 0)
        out.append(QLatin1Char(alphabet[(buffer << (5 - bits)) & 0x1F]));
    return out;
}

// Stops at stopAfter + 1, which is enough to answer "more than stopAfter" without walking through
// a long text.
int graphemeCount(const QString& text, int stopAfter) {
    GraphemeBoundaries boundaries(text);
    int count = 0;
    while (boundaries.next() != -1 && count <= stopAfter)
        ++count;
    return count;
}

bool containsWhiteSpace(const QString& text) {
    for (const QChar c : text)
        if (c.isSpace())
            return true;
    return false;
}

// URL-safe Base64 (standard accepted too) of exactly 32 bytes, else none.
std::optional<QByteArray> secretFromBase64(const QString& text) {
    try {
        QByteArray bytes = Base64Coding::decode(text, Base64Variant::base64url);
        if (bytes.size() == SecretKeyBackup::secretLength)
            return bytes;
        detail::wipeIfUnshared(bytes);
    } catch (const Base64CodingError&) {
    }
    return std::nullopt;
}

} // namespace

SecretKeyBackupError::SecretKeyBackupError(Case kind_, int length_) : kind(kind_), length(length_) {
    switch (kind) {
    case invalidLength:
        m_text = "invalidLength(" + std::to_string(length) + ")";
        break;
    case empty:
        m_text = "empty";
        break;
    case invalidFormat:
        m_text = "invalidFormat";
        break;
    }
}

QString SecretKeyBackup::format(const QByteArray& secret) {
    if (secret.size() != secretLength)
        throw SecretKeyBackupError(SecretKeyBackupError::invalidLength, int(secret.size()));
    QString encoded = base32(secret);
    QString grouped;
    // 32 bytes make 52 characters: ten groups of five and one of two, joined by ten hyphens, 62 in
    // all.
    grouped.reserve(62);
    for (qsizetype i = 0; i < encoded.size(); i += 5) {
        if (i > 0)
            grouped.append(QLatin1Char('-'));
        grouped.append(QStringView(encoded).mid(i, 5));
    }
    wipe(encoded);
    return grouped;
}

QByteArray SecretKeyBackup::parseFormatted(const QString& text) {
    // Full upper-casing: "ß" becomes "SS", two alphabet characters.
    QString upper = text.toUpper();
    std::string kept;
    kept.reserve(std::size_t(upper.size()));
    for (const QChar unit : upper) {
        char16_t c = unit.unicode();
        // These four digits are not in the alphabet, so reading them as letters cannot change
        // correctly written text.
        switch (c) {
        case u'0':
            c = u'O';
            break;
        case u'1':
            c = u'I';
            break;
        case u'8':
            c = u'B';
            break;
        case u'9':
            c = u'G';
            break;
        default:
            break;
        }
        // Everything else, such as hyphens, spaces and punctuation, is skipped: "a1-8" is kept as
        // "AIB".
        if (alphabetIndex(c) >= 0)
            kept.push_back(char(c));
    }
    wipe(upper);
    if (kept.empty())
        throw SecretKeyBackupError(SecretKeyBackupError::empty);

    QByteArray bytes;
    bytes.reserve(qsizetype(kept.size() * 5 / 8));
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : kept) {
        buffer = (buffer << 5) | unsigned(alphabetIndex(char16_t(c)));
        bits += 5;
        if (bits >= 8) {
            bytes.append(char((buffer >> (bits - 8)) & 0xFF));
            bits -= 8;
        }
    }
    // The leftover bits (fewer than 8) are dropped whatever their value.
    wipe(kept);
    // Only 52 kept characters pass: they give 260 bits, so 32 bytes with four bits left over. 51
    // characters give 31 bytes and 53 give 33.
    if (bytes.size() != secretLength) {
        const int found = int(bytes.size());
        detail::wipeIfUnshared(bytes);
        throw SecretKeyBackupError(SecretKeyBackupError::invalidLength, found);
    }
    return bytes;
}

QByteArray SecretKeyBackup::parse(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        throw SecretKeyBackupError(SecretKeyBackupError::empty);

    // Formatted text has 52 characters even without its separators, while Base64 of 32 bytes has
    // 43 or 44, so a count above 50 points to the grouped form.
    const bool looksGrouped =
        trimmed.contains(QLatin1Char('-')) || containsWhiteSpace(trimmed) || graphemeCount(trimmed, 50) > 50;
    if (looksGrouped) {
        try {
            return parseFormatted(trimmed);
        } catch (const SecretKeyBackupError&) {
            // URL-safe Base64 may itself contain '-', so such a secret arrives here. Its 44
            // characters at most yield 27 bytes as Base32, so parseFormatted refuses it first. If
            // Base64 fails too, the original error is rethrown.
            if (auto secret = secretFromBase64(trimmed))
                return *secret;
            throw;
        }
    }
    // 43 or 44 characters of Base64 make a 32-byte secret; try that reading first.
    if (auto secret = secretFromBase64(trimmed))
        return *secret;
    // For ASCII input this call serves to produce the error: at most 50 characters are left, which
    // decode to no more than 31 bytes.
    return parseFormatted(trimmed);
}

bool SecretKeyBackup::isValid(const QString& text) {
    try {
        // Runs the full parse so that both always agree, then discards the decoded secret.
        QByteArray secret = parse(text);
        detail::wipeIfUnshared(secret);
        return true;
    } catch (const SecretKeyBackupError&) {
        return false;
    }
}

} // namespace KivoKit
