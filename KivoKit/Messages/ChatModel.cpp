/*
 * Translates the chat model's enumerations to and from their raw texts, and raw messages to and
 * from JSON. One constant table per enumeration serves both directions, so the two cannot drift
 * apart. Decoding reads key by key through small helpers that return a typed value or throw
 * ChatMessageDecodingError with the key at fault. The first bad key in reading order ends it, and
 * no half-filled message comes out.
 */
#include "KivoKit/Messages/ChatModel.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace KivoKit {

namespace {

// Scans the rows for an exact match, so "Running" or an empty text finds nothing in the tables
// below.
template <typename Enum, std::size_t N>
std::optional<Enum> lookup(const std::array<std::pair<Enum, std::string_view>, N>& table,
                           std::string_view raw) {
    for (const auto& [value, text] : table)
        if (text == raw)
            return value;
    return std::nullopt;
}

// The view points at a string literal in the table and stays valid for the whole run. A case
// without a row yields an empty view, not an error.
template <typename Enum, std::size_t N>
std::string_view rawOf(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
    for (const auto& [candidate, text] : table)
        if (candidate == value)
            return text;
    return {};
}

// The row count is written out here and in the tables that follow. An extra row without a higher
// count fails to compile; a higher count without a row leaves an empty text paired with the first
// case, which lookup() would then match.
constexpr std::array<std::pair<ToolCallStatus, std::string_view>, 3> toolCallStatusTexts{{
    {ToolCallStatus::running, "running"},
    {ToolCallStatus::completed, "completed"},
    {ToolCallStatus::error, "error"},
}};
constexpr std::array<std::pair<ApprovalState, std::string_view>, 4> approvalStateTexts{{
    {ApprovalState::pending, "pending"},
    {ApprovalState::approved, "approved"},
    {ApprovalState::denied, "denied"},
    {ApprovalState::canceled, "canceled"},
}};
constexpr std::array<std::pair<ChatEventKind, std::string_view>, 4> chatEventKindTexts{{
    {ChatEventKind::turnStart, "turnStart"},
    {ChatEventKind::turnEnd, "turnEnd"},
    {ChatEventKind::stopped, "stopped"},
    {ChatEventKind::service, "service"},
}};
constexpr std::array<std::pair<MessageSendState, std::string_view>, 3> messageSendStateTexts{{
    {MessageSendState::sending, "sending"},
    {MessageSendState::delivered, "delivered"},
    {MessageSendState::failed, "failed"},
}};

// An empty key with typeMismatch stands for the message itself not being an object.
std::string describe(ChatMessageDecodingError::Code code, const std::string& key) {
    switch (code) {
    case ChatMessageDecodingError::Code::keyNotFound:
        return "No value for the key \"" + key + "\"";
    case ChatMessageDecodingError::Code::typeMismatch:
        return key.empty() ? std::string("Expected a JSON object") : "Wrong type for the key \"" + key + "\"";
    case ChatMessageDecodingError::Code::dataCorrupted:
        return "Unsupported JSON value under the key \"" + key + "\"";
    }
    return {};
}

// Points into `object` without copying, so the result lasts only as long as that object is
// unchanged. Null means the key is missing; a JSON null comes back as a valid pointer, which is
// why callers test for both.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Turns the JSON layer's exception into this model's own, naming the key it was called with even
// if the unsupported value sits deeper inside.
JsonValue decodeValue(const nlohmann::json& json, const char* key) {
    try {
        return JsonValue::fromJson(json);
    } catch (const UnsupportedJsonValue&) {
        throw ChatMessageDecodingError(ChatMessageDecodingError::Code::dataCorrupted, key);
    }
}

// A missing key and a null both count as keyNotFound, while an empty string is accepted.
std::string requiredString(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = member(object, key);
    if (!value || value->is_null())
        throw ChatMessageDecodingError(ChatMessageDecodingError::Code::keyNotFound, key);
    if (!value->is_string())
        throw ChatMessageDecodingError(ChatMessageDecodingError::Code::typeMismatch, key);
    return value->get<std::string>();
}

std::int64_t requiredInteger(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = member(object, key);
    if (!value || value->is_null())
        throw ChatMessageDecodingError(ChatMessageDecodingError::Code::keyNotFound, key);
    // Whole numbers within the 64-bit range are integers also when written as 1.0 or 2e3.
    const JsonValue decoded = value->is_number() ? decodeValue(*value, key) : JsonValue();
    // A value that is not a number arrives here as a default JsonValue, so a quoted "5" is a
    // typeMismatch, as is 1.5.
    if (!decoded.isInt())
        throw ChatMessageDecodingError(ChatMessageDecodingError::Code::typeMismatch, key);
    return *decoded.intValue();
}

} // namespace

// The hash specialisations in the header also go through these overloads, so changing a raw text
// changes the hash.
std::string_view rawValue(ToolCallStatus value) {
    return rawOf(toolCallStatusTexts, value);
}
std::string_view rawValue(ApprovalState value) {
    return rawOf(approvalStateTexts, value);
}
std::string_view rawValue(ChatEventKind value) {
    return rawOf(chatEventKindTexts, value);
}
std::string_view rawValue(MessageSendState value) {
    return rawOf(messageSendStateTexts, value);
}

template <> std::optional<ToolCallStatus> fromRawValue<ToolCallStatus>(std::string_view raw) {
    return lookup(toolCallStatusTexts, raw);
}
template <> std::optional<ApprovalState> fromRawValue<ApprovalState>(std::string_view raw) {
    return lookup(approvalStateTexts, raw);
}
template <> std::optional<ChatEventKind> fromRawValue<ChatEventKind>(std::string_view raw) {
    return lookup(chatEventKindTexts, raw);
}
template <> std::optional<MessageSendState> fromRawValue<MessageSendState>(std::string_view raw) {
    return lookup(messageSendStateTexts, raw);
}

// The spelled-out return type matters: without it the lambda would return a copy, and id() a
// dangling reference. Every alternative needs a string member `id` for this to compile.
const std::string& ChatItem::id() const {
    return std::visit([](const auto& item) -> const std::string& { return item.id; }, m_value);
}

// The base is initialised before the members, so describe() reads `k` before it is moved from.
ChatMessageDecodingError::ChatMessageDecodingError(Code c, std::string k)
    : std::runtime_error(describe(c, k)), code(c), key(std::move(k)) {}

RawChatMessage RawChatMessage::fromJson(const nlohmann::json& json) {
    if (!json.is_object())
        throw ChatMessageDecodingError(ChatMessageDecodingError::Code::typeMismatch, {});
    RawChatMessage message;
    message.id = requiredString(json, "id");
    message.seq = requiredInteger(json, "seq");
    message.createdAt = requiredInteger(json, "createdAt");
    message.role = requiredString(json, "role");
    if (const nlohmann::json* localId = member(json, "localId"); localId && !localId->is_null()) {
        if (!localId->is_string())
            throw ChatMessageDecodingError(ChatMessageDecodingError::Code::typeMismatch, "localId");
        message.localId = localId->get<std::string>();
    }
    if (const nlohmann::json* content = member(json, "content"); content && !content->is_null())
        message.content = decodeValue(*content, "content");
    return message;
}

// Keys come out sorted, whatever the order of these assignments, because nlohmann::json keeps
// objects in an ordered map.
nlohmann::json RawChatMessage::toJson() const {
    nlohmann::json json = nlohmann::json::object();
    json["id"] = id;
    json["seq"] = seq;
    if (localId)
        json["localId"] = *localId;
    json["createdAt"] = createdAt;
    json["role"] = role;
    if (content)
        json["content"] = content->toJson();
    return json;
}

} // namespace KivoKit
