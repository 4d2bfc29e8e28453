// Codex and ACP events. They share the names of text and tool events but read call ids, results and error
// flags from different members, and only ACP has file edits, terminal output and permission requests.

#include "KivoKit/Messages/EditDiffBuilder.h"
#include "KivoKit/Messages/NormalizationState.h"
#include "KivoKit/Messages/ToolPresentation.h"

namespace KivoKit::NormalizerDialects {

using namespace MessageJson;

namespace {

// Returns a reference to a static string so that "name ? *name : unknownName()" joins two lvalues
// and yields a reference, with no temporary or copy.
const std::string& unknownName() {
    static const std::string name("unknown");
    return name;
}

// Tries the preferred key first. Only a null pointer leads to the fallback, so an empty string
// found under the first key is still the answer.
const std::string* firstString(const MessageJSONValue& event, const char* key, const char* fallbackKey) {
    const std::string* value = stringMember(event, key);
    return value ? value : stringMember(event, fallbackKey);
}

// The dereference relies on asObject yielding an object even when "input" is missing; a call
// without input is then handled as one with no arguments.
const MessageJSONValue::Object& inputOf(const MessageJSONValue& event) {
    return *asObject(objectMember(event, "input")).objectValue();
}

} // namespace

// Maps one Codex event to at most one call on the state. Calls and results are separate events,
// tied together only by the call id they pass to upsertTool and completeTool.
void normalizeCodex(const RawChatMessage& raw, const MessageJSONValue* data, NormalizationState& state) {
    const MessageJSONValue& event = asObject(data);
    const std::string* typeMember = stringMember(event, "type");
    const std::string_view type = typeMember ? std::string_view(*typeMember) : std::string_view("unknown");

    if (type == "message" || type == "reasoning") {
        // Both types carry their text in "message"; the last argument alone tells reasoning from a
        // normal reply.
        state.append(
            ChatItem::AgentText{raw.id, stringOr(stringMember(event, "message"), ""), type == "reasoning"});
    } else if (type == "tool-call" || type == "tool_call") {
        const std::string* name = stringMember(event, "name");
        // The message id names the item, while the call id, from "callId" or else "id", is what a
        // later result event refers to.
        state.upsertTool(raw.id, firstString(event, "callId", "id"), name ? *name : unknownName(),
                         inputOf(event), nullptr);
    } else if (type == "tool-call-result" || type == "tool_call_result") {
        // "output" wins over "content". With neither, the call is still completed, with a null
        // result.
        const MessageJSONValue* result = member(event, "output");
        if (!result)
            result = member(event, "content");
        state.completeTool(firstString(event, "callId", "tool_use_id"), result, isTrue(event, "is_error"),
                           std::nullopt);
    } else {
        state.append(ChatItem::Unknown{raw.id, "codex." + std::string(type)});
    }
}

// Maps one ACP event in the same way as normalizeCodex, but with its own members for ids, results
// and errors. File edits and permission requests build their items here directly.
void normalizeACP(const RawChatMessage& raw, const MessageJSONValue* data, NormalizationState& state) {
    const MessageJSONValue& event = asObject(data);
    const std::string* typeMember = stringMember(event, "type");
    const std::string_view type = typeMember ? std::string_view(*typeMember) : std::string_view("unknown");

    if (type == "message") {
        state.append(ChatItem::AgentText{raw.id, stringOr(stringMember(event, "message"), ""), false});
    } else if (type == "reasoning" || type == "thinking") {
        state.append(ChatItem::AgentText{raw.id, stringOr(firstString(event, "message", "text"), ""), true});
    } else if (type == "tool-call" || type == "tool_call") {
        // ACP names the call only by "callId".
        const std::string* name = stringMember(event, "name");
        state.upsertTool(raw.id, stringMember(event, "callId"), name ? *name : unknownName(), inputOf(event),
                         nullptr);
    } else if (type == "tool-result" || type == "tool-call-result" || type == "tool_call_result") {
        const MessageJSONValue* result = nullptr;
        // The assignment inside the condition is intended: the loop stops at the first member
        // present, in the order "output", "content", "data", and leaves the result null if none
        // is.
        for (const char* key : {"output", "content", "data"})
            if ((result = member(event, key)))
                break;
        // An optional is needed to tell false from absent. A boolean "isError" decides even when
        // it is false, so isError=false with is_error=true counts as success; "is_error" is read
        // only when "isError" is absent.
        const std::optional<bool> isError = boolMember(event, "isError");
        state.completeTool(stringMember(event, "callId"), result,
                           isError ? *isError : isTrue(event, "is_error"), std::nullopt);
    } else if (type == "file-edit") {
        // The path serves three times: shortened in the title, as the description when the event
        // has none, and as the name of the edit. Without a path all three rest on "file".
        const std::string path = stringOr(stringMember(event, "filePath"), "file");
        const std::string* diff = stringMember(event, "diff");
        const std::string* callId = stringMember(event, "id");
        const std::string* description = stringMember(event, "description");
        // The event reports an edit already made, so the call is added as completed at once
        // instead of waiting for a result event. Without a diff the line counts are 0 and the edit
        // has no diff text.
        state.appendDirect(
            ChatItem::ToolCall{raw.id,
                               callId ? std::optional<std::string>(*callId) : std::nullopt,
                               "file-edit",
                               "修改 " + ToolPresentation::displayName(path),
                               description ? *description : path,
                               ToolCallStatus::completed,
                               std::nullopt,
                               {FileEdit{path, FileEdits::addedLines(diff), FileEdits::removedLines(diff),
                                         diff ? std::optional<std::string>(*diff) : std::nullopt}}});
    } else if (type == "terminal-output") {
        // Terminal output is treated as the result of its call, and this path never marks the call
        // as failed.
        state.completeTool(stringMember(event, "callId"), member(event, "data"), false, std::nullopt);
    } else if (type == "permission-request") {
        const std::string* permissionId = stringMember(event, "permissionId");
        // The request id falls back to the message id, so the lookup below and the item always use
        // the same id.
        const std::string& requestId = permissionId ? *permissionId : raw.id;
        // The answer to a request is looked up by request id and tool use id. Only the outcome's
        // state goes into the item.
        const ApprovalOutcome outcome = state.approvalState(requestId, stringMember(event, "toolUseId"));
        state.appendDirect(ChatItem::ApprovalRequest{
            requestId, stringOr(stringMember(event, "toolName"), "unknown"),
            ToolPresentation::summaryText(member(event, "description"), "需要批准"), outcome.state});
    } else if (type == "task_started" || type == "task_complete" || type == "turn_aborted" ||
               type == "token_count") {
        // Bookkeeping events: nothing to show.
    } else {
        // Types not handled above stay visible under their name: an event of type "plan" gives
        // "acp.plan", and one without a type gives "acp.unknown".
        state.append(ChatItem::Unknown{raw.id, "acp." + std::string(type)});
    }
}

} // namespace KivoKit::NormalizerDialects
