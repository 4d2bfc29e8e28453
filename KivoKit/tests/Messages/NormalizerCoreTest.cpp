/*
 * Checks with small hand-built transcripts how MessageNormalizer turns raw messages into chat
 * items. Messages are sorted first, then dispatched by role and content type, and later ones may
 * change items that earlier ones produced: text is merged, receipts set the send state, and tool
 * results complete their calls. Because of that the tests give whole transcripts and compare the
 * whole item list, so a stray extra item fails too. The last test covers the overload that takes
 * the decrypted bytes of a single message.
 */
#include "ChatItemJson.h"

#include "KivoKit/Messages/MessageNormalizer.h"

#include <gtest/gtest.h>

using namespace KivoKit;
using KivoKitTest::message;
using nlohmann::json;

namespace {

using Items = std::vector<ChatItem>;

const MessageNormalizationOptions noOptions{};

ChatItem agentText(std::string id, std::string text, bool thinking = false) {
    return ChatItem::AgentText{std::move(id), std::move(text), thinking};
}
// The reason goes with a failed state and comes from a rejection receipt. A message listed in
// failedLocalIds fails without one.
ChatItem userText(std::string id, std::string text, std::optional<std::string> localId,
                  MessageSendState state, std::optional<std::string> reason = std::nullopt) {
    return ChatItem::UserText{std::move(id), std::move(text), std::move(localId), state, std::move(reason)};
}
// Wraps a payload as the content of an agent message in the codex dialect, while legacy() below
// does the same for events. Both leave the payload's own type to the caller.
json codex(json data) {
    return json{{"type", "codex"}, {"data", std::move(data)}};
}
json legacy(json data) {
    return json{{"type", "event"}, {"data", std::move(data)}};
}

TEST(MessageNormalizerTest, EmptyInputGivesNoItems) {
    EXPECT_TRUE(MessageNormalizer::normalize({}, noOptions).empty());
}

TEST(MessageNormalizerTest, OrdersBySeqThenCreatedAtKeepingInputOrderOfTies) {
    // The ids spell out the expected order apart from b, whose negative seq puts it first. The
    // message a has the latest createdAt but sorts by its seq of 1, and c precedes the others with
    // seq 2 because 10 is less than 50. The ties d, e and f show that the sort has to be stable.
    const std::vector<RawChatMessage> messages{
        message("d", 2, "undecryptable", nullptr, 50), message("c", 2, "undecryptable", nullptr, 10),
        message("e", 2, "undecryptable", nullptr, 50), message("a", 1, "undecryptable", nullptr, 99),
        message("f", 2, "undecryptable", nullptr, 50), message("b", -5, "undecryptable", nullptr, 0),
    };
    Items expected;
    for (const char* id : {"b", "a", "c", "d", "e", "f"})
        expected.push_back(ChatItem::Undecryptable{id});
    EXPECT_EQ(MessageNormalizer::normalize(messages, noOptions), expected);
}

TEST(MessageNormalizerTest, DispatchesByRoleAndContentType) {
    // An unrecognized role becomes the label itself, and case matters, so "Agent" is not "agent".
    // Agent content that is not an object, null included, is labelled invalid, and an object whose
    // type is absent or not a string is labelled unknown. Legacy events repeat this one level
    // down, on the type inside data. User content of null still gives a user item, with empty
    // text.
    const std::vector<RawChatMessage> messages{
        message("m1", 1, "system", json{{"text", "x"}}),
        message("m2", 2, "agent", "just a string"),
        message("m3", 3, "agent", json::object()),
        message("m4", 4, "agent", json{{"type", "weird"}}),
        message("m5", 5, "agent", json{{"type", 7}}),
        message("m6", 6, "agent", legacy(json::object())),
        message("m7", 7, "agent", legacy({{"type", "ready"}})),
        message("m8", 8, "session", json::array()),
        message("m9", 9, "Agent", json::object()),
        message("m10", 10, "agent", nullptr),
        message("m11", 11, "user", nullptr),
    };
    const Items expected{
        ChatItem::Unknown{"m1", "system"},
        ChatItem::Unknown{"m2", "agent.invalid"},
        ChatItem::Unknown{"m3", "agent.unknown"},
        ChatItem::Unknown{"m4", "agent.weird"},
        ChatItem::Unknown{"m5", "agent.unknown"},
        ChatItem::Unknown{"m6", "legacy.unknown"},
        ChatItem::Unknown{"m7", "legacy.ready"},
        ChatItem::Unknown{"m8", "session.invalid"},
        ChatItem::Unknown{"m9", "Agent"},
        ChatItem::Unknown{"m10", "agent.invalid"},
        userText("m11", "", std::nullopt, MessageSendState::delivered),
    };
    EXPECT_EQ(MessageNormalizer::normalize(messages, noOptions), expected);
}

TEST(MessageNormalizerTest, AgentTextMergesOnlyWithTheImmediatelyPrecedingEntryOfTheSameFlag) {
    const std::vector<RawChatMessage> messages{
        message("a1", 1, "agent", codex({{"type", "message"}, {"message", "Hel"}})),
        message("a2", 2, "agent", codex({{"type", "message"}, {"message", "lo"}})),
        message("t1", 3, "agent", codex({{"type", "reasoning"}, {"message", "hmm"}})),
        message("a3", 4, "agent", codex({{"type", "message"}, {"message", " again"}})),
        message("u1", 5, "user", json{{"text", "q"}}),
        message("a4", 6, "agent", codex({{"type", "message"}, {"message", "A"}})),
        message("x", 7, "agent", codex({{"type", "nope"}})),
        message("a5", 8, "agent", codex({{"type", "message"}, {"message", "B"}})),
        message("t2", 9, "agent", codex({{"type", "reasoning"}, {"message", "r1"}})),
        message("t3", 10, "agent", codex({{"type", "reasoning"}, {"message", "r2"}})),
    };
    // Merged text keeps the id of its first message, so "Hel" and "lo" become "Hello" under a1. A
    // change of the thinking flag, a user message or an unknown item ends the run, which is why a4
    // and a5 stay apart although both are plain text.
    const Items expected{
        agentText("a1", "Hello"),  agentText("t1", "hmm", true),
        agentText("a3", " again"), userText("u1", "q", std::nullopt, MessageSendState::delivered),
        agentText("a4", "A"),      ChatItem::Unknown{"x", "codex.nope"},
        agentText("a5", "B"),      agentText("t2", "r1r2", true),
    };
    EXPECT_EQ(MessageNormalizer::normalize(messages, noOptions), expected);
}

TEST(MessageNormalizerTest, SendStateComesFromOptionsThenReceiptsWithFailureWinning) {
    MessageNormalizationOptions options;
    // l-both is in both sets to show that failed beats sending. l-rejected and l-accepted start
    // out as sending, so their final states can come from nothing but the receipts.
    options.sendingLocalIds = {"l-sending", "l-both", "l-rejected", "l-accepted"};
    options.failedLocalIds = {"l-failed", "l-both"};
    const std::vector<RawChatMessage> messages{
        message("u1", 1, "user", json{{"text", "plain"}}),
        message("u2", 2, "user", json{{"text", "sending"}}, 0, "l-sending"),
        message("u3", 3, "user", json{{"text", "failed"}}, 0, "l-failed"),
        message("u4", 4, "user", json{{"text", "both"}}, 0, "l-both"),
        message("u5", 5, "user", json{{"text", "other"}}, 0, "l-other"),
        message("u6", 6, "user", json{{"text", "rejected later"}}, 0, "l-rejected"),
        message("u7", 7, "user", json{{"text", "accepted later"}}, 0, "l-accepted"),
        message("r1", 8, "agent", legacy({{"type", "user-message-accepted"}, {"ref", "u6"}})),
        message("r2", 9, "agent",
                legacy({{"type", "user-message-rejected"}, {"ref", "u6"}, {"reason", "too long"}})),
        message("r3", 10, "session",
                json{{"data", {{"ev", {{"t", "user-message-accepted"}, {"ref", "u7"}}}}}}),
        message("r4", 11, "agent", legacy({{"type", "user-message-accepted"}, {"ref", "nobody"}})),
    };
    // Receipts give no items of their own, and r4, which refers to no entry, leaves no trace. u6
    // is accepted first and rejected afterwards, so it ends as failed with the reason. u7 is
    // accepted through a session message, whose receipt sits under data.ev and not directly in
    // data.
    const Items expected{
        userText("u1", "plain", std::nullopt, MessageSendState::delivered),
        userText("u2", "sending", "l-sending", MessageSendState::sending),
        userText("u3", "failed", "l-failed", MessageSendState::failed),
        userText("u4", "both", "l-both", MessageSendState::failed),
        userText("u5", "other", "l-other", MessageSendState::delivered),
        userText("u6", "rejected later", "l-rejected", MessageSendState::failed, "too long"),
        userText("u7", "accepted later", "l-accepted", MessageSendState::delivered),
    };
    EXPECT_EQ(MessageNormalizer::normalize(messages, options), expected);
}

TEST(MessageNormalizerTest, SecondUserMessageWithSameLocalIdReplacesTheFirstInPlace) {
    MessageNormalizationOptions options;
    options.sendingLocalIds = {"l1"};
    const std::vector<RawChatMessage> messages{
        message("u1", 1, "user", json{{"text", "draft"}}, 0, "l1"),
        message("a1", 2, "agent", codex({{"type", "message"}, {"message", "hi"}})),
        message("u2", 3, "user", json{{"text", "final"}}, 0, "l1"),
        // The entry keeps its first id: a receipt for u1 still reaches it, one for u2 does not.
        message("r1", 4, "agent",
                legacy({{"type", "user-message-rejected"}, {"ref", "u1"}, {"reason", "r"}})),
        message("r2", 5, "agent", legacy({{"type", "user-message-accepted"}, {"ref", "u2"}})),
    };
    // The final text takes the draft's place ahead of a1 and shows the id u2, while receipts still
    // look the entry up as u1. The visible id and the lookup id therefore differ after a
    // replacement. If r2 reached the entry, its state would be delivered and not failed.
    const Items expected{
        userText("u2", "final", "l1", MessageSendState::failed, "r"),
        agentText("a1", "hi"),
    };
    EXPECT_EQ(MessageNormalizer::normalize(messages, options), expected);
}

// In-line receipts find their entry by the id it was first appended under, also when a long transcript
// holds more entries than messages (one record of many blocks) and receipts arrive before and after it.
TEST(MessageNormalizerTest, InlineReceiptsFindTheFirstEntryOfAnIdInLongTranscripts) {
    json blocks = json::array();
    // Thinking and text blocks alternate so that no two neighbours share a flag. With equal flags
    // the 400 blocks would merge and the transcript would no longer hold more entries than
    // messages.
    for (int i = 0; i < 400; ++i)
        blocks.push_back(i % 2 ? json{{"type", "text"}, {"text", "t"}}
                               : json{{"type", "thinking"}, {"thinking", "h"}});
    const json record{
        {"type", "output"},
        {"data", {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", blocks}}}}}};
    std::vector<RawChatMessage> messages;
    Items expected;
    // Increasing seq with each message makes the sorted order the order of appending, so every
    // receipt is handled after the texts of its group.
    std::int64_t seq = 0;
    // Each group replaces a draft by the final text under one local id: the entry keeps the draft's id, so a
    // receipt for the draft reaches it and one for the final text does not.
    const auto group = [&](int i) {
        const std::string n = std::to_string(i);
        const std::string localId = "l" + n;
        messages.push_back(message("d" + n, ++seq, "user", json{{"text", "draft"}}, 0, localId));
        messages.push_back(message("f" + n, ++seq, "user", json{{"text", "final " + n}}, 0, localId));
        messages.push_back(
            message("rj" + n, ++seq, "agent",
                    legacy({{"type", "user-message-rejected"}, {"ref", "d" + n}, {"reason", "r" + n}})));
        messages.push_back(
            message("ac" + n, ++seq, "agent", legacy({{"type", "user-message-accepted"}, {"ref", "f" + n}})));
        expected.push_back(userText("f" + n, "final " + n, localId, MessageSendState::failed, "r" + n));
    };
    // One group goes before the big record and 39 after it, so the lookup is tried on both sides
    // of the jump in entry count. In total 163 messages give 441 items: 40 user texts from the
    // groups, 400 blocks and the repeated f1 at the end.
    group(0);
    messages.push_back(message("big", ++seq, "agent", record));
    for (int i = 0; i < 400; ++i)
        expected.push_back(agentText("big#" + std::string(i % 2 ? "text-" : "thinking-") + std::to_string(i),
                                     i % 2 ? "t" : "h", i % 2 == 0));
    for (int i = 1; i < 40; ++i)
        group(i);
    // A later entry under an id already taken does not take the receipts of the first.
    messages.push_back(message("f1", ++seq, "user", json{{"text", "again"}}));
    // d1 is the lookup id of the entry that now shows f1, so the rejection must change that entry
    // and not the new message with the same visible id. The new reason "late" replaces "r1".
    messages.push_back(
        message("rj-again", ++seq, "agent",
                legacy({{"type", "user-message-rejected"}, {"ref", "d1"}, {"reason", "late"}})));
    expected.push_back(userText("f1", "again", std::nullopt, MessageSendState::delivered));
    // Index 0 holds the item of group 0 and indexes 1 to 400 hold the blocks, so the item of group
    // 1 is at 401.
    expected[401] = userText("f1", "final 1", "l1", MessageSendState::failed, "late");
    EXPECT_EQ(MessageNormalizer::normalize(messages, noOptions), expected);
}

TEST(MessageNormalizerTest, ToolResultsBeforeTheirCallsApplyAndTheFirstCompletionWins) {
    // Results that arrive before their call are held until it appears, and of several held ones
    // the last counts: for c1, "early 2" with its error flag replaces "early 1". Once a call has
    // finished, further results are ignored, so "late" does not change c1 and the error in r4 does
    // not change c2. A result may carry its text under output or content, and r5, which has no
    // callId, gives no item.
    const std::vector<RawChatMessage> messages{
        message("r0", 1, "agent",
                codex({{"type", "tool_call_result"}, {"callId", "c1"}, {"output", "early 1"}})),
        message(
            "r1", 2, "agent",
            codex(
                {{"type", "tool_call_result"}, {"callId", "c1"}, {"output", "early 2"}, {"is_error", true}})),
        message("c1", 3, "agent",
                codex({{"type", "tool_call"},
                       {"callId", "c1"},
                       {"name", "Bash"},
                       {"input", {{"command", "make"}}}})),
        message("r2", 4, "agent",
                codex({{"type", "tool_call_result"}, {"callId", "c1"}, {"output", "late"}})),
        message(
            "c2", 5, "agent",
            codex(
                {{"type", "tool_call"}, {"callId", "c2"}, {"name", "Grep"}, {"input", {{"pattern", "x"}}}})),
        message("r3", 6, "agent",
                codex({{"type", "tool_call_result"}, {"callId", "c2"}, {"content", "found"}})),
        message("r4", 7, "agent",
                codex({{"type", "tool_call_result"}, {"callId", "c2"}, {"is_error", true}})),
        message("r5", 8, "agent", codex({{"type", "tool_call_result"}, {"output", "nobody's"}})),
        // A second call event with a known id refreshes the first one and keeps its status.
        message("c3", 9, "agent",
                codex({{"type", "tool_call"},
                       {"callId", "c2"},
                       {"name", "Glob"},
                       {"input", {{"pattern", "*.h"}}}})),
    };
    // The second call event for c2 changes name, title and detail from Grep to Glob, but the item
    // keeps its place, its id, its completed status and the output "found". No item appears for
    // the message c3.
    const Items expected{
        ChatItem::ToolCall{"c1", "c1", "Bash", "运行 make", "make", ToolCallStatus::error, "early 2", {}},
        ChatItem::ToolCall{"c2", "c2", "Glob", "查找 *.h", "*.h", ToolCallStatus::completed, "found", {}},
    };
    EXPECT_EQ(MessageNormalizer::normalize(messages, noOptions), expected);
}

TEST(MessageNormalizerTest, DecryptedDataIsOneMessage) {
    const auto items = MessageNormalizer::normalize(
        QByteArrayView(R"({"role":"user","content":{"text":"hello"}})"), "m1", 4, "l1", 10, noOptions);
    EXPECT_EQ(items, (Items{userText("m1", "hello", "l1", MessageSendState::delivered)}));

    // These texts are valid JSON without the shape of a message, so they give a placeholder item
    // and do not throw. A caller can thus tell odd content from bytes that could not be parsed.
    for (const char* wrongShape : {R"({"role":5,"content":{}})", R"([1,2])", R"("text")", R"({})"})
        EXPECT_EQ(
            MessageNormalizer::normalize(QByteArrayView(wrongShape), "m2", 1, std::nullopt, 0, noOptions),
            (Items{ChatItem::Unknown{"m2", "undecoded"}}))
            << wrongShape;

    // Besides broken syntax and empty input, the list has a byte that is not valid UTF-8 and 600
    // nested arrays. The nested arrays are well-formed JSON, so they throw because of the depth
    // limit and not because of a syntax error.
    for (const std::string& notJson : {std::string("{"), std::string("nope"), std::string(""),
                                       std::string("{\"role\":\"user\",\"content\":\"\xFF\"}"),
                                       std::string(600, '[') + std::string(600, ']')})
        EXPECT_THROW(MessageNormalizer::normalize(QByteArrayView(notJson.data(), qsizetype(notJson.size())),
                                                  "m3", 1, std::nullopt, 0, noOptions),
                     nlohmann::json::exception)
            << notJson.substr(0, 20);
    // Deep but within the limit, and brackets inside strings do not count.
    const std::string deep = "{\"role\":\"x\",\"content\":" + std::string(500, '[') + std::string(500, ']') +
                             ",\"s\":\"" + std::string(1000, '[') + "\"}";
    // The 500 nested arrays plus the outer object pass, while the 1000 brackets in the string
    // would exceed the limit if they were counted. The role x is unknown, so the label in the
    // result shows that the message was decoded and dispatched as usual.
    EXPECT_EQ(MessageNormalizer::normalize(QByteArrayView(deep.data(), qsizetype(deep.size())), "m4", 1,
                                           std::nullopt, 0, noOptions),
              (Items{ChatItem::Unknown{"m4", "x"}}));
}

} // namespace
