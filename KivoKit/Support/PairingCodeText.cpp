/*
 * Cuts the text at grapheme boundaries, tests the first scalar of each piece and gives up at a
 * non-number or a seventh piece.
 */
#include "KivoKit/Support/PairingCodeText.h"

#include "KivoKit/Support/Graphemes.h"

#include <QList>

namespace KivoKit {

bool isPairingCode(const QString& code) {
    GraphemeBoundaries boundaries(code);
    int count = 0;
    qsizetype start = 0;
    for (qsizetype end = boundaries.next(); end != -1; end = boundaries.next()) {
        // toUcs4 joins surrogate pairs, so digits beyond the 16-bit range are recognised too.
        if (!QChar::isNumber(code.mid(start, end - start).toUcs4().value(0)))
            return false;
        start = end;
        if (++count > 6)
            return false;
    }
    return count == 6;
}

} // namespace KivoKit
