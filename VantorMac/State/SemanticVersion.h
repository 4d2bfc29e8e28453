#pragma once

#include <QString>

#include <optional>

namespace VantorMac {

// The first "digits.digits.digits" in `text` (ASCII digits, no locale), e.g. "1.2.5" from "kivo v1.2.5-beta".
// None when the text holds no such triple.
std::optional<QString> firstSemanticVersion(const QString& text);

} // namespace VantorMac
