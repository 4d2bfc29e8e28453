/*
 * Converts chat items to and from JSON so that tests can read expectations from data and print
 * items as text. A "kind" text picks the case in both directions, enumerations travel as their raw
 * texts, and absent optionals are left out when writing. Reading is stricter: a missing required
 * key or an unmatched enumeration text throws, while a missing or null optional becomes nullopt.
 * The remaining functions build raw messages and normalization options from JSON, and the PrintTo
 * overloads feed the same JSON text to test output.
 */
#include "ChatItemJson.h"

#include <stdexcept>

using KivoKit::ChatItem;
using nlohmann::json;

namespace KivoKitTest {

namespace {

template <typename T> void putOptional(json& out, const char* key, const std::optional<T>& value) {
    if (value)
        out[key] = *value;
}

// A missing key and an explicit null both give nullopt. A present value of the wrong type still
// throws from get, so a mistyped field is not mistaken for an absent one.
template <typename T> std::optional<T> optionalAt(const json& in, const char* key) {
    auto it = in.find(key);
    if (it == in.end() || it->is_null())
        return std::nullopt;
    return it->get<T>();
}

// Two failures are possible: at() throws when the key is missing, and the runtime_error names the
// key when its text matches no enumerator. Raw texts match exactly, so a status of "Completed"
// throws where "completed" is read.
template <typename Enum> Enum enumAt(const json& in, const char* key) {
    const auto value = KivoKit::fromRawValue<Enum>(in.at(key).get<std::string>());
    if (!value)
        throw std::runtime_error("bad enumeration text under " + std::string(key));
    return *value;
}

json fileEditToJson(const KivoKit::FileEdit& edit) {
    json out{{"path", edit.path}, {"added", edit.added}, {"removed", edit.removed}};
    putOptional(out, "diff", edit.diff);
    return out;
}

} // namespace

// At most one get returns a pointer, so one branch fills the object; if none did, the result would
// stay JSON null. The keys written here are the ones chatItemFromJson looks up, so a renamed key
// must change in both functions.
json chatItemToJson(const ChatItem& item) {
    json out;
    if (auto* v0 = item.get<ChatItem::UserText>()) {
        const auto* v = v0;
        out = {{"kind", "userText"},
               {"id", v->id},
               {"text", v->text},
               {"sendState", KivoKit::rawValue(v->sendState)}};
        // Optionals go in after the braced assignment, because that assignment replaces the whole
        // value and would drop keys set earlier.
        putOptional(out, "localId", v->localId);
        putOptional(out, "failureReason", v->failureReason);
    } else if (auto* v1 = item.get<ChatItem::AgentText>()) {
        const auto* v = v1;
        out = {{"kind", "agentText"}, {"id", v->id}, {"text", v->text}, {"isThinking", v->isThinking}};
    } else if (auto* v2 = item.get<ChatItem::ToolCall>()) {
        const auto* v = v2;
        out = {{"kind", "toolCall"},
               {"id", v->id},
               {"name", v->name},
               {"title", v->title},
               {"argsSummary", v->argsSummary},
               {"status", KivoKit::rawValue(v->status)},
               {"fileEdits", json::array()}};
        putOptional(out, "callId", v->callId);
        putOptional(out, "resultPreview", v->resultPreview);
        // The array was created empty above, so a call without edits is written with [] and not
        // without the key.
        for (const auto& edit : v->fileEdits)
            out["fileEdits"].push_back(fileEditToJson(edit));
    } else if (auto* v3 = item.get<ChatItem::Attachment>()) {
        const auto* v = v3;
        out = {{"kind", "attachment"}, {"id", v->id}, {"name", v->name}, {"size", v->size}, {"ref", v->ref}};
        putOptional(out, "width", v->width);
        putOptional(out, "height", v->height);
    } else if (auto* v4 = item.get<ChatItem::ApprovalRequest>()) {
        const auto* v = v4;
        out = {{"kind", "approvalRequest"},
               {"id", v->id},
               {"tool", v->tool},
               {"argsSummary", v->argsSummary},
               {"state", KivoKit::rawValue(v->state)}};
    } else if (auto* v5 = item.get<ChatItem::Event>()) {
        const auto* v = v5;
        // The event's own kind is stored as "eventKind" because "kind" already holds the case tag.
        out = {
            {"kind", "event"}, {"id", v->id}, {"eventKind", KivoKit::rawValue(v->kind)}, {"text", v->text}};
    } else if (auto* v6 = item.get<ChatItem::Undecryptable>()) {
        const auto* v = v6;
        out = {{"kind", "undecryptable"}, {"id", v->id}};
    } else if (auto* v7 = item.get<ChatItem::Unknown>()) {
        const auto* v = v7;
        out = {{"kind", "unknown"}, {"id", v->id}, {"rawType", v->rawType}};
    }
    return out;
}

// The kind and id are read first since each case needs them, so a missing id is reported even when
// the kind is unknown too. The cases are filled by position, which ties these lists to the field
// order declared in ChatItem.
ChatItem chatItemFromJson(const json& in) {
    const std::string kind = in.at("kind").get<std::string>();
    const std::string id = in.at("id").get<std::string>();
    if (kind == "userText")
        return ChatItem::UserText{
            id, in.at("text").get<std::string>(), optionalAt<std::string>(in, "localId"),
            enumAt<KivoKit::MessageSendState>(in, "sendState"), optionalAt<std::string>(in, "failureReason")};
    if (kind == "agentText")
        return ChatItem::AgentText{id, in.at("text").get<std::string>(), in.at("isThinking").get<bool>()};
    if (kind == "toolCall") {
        ChatItem::ToolCall tool{id,
                                optionalAt<std::string>(in, "callId"),
                                in.at("name").get<std::string>(),
                                in.at("title").get<std::string>(),
                                in.at("argsSummary").get<std::string>(),
                                enumAt<KivoKit::ToolCallStatus>(in, "status"),
                                optionalAt<std::string>(in, "resultPreview"),
                                {}};
        // A missing "fileEdits" counts as an empty list, so hand-written data may omit it although
        // chatItemToJson writes it.
        const json edits = in.value("fileEdits", json::array());
        for (const auto& edit : edits)
            tool.fileEdits.push_back(
                {edit.at("path").get<std::string>(), edit.at("added").get<std::int64_t>(),
                 edit.at("removed").get<std::int64_t>(), optionalAt<std::string>(edit, "diff")});
        return tool;
    }
    if (kind == "attachment")
        return ChatItem::Attachment{id,
                                    in.at("name").get<std::string>(),
                                    in.at("size").get<std::int64_t>(),
                                    optionalAt<std::int64_t>(in, "width"),
                                    optionalAt<std::int64_t>(in, "height"),
                                    in.at("ref").get<std::string>()};
    if (kind == "approvalRequest")
        return ChatItem::ApprovalRequest{id, in.at("tool").get<std::string>(),
                                         in.at("argsSummary").get<std::string>(),
                                         enumAt<KivoKit::ApprovalState>(in, "state")};
    if (kind == "event")
        return ChatItem::Event{id, enumAt<KivoKit::ChatEventKind>(in, "eventKind"),
                               in.at("text").get<std::string>()};
    if (kind == "undecryptable")
        return ChatItem::Undecryptable{id};
    if (kind == "unknown")
        return ChatItem::Unknown{id, in.at("rawType").get<std::string>()};
    // This is reached for a tag outside the list above. The tag "unknown" is a valid case of its
    // own and does not end here.
    throw std::runtime_error("unknown chat item kind " + kind);
}

// Order is kept, and the first bad element throws, so no partial list is returned.
std::vector<ChatItem> chatItemsFromJson(const json& in) {
    std::vector<ChatItem> items;
    for (const auto& element : in)
        items.push_back(chatItemFromJson(element));
    return items;
}

// Starting from json::array() makes an empty vector come out as [] and not as null.
json chatItemsToJson(const std::vector<ChatItem>& items) {
    json out = json::array();
    for (const auto& item : items)
        out.push_back(chatItemToJson(item));
    return out;
}

// Each of the three keys may be missing and then leaves its collection as default-constructed, so
// test data names only the options it needs.
KivoKit::MessageNormalizationOptions optionsFromJson(const json& in) {
    KivoKit::MessageNormalizationOptions options;
    const json sending = in.value("sendingLocalIds", json::array());
    for (const auto& id : sending)
        options.sendingLocalIds.insert(id.get<std::string>());
    const json failed = in.value("failedLocalIds", json::array());
    for (const auto& id : failed)
        options.failedLocalIds.insert(id.get<std::string>());
    // The copy needs a name: items() only refers to the object it walks, so the object must
    // outlive the loop. Within an outcome "state" is required and "reason" is not.
    const json outcomes = in.value("approvalOutcomes", json::object());
    for (const auto& [key, outcome] : outcomes.items())
        options.approvalOutcomes[key] = {enumAt<KivoKit::ApprovalState>(outcome, "state"),
                                         optionalAt<std::string>(outcome, "reason")};
    return options;
}

std::vector<KivoKit::RawChatMessage> messagesFromJson(const json& in) {
    std::vector<KivoKit::RawChatMessage> messages;
    for (const auto& element : in)
        messages.push_back(KivoKit::RawChatMessage::fromJson(element));
    return messages;
}

// A JSON null as content gives a message with no content at all, so this helper cannot build a
// message whose content is present but null.
KivoKit::RawChatMessage message(const std::string& id, std::int64_t seq, const std::string& role,
                                const json& content, std::int64_t createdAt,
                                std::optional<std::string> localId) {
    return KivoKit::RawChatMessage{
        id,
        seq,
        std::move(localId),
        createdAt,
        role,
        content.is_null() ? std::nullopt : std::optional(KivoKit::MessageJSONValue::fromJson(content))};
}

KivoKit::MessageJSONValue jsonValue(const char* text) {
    return KivoKit::MessageJSONValue::parse(text);
}

} // namespace KivoKitTest

namespace KivoKit {
// The overloads sit in the namespace of the printed types because GoogleTest finds PrintTo by
// argument-dependent lookup.
void PrintTo(const ChatItem& item, std::ostream* os) {
    *os << KivoKitTest::chatItemToJson(item).dump();
}
// Wraps the edit in an otherwise blank tool call and prints entry 0 of its "fileEdits", so an edit
// looks the same alone as inside an item.
void PrintTo(const FileEdit& edit, std::ostream* os) {
    *os << KivoKitTest::chatItemToJson(ChatItem::ToolCall{"", {}, "", "", "", {}, {}, {edit}})["fileEdits"][0]
               .dump();
}
} // namespace KivoKit
