#include "KivoKit/Support/PairingCodeText.h"

#include <QList>
#include <QTextBoundaryFinder>

namespace KivoKit {

bool isPairingCode(const QString& code) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, code);
    int count = 0;
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        if (!QChar::isNumber(code.mid(start, end - start).toUcs4().value(0)))
            return false;
        start = end;
        if (++count > 6)
            return false;
    }
    return count == 6;
}

} // namespace KivoKit
