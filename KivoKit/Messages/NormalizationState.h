#pragma once

// Internal to the chat normaliser: member access on transcript JSON, the working state of one normalisation
// and the dialect entry points.

#include "KivoKit/Messages/ChatModel.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace KivoKit::MessageJson {

using Object = MessageJSONValue::Object;

// The shared empty object that stands in for data that is absent or not an object.
const MessageJSONValue& emptyObject();

// Members of an object by case; nothing is converted and a member of another case counts as absent.
const MessageJSONValue* member(const MessageJSONValue& object, std::string_view key);
const std::string* stringMember(const MessageJSONValue& object, std::string_view key);
const MessageJSONValue* objectMember(const MessageJSONValue& object, std::string_view key);
const MessageJSONValue::Array* arrayMember(const MessageJSONValue& object, std::string_view key);
std::optional<bool> boolMember(const MessageJSONValue& object, std::string_view key);
std::optional<std::int64_t> intMember(const MessageJSONValue& object, std::string_view key);
// True only for a boolean member that is true.
bool isTrue(const MessageJSONValue& object, std::string_view key);

// The value when it is an object, else the empty object.
const MessageJSONValue& asObject(const MessageJSONValue* value);

inline std::string stringOr(const std::string* text, std::string_view fallback) {
    return text ? *text : std::string(fallback);
}

} // namespace KivoKit::MessageJson

namespace KivoKit {

struct SendReceipt {
    MessageSendState state = MessageSendState::delivered;
    std::optional<std::string> reason;
    bool operator==(const SendReceipt&) const = default;
};

// The working state of one normalisation. Entries are only appended or changed in place, so positions stay
// valid. Results and arguments are referenced, not copied: they point into the messages being normalised,
// which outlive the state.
class NormalizationState {
public:
    NormalizationState(const MessageNormalizationOptions& options, std::size_t expectedEntries);

    const MessageNormalizationOptions& options() const { return m_options; }
    std::unordered_map<std::string, SendReceipt>& receipts() { return m_receipts; }

    // Appends the item, or extends the last entry's agent text when both are agent text of the same kind.
    void append(ChatItem item);
    // Appends without merging.
    void appendDirect(ChatItem item);
    // Appends a user entry, or replaces the item of the entry that already carries the local id.
    void appendUser(ChatItem::UserText item, const std::optional<std::string>& localId);
    // The send state of a user message from the options alone.
    MessageSendState initialSendState(const std::optional<std::string>& localId) const;
    void setSendState(const std::string& ref, MessageSendState state, std::optional<std::string> reason);

    void upsertTool(const std::string& id, const std::string* callId, const std::string& name,
                    const MessageJSONValue::Object& args, const std::string* description);
    void completeTool(const std::string* callId, const MessageJSONValue* result, bool isError,
                      const std::optional<ApprovalOutcome>& approval);
    void completeApproval(const std::string* id, const ApprovalOutcome& outcome);
    ApprovalOutcome approvalState(const std::string& requestId, const std::string* toolUseId) const;

    std::vector<ChatItem> takeItems();

private:
    // Per-entry data beside the chat item; the items live in their own list so the result is handed out
    // whole.
    struct EntryInfo {
        MessageSendState sendState = MessageSendState::delivered;
        // The id receipts find the entry by, kept only when the item was replaced under another id.
        std::optional<std::string> entryId;
    };
    struct PendingResult {
        const MessageJSONValue* result = nullptr;
        bool isError = false;
    };
    // The first entry per entry id, for receipts. Open addressing over the ids' hashes with the ids left in
    // the entries: indexing a long transcript then costs no allocation per entry.
    struct EntrySlot {
        std::size_t hash = 0;
        std::size_t position = 0; // the entry's position + 1; 0 for a free slot
    };

    void pushEntry(ChatItem item, MessageSendState sendState);
    // Indexes the entries appended since the last call; an entry's id does not change once appended.
    void indexEntries();
    std::optional<std::size_t> entryWithId(std::string_view id) const;
    void applyResult(std::size_t position, const MessageJSONValue* result, bool isError);

    const std::string& entryId(std::size_t position) const {
        return m_info[position].entryId ? *m_info[position].entryId : m_items[position].id();
    }

    const MessageNormalizationOptions& m_options;
    std::size_t m_expectedEntries = 0;
    std::vector<ChatItem> m_items;
    std::vector<EntryInfo> m_info;
    std::unordered_map<std::string, std::size_t> m_toolIndex;
    std::unordered_map<std::string, PendingResult> m_pendingToolResults;
    std::unordered_map<std::string, SendReceipt> m_receipts;
    std::unordered_map<std::string, std::size_t> m_entryByLocalId;
    std::unordered_map<std::string, std::size_t> m_approvalById; // first approval request per id
    // First entry per id, brought up to date when a receipt is applied in-line.
    std::vector<EntrySlot> m_entrySlots;
    std::size_t m_indexedEntries = 0;
};

namespace NormalizerDialects {

// The user-message rule: send state from the options, overridden by a receipt for the message id.
void normalizeUserText(const std::string& id, const std::optional<std::string>& localId, std::string text,
                       NormalizationState& state);
void normalizeEnvelope(const RawChatMessage& raw, const MessageJSONValue& envelope,
                       NormalizationState& state);
void normalizeClaudeOutput(const RawChatMessage& raw, const MessageJSONValue& content,
                           NormalizationState& state);
void normalizeCodex(const RawChatMessage& raw, const MessageJSONValue* data, NormalizationState& state);
void normalizeACP(const RawChatMessage& raw, const MessageJSONValue* data, NormalizationState& state);

} // namespace NormalizerDialects

} // namespace KivoKit
