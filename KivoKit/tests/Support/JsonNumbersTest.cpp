// The 64-bit number rule at the edges of the range, for whole numbers and for numbers whose fraction is cut.

#include "KivoKit/Support/JsonNumbers.h"

#include <gtest/gtest.h>

#include <limits>

using namespace KivoKit;
using json = nlohmann::json;

TEST(JsonNumbersTest, ConvertsOnlyWithinTheSigned64BitRange) {
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    // The nearest double to this value is 2^63, one past the range, so a range check done in
    // doubles has to refuse 2^63 itself. The lower edge, -2^63, is an exact double and converts.
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    const struct {
        const char* name;
        json value;
        // std::nullopt marks a refusal. A fraction is refused by the exact conversion alone; the
        // truncating one cuts towards zero, so -1.5 gives -1 and not -2. Text and booleans are
        // refused by both: "1" is not parsed and true is not read as 1.
        std::optional<std::int64_t> exact;
        std::optional<std::int64_t> truncated;
    } cases[] = {
        {"integer", json(-7), -7, -7},
        {"lowest integer", json(lowest), lowest, lowest},
        {"largest unsigned that fits", json(std::uint64_t(highest)), highest, highest},
        {"2^63 unsigned", json(std::uint64_t(highest) + 1), std::nullopt, std::nullopt},
        {"whole double", json(1e3), 1000, 1000},
        {"fraction", json(-1.5), std::nullopt, -1},
        {"-2^63 as a double", json(-9223372036854775808.0), lowest, lowest},
        {"2^63 as a double", json(9223372036854775808.0), std::nullopt, std::nullopt},
        {"beyond the range", json(1e300), std::nullopt, std::nullopt},
        {"not finite", json(std::numeric_limits<double>::infinity()), std::nullopt, std::nullopt},
        {"not a number", json(std::numeric_limits<double>::quiet_NaN()), std::nullopt, std::nullopt},
        {"text", json("1"), std::nullopt, std::nullopt},
        {"boolean", json(true), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonNumbers::exactInt64(c.value), c.exact);
        EXPECT_EQ(JsonNumbers::truncatedInt64(c.value), c.truncated);
    }
}
