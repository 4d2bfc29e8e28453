// Session envelopes: one small object per event, saying who produced it, which agent turn it belongs to and
// what happened.

#include "KivoKit/Messages/MessageText.h"
#include "KivoKit/Messages/NormalizationState.h"

namespace KivoKit::NormalizerDialects {

using namespace MessageJson;

namespace {

// Only the two statuses tested here are told apart; a missing or unfamiliar one reads as a
// completed turn.
std::string turnEndText(const std::string* status) {
    if (status && *status == "failed")
        return "处理失败";
    if (status && *status == "cancelled")
        return "已取消";
    return "处理完成";
}

} // namespace

// Filters out hidden events first, then picks one branch by the event kind. The text, tool, file
// and receipt branches leave merging, pairing and lookup to the state, so envelopes must come in
// transcript order.
void normalizeEnvelope(const RawChatMessage& raw, const MessageJSONValue& envelope,
                       NormalizationState& state) {
    // A missing or malformed event reads as an empty object, so its kind becomes "unknown" and it
    // ends in the last branch, if the filters let it through.
    const MessageJSONValue& event = asObject(objectMember(envelope, "ev"));
    const std::string* roleMember = stringMember(envelope, "role");
    const std::string_view role = roleMember ? std::string_view(*roleMember) : std::string_view("agent");
    const std::string* kindMember = stringMember(event, "t");
    const std::string_view kind = kindMember ? std::string_view(*kindMember) : std::string_view("unknown");

    const bool isReceipt = kind == "user-message-accepted" || kind == "user-message-rejected";
    const std::string* text = stringMember(event, "text");
    // Missing text and text of white space alone both count as blank here.
    const bool isUsageReport = kind == "service" && MessageText::trimmed(text ? *text : "").empty() &&
                               member(event, "usage") != nullptr;

    // Agent output outside a turn is not shown; receipts and usage reports count wherever they come.
    const std::string* turn = stringMember(envelope, "turn");
    // A missing role counts as agent and an empty turn as none, so an envelope with neither is
    // dropped, while a user text without a turn passes.
    if (role == "agent" && !(turn && !turn->empty()) && !isReceipt && !isUsageReport)
        return;
    // Sub-agents' events stay hidden.
    if (const std::string* subagent = stringMember(envelope, "subagent"); subagent && !subagent->empty())
        return;

    const std::string* idMember = stringMember(envelope, "id");
    // Items take the envelope's own id, and the raw message's id only when it has none.
    const std::string& eventId = idMember ? *idMember : raw.id;

    if (kind == "text") {
        // User text goes through the shared rule that settles its send state; every other role is
        // shown as agent text, which may extend the entry before it.
        if (role == "user") {
            normalizeUserText(eventId, raw.localId, stringOr(text, ""), state);
        } else {
            state.append(ChatItem::AgentText{eventId, stringOr(text, ""), isTrue(event, "thinking")});
        }
    } else if (kind == "service") {
        state.appendDirect(ChatItem::Event{eventId, ChatEventKind::service, stringOr(text, "")});
    } else if (kind == "tool-call-start" || kind == "tool_call_start") {
        const std::string* name = stringMember(event, "name");
        static const std::string unknownName("unknown");
        // The dereference relies on asObject always giving an object; absent arguments become an
        // empty set.
        state.upsertTool(eventId, stringMember(event, "call"), name ? *name : unknownName,
                         *asObject(objectMember(event, "args")).objectValue(),
                         stringMember(event, "description"));
    } else if (kind == "tool-call-end" || kind == "tool_call_end") {
        // The result is passed as a pointer into the envelope, null when absent, and may be held
        // until its call arrives.
        state.completeTool(stringMember(event, "call"), member(event, "result"), isTrue(event, "isError"),
                           std::nullopt);
    } else if (kind == "file") {
        // Without an image object the dimensions stay unset, whereas a missing size becomes 0.
        const MessageJSONValue* image = objectMember(event, "image");
        state.append(ChatItem::Attachment{
            eventId, stringOr(stringMember(event, "name"), "file"), intMember(event, "size").value_or(0),
            image ? intMember(*image, "width") : std::nullopt,
            image ? intMember(*image, "height") : std::nullopt, stringOr(stringMember(event, "ref"), "")});
    } else if (kind == "turn-start" || kind == "turn_start") {
        state.append(ChatItem::Event{eventId, ChatEventKind::turnStart, "开始处理"});
    } else if (kind == "turn-end" || kind == "turn_end") {
        state.append(
            ChatItem::Event{eventId, ChatEventKind::turnEnd, turnEndText(stringMember(event, "status"))});
    } else if (kind == "stop") {
        state.append(ChatItem::Event{eventId, ChatEventKind::stopped, "已停止"});
    } else if (kind == "start") {
        // Nothing to show.
    } else if (isReceipt) {
        const bool accepted = kind == "user-message-accepted";
        // A reason is read only for a rejection.
        const std::string* reason = accepted ? nullptr : stringMember(event, "reason");
        state.setSendState(stringOr(stringMember(event, "ref"), ""),
                           accepted ? MessageSendState::delivered : MessageSendState::failed,
                           reason ? std::optional<std::string>(*reason) : std::nullopt);
    } else {
        // The kind is kept in the raw type, so an event of kind "ping" shows as "session.ping".
        state.append(ChatItem::Unknown{eventId, "session." + std::string(kind)});
    }
}

} // namespace KivoKit::NormalizerDialects
