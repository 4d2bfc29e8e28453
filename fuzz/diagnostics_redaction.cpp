// Fuzzes the diagnostics scrubbing. redactedReason must return a prefix of the scrubbed text that ends on a
// character (grapheme) boundary, never inside a surrogate pair, hold at most 500 characters, keep no value
// after "token=", "secret=" or "key=", and be stable when scrubbed again; redactedPath must never fail on any
// URL. First byte: bit 0 reads the rest as UTF-16 code units (reaching lone surrogates) instead of UTF-8.
#include "KivoKit/Diagnostics/KivoDiagnostics.h"
#include "KivoKit/Support/Graphemes.h"

#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <cstdlib>

using namespace KivoKit;

namespace {
// Lone surrogates as U+FFFD, which the scrubbing does before matching.
QString withValidSurrogates(QString text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (text.at(i).isSurrogate())
            text[i] = QChar::ReplacementCharacter;
    }
    return text;
}

int characters(const QString& text) {
    GraphemeBoundaries boundaries(text);
    int count = 0;
    while (boundaries.next() != -1)
        ++count;
    return count;
}

// How many characters of `text` end at or before `position`, or -1 when no character ends there. Counted in
// the whole text: Qt's finder can place boundaries differently in a text than in its prefix (one Myanmar
// letter anywhere changes them all), so the prefix alone is not the measure.
int charactersEndingAt(const QString& text, qsizetype position) {
    GraphemeBoundaries boundaries(text);
    int count = 0;
    for (qsizetype at = boundaries.next(); at != -1 && at <= position; at = boundaries.next()) {
        ++count;
        if (at == position)
            return count;
    }
    return -1;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const auto restSize = qsizetype(size - 1);
    const QString text = (data[0] & 1) ? QString(reinterpret_cast<const QChar*>(rest), restSize / 2)
                                       : QString::fromUtf8(rest, restSize);

    // The oracle: the same two substitutions without the cut.
    static const QRegularExpression bearer(QStringLiteral("Bearer\\s+[^\\s,]+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression keyValue(QStringLiteral("(token|secret|key)=([^&\\s]+)"),
                                             QRegularExpression::UseUnicodePropertiesOption |
                                                 QRegularExpression::CaseInsensitiveOption);
    QString full = withValidSurrogates(text);
    full.replace(bearer, QStringLiteral("Bearer <redacted>"));
    full.replace(keyValue, QStringLiteral("\\1=<redacted>"));

    const QString redacted = KivoDiagnostics::redactedReason(text);
    if (!full.startsWith(redacted))
        std::abort();
    if (characters(redacted) > KivoDiagnostics::reasonLimit)
        std::abort();
    if (redacted.size() < full.size()) {
        if (charactersEndingAt(full, redacted.size()) != KivoDiagnostics::reasonLimit)
            std::abort();
    }
    if (KivoDiagnostics::redactedReason(redacted) != redacted)
        std::abort();

    (void)KivoDiagnostics::redactedPath(QUrl(text));
    (void)KivoDiagnostics::redactedPath(QUrl::fromEncoded(QByteArray(rest, restSize)));
    return 0;
}
