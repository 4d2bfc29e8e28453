// Fuzzes the REST client's URL builder. The input is "base\npath\nname=value\n..." (first byte: bit 0 turns
// path encoding off). The builder either refuses with KivoAPIError::invalidURL or returns a URL whose
// encoded form ends with exactly the pieces it was asked for: each path piece and query text percent-encoded
// with only unreserved characters left bare, separators kept.
#include "KivoKit/API/KivoAPI.h"
#include "KivoKit/Diagnostics/KivoDiagnostics.h"

#include <QString>
#include <QUrl>

#include <cctype>
#include <cstdint>
#include <cstdlib>

using namespace KivoKit;

namespace {
// Accepts text made up solely of unreserved characters and complete uppercase escapes: "a%2F"
// passes, "a%2f" and "a/b" fail. Empty text passes, which the empty pieces of a path like "a//b"
// rely on.
bool onlyEncoded(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const bool unreserved = (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                                (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                                (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') ||
                                c == QLatin1Char('.') || c == QLatin1Char('_') || c == QLatin1Char('~');
        if (unreserved)
            continue;
        // The size test comes first so that the two reads after it stay in range: for "%4", i + 2
        // is 2 and the size is 2, so the cut-off escape is refused. The cast is needed because
        // isxdigit is undefined for negative char values.
        if (c != QLatin1Char('%') || i + 2 >= text.size() ||
            !std::isxdigit((unsigned char)text[i + 1].toLatin1()) ||
            !std::isxdigit((unsigned char)text[i + 2].toLatin1()) || text[i + 1].isLower() ||
            text[i + 2].isLower())
            return false;
        // Together with the loop's own increment this steps over all three characters of the
        // escape.
        i += 2;
    }
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool encodePath = !(data[0] & 1);
    const QStringList lines = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1))
                                  .split(QLatin1Char('\n'));
    // value() gives an empty string for an absent line, so input without a newline still runs,
    // with an empty path.
    const QUrl base(lines.value(0));
    const QString path = lines.value(1);
    QList<QueryItem> query;
    for (qsizetype i = 2; i < lines.size(); ++i) {
        // Only the first '=' splits: "a=b=c" becomes name "a" and value "b=c". "a" has no value,
        // while "a=" has an empty one.
        const qsizetype eq = lines[i].indexOf(QLatin1Char('='));
        query.append(eq < 0 ? QueryItem{lines[i], std::nullopt}
                            : QueryItem{lines[i].left(eq), lines[i].mid(eq + 1)});
    }

    QUrl url;
    try {
        url = KivoAPI::url(base, path, encodePath, query);
    } catch (const KivoAPIError& error) {
        if (error.kind != KivoAPIError::invalidURL)
            std::abort();
        return 0;
    }
    if (!url.isValid())
        std::abort();
    if (encodePath) {
        // Drops one leading slash only; "//a" still yields an empty piece before "a".
        QString tail = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
        QStringList pieces = tail.split(QLatin1Char('/'));
        for (const QString& piece : pieces)
            if (!onlyEncoded(KivoAPI::percentEncode(piece)))
                std::abort();
        for (QString& piece : pieces)
            piece = KivoAPI::percentEncode(piece);
        // Compares only the end, since the base may put its own path in front.
        if (!url.path(QUrl::FullyEncoded).endsWith(pieces.join(QLatin1Char('/'))))
            std::abort();
    }
    if (!query.isEmpty()) {
        QStringList items;
        // A missing value is expected to look like an empty one: lines "a" and "b=c" must give
        // "a=&b=c".
        for (const QueryItem& item : query)
            items << KivoAPI::percentEncode(item.name) + QLatin1Char('=') +
                         KivoAPI::percentEncode(item.value.value_or(QString()));
        if (url.query(QUrl::FullyEncoded) != items.join(QLatin1Char('&')))
            std::abort();
    }
    (void)KivoDiagnostics::redactedPath(url);
    return 0;
}
