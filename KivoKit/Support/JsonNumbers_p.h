#pragma once

// The one rule both the JSON reader and JsonValue apply to doubles: a finite value within the signed 64-bit
// range converts to an integer without undefined behaviour, and a whole one is read as an integer.

#include <cmath>

namespace KivoKit::JsonNumbers {

inline constexpr double twoTo63 = 9223372036854775808.0; // 2^63, exactly representable

inline bool fitsInt64(double d) {
    return std::isfinite(d) && d >= -twoTo63 && d < twoTo63;
}

inline bool isWholeInt64(double d) {
    return fitsInt64(d) && std::trunc(d) == d;
}

} // namespace KivoKit::JsonNumbers
