/*
 * Turns raw chat messages into the list of items to show. Messages are put in order, then walked
 * twice: the first pass gathers delivery receipts, the second sends each message by role, and
 * agent messages by content type, to the code for its format. These functions return nothing; they
 * add to one shared NormalizationState, whose items are taken at the end. The receipts must be
 * complete before the second pass, since user messages look them up as they are added. A second
 * entry point parses a single decrypted message and runs it through the same path.
 */
#include "KivoKit/Messages/MessageNormalizer.h"

#include "KivoKit/Messages/NormalizationState.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

namespace KivoKit {

using namespace MessageJson;

namespace {

// The reference points into the message it was read from, so it is valid only while that message
// lives unchanged.
struct ReceiptOf {
    const std::string* ref = nullptr;
    std::optional<SendReceipt> receipt;
};

// Returns nothing for a missing kind or one that is not a receipt, which is how receiptOf tells
// the two apart. Only a rejection carries a reason, and it may lack one.
std::optional<SendReceipt> receiptFor(const std::string* kind, const MessageJSONValue& event) {
    if (!kind)
        return std::nullopt;
    if (*kind == "user-message-accepted")
        return SendReceipt{MessageSendState::delivered, std::nullopt};
    if (*kind == "user-message-rejected") {
        const std::string* reason = stringMember(event, "reason");
        return SendReceipt{MessageSendState::failed,
                           reason ? std::optional<std::string>(*reason) : std::nullopt};
    }
    return std::nullopt;
}

// The delivery receipt a message carries, and the id of the user message it is for. The reference is looked
// up only for a receipt: most messages carry none, and this runs over the whole transcript up front.
ReceiptOf receiptOf(const RawChatMessage& message) {
    ReceiptOf result;
    if (!message.content || !message.content->isObject())
        return result;
    const MessageJSONValue& content = *message.content;
    // A session message may hold its envelope under "data" or be the envelope itself;
    // normalizeSession makes the same choice, so both passes read the same object.
    if (message.role == "session") {
        const MessageJSONValue* data = objectMember(content, "data");
        const MessageJSONValue& envelope = data ? *data : content;
        const MessageJSONValue* event = objectMember(envelope, "ev");
        if (!event)
            return result;
        result.receipt = receiptFor(stringMember(*event, "t"), *event);
        if (result.receipt)
            result.ref = stringMember(*event, "ref");
        return result;
    }
    // For other roles the role itself is not tested: content of type "event" is enough to be
    // looked at.
    const std::string* type = stringMember(content, "type");
    if (!type || *type != "event")
        return result;
    const MessageJSONValue* data = objectMember(content, "data");
    if (!data)
        return result;
    result.receipt = receiptFor(stringMember(*data, "type"), *data);
    if (result.receipt)
        result.ref = stringMember(*data, "ref");
    return result;
}

void appendUnknown(NormalizationState& state, const std::string& id, std::string rawType) {
    state.append(ChatItem::Unknown{id, std::move(rawType)});
}

// Missing content or a missing "text" still produces a user item, with an empty text, so the
// message keeps its place.
void normalizeUser(const RawChatMessage& message, NormalizationState& state) {
    const MessageJSONValue& content = asObject(message.content ? &*message.content : nullptr);
    NormalizerDialects::normalizeUserText(message.id, message.localId,
                                          stringOr(stringMember(content, "text"), ""), state);
}

void normalizeLegacyEvent(const RawChatMessage& message, const MessageJSONValue* data,
                          NormalizationState& state) {
    const MessageJSONValue& event = asObject(data);
    const std::string* type = stringMember(event, "type");
    // A receipt adds no item of its own; it only sets the state of the user message named by
    // "ref". Other events become unknown items, such as "legacy.ready" for type "ready".
    if (type && (*type == "user-message-accepted" || *type == "user-message-rejected")) {
        const bool accepted = *type == "user-message-accepted";
        const std::string* reason = accepted ? nullptr : stringMember(event, "reason");
        state.setSendState(stringOr(stringMember(event, "ref"), ""),
                           accepted ? MessageSendState::delivered : MessageSendState::failed,
                           reason ? std::optional<std::string>(*reason) : std::nullopt);
        return;
    }
    appendUnknown(state, message.id, "legacy." + stringOr(type, "unknown"));
}

// Chooses the format by the content's "type". Content that is absent or not an object is reported
// as "agent.invalid", while an object of an unhandled type gives "agent." and that type.
void normalizeAgent(const RawChatMessage& message, NormalizationState& state) {
    if (!message.content || !message.content->isObject()) {
        appendUnknown(state, message.id, "agent.invalid");
        return;
    }
    const MessageJSONValue& content = *message.content;
    const std::string* typeMember = stringMember(content, "type");
    const std::string_view type = typeMember ? std::string_view(*typeMember) : std::string_view("unknown");
    if (type == "event")
        normalizeLegacyEvent(message, member(content, "data"), state);
    else if (type == "output")
        NormalizerDialects::normalizeClaudeOutput(message, content, state);
    else if (type == "codex")
        NormalizerDialects::normalizeCodex(message, member(content, "data"), state);
    else if (type == "acp")
        NormalizerDialects::normalizeACP(message, member(content, "data"), state);
    else if (type == "session")
        NormalizerDialects::normalizeEnvelope(message, asObject(objectMember(content, "data")), state);
    else
        appendUnknown(state, message.id, "agent." + std::string(type));
}

// Unlike a session nested in an agent message, where a missing "data" is read as an empty object,
// here the content itself then serves as the envelope.
void normalizeSession(const RawChatMessage& message, NormalizationState& state) {
    if (!message.content || !message.content->isObject()) {
        appendUnknown(state, message.id, "session.invalid");
        return;
    }
    const MessageJSONValue* data = objectMember(*message.content, "data");
    NormalizerDialects::normalizeEnvelope(message, data ? *data : *message.content, state);
}

} // namespace

namespace NormalizerDialects {

void normalizeUserText(const std::string& id, const std::optional<std::string>& localId, std::string text,
                       NormalizationState& state) {
    MessageSendState sendState = state.initialSendState(localId);
    std::optional<std::string> failureReason;
    // A receipt outweighs the initial state derived from the local id. It is matched by message
    // id, the value that a receipt carries in "ref".
    if (auto it = state.receipts().find(id); it != state.receipts().end()) {
        sendState = it->second.state;
        failureReason = it->second.reason;
    }
    state.appendUser(ChatItem::UserText{id, std::move(text), localId, sendState, std::move(failureReason)},
                     localId);
}

} // namespace NormalizerDialects

std::vector<ChatItem> MessageNormalizer::normalize(const std::vector<RawChatMessage>& messages,
                                                   const MessageNormalizationOptions& options) {
    // Sorting pointers leaves the caller's list untouched and copies no messages. They stay valid
    // because the list outlives this call.
    std::vector<const RawChatMessage*> sorted;
    sorted.reserve(messages.size());
    for (const RawChatMessage& message : messages)
        sorted.push_back(&message);
    // Orders by sequence number, then by creation time; full ties keep their input order, which
    // needs the stable sort. (seq 5, time 20), (5, 10), (4, 30) come out as (4, 30), (5, 10), (5,
    // 20).
    std::stable_sort(sorted.begin(), sorted.end(), [](const RawChatMessage* a, const RawChatMessage* b) {
        return a->seq != b->seq ? a->seq < b->seq : a->createdAt < b->createdAt;
    });

    NormalizationState state(options, messages.size());
    // Receipts are gathered up front, so a user message shows the outcome of a receipt that comes later.
    for (const RawChatMessage* message : sorted) {
        ReceiptOf found = receiptOf(*message);
        // If several receipts name the same message, the last one in sorted order replaces the
        // earlier ones.
        if (found.ref && found.receipt)
            state.receipts().insert_or_assign(*found.ref, std::move(*found.receipt));
    }

    for (const RawChatMessage* message : sorted) {
        const std::string& role = message->role;
        // Such a message gets a placeholder item, and its content is not read in this pass.
        if (role == "undecryptable")
            state.append(ChatItem::Undecryptable{message->id});
        else if (role == "user")
            normalizeUser(*message, state);
        else if (role == "agent")
            normalizeAgent(*message, state);
        else if (role == "session")
            normalizeSession(*message, state);
        else
            appendUnknown(state, message->id, role);
    }
    return state.takeItems();
}

// Wraps the one message in a list and reuses the function above, so ordering has no effect here
// and a receipt held in another message cannot be seen.
std::vector<ChatItem> MessageNormalizer::normalize(QByteArrayView decryptedData, const std::string& id,
                                                   std::int64_t seq,
                                                   const std::optional<std::string>& localId,
                                                   std::int64_t createdAt,
                                                   const MessageNormalizationOptions& options) {
    // The size is passed explicitly because the bytes need not end in a zero; the view copies
    // nothing and is used only for parsing.
    const std::string_view text(decryptedData.data(), std::size_t(decryptedData.size()));
    MessageJSONValue value = MessageJSONValue::parse(text);
    MessageJSONValue::Object* object = value.objectValue();
    const std::string* role = stringMember(value, "role");
    // Anything that is not an object with a string "role" yields a single "undecoded" item instead
    // of an empty list, so the message remains visible.
    if (!object || !role)
        return {ChatItem::Unknown{id, "undecoded"}};
    // Content starts out absent and stays so when the object has no such member; the role's
    // handler then deals with that case.
    std::vector<RawChatMessage> messages{RawChatMessage{id, seq, localId, createdAt, *role, std::nullopt}};
    // The content is moved out of the parsed message rather than copied.
    if (auto content = object->find("content"); content != object->end())
        messages.front().content = std::move(content->second);
    return normalize(messages, options);
}

} // namespace KivoKit
