#pragma once

// The one rule every JSON reader of the toolkit applies to a number that stands for a signed 64-bit integer:
// a double converts only when it is finite and within [-2^63, 2^63) (a cast from outside that range is
// undefined behaviour), and an unsigned integer only up to 2^63 - 1.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace KivoKit::JsonNumbers {

inline constexpr double twoTo63 = 9223372036854775808.0; // 2^63, exactly representable

inline bool fitsInt64(double d) {
    return std::isfinite(d) && d >= -twoTo63 && d < twoTo63;
}

inline bool fitsInt64(std::uint64_t u) {
    return u <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
}

inline bool isWholeInt64(double d) {
    return fitsInt64(d) && std::trunc(d) == d;
}

// A JSON number as a signed 64-bit integer when its value is whole (1.0 and 1e3 count; 1.5 does not); none
// for anything else and for a number outside the range.
std::optional<std::int64_t> exactInt64(const nlohmann::json& value);
// A JSON number as a signed 64-bit integer with any fraction truncated toward zero; none for anything else
// and for a number outside the range.
std::optional<std::int64_t> truncatedInt64(const nlohmann::json& value);

} // namespace KivoKit::JsonNumbers
