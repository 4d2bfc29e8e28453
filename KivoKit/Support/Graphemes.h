#pragma once

#include <QString>
#include <QTextBoundaryFinder>

namespace KivoKit {

// The user-perceived character (grapheme cluster) boundaries of a text, never one inside a surrogate pair.
// Qt 6.4's finder breaks after every UTF-16 unit of a text that holds a character of some scripts (Myanmar,
// for one), so a cut at its boundaries could split a code point and leave a lone surrogate behind; those
// positions are skipped here. Every counter and every cut of user-perceived characters goes through this.
class GraphemeBoundaries {
public:
    explicit GraphemeBoundaries(const QString& text);

    // The next boundary after the current one (the text's end is the last), or -1 past the end.
    qsizetype next();

private:
    QString m_text;
    QTextBoundaryFinder m_finder;
};

} // namespace KivoKit
