/*
 * Reads a JSON number as a signed 64-bit integer for two public functions that differ only in how
 * they treat a fraction.
 */
#include "KivoKit/Support/JsonNumbers.h"

namespace KivoKit::JsonNumbers {

namespace {

enum class Fraction { refused, truncated };

std::optional<std::int64_t> toInt64(const nlohmann::json& value, Fraction fraction) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
    case T::number_integer:
        return value.get<std::int64_t>();
    case T::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        // 2^63 - 1 still converts; 2^63 gives none.
        return fitsInt64(u) ? std::optional<std::int64_t>(std::int64_t(u)) : std::nullopt;
    }
    case T::number_float: {
        // The range check comes before the cast.
        const double d = value.get<double>();
        // 1.5 gives none when fractions are refused and 1 when truncated; -1.5 truncates to -1.
        const bool fits = fraction == Fraction::refused ? isWholeInt64(d) : fitsInt64(d);
        return fits ? std::optional<std::int64_t>(static_cast<std::int64_t>(d)) : std::nullopt;
    }
    // Nothing is parsed or coerced: the string "5", true and null give none.
    default:
        return std::nullopt;
    }
}

} // namespace

std::optional<std::int64_t> exactInt64(const nlohmann::json& value) {
    return toInt64(value, Fraction::refused);
}

std::optional<std::int64_t> truncatedInt64(const nlohmann::json& value) {
    return toInt64(value, Fraction::truncated);
}

} // namespace KivoKit::JsonNumbers
