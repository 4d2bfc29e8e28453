#pragma once

#include "KivoKit/Support/JsonValue.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace KivoKit {

// The content of a decrypted chat message: free-form JSON with integers kept apart from doubles.
using MessageJSONValue = JsonValue;

// String enumerations: each case's raw text is its name. fromRawValue matches exactly and case-sensitively.
enum class ToolCallStatus { running, completed, error };
enum class ApprovalState { pending, approved, denied, canceled };
enum class ChatEventKind { turnStart, turnEnd, stopped, service };
enum class MessageSendState { sending, delivered, failed };

std::string_view rawValue(ToolCallStatus value);
std::string_view rawValue(ApprovalState value);
std::string_view rawValue(ChatEventKind value);
std::string_view rawValue(MessageSendState value);

template <typename Enum> std::optional<Enum> fromRawValue(std::string_view raw);
template <> std::optional<ToolCallStatus> fromRawValue<ToolCallStatus>(std::string_view raw);
template <> std::optional<ApprovalState> fromRawValue<ApprovalState>(std::string_view raw);
template <> std::optional<ChatEventKind> fromRawValue<ChatEventKind>(std::string_view raw);
template <> std::optional<MessageSendState> fromRawValue<MessageSendState>(std::string_view raw);

// One file a tool call changes. `diff` holds diff lines (" ", "-", "+" markers) without headers.
struct FileEdit {
    std::string path;
    std::int64_t added = 0;
    std::int64_t removed = 0;
    std::optional<std::string> diff;

    bool operator==(const FileEdit&) const = default;
};

// The chat model's outcome of a permission request.
struct ApprovalOutcome {
    ApprovalState state = ApprovalState::pending;
    std::optional<std::string> reason;

    bool operator==(const ApprovalOutcome&) const = default;
};

// One entry of a chat list. Every case carries its id first; id() is the identity a chat view uses.
class ChatItem {
public:
    struct UserText {
        std::string id;
        std::string text;
        std::optional<std::string> localId;
        MessageSendState sendState = MessageSendState::delivered;
        std::optional<std::string> failureReason; // only when sending failed
        bool operator==(const UserText&) const = default;
    };
    struct AgentText {
        std::string id;
        std::string text;
        bool isThinking = false;
        bool operator==(const AgentText&) const = default;
    };
    struct ToolCall {
        std::string id;
        std::optional<std::string> callId;
        std::string name;
        std::string title;
        std::string argsSummary;
        ToolCallStatus status = ToolCallStatus::running;
        std::optional<std::string> resultPreview;
        std::vector<FileEdit> fileEdits;
        bool operator==(const ToolCall&) const = default;
    };
    struct Attachment {
        std::string id;
        std::string name;
        std::int64_t size = 0;
        std::optional<std::int64_t> width;
        std::optional<std::int64_t> height;
        std::string ref;
        bool operator==(const Attachment&) const = default;
    };
    struct ApprovalRequest {
        std::string id;
        std::string tool;
        std::string argsSummary;
        ApprovalState state = ApprovalState::pending;
        bool operator==(const ApprovalRequest&) const = default;
    };
    struct Event {
        std::string id;
        ChatEventKind kind = ChatEventKind::service;
        std::string text;
        bool operator==(const Event&) const = default;
    };
    struct Undecryptable {
        std::string id;
        bool operator==(const Undecryptable&) const = default;
    };
    struct Unknown {
        std::string id;
        std::string rawType;
        bool operator==(const Unknown&) const = default;
    };

    // Cases in declaration order; kind() indexes them.
    enum class Kind {
        userText,
        agentText,
        toolCall,
        attachment,
        approvalRequest,
        event,
        undecryptable,
        unknown
    };
    using Value = std::variant<UserText, AgentText, ToolCall, Attachment, ApprovalRequest, Event,
                               Undecryptable, Unknown>;

    ChatItem(UserText v) : m_value(std::move(v)) {}
    ChatItem(AgentText v) : m_value(std::move(v)) {}
    ChatItem(ToolCall v) : m_value(std::move(v)) {}
    ChatItem(Attachment v) : m_value(std::move(v)) {}
    ChatItem(ApprovalRequest v) : m_value(std::move(v)) {}
    ChatItem(Event v) : m_value(std::move(v)) {}
    ChatItem(Undecryptable v) : m_value(std::move(v)) {}
    ChatItem(Unknown v) : m_value(std::move(v)) {}

    Kind kind() const { return Kind(m_value.index()); }
    const std::string& id() const;

    template <typename T> const T* get() const { return std::get_if<T>(&m_value); }
    template <typename T> T* get() { return std::get_if<T>(&m_value); }
    const Value& value() const { return m_value; }

    bool operator==(const ChatItem&) const = default;

private:
    Value m_value;
};

// A RawChatMessage could not be read from JSON: a required key is missing, a key holds a value of another
// type, or the content is not a JSON value the toolkit can hold.
struct ChatMessageDecodingError : std::runtime_error {
    enum class Code { keyNotFound, typeMismatch, dataCorrupted };
    ChatMessageDecodingError(Code c, std::string k);
    Code code;
    std::string key;
};

// One decrypted message of a session's timeline: the normaliser's input.
struct RawChatMessage {
    std::string id;
    std::int64_t seq = 0;
    std::optional<std::string> localId;
    std::int64_t createdAt = 0; // only orders messages of equal seq
    std::string role;
    std::optional<MessageJSONValue> content;

    bool operator==(const RawChatMessage&) const = default;

    // "id", "seq", "createdAt" and "role" are required; "localId" and "content" may be missing or null.
    // Throws ChatMessageDecodingError.
    static RawChatMessage fromJson(const nlohmann::json& json);
    // Leaves out "localId" and "content" when absent.
    nlohmann::json toJson() const;
};

// What the caller knows that the transcript does not say.
struct MessageNormalizationOptions {
    std::unordered_set<std::string> sendingLocalIds;
    std::unordered_set<std::string> failedLocalIds;
    std::unordered_map<std::string, ApprovalOutcome> approvalOutcomes; // by request id or tool use id

    bool operator==(const MessageNormalizationOptions&) const = default;
};

} // namespace KivoKit

// The string enumerations hash as their raw texts.
template <> struct std::hash<KivoKit::ToolCallStatus> {
    std::size_t operator()(KivoKit::ToolCallStatus v) const noexcept {
        return std::hash<std::string_view>()(KivoKit::rawValue(v));
    }
};
template <> struct std::hash<KivoKit::ApprovalState> {
    std::size_t operator()(KivoKit::ApprovalState v) const noexcept {
        return std::hash<std::string_view>()(KivoKit::rawValue(v));
    }
};
template <> struct std::hash<KivoKit::ChatEventKind> {
    std::size_t operator()(KivoKit::ChatEventKind v) const noexcept {
        return std::hash<std::string_view>()(KivoKit::rawValue(v));
    }
};
template <> struct std::hash<KivoKit::MessageSendState> {
    std::size_t operator()(KivoKit::MessageSendState v) const noexcept {
        return std::hash<std::string_view>()(KivoKit::rawValue(v));
    }
};
