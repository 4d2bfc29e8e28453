#include "VantorMac/State/SemanticVersion.h"

#include <QRegularExpression>

namespace VantorMac {

std::optional<QString> firstSemanticVersion(const QString& text) {
    // Versions that programs print are ASCII; other scripts' digits are not a version number.
    static const QRegularExpression pattern(QStringLiteral("[0-9]+\\.[0-9]+\\.[0-9]+"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(0);
}

} // namespace VantorMac
