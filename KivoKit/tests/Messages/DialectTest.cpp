/*
 * Feeds hand-built contents in the session, Claude Code, Codex and ACP shapes through
 * MessageNormalizer::normalize and compares the complete item list with an expected one. The small
 * builders add the wrapper that marks a dialect, and run turns each content into a message
 * numbered by its position. Many expected ids are those message ids, so inserting a content
 * renumbers the ones after it. A content with no item of its own in the expectation is asserted to
 * be dropped, merged into a neighbour, or applied to another item.
 */
#include "ChatItemJson.h"

#include "KivoKit/Messages/MessageNormalizer.h"

#include <gtest/gtest.h>

using namespace KivoKit;
using KivoKitTest::message;
using nlohmann::json;

namespace {

using Items = std::vector<ChatItem>;

// Normalises a list of contents, each one message of the role at seq 1, 2, ... with ids m1, m2, ...
Items run(const std::string& role, const std::vector<json>& contents,
          const MessageNormalizationOptions& options = {},
          std::optional<std::string> localId = std::nullopt) {
    // createdAt is the same for all messages, so seq and list position alone tell them apart in
    // order. The one localId is likewise copied to each message.
    std::vector<RawChatMessage> messages;
    for (std::size_t i = 0; i < contents.size(); ++i)
        messages.push_back(
            message("m" + std::to_string(i + 1), std::int64_t(i + 1), role, contents[i], 777, localId));
    return MessageNormalizer::normalize(messages, options);
}

// Keys in extra, such as "role", "id" or "subagent", become siblings of "ev" inside "data". There
// is no "type" key here; the tests pass these contents with the message role "session".
json envelope(json ev, json extra = json::object()) {
    json out = extra;
    out["ev"] = std::move(ev);
    return json{{"data", out}};
}
// The turn is written after extra is taken over, so it would replace a "turn" given there. To test
// another turn or none, call envelope directly.
json inTurn(json ev, json extra = json::object()) {
    extra["turn"] = "t1";
    return envelope(std::move(ev), std::move(extra));
}
json claude(json record) {
    return json{{"type", "output"}, {"data", std::move(record)}};
}
// Callers pass blocks through json::array because nlohmann::json reads a braced list of pairs that
// start with a string as an object, which would turn a list of blocks into something else.
json assistant(json blocks) {
    return claude({{"type", "assistant"}, {"message", {{"content", std::move(blocks)}}}});
}
// This and codex differ only in the tag, so one and the same data can be sent through both to
// compare their rules.
json acp(json data) {
    return json{{"type", "acp"}, {"data", std::move(data)}};
}
json codex(json data) {
    return json{{"type", "codex"}, {"data", std::move(data)}};
}

// Arguments follow the field order of ToolCall. The defaults stand for a call with no result text
// and no file edits.
ChatItem::ToolCall tool(std::string id, std::optional<std::string> callId, std::string name,
                        std::string title, std::string summary, ToolCallStatus status,
                        std::optional<std::string> preview = std::nullopt, std::vector<FileEdit> edits = {}) {
    return {std::move(id), std::move(callId),  std::move(name), std::move(title), std::move(summary),
            status,        std::move(preview), std::move(edits)};
}

// --- Session envelopes
// -----------------------------------------------------------------------------------------

TEST(SessionEnvelopeTest, AgentEventsNeedATurnExceptReceiptsAndUsageReports) {
    // By position: m1 has no turn and m2 an empty one, so both are dropped, while m3 has a turn
    // and stays. m4 has no turn either but passes as a service event with blank text and a usage
    // object; m5, with visible text and a numeric usage, does not. m6 passes without a turn
    // because its role is "system". m7 and m8 carry a subagent and vanish, one despite its turn
    // and the other despite its user role. The empty object m9 yields nothing.
    const Items items =
        run("session",
            {
                envelope({{"t", "text"}, {"text", "outside"}}),
                envelope({{"t", "text"}, {"text", "empty turn"}}, {{"turn", ""}}),
                inTurn({{"t", "text"}, {"text", "inside"}}),
                envelope({{"t", "service"}, {"text", " \n"}, {"usage", {{"tokens", 5}}}}),
                envelope({{"t", "service"}, {"text", "visible?"}, {"usage", 1}}),
                envelope({{"t", "text"}, {"text", "system role"}}, {{"role", "system"}}),
                inTurn({{"t", "text"}, {"text", "sub"}}, {{"subagent", "s1"}}),
                envelope({{"t", "text"}, {"text", "user sub"}}, {{"role", "user"}, {"subagent", "s1"}}),
                json::object(),
            });
    // The blank service text is expected unchanged, with no trimming, so the item stays in the
    // list even though it has nothing visible to show.
    const Items expected{
        ChatItem::AgentText{"m3", "inside", false},
        ChatItem::Event{"m4", ChatEventKind::service, " \n"},
        ChatItem::AgentText{"m6", "system role", false},
    };
    EXPECT_EQ(items, expected);
}

TEST(SessionEnvelopeTest, EventKindsAndIds) {
    // An envelope "id" wins over the message id. Adjacent thinking texts join under the first id,
    // so e2 and e3 become "ab" with id e2 and e3 disappears. The "thinking" of e4 is the string
    // "yes", not a boolean; it counts as false, and a plain text does not join a thinking one.
    // Service notes stay separate even when adjacent.
    const Items items = run(
        "session", {
                       inTurn({{"t", "turn-start"}}, {{"id", "e1"}}),
                       inTurn({{"t", "text"}, {"text", "a"}, {"thinking", true}}, {{"id", "e2"}}),
                       inTurn({{"t", "text"}, {"text", "b"}, {"thinking", true}}, {{"id", "e3"}}),
                       inTurn({{"t", "text"}, {"text", "c"}, {"thinking", "yes"}}, {{"id", "e4"}}),
                       inTurn({{"t", "service"}, {"text", "note"}}),
                       inTurn({{"t", "service"}, {"text", "note 2"}}),
                       inTurn({{"t", "file"},
                               {"name", "shot.png"},
                               {"size", 2048},
                               {"ref", "att/1"},
                               {"image", {{"width", 640}}}}),
                       inTurn({{"t", "file"}, {"size", "big"}, {"image", {{"width", 1.5}, {"height", 480}}}}),
                       inTurn({{"t", "turn_end"}, {"status", "cancelled"}}),
                       inTurn({{"t", "turn-end"}, {"status", "failed"}}),
                       inTurn({{"t", "turn-end"}, {"status", "weird"}}),
                       inTurn({{"t", "turn-end"}}),
                       inTurn({{"t", "stop"}}),
                       inTurn({{"t", "start"}}),
                       inTurn({{"t", "compact"}}),
                       inTurn({{"text", "no kind"}}),
                   });
    // The file in m8 shows the fallbacks: no name gives "file", the size "big" gives 0, a width of
    // 1.5 is cut to 1, and a missing ref gives an empty string. A missing height, as in m7, stays
    // nullopt. For turn ends, "cancelled" and "failed" have texts of their own, while "weird" and
    // a missing status both read as completed. Event names work with a hyphen or an underscore.
    // The "start" event in m14 leaves no item, whereas an unlisted name becomes Unknown with the
    // prefix "session.".
    const Items expected{
        ChatItem::Event{"e1", ChatEventKind::turnStart, "开始处理"},
        ChatItem::AgentText{"e2", "ab", true},
        ChatItem::AgentText{"e4", "c", false},
        ChatItem::Event{"m5", ChatEventKind::service, "note"},
        ChatItem::Event{"m6", ChatEventKind::service, "note 2"},
        ChatItem::Attachment{"m7", "shot.png", 2048, 640, std::nullopt, "att/1"},
        ChatItem::Attachment{"m8", "file", 0, 1, 480, ""},
        ChatItem::Event{"m9", ChatEventKind::turnEnd, "已取消"},
        ChatItem::Event{"m10", ChatEventKind::turnEnd, "处理失败"},
        ChatItem::Event{"m11", ChatEventKind::turnEnd, "处理完成"},
        ChatItem::Event{"m12", ChatEventKind::turnEnd, "处理完成"},
        ChatItem::Event{"m13", ChatEventKind::stopped, "已停止"},
        ChatItem::Unknown{"m15", "session.compact"},
        ChatItem::Unknown{"m16", "session.unknown"},
    };
    EXPECT_EQ(items, expected);
}

TEST(SessionEnvelopeTest, UserTextTakesEnvelopeIdAndRawLocalId) {
    // The item id comes from the envelope while the localId comes from the raw message, and that
    // localId is what finds "l1" in sendingLocalIds and sets the state to sending. User text needs
    // no turn, and its "thinking" flag has no effect.
    MessageNormalizationOptions options;
    options.sendingLocalIds = {"l1"};
    const Items items = run("session",
                            {envelope({{"t", "text"}, {"text", "hi"}, {"thinking", true}},
                                      {{"role", "user"}, {"id", "env-1"}, {"time", 5}})},
                            options, "l1");
    EXPECT_EQ(items,
              (Items{ChatItem::UserText{"env-1", "hi", "l1", MessageSendState::sending, std::nullopt}}));
}

TEST(SessionEnvelopeTest, ToolCallStartAndEndAreTiedByCall) {
    // Here the envelopes sit under "type": "session" in messages of role "agent" and obey the same
    // event rules. The end of k1 arrives before its start, so the result has to be held until a
    // call with that id appears. A second start for k1 then updates the existing item instead of
    // adding another.
    const Items items = run(
        "agent",
        {
            json{{"type", "session"},
                 {"data",
                  {{"turn", "t"},
                   {"ev", {{"t", "tool-call-end"}, {"call", "k1"}, {"result", "done"}, {"isError", true}}}}}},
            json{{"type", "session"},
                 {"data",
                  {{"turn", "t"},
                   {"id", "s1"},
                   {"ev",
                    {{"t", "tool-call-start"},
                     {"call", "k1"},
                     {"name", "Bash"},
                     {"args", {{"command", "ls"}}}}}}}},
            json{{"type", "session"},
                 {"data",
                  {{"turn", "t"},
                   {"ev",
                    {{"t", "tool_call_start"},
                     {"call", "k1"},
                     {"name", "Edit"},
                     {"description", ""},
                     {"args", {{"file_path", "/a/b.c"}, {"old_string", "x"}, {"new_string", "y"}}}}}}}},
            json{{"type", "session"},
                 {"data", {{"turn", "t"}, {"ev", {{"t", "tool-call-start"}, {"args", 5}}}}}},
            json{{"type", "session"},
                 {"data", {{"turn", "t"}, {"ev", {{"t", "tool-call-end"}, {"result", "lost"}}}}}},
            json{{"type", "session"}, {"data", "not an object"}},
        });
    // The first item keeps the id s1 from the first start but takes name, title and edits from the
    // second. Its summary is empty because an empty description is used as given and does not fall
    // back. Replacing "x" by "y" counts as one line added and one removed. The start in m4 has no
    // call id or name and unusable args, so it becomes a running "unknown" call. The end without a
    // call id in m5 matches nothing and is lost, and the non-object data in m6 yields nothing.
    const Items expected{
        tool("s1", "k1", "Edit", "修改 b.c", "", ToolCallStatus::error, "done", {{"/a/b.c", 1, 1, "-x\n+y"}}),
        tool("m4", std::nullopt, "unknown", "调用 unknown", "unknown", ToolCallStatus::running),
    };
    EXPECT_EQ(items, expected);
}

// --- Claude Code output
// ----------------------------------------------------------------------------------------

TEST(ClaudeOutputTest, BlockIdsAndSkippedRecords) {
    // A block's suffix is its index among all blocks of the message, not among those of its type,
    // which is why the tool is tool-2. The string and the image block become Unknown items that
    // both carry the plain id m1, so ids in the result can repeat. Flags must be real booleans: m2
    // is skipped for isSidechain true, but m5 with the string "true" is kept.
    const Items items =
        run("agent",
            {
                assistant(json::array({{{"type", "thinking"}, {"thinking", "plan"}},
                                       {{"type", "text"}, {"text", "Let me look."}},
                                       {{"type", "tool_use"},
                                        {"id", "tu1"},
                                        {"name", "Read"},
                                        {"input", {{"file_path", "/r/a.md"}}}},
                                       "not a block",
                                       {{"type", "image"}}})),
                claude({{"type", "assistant"},
                        {"isSidechain", true},
                        {"message", {{"content", json::array({{{"type", "text"}, {"text", "side"}}})}}}}),
                claude({{"type", "user"}, {"isMeta", true}, {"message", {{"content", "meta prompt"}}}}),
                claude({{"type", "summary"}, {"isCompactSummary", true}, {"summary", "compact"}}),
                claude({{"type", "assistant"},
                        {"isSidechain", "true"},
                        {"message", {{"content", json::array({{{"type", "text"}, {"text", "kept"}}})}}}}),
                claude({{"type", "system"}, {"subtype", "init"}}),
                claude({{"type", "progress"}}),
                claude(json::object()),
                claude({{"type", "user"}, {"message", {{"content", "typed prompt"}}}}),
                claude({{"type", "result"}, {"result", "All done."}}),
                claude({{"type", "summary"}, {"summary", " Summary."}}),
                claude({{"type", "result"}, {"result", 5}}),
            });
    // The meta record m3, the compact summary m4 and the system record m6 leave no item. The
    // result text of m10 and the summary of m11 join into one item under m10, with the space
    // coming from the summary itself. The result in m12 is the number 5, not text, and adds
    // nothing.
    const Items expected{
        ChatItem::AgentText{"m1#thinking-0", "plan", true},
        ChatItem::AgentText{"m1#text-1", "Let me look.", false},
        tool("m1#tool-2", "tu1", "Read", "读取 /r/a.md", "/r/a.md", ToolCallStatus::running),
        ChatItem::Unknown{"m1", "claude.content.unknown"},
        ChatItem::Unknown{"m1", "claude.content.image"},
        ChatItem::AgentText{"m5#text-0", "kept", false},
        ChatItem::Unknown{"m7", "claude.progress"},
        ChatItem::Unknown{"m8", "claude.unknown"},
        ChatItem::UserText{"m9", "typed prompt", std::nullopt, MessageSendState::delivered, std::nullopt},
        ChatItem::AgentText{"m10", "All done. Summary.", false},
    };
    EXPECT_EQ(items, expected);
}

TEST(ClaudeOutputTest, ToolResultsPreferTheRecordResultAndCarryPermissions) {
    // The options stay at their defaults, so the denied state below can only come from the
    // messages.
    MessageNormalizationOptions options;
    const Items items = run(
        "agent",
        {
            acp({{"type", "permission-request"},
                 {"permissionId", "tu2"},
                 {"toolName", "Bash"},
                 {"description", "rm -rf build"}}),
            assistant(json::array({{{"type", "tool_use"},
                                    {"id", "tu1"},
                                    {"name", "Bash"},
                                    {"input", {{"command", "ls"}}},
                                    {"description", "List"}},
                                   {{"type", "tool_use"},
                                    {"id", "tu2"},
                                    {"name", "Bash"},
                                    {"input", {{"command", "rm -rf build"}}}}})),
            claude({{"type", "user"},
                    {"toolUseResult", {{"stdout", "a b"}, {"status", "ok"}}},
                    {"message",
                     {{"content", json::array({{{"type", "tool_result"},
                                                {"tool_use_id", "tu1"},
                                                {"content", "raw text"},
                                                {"preferredResult", "ignored"}}})}}}}),
            claude(
                {{"type", "user"},
                 {"message",
                  {{"content", json::array({{{"type", "tool_result"},
                                             {"tool_use_id", "tu2"},
                                             {"content", "denied by user"},
                                             {"is_error", true},
                                             {"permissions", {{"result", "denied"}, {"reason", "unsafe"}}}},
                                            {{"type", "text"}, {"text", "user-side text"}}})}}}}),
        },
        options);
    // The request in m1 is pending when read and turns to denied through the permissions on the
    // tool result in m4, matched by tu2; it keeps its early place in the list. For tu1 the
    // record's toolUseResult beats the block's content, and its status "ok" is shown rather than
    // its stdout. The block's description "List" becomes the summary, while tu2 has none and falls
    // back to the command. Text inside a user record's block list comes out as agent text, unlike
    // a plain string prompt.
    const Items expected{
        ChatItem::ApprovalRequest{"tu2", "Bash", "rm -rf build", ApprovalState::denied},
        tool("m2#tool-0", "tu1", "Bash", "运行 ls", "List", ToolCallStatus::completed, "ok"),
        tool("m2#tool-1", "tu2", "Bash", "运行 rm -rf build", "rm -rf build", ToolCallStatus::error,
             "denied by user"),
        ChatItem::AgentText{"m4#text-1", "user-side text", false},
    };
    EXPECT_EQ(items, expected);
}

TEST(ClaudeOutputTest, OtherAgentBlockShapes) {
    // Results may come before their calls, both within one message (c9) and across messages
    // (late). A callId wins over an id, so the first call is c9 and not "ignored"; the second has
    // only an id and uses that. When a result has both content and output, content is taken.
    const Items items =
        run("agent",
            {
                assistant(json::array(
                    {{{"type", "tool-call-result"}, {"callId", "c9"}, {"output", "from output"}},
                     {{"type", "tool-call"},
                      {"callId", "c9"},
                      {"id", "ignored"},
                      {"name", "Glob"},
                      {"input", {{"pattern", "*"}}}},
                     {{"type", "tool-call"}, {"id", "own"}, {"name", "Grep"}},
                     {{"type", "tool-call-result"}, {"callId", "own"}, {"content", "c"}, {"output", "o"}},
                     {{"type", "thinking"}, {"text", "via text"}}})),
                claude({{"type", "user"},
                        {"message",
                         {{"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "late"}}})}}}}),
                assistant(json::array({{{"type", "tool_use"}, {"id", "late"}, {"name", "X"}}})),
            });
    // Results use up block indexes without giving items, so the calls are tool-1 and tool-2 and
    // the thinking block is thinking-4. That block has no "thinking" key and its "text" is read
    // instead. Without input the title takes a general word and the summary takes the tool name.
    // The result for "late" has no content, yet its arrival is enough to complete the call.
    const Items expected{
        tool("m1#tool-1", "c9", "Glob", "查找 *", "*", ToolCallStatus::completed, "from output"),
        tool("m1#tool-2", "own", "Grep", "搜索 内容", "Grep", ToolCallStatus::completed, "c"),
        ChatItem::AgentText{"m1#thinking-4", "via text", true},
        tool("m3#tool-0", "late", "X", "调用 X", "X", ToolCallStatus::completed, std::nullopt),
    };
    EXPECT_EQ(items, expected);
}

// --- Codex and ACP
// ---------------------------------------------------------------------------------------------

TEST(CodexAcpTest, CallIdAndResultRulesDiffer) {
    const json call{{"type", "tool_call"}, {"id", "c1"}, {"name", "shell"}, {"input", {{"command", "pwd"}}}};
    const json result{{"type", "tool_call_result"}, {"tool_use_id", "c1"}, {"output", "/home"}};
    // Codex accepts "id" on the call and "tool_use_id" on the result, so the two meet as c1 and
    // form one completed item under the call's message id.
    EXPECT_EQ(run("agent", {codex(call), codex(result)}),
              (Items{tool("m1", "c1", "shell", "运行 pwd", "pwd", ToolCallStatus::completed, "/home")}));
    // ACP reads only "callId": the call has none and the result is dropped.
    EXPECT_EQ(run("agent", {acp(call), acp(result)}),
              (Items{tool("m1", std::nullopt, "shell", "运行 pwd", "pwd", ToolCallStatus::running)}));

    // Each pair of messages checks one rule, and the result of a pair adds no item, hence the odd
    // ids m1, m3, m5 and m7. With both error flags present, ACP lets isError decide, so "a"
    // completes; with only is_error, as for "b", that flag is used.
    const Items acpResults = run(
        "agent",
        {
            acp({{"type", "tool-call"}, {"callId", "a"}, {"name", "Bash"}}),
            acp({{"type", "tool-result"},
                 {"callId", "a"},
                 {"isError", false},
                 {"is_error", true},
                 {"content", "c"},
                 {"data", "d"}}),
            acp({{"type", "tool_call"}, {"callId", "b"}, {"name", "Bash"}}),
            acp({{"type", "tool_call_result"}, {"callId", "b"}, {"is_error", true}, {"data", "only data"}}),
            acp({{"type", "tool-call"}, {"callId", "t"}, {"name", "Bash"}}),
            acp({{"type", "terminal-output"}, {"callId", "t"}, {"data", "$ make\nok"}, {"isError", true}}),
            codex({{"type", "tool_call"}, {"callId", "x"}, {"name", "Bash"}}),
            codex({{"type", "tool-call-result"},
                   {"callId", "x"},
                   {"is_error", true},
                   {"isError", false},
                   {"data", "ignored"}}),
        });
    // Content is preferred over data for "a", and data fills in for "b" where content is missing.
    // Terminal output completes "t" even though it carries isError true, and its line break is
    // kept. Codex treats "x" as an error because of is_error although isError is false, and it
    // does not read data, so the preview is absent.
    const Items expected{
        tool("m1", "a", "Bash", "运行 命令", "Bash", ToolCallStatus::completed, "c"),
        tool("m3", "b", "Bash", "运行 命令", "Bash", ToolCallStatus::error, "only data"),
        tool("m5", "t", "Bash", "运行 命令", "Bash", ToolCallStatus::completed, "$ make\nok"),
        tool("m7", "x", "Bash", "运行 命令", "Bash", ToolCallStatus::error, std::nullopt),
    };
    EXPECT_EQ(acpResults, expected);
}

TEST(CodexAcpTest, TextEventsAndIgnoredKinds) {
    // The same event name can differ by dialect: task_started becomes an Unknown item for Codex
    // but is ignored for ACP, as is token_count. Codex reasoning does not read "text", so m1 is an
    // empty thinking item and not a dropped one.
    const Items items =
        run("agent", {
                         codex({{"type", "reasoning"}, {"text", "not read"}}),
                         codex({{"type", "task_started"}}),
                         acp({{"type", "task_started"}}),
                         acp({{"type", "token_count"}, {"n", 4}}),
                         acp({{"type", "thinking"}, {"text", "from text"}}),
                         acp({{"type", "reasoning"}, {"message", "from message"}, {"text", "no"}}),
                         acp({{"type", "message"}, {"message", "Hi"}}),
                         codex({{"type", "message"}, {"message", " there"}}),
                         acp(json::array()),
                     });
    // For ACP reasoning "message" wins over "text", and m6 joins m5 with no separator, giving
    // "from textfrom message". Joining also crosses dialects: "Hi" from ACP and " there" from
    // Codex become one item. ACP data that is an array has no type to read and is reported as
    // "acp.unknown".
    const Items expected{
        ChatItem::AgentText{"m1", "", true},
        ChatItem::Unknown{"m2", "codex.task_started"},
        ChatItem::AgentText{"m5", "from textfrom message", true},
        ChatItem::AgentText{"m7", "Hi there", false},
        ChatItem::Unknown{"m9", "acp.unknown"},
    };
    EXPECT_EQ(items, expected);
}

TEST(CodexAcpTest, FileEditsAndPermissionRequests) {
    MessageNormalizationOptions options;
    // Outcomes are keyed by the permission or tool use id of a request, not by the message id. The
    // two entries differ in state so that the test can tell which key was used for a request that
    // has both.
    options.approvalOutcomes["tool-7"] = ApprovalOutcome{ApprovalState::approved, "fine"};
    options.approvalOutcomes["p-2"] = ApprovalOutcome{ApprovalState::canceled, std::nullopt};
    // The two header lines begin with - and + but are not counted as changes. That leaves "+new"
    // and "+more" as 2 added and "-old" as 1 removed.
    const std::string diff = "--- a/a/b/c.txt\n+++ b/a/b/c.txt\n@@ -1 +1,2 @@\n-old\n+new\n+more";
    const Items items =
        run("agent",
            {
                acp({{"type", "file-edit"}, {"id", "fe"}, {"filePath", "a/b/c.txt"}, {"diff", diff}}),
                acp({{"type", "file-edit"}, {"id", "fe"}, {"description", "tidy"}}),
                acp({{"type", "permission-request"}, {"toolUseId", "tool-7"}, {"toolName", "Write"}}),
                acp({{"type", "permission-request"},
                     {"permissionId", "p-2"},
                     {"toolUseId", "tool-7"},
                     {"description", {{"file_path", "/etc/hosts"}}}}),
                acp({{"type", "permission-request"}, {"permissionId", "p-3"}, {"description", ""}}),
            },
            options);
    // File edits arrive finished, so both are completed at once, and the shared id "fe" does not
    // merge them. Without a path the second uses "file" with zero counts and no diff. Request m3
    // has only a toolUseId: it finds the approved outcome through it but keeps the message id as
    // its item id. Request p-2 has both ids and is canceled, so permissionId is tried first. p-3
    // has no outcome and stays pending, and its empty description gives the same default text as
    // the missing one in m3.
    const Items expected{
        tool("m1", "fe", "file-edit", "修改 c.txt", "a/b/c.txt", ToolCallStatus::completed, std::nullopt,
             {{"a/b/c.txt", 2, 1, diff}}),
        tool("m2", "fe", "file-edit", "修改 file", "tidy", ToolCallStatus::completed, std::nullopt,
             {{"file", 0, 0, std::nullopt}}),
        ChatItem::ApprovalRequest{"m3", "Write", "需要批准", ApprovalState::approved},
        ChatItem::ApprovalRequest{"p-2", "unknown", "/etc/hosts", ApprovalState::canceled},
        ChatItem::ApprovalRequest{"p-3", "unknown", "需要批准", ApprovalState::pending},
    };
    EXPECT_EQ(items, expected);
}

} // namespace
