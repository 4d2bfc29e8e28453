/*
 * Builds the text of one chat message from nothing but its position, so the same position gives
 * the same text in each run and messages can be made in any order. The position modulo 20 picks
 * the kind of message, and the position itself goes into the ids, paths and wording. Messages that
 * answer an earlier one rebuild its id by subtracting the distance between them, so moving, adding
 * or removing a kind means correcting those offsets. Small helpers wrap the payloads and produce
 * the filler code that gives tool messages their bulk.
 */
#pragma once

// A synthetic transcript for the benchmarks: the decrypted message texts ({"role": ..., "content": ...}) of a
// session that mixes every dialect the normaliser reads (user messages, Claude Code records, Codex and ACP
// events, session envelopes and receipts), repeating a 20-message turn.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace BenchTranscript {

// Keys stay in the order written, as an agent's own JSON writer leaves them.
using json = nlohmann::ordered_json;

// Joins texts by appending (GCC 12 warns falsely on chains of operator+ that start with a literal).
template <typename... Parts> std::string cat(const Parts&... parts) {
    // The fold appends the parts from left to right, and with no parts leaves the string empty.
    // Each part has to convert to a string_view, which is why callers pass numbers through
    // std::to_string.
    std::string out;
    (out.append(std::string_view(parts)), ...);
    return out;
}

// The library reads a braced list of pairs that each start with a string as an object, so this
// yields an object with two keys. The record is taken by value and moved in, to spare a copy of a
// large payload.
inline json claudeRecord(json record) {
    return {{"type", "output"}, {"data", std::move(record)}};
}

// The turn sits beside the event, not inside it; the envelopes of one turn are tied together by
// this string alone.
inline json envelope(const std::string& turn, json ev) {
    return {{"type", "session"}, {"data", {{"role", "agent"}, {"turn", turn}, {"ev", std::move(ev)}}}};
}

// Each line ends in a newline, so results can be joined directly, and a count of 0 gives an empty
// text. Numbering starts at 0 on each call, so a shorter text with the same stem is an exact
// prefix of a longer one.
inline std::string lines(const std::string& stem, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += cat("    ", stem, " line ", std::to_string(i), ": value = compute(value, ", std::to_string(i),
                    ");\n");
    return text;
}

// One decrypted message text ({"role": ..., "content": ...}) for position i of the transcript.
inline std::string messageText(int i) {
    // The number is the position in the whole transcript, which keeps ids distinct across turns.
    // Position 47, for example, is a shell call with id cx-47 in turn-2, since 47 / 20 is 2 and 47
    // % 20 is 7.
    const std::string n = std::to_string(i);
    const std::string turn = "turn-" + std::to_string(i / 20);
    json message;
    // Positions are expected to be zero or more: a negative one leaves a negative remainder,
    // matches no case and falls to the turn's end.
    switch (i % 20) {
    case 0:
        message = {{"role", "user"},
                   {"content", {{"text", "Please look at module " + n + " and fix the failing test."}}}};
        break;
    // The user message before this one carries no turn; the envelope opens the turn here, and the
    // last case closes it with the same string.
    case 1:
        message = {{"role", "agent"}, {"content", envelope(turn, {{"t", "turn-start"}})}};
        break;
    case 2:
        // One record holds three blocks, so a reader has to split a single message into thinking,
        // text and a tool call. json::array makes the content an array whatever its elements look
        // like.
        message = {
            {"role", "agent"},
            {"content",
             claudeRecord({{"type", "assistant"},
                           {"message",
                            {{"role", "assistant"},
                             {"content",
                              json::array({
                                  {{"type", "thinking"},
                                   {"thinking", "The failure in module " + n +
                                                    " points at the parser; check the bounds first."}},
                                  {{"type", "text"}, {"text", "Let me read the source of module " + n + "."}},
                                  {{"type", "tool_use"},
                                   {"id", "tu-read-" + n},
                                   {"name", "Read"},
                                   {"input", {{"file_path", "/repo/src/module" + n + ".c"}}}},
                              })}}}})}};
        break;
    case 3:
        // Answers the read one position earlier: position 23 refers to tu-read-22. The result is a
        // list of text blocks here, while the edit's result below is a plain string, so both
        // shapes are covered.
        message = {{"role", "agent"},
                   {"content",
                    claudeRecord(
                        {{"type", "user"},
                         {"message",
                          {{"role", "user"},
                           {"content",
                            json::array({{{"type", "tool_result"},
                                          {"tool_use_id", "tu-read-" + std::to_string(i - 1)},
                                          {"content", json::array({{{"type", "text"},
                                                                    {"text", lines("read", 12)}}})}}})}}}})}};
        break;
    case 4:
        // The new text repeats the first three old lines and replaces the other three, so
        // comparing the two finds a common start as well as a change.
        message = {
            {"role", "agent"},
            {"content",
             claudeRecord({{"type", "assistant"},
                           {"message",
                            {{"role", "assistant"},
                             {"content", json::array({
                                             {{"type", "text"}, {"text", "Found the off-by-one; fixing it."}},
                                             {{"type", "tool_use"},
                                              {"id", "tu-edit-" + n},
                                              {"name", "Edit"},
                                              {"input",
                                               {{"file_path", "/repo/src/module" + n + ".c"},
                                                {"old_string", lines("old", 6)},
                                                {"new_string", lines("old", 3) + lines("new", 3)}}}},
                                         })}}}})}};
        break;
    case 5:
        // The path uses the previous position as the id does, so that it names the file the edit
        // changed. The structured result stands beside the message, not within its content.
        message = {
            {"role", "agent"},
            {"content",
             claudeRecord({{"type", "user"},
                           {"toolUseResult",
                            {{"filePath", "/repo/src/module" + std::to_string(i - 1) + ".c"},
                             {"userModified", false}}},
                           {"message",
                            {{"role", "user"},
                             {"content", json::array({{{"type", "tool_result"},
                                                       {"tool_use_id", "tu-edit-" + std::to_string(i - 1)},
                                                       {"content", "The file has been updated."}}})}}}})}};
        break;
    case 6:
        message = {{"role", "agent"},
                   {"content",
                    {{"type", "codex"},
                     {"data", {{"type", "reasoning"}, {"message", "Run the tests for module " + n + "."}}}}}};
        break;
    case 7:
        message = {{"role", "agent"},
                   {"content",
                    {{"type", "codex"},
                     {"data",
                      {{"type", "tool_call"},
                       {"callId", "cx-" + n},
                       {"name", "shell"},
                       {"input", {{"command", "make test MODULE=" + n}}}}}}}};
        break;
    case 8:
        // The output is an object with an exit code and a text, unlike the other tool results,
        // which are strings or blocks.
        message = {{"role", "agent"},
                   {"content",
                    {{"type", "codex"},
                     {"data",
                      {{"type", "tool_call_result"},
                       {"callId", "cx-" + std::to_string(i - 1)},
                       {"output", {{"exit_code", 0}, {"output", lines("test", 4)}}}}}}}};
        break;
    case 9:
        message = {{"role", "agent"},
                   {"content",
                    {{"type", "codex"},
                     {"data", {{"type", "message"}, {"message", "All tests of module " + n + " pass."}}}}}};
        break;
    case 10:
        // Opens a chain of three messages sharing one tool id: positions 30, 31 and 32 all give
        // acp-30, the later two by subtracting 1 and 2.
        message = {{"role", "agent"},
                   {"content",
                    {{"type", "acp"},
                     {"data",
                      {{"type", "permission-request"},
                       {"permissionId", "perm-" + n},
                       {"toolUseId", "acp-" + n},
                       {"toolName", "Bash"},
                       {"description", "git push origin fix/module-" + n}}}}}};
        break;
    case 11:
        message = {{"role", "agent"},
                   {"content",
                    {{"type", "acp"},
                     {"data",
                      {{"type", "tool_call"},
                       {"callId", "acp-" + std::to_string(i - 1)},
                       {"name", "Bash"},
                       {"input", {{"command", "git push origin fix/module-" + n}}}}}}}};
        break;
    case 12:
        message = {{"role", "agent"},
                   {"content",
                    {{"type", "acp"},
                     {"data",
                      {{"type", "terminal-output"},
                       {"callId", "acp-" + std::to_string(i - 2)},
                       {"data", "To origin\n * [new branch] fix/module-" + n}}}}}};
        break;
    case 13:
        // Stands alone, with no result to follow. The hunk header has to match its body: two
        // context lines and one changed line make three on each side.
        message = {
            {"role", "agent"},
            {"content",
             {{"type", "acp"},
              {"data",
               {{"type", "file-edit"},
                {"id", "fe-" + n},
                {"filePath", "/repo/docs/module" + n + ".md"},
                {"diff", "--- a/docs/module" + n + ".md\n+++ b/docs/module" + n +
                             ".md\n@@ -1,3 +1,3 @@\n context\n-old wording\n+new wording\n context"}}}}}};
        break;
    case 14:
        // The id returns in the next message: the call at position 34 is env-34, and the end at 35
        // subtracts 1 to find it.
        message = {
            {"role", "agent"},
            {"content",
             envelope(turn, {{"t", "tool-call-start"},
                             {"call", "env-" + n},
                             {"name", "Write"},
                             {"args",
                              {{"file_path", "/repo/NOTES" + n + ".md"}, {"content", lines("note", 5)}}}})}};
        break;
    case 15:
        message = {{"role", "agent"},
                   {"content", envelope(turn, {{"t", "tool-call-end"},
                                               {"call", "env-" + std::to_string(i - 1)},
                                               {"result", "File written"}})}};
        break;
    case 16:
        // The trailing space matters, as the next message continues the sentence and the two texts
        // read as one when joined.
        message = {{"role", "agent"},
                   {"content", envelope(turn, {{"t", "text"},
                                               {"text", "Summary of the changes to module " + n + ": "}})}};
        break;
    case 17:
        message = {{"role", "agent"},
                   {"content", envelope(turn, {{"t", "text"}, {"text", "bounds fixed, docs updated."}})}};
        break;
    case 18:
        // Points back to the user message that began the turn: position 38 gives m20. That
        // message's own text holds no id, so the reference fits only where messages are numbered
        // by position in this form.
        message = {{"role", "agent"},
                   {"content",
                    {{"type", "event"},
                     {"data", {{"type", "user-message-accepted"}, {"ref", "m" + std::to_string(i - 18)}}}}}};
        break;
    default:
        message = {{"role", "agent"},
                   {"content", envelope(turn, {{"t", "turn-end"}, {"status", "completed"}})}};
        break;
    }
    // Written compactly, with keys in the order given above, so the text is identical for the same
    // position.
    return message.dump();
}

} // namespace BenchTranscript
