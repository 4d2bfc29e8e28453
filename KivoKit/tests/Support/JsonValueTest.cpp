/*
 * Pins down the value rules of JsonValue: which numbers become integers, what counts as equal,
 * when a conversion yields nothing and what the dumped text looks like. Its object type is then
 * run side by side with a std::map: both get the same random edits, and their members are compared
 * as (key, int) lists after each one. Hashes are checked next to equality, since equal values must
 * hash alike whatever order their members came in.
 */
#include "KivoKit/Support/JsonValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace KivoKit;

TEST(JsonValue, NumbersAreIntOnlyWhenWholeAndInRange) {
    struct Case {
        const char* text;
        JsonValue::Kind kind;
    };
    // The kind follows the value, not the spelling: "1.0" and "2e3" are whole and fit 64 bits, so
    // they are integers, while "1e20" is whole but too large and stays real.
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
    // Only parsing turns a whole double into an integer. A value built from the double 1.0 stays
    // real, so it differs from the integer 1.
    EXPECT_NE(JsonValue(1), JsonValue(1.0)) << "int 1 and double 1.0 are different cases";
    EXPECT_EQ(JsonValue(0.0), JsonValue(-0.0));
    // The two zeros compare equal but differ in their sign bit, so a hash over the raw bits would
    // break the rule that equal values share a hash.
    EXPECT_EQ(JsonValue(0.0).hash(), JsonValue(-0.0).hash());
    EXPECT_NE(JsonValue(nan), JsonValue(nan));
    // NaN differs from itself, and that has to carry through containers: an array holding one is
    // unequal to an array built the same way.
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
    // 1e19 lies above 2^63, about 9.22e18, so there is no integer to cut it to.
    EXPECT_EQ(JsonValue(1e19).intValue(), std::nullopt);
    EXPECT_EQ(JsonValue(9223372036854775808.0).intValue(), std::nullopt); // 2^63
    // -2^63 is exactly the lowest 64-bit integer, so this edge converts although its positive twin
    // does not.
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
    // The infinity sits in an array inside an object, so the refusal must also come up from nested
    // values.
    EXPECT_THROW(JsonValue(JsonValue::Object{{"k", JsonValue(JsonValue::Array{JsonValue(HUGE_VAL)})}}).dump(),
                 std::domain_error);
    EXPECT_THROW(JsonValue::parse("{"), nlohmann::json::parse_error);
}

namespace {

// An object's members as (key, int) pairs in iteration order.
std::vector<std::pair<std::string, std::int64_t>> membersOf(const JsonValue::Object& object) {
    std::vector<std::pair<std::string, std::int64_t>> members;
    // A value that is not a number shows up as -1. The test stores only 0 to 38 and 1000 to 1019,
    // so a -1 can't match an expected member.
    for (const auto& [key, value] : object)
        members.emplace_back(key, value.intValue().value_or(-1));
    return members;
}

// std::string compares its chars as unsigned bytes, which puts keys starting with 0xC3 or 0xE4
// after the ASCII ones.
std::vector<std::pair<std::string, std::int64_t>> membersOf(const std::map<std::string, std::int64_t>& map) {
    return {map.begin(), map.end()};
}

} // namespace

// The object is checked against std::map, whose order (by key bytes) and lookups it must match, over random
// member lists (with repeated keys, small and past the insertion-sort size) and random edits.
TEST(JsonObject, BehavesAsAMapOrderedByKeyBytes) {
    // Picked to upset a wrong ordering: an empty key, prefixes ("a", "ab"), "k10" before "k9",
    // bytes on both sides of 0x80, and "a" followed by a NUL, which the explicit length keeps
    // distinct from "a".
    const std::vector<std::string> keys{"",
                                        "a",
                                        "b",
                                        "B",
                                        "ab",
                                        "a\xc3\xa9",
                                        "\xc3\xa9",
                                        "z",
                                        "zz",
                                        std::string("a\0", 2),
                                        "\x7f",
                                        "\xe4\xb8\xad",
                                        "k10",
                                        "k9",
                                        "a long key beyond the short string size"};
    // The fixed seed gives the same sequence on every run, so a failing round can be reproduced.
    std::mt19937 random(7);
    const auto anyKey = [&] {
        return keys[random() % keys.size()];
    };
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        // Construction: of a repeated key the last value is kept.
        JsonValue::Object::Members given;
        std::map<std::string, std::int64_t> expected;
        // From 0 to 39 members, drawn from 15 keys: the empty object occurs, and any list longer
        // than 15 must repeat a key.
        const int count = int(random() % 40);
        for (int i = 0; i < count; ++i) {
            const std::string key = anyKey();
            given.emplace_back(key, JsonValue(i));
            expected.insert_or_assign(key, i);
        }
        JsonValue::Object object(given);
        ASSERT_EQ(membersOf(object), membersOf(expected));

        // Edits and lookups.
        for (int step = 0; step < 20; ++step) {
            const std::string key = anyKey();
            const std::int64_t value = 1000 + step;
            switch (random() % 6) {
            case 0:
                // The flag is true for a new key and false for an overwritten one.
                EXPECT_EQ(object.insert_or_assign(key, JsonValue(value)).second,
                          expected.insert_or_assign(key, value).second);
                break;
            case 1:
                // Unlike insert_or_assign, emplace and try_emplace leave the value of an existing
                // key alone; the member comparison after the step would show an overwrite.
                EXPECT_EQ(object.emplace(key, JsonValue(value)).second, expected.emplace(key, value).second);
                break;
            case 2:
                EXPECT_EQ(object.try_emplace(key, value).second, expected.try_emplace(key, value).second);
                break;
            case 3:
                // On an absent key, operator[] has to add the member first, as std::map does.
                object[key] = JsonValue(value);
                expected[key] = value;
                break;
            case 4:
                EXPECT_EQ(object.erase(key), expected.erase(key));
                break;
            default: {
                const auto found = object.find(key);
                const auto reference = expected.find(key);
                // Must stop the test on a mismatch, because the branch below dereferences found on
                // the strength of the reference alone.
                ASSERT_EQ(found == object.end(), reference == expected.end());
                if (reference != expected.end()) {
                    EXPECT_EQ(found->first, key);
                    EXPECT_EQ(found->second.intValue(), reference->second);
                    EXPECT_EQ(object.at(key).intValue(), reference->second);
                } else {
                    EXPECT_THROW(object.at(key), std::out_of_range);
                }
                break;
            }
            }
            // Comparing after each step, and stopping at the first difference, names the edit that
            // caused it before later ones can hide it.
            ASSERT_EQ(membersOf(object), membersOf(expected)) << "after step " << step;
        }
        EXPECT_EQ(object.size(), expected.size());
        EXPECT_EQ(object.empty(), expected.empty());
    }
}

TEST(JsonObject, EqualityAndHashIgnoreTheOrderMembersWereGivenIn) {
    const JsonValue::Object a{{"b", 1}, {"a", JsonValue::Array{1, "x"}}, {"c", JsonValue()}};
    const JsonValue::Object b{{"c", JsonValue()}, {"a", JsonValue::Array{1, "x"}}, {"b", 1}};
    EXPECT_EQ(a, b);
    EXPECT_EQ(JsonValue(a).hash(), JsonValue(b).hash());
    EXPECT_NE(JsonValue(a), JsonValue(JsonValue::Object{{"b", 1}, {"a", JsonValue::Array{1, "x"}}}));
    // Same keys with one value changed, where the check before it drops a whole member: both must
    // make objects unequal.
    EXPECT_NE(JsonValue(a),
              JsonValue(JsonValue::Object{{"b", 2}, {"a", JsonValue::Array{1, "x"}}, {"c", JsonValue()}}));
    // A value changed in place is seen by lookups and comparisons.
    JsonValue::Object changed = a;
    changed.find("b")->second = JsonValue("now text");
    EXPECT_EQ(*changed.at("b").stringValue(), "now text");
    // Also shows that the copy is independent: had the edit reached a as well, the two would still
    // be equal.
    EXPECT_NE(changed, a);
    EXPECT_EQ(*JsonValue(changed).find("b"), JsonValue("now text"));
}
