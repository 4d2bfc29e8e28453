/*
 * Walks a text's grapheme boundaries, passing over those between the two halves of a surrogate
 * pair.
 */
#include "KivoKit/Support/Graphemes.h"

namespace KivoKit {

GraphemeBoundaries::GraphemeBoundaries(const QString& text)
    : m_text(text), m_finder(QTextBoundaryFinder::Grapheme, m_text) {}

qsizetype GraphemeBoundaries::next() {
    qsizetype position = m_finder.toNextBoundary();
    // The text's end and -1 both stop the loop.
    while (position > 0 && position < m_text.size() && m_text.at(position - 1).isHighSurrogate() &&
           m_text.at(position).isLowSurrogate())
        position = m_finder.toNextBoundary();
    return position;
}

} // namespace KivoKit
