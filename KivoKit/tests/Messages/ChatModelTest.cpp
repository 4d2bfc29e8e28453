/*
 * Pins down the value types that the chat model is built on: JSON values, raw messages, string
 * enumerations and chat items. Parsing, equality and the typed accessors of a JSON value are
 * checked first, since message decoding relies on the same notion of a whole number. Decoding is
 * then tested for what it accepts and for the code and key it reports on failure. The last tests
 * cover raw texts, item ids and equality between items.
 */
#include "ChatItemJson.h"

#include "KivoKit/Messages/ChatModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace KivoKit;
using KivoKitTest::jsonValue;

namespace {

// The value decides the kind, not the spelling: 2e3 has an exponent but is 2000, so it is an
// integer. A fraction or a size beyond int64 makes a real, and the limit is exact: 2^63 - 1 is
// still an integer while 2^63 is not.
TEST(MessageJSONValueTest, NumbersDecodeAsIntegerWhenWholeAndInRange) {
    struct Case {
        const char* text;
        MessageJSONValue::Kind kind;
    };
    const Case cases[] = {
        {"1", MessageJSONValue::Kind::integer},
        {"1.0", MessageJSONValue::Kind::integer},
        {"2e3", MessageJSONValue::Kind::integer},
        {"-0.0", MessageJSONValue::Kind::integer},
        {"9223372036854775807", MessageJSONValue::Kind::integer},
        {"-9223372036854775808", MessageJSONValue::Kind::integer},
        {"9223372036854775808", MessageJSONValue::Kind::real}, // 2^63
        {"1.5", MessageJSONValue::Kind::real},
        {"1e20", MessageJSONValue::Kind::real},
        {"true", MessageJSONValue::Kind::boolean},
        {"\"1\"", MessageJSONValue::Kind::string},
        {"null", MessageJSONValue::Kind::null},
    };
    for (const Case& c : cases)
        EXPECT_EQ(jsonValue(c.text).kind(), c.kind) << c.text;
    EXPECT_EQ(jsonValue("2e3").intValue(), 2000);
    // Nulls inside arrays and objects stay as elements and members; they are not dropped.
    EXPECT_EQ(jsonValue("[null, {\"a\": null}]"),
              MessageJSONValue(MessageJSONValue::Array{MessageJSONValue(),
                                                       MessageJSONValue::Object{{"a", MessageJSONValue()}}}));
}

TEST(MessageJSONValueTest, EqualityKeepsIntegersApartAndIgnoresMemberOrder) {
    // Values built in C++ keep the kind of their argument, so 1 and 1.0 differ here, although the
    // parsed text "1.0" becomes an integer.
    EXPECT_NE(MessageJSONValue(1), MessageJSONValue(1.0));
    EXPECT_EQ(MessageJSONValue(0.0), MessageJSONValue(-0.0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN follows the floating-point rule and differs even from itself, so it cannot be checked
    // with EXPECT_EQ.
    EXPECT_NE(MessageJSONValue(nan), MessageJSONValue(nan));
    // Member order is ignored for objects, but element order counts for arrays.
    EXPECT_EQ(jsonValue(R"({"a":1,"b":[true,"x"]})"), jsonValue(R"({"b":[true,"x"],"a":1})"));
    EXPECT_NE(jsonValue("[1,2]"), jsonValue("[2,1]"));
}

TEST(MessageJSONValueTest, AccessorsDoNotConvertExceptIntValueTruncation) {
    // Truncation goes toward zero, so -2.9 gives -2 and not -3.
    EXPECT_EQ(MessageJSONValue(2.9).intValue(), 2);
    EXPECT_EQ(MessageJSONValue(-2.9).intValue(), -2);
    EXPECT_EQ(MessageJSONValue(9.2e18).intValue(), std::int64_t(9200000000000000000));
    // The range is closed below and open above: -2^63 is the lowest int64 and converts, while 2^63
    // is one past the highest. The bound matters because casting an out-of-range double to an
    // integer is undefined behaviour in C++.
    EXPECT_EQ(MessageJSONValue(-9223372036854775808.0).intValue(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(MessageJSONValue(9223372036854775808.0).intValue(), std::nullopt);
    EXPECT_EQ(MessageJSONValue(1e19).intValue(), std::nullopt);
    EXPECT_EQ(MessageJSONValue(std::numeric_limits<double>::infinity()).intValue(), std::nullopt);
    EXPECT_EQ(MessageJSONValue("5").intValue(), std::nullopt);
    EXPECT_EQ(MessageJSONValue(1).boolValue(), std::nullopt);
    // The string accessor returns a pointer, so a mismatch shows as nullptr where the number and
    // boolean accessors give nullopt.
    EXPECT_EQ(MessageJSONValue(5).stringValue(), nullptr);
    EXPECT_EQ(MessageJSONValue(true).intValue(), std::nullopt);
}

TEST(RawChatMessageTest, DecodesOptionalKeysAndWritesOnlyPresentOnes) {
    const auto minimal = RawChatMessage::fromJson(
        nlohmann::json::parse(R"({"id":"m1","seq":3,"createdAt":1700000000000,"role":"agent"})"));
    EXPECT_EQ(minimal, (RawChatMessage{"m1", 3, std::nullopt, 1700000000000, "agent", std::nullopt}));
    EXPECT_EQ(minimal.toJson(),
              nlohmann::json::parse(R"({"id":"m1","seq":3,"createdAt":1700000000000,"role":"agent"})"));

    // Null optionals decode like absent ones, and a whole seq written as 3.0 is accepted as 3.
    const auto withNulls = RawChatMessage::fromJson(nlohmann::json::parse(
        R"({"id":"m1","seq":3.0,"createdAt":1,"role":"user","localId":null,"content":null})"));
    EXPECT_EQ(withNulls.localId, std::nullopt);
    EXPECT_EQ(withNulls.content, std::nullopt);
    EXPECT_EQ(withNulls.seq, 3);

    const auto full = RawChatMessage::fromJson(nlohmann::json::parse(
        R"({"id":"m2","seq":4,"createdAt":2,"role":"user","localId":"l1","content":{"text":"hi","n":1.5}})"));
    EXPECT_EQ(full.localId, "l1");
    EXPECT_EQ(full.content, jsonValue(R"({"text":"hi","n":1.5})"));
    EXPECT_EQ(RawChatMessage::fromJson(full.toJson()), full);
}

TEST(RawChatMessageTest, RejectsMissingOrMistypedRequiredKeys) {
    struct Case {
        const char* json;
        ChatMessageDecodingError::Code code;
        const char* key;
    };
    // A missing required key gives keyNotFound and a present but unusable one gives typeMismatch.
    // Both 1.5 and 1e30 are numbers, yet neither fits an int64 exactly. An optional localId may be
    // missing or null, but the number 5 is refused. When the root is not an object there is no key
    // to name, so the key is empty.
    const Case cases[] = {
        {R"({"seq":1,"createdAt":1,"role":"user"})", ChatMessageDecodingError::Code::keyNotFound, "id"},
        {R"({"id":"a","createdAt":1,"role":"user"})", ChatMessageDecodingError::Code::keyNotFound, "seq"},
        {R"({"id":"a","seq":"1","createdAt":1,"role":"user"})", ChatMessageDecodingError::Code::typeMismatch,
         "seq"},
        {R"({"id":"a","seq":1.5,"createdAt":1,"role":"user"})", ChatMessageDecodingError::Code::typeMismatch,
         "seq"},
        {R"({"id":"a","seq":1,"createdAt":1e30,"role":"user"})", ChatMessageDecodingError::Code::typeMismatch,
         "createdAt"},
        {R"({"id":7,"seq":1,"createdAt":1,"role":"user"})", ChatMessageDecodingError::Code::typeMismatch,
         "id"},
        {R"({"id":"a","seq":1,"createdAt":1})", ChatMessageDecodingError::Code::keyNotFound, "role"},
        {R"({"id":"a","seq":1,"createdAt":1,"role":"user","localId":5})",
         ChatMessageDecodingError::Code::typeMismatch, "localId"},
        {R"([1])", ChatMessageDecodingError::Code::typeMismatch, ""},
    };
    for (const Case& c : cases) {
        try {
            RawChatMessage::fromJson(nlohmann::json::parse(c.json));
            // Reached only if decoding did not throw. An exception of another type passes the
            // handler below and fails the test before the remaining cases run.
            ADD_FAILURE() << "decoded " << c.json;
        } catch (const ChatMessageDecodingError& error) {
            EXPECT_EQ(error.code, c.code) << c.json;
            EXPECT_EQ(error.key, c.key) << c.json;
        }
    }
}

// Matching is case-sensitive and knows one spelling: "canceled" is a raw text and "cancelled" is
// not, although the session dialect's turn-end status uses the latter.
TEST(ChatModelTest, StringEnumerationsMatchRawTextsExactly) {
    EXPECT_EQ(fromRawValue<ToolCallStatus>("completed"), ToolCallStatus::completed);
    EXPECT_EQ(fromRawValue<ToolCallStatus>("Completed"), std::nullopt);
    EXPECT_EQ(fromRawValue<ApprovalState>("canceled"), ApprovalState::canceled);
    EXPECT_EQ(fromRawValue<ApprovalState>("cancelled"), std::nullopt);
    EXPECT_EQ(fromRawValue<ChatEventKind>("turnStart"), ChatEventKind::turnStart);
    EXPECT_EQ(fromRawValue<MessageSendState>("failed"), MessageSendState::failed);
    for (auto state : {MessageSendState::sending, MessageSendState::delivered, MessageSendState::failed})
        EXPECT_EQ(fromRawValue<MessageSendState>(rawValue(state)), state);
    // The hash of an enumerator equals the hash of its raw text.
    EXPECT_EQ(std::hash<ChatEventKind>()(ChatEventKind::service), std::hash<std::string_view>()("service"));
}

TEST(ChatModelTest, IdIsTheFirstFieldOfEveryCase) {
    EXPECT_EQ(ChatItem(ChatItem::Undecryptable{"u1"}).id(), "u1");
    // The item id and the call id differ on purpose, so returning the wrong one would show.
    const ChatItem tool =
        ChatItem::ToolCall{"item-1", "call-1", "Bash", "t", "s", ToolCallStatus::running, {}, {}};
    EXPECT_EQ(tool.id(), "item-1");
    EXPECT_EQ(tool.kind(), ChatItem::Kind::toolCall);
    EXPECT_NE(tool, ChatItem(ChatItem::Unknown{"item-1", "x"}));
    // The copy must own its edits: were they shared with the original, the push would change both
    // items and they would still compare equal.
    auto changed = tool;
    changed.get<ChatItem::ToolCall>()->fileEdits.push_back({"a", 1, 0, std::nullopt});
    EXPECT_NE(tool, changed);
}

} // namespace
