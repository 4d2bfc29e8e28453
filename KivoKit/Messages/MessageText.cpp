#include "KivoKit/Messages/MessageText.h"

#include "KivoKit/Support/Graphemes.h"

#include <QString>

#include <algorithm>

namespace KivoKit::MessageText {

namespace {

// Decodes the code point that starts at `pos`; invalid bytes read as themselves (never white space).
char32_t decodeAt(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    std::size_t count = 1;
    char32_t cp = byte;
    if (byte >= 0xF0 && byte < 0xF8) {
        count = 4;
        cp = byte & 0x07;
    } else if (byte >= 0xE0) {
        count = 3;
        cp = byte & 0x0F;
    } else if (byte >= 0xC0) {
        count = 2;
        cp = byte & 0x1F;
    }
    if (byte >= 0xF8 || (byte >= 0x80 && byte < 0xC0) || pos + count > text.size()) {
        length = 1;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < count; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) {
            length = 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    length = count;
    return cp;
}

bool isSpaceSeparator(char32_t c) {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 || isSpaceSeparator(c);
}

template <typename Predicate> std::string_view trimmedBy(std::string_view text, Predicate strip) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!strip(decodeAt(text, begin, length)))
            break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the first byte of the last code point.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t length = 0;
        const char32_t c = decodeAt(text, start, length);
        if (start + length != end || !strip(c))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Byte length of the first `limit` grapheme clusters of `text`, or npos when the text has no more than that.
std::size_t graphemePrefixLength(std::string_view text, std::size_t limit) {
    // Boundaries depend only on what comes before them and the next character, so a prefix of the text gives
    // the same boundaries except the one at its own end: look at a growing prefix until it settles the
    // answer. The UTF-16 text is built here, one unit per byte offset, so that invalid bytes (read as U+FFFD)
    // still map back to exact byte positions.
    QString units;
    std::vector<std::size_t> offsets; // byte offset of each UTF-16 unit, plus the end
    std::size_t decoded = 0;
    std::size_t chunk = std::max<std::size_t>(limit * 8, 256);
    while (true) {
        const std::size_t target = std::min(chunk, text.size());
        while (decoded < target) {
            std::size_t length = 0;
            char32_t cp = decodeAt(text, decoded, length);
            if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
                cp = 0xFFFD;
                length = 1;
            }
            if (cp > 0xFFFF) {
                units.append(QChar::highSurrogate(cp));
                units.append(QChar::lowSurrogate(cp));
                offsets.push_back(decoded);
                offsets.push_back(decoded);
            } else {
                units.append(QChar(char16_t(cp)));
                offsets.push_back(decoded);
            }
            decoded += length;
        }
        const bool whole = decoded >= text.size();
        GraphemeBoundaries boundaries(units);
        std::size_t count = 0;
        qsizetype boundary = 0;
        while (count < limit) {
            boundary = boundaries.next();
            if (boundary < 0 || boundary >= units.size())
                break;
            ++count;
        }
        if (count == limit && boundary > 0 && boundary < units.size())
            return offsets[std::size_t(boundary)];
        if (whole)
            return std::string_view::npos;
        chunk *= 2;
    }
}

} // namespace

std::string_view trimmed(std::string_view text) {
    return trimmedBy(text, isWhiteSpace);
}

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    return trimmedBy(text, [](char32_t c) { return c == U'\t' || isSpaceSeparator(c); });
}

std::string flattened(std::string_view text) {
    std::string result(trimmed(text));
    if (result.find('\n') == std::string::npos)
        return result;
    result = text;
    std::replace(result.begin(), result.end(), '\n', ' ');
    return std::string(trimmed(result));
}

std::string clipped(std::string_view text, std::size_t limit) {
    // Each character takes at least one byte, so a short text needs no counting.
    if (text.size() <= limit)
        return std::string(text);
    const bool plain = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
    const std::size_t length = plain ? limit : graphemePrefixLength(text, limit);
    if (length == std::string_view::npos)
        return std::string(text);
    std::string result;
    result.reserve(length + 3);
    result.append(text.substr(0, length));
    result.append("...");
    return result;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    if (text.empty())
        return result;
    std::size_t start = 0;
    std::size_t pos = 0;
    while ((pos = text.find('\n', pos)) != std::string_view::npos) {
        if (pos > 0 && text[pos - 1] == '\r') {
            ++pos;
            continue;
        }
        result.push_back(text.substr(start, pos - start));
        start = ++pos;
    }
    result.push_back(text.substr(start));
    return result;
}

} // namespace KivoKit::MessageText
