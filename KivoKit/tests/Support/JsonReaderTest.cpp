// The JSON reader behind JsonValue::parse and parseJsonWithDepthLimit must read every text exactly as
// nlohmann's own parser does (same value, same exception type), apart from its nesting limit.
#include "KivoKit/Support/JsonValue.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace KivoKit;

namespace {

// The reader's outcome for one text: its value's compact text, or which nlohmann exception it threw.
struct Outcome {
    std::string value;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << (o.error.empty() ? "value " + o.value : "error " + o.error);
}

template <typename Parse> Outcome outcomeOf(Parse&& parse) {
    try {
        return {parse(), {}};
    } catch (const nlohmann::json::parse_error&) {
        return {{}, "parse_error"};
    } catch (const nlohmann::json::out_of_range&) {
        return {{}, "out_of_range"};
    }
}

// The JsonValue reading through a whole nlohmann tree, as the toolkit did before it had its own reader.
Outcome referenceValue(std::string_view text) {
    return outcomeOf([&] { return JsonValue::fromJson(nlohmann::json::parse(text)).dump(); });
}
Outcome readerValue(std::string_view text) {
    return outcomeOf([&] { return JsonValue::parse(text).dump(); });
}
// nlohmann's value is compared by its text, which keeps 1.0 (a double) apart from 1.
Outcome referenceNlohmann(std::string_view text) {
    return outcomeOf([&] { return nlohmann::json::parse(text).dump(); });
}
Outcome readerNlohmann(std::string_view text) {
    return outcomeOf([&] { return parseJsonWithDepthLimit(text).dump(); });
}

void expectSameAsNlohmann(std::string_view text) {
    SCOPED_TRACE(testing::Message() << "text: " << testing::PrintToString(std::string(text)));
    EXPECT_EQ(readerValue(text), referenceValue(text));
    EXPECT_EQ(readerNlohmann(text), referenceNlohmann(text));
}

std::string nested(int levels, const std::string& open, const std::string& inner, const std::string& close) {
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += open;
    text += inner;
    for (int i = 0; i < levels; ++i)
        text += close;
    return text;
}

} // namespace

TEST(JsonReader, ReadsEveryTextAsNlohmannDoes) {
    const char* const texts[] = {
        // numbers: integer and double cases, range edges, refused forms
        "0",
        "-0",
        "1",
        "-1",
        "1.0",
        "-0.0",
        "2e3",
        "2E+3",
        "1.5",
        "0.1",
        "1e20",
        "1e-999",
        "-1e-400",
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775808",
        "-9223372036854775809",
        "18446744073709551615",
        "18446744073709551616",
        "123456789012345678901234567890",
        "-123456789012345678901234567890",
        "1.7976931348623157e308",
        "4.9e-324",
        "1e308",
        "1e999",
        "-1e999",
        "1e400",
        "01",
        "-01",
        "+1",
        ".5",
        "1.",
        "1e",
        "1e+",
        "-",
        "--1",
        "0x10",
        "NaN",
        "Infinity",
        "-Infinity",
        "1_000",
        "[1,2.0,-3e2,4.25]",
        // strings: escapes, surrogates, control characters, invalid UTF-8
        R"("")",
        R"("plain")",
        R"("\"\\\/\b\f\n\r\t")",
        R"("\u0000")",
        R"("\u00e9\u4e2d")",
        R"("\ud83d\ude00")",
        R"("\ud83d")",
        R"("\ude00")",
        R"("\ud83d\u0041")",
        R"("\ud83dx")",
        R"("\u12")",
        R"("\u12g4")",
        R"("\x41")",
        R"("\a")",
        "\"tab\there\"",
        "\"nl\nhere\"",
        "\"nul\0here\"",
        "\"\xc3\xa9\"",
        "\"\xe4\xb8\xad\"",
        "\"\xf0\x9f\x98\x80\"",
        "\"\xc3\"",
        "\"\xc0\xaf\"",
        "\"\xe0\x80\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xff\"",
        "\"\x80\"",
        "\"unterminated",
        "'single'",
        // literals and structure
        "true",
        "false",
        "null",
        "tru",
        "nul",
        "falsey",
        "True",
        "[]",
        "{}",
        "[[]]",
        "[1,]",
        "[,1]",
        "[1 2]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{\"a\":}",
        "{a:1}",
        "{1:1}",
        "{\"a\":1",
        "[1",
        "]",
        "}",
        "",
        " ",
        "\t\n\r ",
        " [1] ",
        "[1] x",
        "[1][2]",
        "{} {}",
        "/* c */ 1",
        "1 // c",
        "\xEF\xBB\xBF[1]",
        "\xEF\xBB[1]",
        "\xEF\xBB\xBF",
        "\xEF\xBB\xBF\xEF\xBB\xBF[1]",
        "\x0c[1]",
        "\xc2\xa0[1]",
        // objects: repeated keys keep the last value; keys sort by bytes
        R"({"a":1,"a":2})",
        R"({"a":{"x":1},"a":[2]})",
        R"({"b":1,"a":2,"b":{"c":3},"\u00e9":4,"B":5})",
        R"({"":0,"\u0000":1})",
        R"([{"k":1,"k":null},{"k":true}])",
        R"({"ab":1,"a\u0062":2,"a":3})",
    };
    for (const char* text : texts)
        expectSameAsNlohmann(text);
    // Texts with a NUL byte inside.
    expectSameAsNlohmann(std::string_view("[1]\0", 4));
    expectSameAsNlohmann(std::string_view("\"a\0b\"", 5));
}

// Objects past the size where members are sorted by insertion, with keys out of order and repeated.
TEST(JsonReader, LargeObjectsKeepKeyOrderAndTheLastOfARepeatedKey) {
    for (int members : {17, 40, 300}) {
        std::string text = "{";
        for (int i = members; i > 0; --i)
            text += (i == members ? "" : ",") + std::string("\"k") + std::to_string(i % (members / 2)) +
                    "\":" + (i % 3 ? std::to_string(i) : "{\"n\":[" + std::to_string(i) + "]}");
        text += "}";
        expectSameAsNlohmann(text);
        expectSameAsNlohmann("[" + text + "," + text + "]");
    }
}

// Random edits of valid documents find the texts where a fast parser is more lenient (or stricter) than the
// reference: truncations, stray structural characters, broken escapes and UTF-8 sequences.
TEST(JsonReader, MutatedDocumentsReadAsNlohmannReadsThem) {
    const std::string seeds[] = {
        R"({"role":"agent","content":{"type":"output","data":{"n":[1,-2,3.5,1e3,null,true,false]}}})",
        R"([{"a":"\u00e9\ud83d\ude00\n","b":[[],{}],"c":-0.0,"d":18446744073709551615}])",
        "{\"k\xc3\xa9y\":\"v\xe4\xb8\xad\",\"e\":\"\\\\\\\"\",\"n\":123456789012345678901234}",
    };
    const std::string alphabet = std::string("{}[],:\"\\/0123456789.eE+-tfnrlsuabx \t\n") +
                                 std::string("\0\x1f\x7f\xc3\xa9\xed\xa0\x80\xf4\x90\xff\xef\xbb\xbf", 14);
    std::mt19937 random(20240611);
    const auto pick = [&random](std::size_t n) {
        return std::size_t(random() % std::max<std::size_t>(n, 1));
    };
    for (int round = 0; round < 6000; ++round) {
        std::string text = seeds[pick(std::size(seeds))];
        const int edits = 1 + int(pick(3));
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = pick(text.size());
            switch (pick(4)) {
            case 0:
                text[at] = alphabet[pick(alphabet.size())];
                break;
            case 1:
                text.insert(at, 1, alphabet[pick(alphabet.size())]);
                break;
            case 2:
                text.erase(at, 1 + pick(4));
                break;
            default:
                text.resize(at);
                break;
            }
        }
        expectSameAsNlohmann(text);
        if (testing::Test::HasFailure())
            break; // one reported text is enough to work on
    }
}

TEST(JsonReader, RefusesNestingBeyondTheLimitWithAParseError) {
    const int limit = JsonValue::maxNestingDepth;
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {nested(limit, "[", "", "]"), true},
        {nested(limit, "[", "1", "]"), true},
        {nested(limit - 1, "{\"k\":", "[\"x\"]", "}"), true},
        {nested(limit + 1, "[", "", "]"), false},
        {nested(limit + 1, "[", "1", "]"), false},
        {nested(limit, "{\"k\":", "[]", "}"), false},
        {nested(limit, "[", "{}", "]"), false},
        {nested(100000, "[", "", "]"), false},
        {nested(100000, "[", "", ""), false}, // unclosed as well
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        if (c.accepted) {
            EXPECT_NO_THROW(JsonValue::parse(c.text));
            EXPECT_NO_THROW(parseJsonWithDepthLimit(c.text));
        } else {
            EXPECT_THROW(JsonValue::parse(c.text), nlohmann::json::parse_error);
            EXPECT_THROW(parseJsonWithDepthLimit(c.text), nlohmann::json::parse_error);
        }
    }
    // The limit is the caller's for nlohmann's value.
    EXPECT_NO_THROW(parseJsonWithDepthLimit(nested(3, "[", "", "]"), 3));
    EXPECT_THROW(parseJsonWithDepthLimit(nested(4, "[", "", "]"), 3), nlohmann::json::parse_error);
}

TEST(JsonReader, LargeTextsReadLikeSmallOnes) {
    // Past the size where the reader stops reusing its per-thread buffers.
    std::string text = "[";
    for (int i = 0; i < 25000; ++i)
        text += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"name":"item )" +
                std::to_string(i) + R"(","ratio":)" + std::to_string(i) + ".5}";
    text += "]";
    ASSERT_GT(text.size(), std::size_t(1) << 20); // well past it
    const JsonValue value = JsonValue::parse(text);
    ASSERT_TRUE(value.isArray());
    ASSERT_EQ(value.arrayValue()->size(), 25000u);
    EXPECT_EQ(value.arrayValue()->back().find("name")->stringValue()->substr(0, 10), "item 24999");
    EXPECT_EQ(value, JsonValue::fromJson(nlohmann::json::parse(text)));
    EXPECT_EQ(parseJsonWithDepthLimit(text), nlohmann::json::parse(text));
    // A small text right after still reads.
    EXPECT_EQ(JsonValue::parse(R"({"a":[1]})"), JsonValue(JsonValue::Object{{"a", JsonValue::Array{1}}}));
}

TEST(JsonReader, ThreadsReadAtTheSameTime) {
    constexpr int threadCount = 4;
    std::vector<std::thread> threads;
    std::vector<int> mismatches(threadCount, 0);
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < 500; ++i) {
                const std::string text = R"({"thread":)" + std::to_string(t) + R"(,"i":)" +
                                         std::to_string(i) + R"(,"pad":")" +
                                         std::string(std::size_t(i % 97), 'x') + "\"}";
                const JsonValue value = JsonValue::parse(text);
                if (value.find("thread")->intValue() != t || value.find("i")->intValue() != i ||
                    value.find("pad")->stringValue()->size() != std::size_t(i % 97))
                    ++mismatches[std::size_t(t)];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(threadCount, 0));
}
