// Claude Code output records: assistant and user model messages with their content blocks, and the final
// result and summary texts. Also reads the "tool-call" / "tool-call-result" block shapes of other agents.

#include "KivoKit/Messages/NormalizationState.h"
#include "KivoKit/Messages/ToolPresentation.h"

namespace KivoKit::NormalizerDialects {

using namespace MessageJson;

namespace {

// Builds an item id from the record id, the block kind and the block's position, so several blocks
// of one record stay apart: record "m1" with a text block at index 2 gives "m1#text-2". The index
// counts blocks of every kind, and the same input always yields the same id.
std::string blockId(const RawChatMessage& raw, const char* kind, std::size_t index) {
    std::string id = raw.id;
    id += '#';
    id += kind;
    id += '-';
    id += std::to_string(index);
    return id;
}

// A user record sets the result of its "tool_result" blocks to the record's structured result, else to the
// block's own content, else to nothing; other blocks read their own "preferredResult" member.
struct PreferredResult {
    // Kept apart from the pointer because null is a meaningful value here: overridden with a null
    // value means the call has no result, and the block's own members are then not consulted.
    bool overridden = false;
    const MessageJSONValue* value = nullptr;
};

// Turns one block into one call on the state. The two foreign shapes are first renamed to
// "tool_use" and "tool_result", with the members that differ held in override pointers, so both
// families share the branches below.
void normalizeClaudeContent(const RawChatMessage& raw, const MessageJSONValue& block, std::size_t index,
                            const PreferredResult& preferred, NormalizationState& state) {
    const std::string* typeMember = stringMember(block, "type");
    std::string_view kind = typeMember ? std::string_view(*typeMember) : std::string_view("unknown");

    // Other agents' shapes carry the call id as "callId" and the result as "output".
    const std::string* callIdOverride = nullptr;
    const MessageJSONValue* contentOverride = nullptr;
    if (kind == "tool-call") {
        callIdOverride = stringMember(block, "callId");
        kind = "tool_use";
    } else if (kind == "tool-call-result") {
        callIdOverride = stringMember(block, "callId");
        // "output" is taken only when the block has no "content", so "content" wins if both are
        // present.
        if (!member(block, "content"))
            contentOverride = member(block, "output");
        kind = "tool_result";
    }

    if (kind == "text") {
        state.append(ChatItem::AgentText{blockId(raw, "text", index),
                                         stringOr(stringMember(block, "text"), ""), false});
    } else if (kind == "thinking") {
        // The reasoning text may sit under "thinking" or, failing that, "text"; with neither, the
        // item gets an empty text.
        const std::string* text = stringMember(block, "thinking");
        if (!text)
            text = stringMember(block, "text");
        state.append(ChatItem::AgentText{blockId(raw, "thinking", index), stringOr(text, ""), true});
    } else if (kind == "tool_use") {
        // A "tool-call" block without a "callId" string still falls back to "id" here.
        const std::string* callId = callIdOverride ? callIdOverride : stringMember(block, "id");
        const std::string* name = stringMember(block, "name");
        static const std::string unknownName("unknown");
        state.upsertTool(blockId(raw, "tool", index), callId, name ? *name : unknownName,
                         *asObject(objectMember(block, "input")).objectValue(),
                         stringMember(block, "description"));
    } else if (kind == "tool_result") {
        const MessageJSONValue* result = nullptr;
        // The record's choice comes first, then the block's "preferredResult", then "output" or
        // "content". The flag is tested rather than the pointer, so an overriding null is passed
        // on as no result.
        if (preferred.overridden)
            result = preferred.value;
        else if (const MessageJSONValue* own = member(block, "preferredResult"))
            result = own;
        else
            result = contentOverride ? contentOverride : member(block, "content");
        const std::string* callId = callIdOverride ? callIdOverride : stringMember(block, "tool_use_id");
        state.completeTool(callId, result, isTrue(block, "is_error"),
                           ToolPresentation::approvalOutcome(member(block, "permissions")));
    } else {
        // The kind is kept in the item for display or diagnosis: a block of type "image" becomes
        // "claude.content.image", and one without a type "claude.content.unknown".
        state.appendDirect(ChatItem::Unknown{raw.id, "claude.content." + std::string(kind)});
    }
}

} // namespace

void normalizeClaudeOutput(const RawChatMessage& raw, const MessageJSONValue& content,
                           NormalizationState& state) {
    const MessageJSONValue& record = asObject(objectMember(content, "data"));
    // These flags are tested before the type, so a flagged record adds nothing, whatever it holds.
    if (isTrue(record, "isSidechain") || isTrue(record, "isMeta") || isTrue(record, "isCompactSummary"))
        return;
    const std::string* typeMember = stringMember(record, "type");
    const std::string_view type = typeMember ? std::string_view(*typeMember) : std::string_view("unknown");
    const MessageJSONValue& message = asObject(objectMember(record, "message"));

    if (type == "assistant") {
        if (const auto* blocks = arrayMember(message, "content"))
            for (std::size_t i = 0; i < blocks->size(); ++i)
                normalizeClaudeContent(raw, asObject(&(*blocks)[i]), i, {}, state);
    } else if (type == "user") {
        // A plain string as content is the whole prompt, so it becomes one item under the record's
        // own id and there are no blocks to walk. It is marked delivered outright, without the
        // receipt lookup that normalizeUserText does.
        if (const std::string* prompt = stringMember(message, "content")) {
            state.appendDirect(
                ChatItem::UserText{raw.id, *prompt, std::nullopt, MessageSendState::delivered, std::nullopt});
            return;
        }
        const auto* blocks = arrayMember(message, "content");
        if (!blocks)
            return;
        // There is one structured result per record, so every "tool_result" block of the record
        // receives this same value.
        const MessageJSONValue* toolUseResult = member(record, "toolUseResult");
        for (std::size_t i = 0; i < blocks->size(); ++i) {
            const MessageJSONValue& block = asObject(&(*blocks)[i]);
            PreferredResult preferred;
            // Only the literal type "tool_result" is overridden. A "tool-call-result" block keeps
            // the default and reads its own members, including "output".
            if (const std::string* kind = stringMember(block, "type"); kind && *kind == "tool_result") {
                preferred.overridden = true;
                preferred.value = toolUseResult ? toolUseResult : member(block, "content");
            }
            normalizeClaudeContent(raw, block, i, preferred, state);
        }
    } else if (type == "result" || type == "summary") {
        // The text is stored under the same name as the type: a "summary" record is read from its
        // "summary" member. Without that string nothing is added.
        if (const std::string* text = stringMember(record, std::string(type)))
            state.append(ChatItem::AgentText{raw.id, *text, false});
    } else if (type == "system") {
        // Nothing to show.
    } else {
        state.appendDirect(ChatItem::Unknown{raw.id, "claude." + std::string(type)});
    }
}

} // namespace KivoKit::NormalizerDialects
