#include "VantorMac/State/SemanticVersion.h"

namespace VantorMac {

namespace {

bool isAsciiDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// The end of the run of ASCII digits that starts at `from`; `from` itself when there is none.
qsizetype endOfDigits(const QString& text, qsizetype from) {
    while (from < text.size() && isAsciiDigit(text[from]))
        ++from;
    return from;
}

} // namespace

std::optional<QString> firstSemanticVersion(const QString& text) {
    // Versions that programs print are ASCII; other scripts' digits are not a version number. Scanned by
    // hand: a regular expression would bring its engine into an app that otherwise never needs it.
    // The end of ".digits" at `at`, or none.
    const auto dottedDigits = [&](qsizetype at) -> std::optional<qsizetype> {
        if (at >= text.size() || text[at] != QLatin1Char('.'))
            return std::nullopt;
        const qsizetype end = endOfDigits(text, at + 1);
        return end > at + 1 ? std::optional(end) : std::nullopt;
    };
    for (qsizetype start = 0; start < text.size();) {
        if (!isAsciiDigit(text[start])) {
            ++start;
            continue;
        }
        // A triple can only begin where a run of digits begins: a later start within it meets the same text.
        const qsizetype runEnd = endOfDigits(text, start);
        std::optional<qsizetype> end = dottedDigits(runEnd);
        if (end)
            end = dottedDigits(*end);
        if (end)
            return text.mid(start, *end - start);
        start = runEnd;
    }
    return std::nullopt;
}

} // namespace VantorMac
