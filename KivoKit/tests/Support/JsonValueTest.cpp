#include "KivoKit/Support/JsonValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace KivoKit;

TEST(JsonValue, NumbersAreIntOnlyWhenWholeAndInRange) {
    struct Case {
        const char* text;
        JsonValue::Kind kind;
    };
    const Case cases[] = {
        {"1", JsonValue::Kind::integer},
        {"1.0", JsonValue::Kind::integer},
        {"2e3", JsonValue::Kind::integer},
        {"-7", JsonValue::Kind::integer},
        {"9223372036854775807", JsonValue::Kind::integer},
        {"-9223372036854775808", JsonValue::Kind::integer},
        {"9223372036854775808", JsonValue::Kind::real}, // unsigned above INT64_MAX
        {"18446744073709551615", JsonValue::Kind::real},
        {"1e20", JsonValue::Kind::real},
        {"1.5", JsonValue::Kind::real},
        {"-0.25", JsonValue::Kind::real},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonValue::parse(c.text).kind(), c.kind) << c.text;
    EXPECT_EQ(JsonValue::parse("2e3").intValue(), 2000);
    EXPECT_EQ(JsonValue::parse("1e20").doubleValue(), 1e20);
}

TEST(JsonValue, EqualityRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(JsonValue(1), JsonValue(1.0)) << "int 1 and double 1.0 are different cases";
    EXPECT_EQ(JsonValue(0.0), JsonValue(-0.0));
    EXPECT_EQ(JsonValue(0.0).hash(), JsonValue(-0.0).hash());
    EXPECT_NE(JsonValue(nan), JsonValue(nan));
    EXPECT_NE(JsonValue(JsonValue::Array{JsonValue(nan)}), JsonValue(JsonValue::Array{JsonValue(nan)}));
    const auto a = JsonValue::parse(R"({"b":[1,"x",null],"a":{"y":true,"x":2.5}})");
    const auto b = JsonValue::parse(R"({"a":{"x":2.5,"y":true},"b":[1,"x",null]})");
    EXPECT_EQ(a, b) << "key order plays no part";
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_NE(a, JsonValue::parse(R"({"a":{"x":2.5,"y":true},"b":[1,null,"x"]})")) << "array order does";
    EXPECT_NE(JsonValue(), JsonValue(false));
    EXPECT_NE(JsonValue("1"), JsonValue(1));
}

TEST(JsonValue, IntValueTruncatesDoublesInRangeOnly) {
    EXPECT_EQ(JsonValue(1.9).intValue(), 1);
    EXPECT_EQ(JsonValue(-1.9).intValue(), -1);
    EXPECT_EQ(JsonValue(std::int64_t(42)).intValue(), 42);
    EXPECT_EQ(JsonValue(1e19).intValue(), std::nullopt);
    EXPECT_EQ(JsonValue(9223372036854775808.0).intValue(), std::nullopt); // 2^63
    EXPECT_EQ(JsonValue(-9223372036854775808.0).intValue(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(JsonValue(std::numeric_limits<double>::quiet_NaN()).intValue(), std::nullopt);
    EXPECT_EQ(JsonValue("3").intValue(), std::nullopt);
    EXPECT_EQ(JsonValue(true).intValue(), std::nullopt);
    EXPECT_EQ(JsonValue(3).doubleValue(), std::nullopt) << "no conversion from int to double";
}

TEST(JsonValue, DumpIsCompactSortedAndRefusesNonFinite) {
    const auto value = JsonValue::parse(R"({"z":1,"a":[1.5,"\u00e9",null,false],"\u00e9":{}})");
    EXPECT_EQ(value.dump(), "{\"a\":[1.5,\"\xc3\xa9\",null,false],\"z\":1,\"\xc3\xa9\":{}}");
    EXPECT_EQ(JsonValue::parse(value.dump()), value);
    EXPECT_THROW(JsonValue(std::numeric_limits<double>::quiet_NaN()).dump(), std::domain_error);
    EXPECT_THROW(JsonValue(JsonValue::Object{{"k", JsonValue(JsonValue::Array{JsonValue(HUGE_VAL)})}}).dump(),
                 std::domain_error);
    EXPECT_THROW(JsonValue::parse("{"), nlohmann::json::parse_error);
}
