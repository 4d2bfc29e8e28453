/*
 * Builds the chat item list of one normalisation as the dialect functions feed it texts, tool
 * calls, results and receipts. Items and their side data sit in two parallel lists, and the maps
 * for tool calls, approvals and local ids hold positions into them, so nothing may be removed or
 * reordered before the list is handed out. Tool results that come before their call wait in a map
 * until the call is added. The JSON helpers at the top hand out pointers into the messages instead
 * of copies.
 */
#include "KivoKit/Messages/NormalizationState.h"

#include "KivoKit/Messages/EditDiffBuilder.h"
#include "KivoKit/Messages/ToolPresentation.h"

#include <algorithm>

namespace KivoKit {

namespace MessageJson {

// One static instance serves every caller, so a reference to it stays valid for the whole run.
const MessageJSONValue& emptyObject() {
    static const MessageJSONValue empty{MessageJSONValue::Object{}};
    return empty;
}

const MessageJSONValue* member(const MessageJSONValue& object, std::string_view key) {
    return object.find(key);
}

// Null covers both an absent key and a value that is not a string; otherwise the pointer refers
// into the object and lives no longer than it does.
const std::string* stringMember(const MessageJSONValue& object, std::string_view key) {
    const MessageJSONValue* value = object.find(key);
    return value ? value->stringValue() : nullptr;
}

const MessageJSONValue* objectMember(const MessageJSONValue& object, std::string_view key) {
    const MessageJSONValue* value = object.find(key);
    return value && value->isObject() ? value : nullptr;
}

const MessageJSONValue::Array* arrayMember(const MessageJSONValue& object, std::string_view key) {
    const MessageJSONValue* value = object.find(key);
    return value ? value->arrayValue() : nullptr;
}

std::optional<bool> boolMember(const MessageJSONValue& object, std::string_view key) {
    const MessageJSONValue* value = object.find(key);
    return value ? value->boolValue() : std::nullopt;
}

std::optional<std::int64_t> intMember(const MessageJSONValue& object, std::string_view key) {
    const MessageJSONValue* value = object.find(key);
    return value ? value->intValue() : std::nullopt;
}

bool isTrue(const MessageJSONValue& object, std::string_view key) {
    return boolMember(object, key).value_or(false);
}

// Never gives null, so lookups can be chained on data that may be missing: each member of the
// empty object simply reads as absent.
const MessageJSONValue& asObject(const MessageJSONValue* value) {
    return value && value->isObject() ? *value : emptyObject();
}

} // namespace MessageJson

// The options are kept by reference and must outlive the state. The expected count only sizes the
// containers; more entries than that still work.
NormalizationState::NormalizationState(const MessageNormalizationOptions& options,
                                       std::size_t expectedEntries)
    : m_options(options), m_expectedEntries(expectedEntries) {
    m_items.reserve(expectedEntries);
    m_info.reserve(expectedEntries);
    // Sized for a transcript of tool calls, so that a long one is not rehashed as it goes on.
    m_toolIndex.reserve(expectedEntries);
}

// Both lists grow together here, which keeps an item and its side data at the same position.
void NormalizationState::pushEntry(ChatItem item, MessageSendState sendState) {
    // Must run before the item is moved away, and the current size is the position the item is
    // about to get. A second request with the same id does not displace the first.
    if (auto* request = item.get<ChatItem::ApprovalRequest>())
        m_approvalById.try_emplace(request->id, m_items.size());
    m_items.push_back(std::move(item));
    m_info.push_back(EntryInfo{sendState, std::nullopt});
}

void NormalizationState::append(ChatItem item) {
    // Consecutive chunks such as "Hel" and "lo" become one item "Hello" that keeps the first
    // chunk's id. Thinking and plain text are not joined, and any entry in between starts a new
    // item.
    if (const auto* text = item.get<ChatItem::AgentText>(); text && !m_items.empty()) {
        if (auto* last = m_items.back().get<ChatItem::AgentText>();
            last && last->isThinking == text->isThinking) {
            last->text.append(text->text);
            return;
        }
    }
    pushEntry(std::move(item), MessageSendState::delivered);
}

void NormalizationState::appendDirect(ChatItem item) {
    pushEntry(std::move(item), MessageSendState::delivered);
}

// A local id listed as both failed and sending counts as failed, since that set is checked first.
MessageSendState NormalizationState::initialSendState(const std::optional<std::string>& localId) const {
    if (!localId)
        return MessageSendState::delivered;
    if (m_options.failedLocalIds.count(*localId))
        return MessageSendState::failed;
    if (m_options.sendingLocalIds.count(*localId))
        return MessageSendState::sending;
    return MessageSendState::delivered;
}

void NormalizationState::appendUser(ChatItem::UserText item, const std::optional<std::string>& localId) {
    if (localId) {
        if (auto it = m_entryByLocalId.find(*localId); it != m_entryByLocalId.end()) {
            EntryInfo& info = m_info[it->second];
            ChatItem& entry = m_items[it->second];
            // Has to happen before the item is overwritten. If entry "m1" is replaced by "m2" and
            // later by "m3", the kept id stays "m1", so the slot already indexed for receipts
            // remains correct.
            if (!info.entryId && entry.id() != item.id)
                info.entryId = entry.id();
            entry = ChatItem(std::move(item));
            return;
        }
        m_entryByLocalId.emplace(*localId, m_items.size());
    }
    pushEntry(ChatItem(std::move(item)), initialSendState(localId));
}

void NormalizationState::setSendState(const std::string& ref, MessageSendState state,
                                      std::optional<std::string> reason) {
    // Entries appended since the last receipt are not in the table yet, so the lookup below would
    // miss them without this step. A ref that matches no entry is ignored and not remembered.
    indexEntries();
    const std::optional<std::size_t> position = entryWithId(ref);
    if (!position)
        return;
    m_info[*position].sendState = state;
    if (auto* user = m_items[*position].get<ChatItem::UserText>()) {
        user->sendState = state;
        // A reason is stored only with a failure; any other state clears an earlier one.
        user->failureReason = state == MessageSendState::failed ? std::move(reason) : std::nullopt;
    }
}

void NormalizationState::indexEntries() {
    if (m_indexedEntries == m_items.size())
        return;
    // At most half full. Sized at first for every entry still to come, so that a long transcript is not
    // rehashed as it goes on.
    if (2 * m_items.size() > m_entrySlots.size()) {
        std::size_t capacity = 64;
        // The capacity stays a power of two because the probing masks the hash with capacity - 1.
        // With 100 entries expected it doubles from 64 to 256, the first value not below 200.
        while (capacity < 2 * std::max(m_items.size(), m_expectedEntries))
            capacity *= 2;
        std::vector<EntrySlot> slots(capacity);
        for (const EntrySlot& slot : m_entrySlots) {
            if (!slot.position)
                continue;
            // The stored hash places the slot again without reading the id. Ids in the old table
            // are already distinct, so the first free slot will do.
            std::size_t i = slot.hash & (capacity - 1);
            while (slots[i].position)
                i = (i + 1) & (capacity - 1);
            slots[i] = slot;
        }
        m_entrySlots = std::move(slots);
    }
    const std::size_t mask = m_entrySlots.size() - 1;
    for (; m_indexedEntries < m_items.size(); ++m_indexedEntries) {
        const std::string& id = entryId(m_indexedEntries);
        const std::size_t hash = std::hash<std::string_view>()(id);
        std::size_t i = hash & mask;
        bool known = false;
        // Linear probing ends at a free slot, and one always exists because the table is at most
        // half full.
        for (; m_entrySlots[i].position; i = (i + 1) & mask) {
            const EntrySlot& slot = m_entrySlots[i];
            if (slot.hash == hash && entryId(slot.position - 1) == id) {
                known = true; // the first entry with an id keeps it
                break;
            }
        }
        if (!known)
            m_entrySlots[i] = EntrySlot{hash, m_indexedEntries + 1};
    }
}

// Finds only entries that indexEntries has already taken in. The check for an empty table is
// needed because the mask would otherwise wrap round and the loop would read outside the vector.
std::optional<std::size_t> NormalizationState::entryWithId(std::string_view id) const {
    if (m_entrySlots.empty())
        return std::nullopt;
    const std::size_t mask = m_entrySlots.size() - 1;
    const std::size_t hash = std::hash<std::string_view>()(id);
    for (std::size_t i = hash & mask; m_entrySlots[i].position; i = (i + 1) & mask) {
        const EntrySlot& slot = m_entrySlots[i];
        if (slot.hash == hash && entryId(slot.position - 1) == id)
            return slot.position - 1;
    }
    return std::nullopt;
}

// A call id seen before updates its entry in place and keeps that entry's id, status and result; a
// call without a call id always adds a new entry.
void NormalizationState::upsertTool(const std::string& id, const std::string* callId, const std::string& name,
                                    const MessageJSONValue::Object& args, const std::string* description) {
    std::string title = ToolPresentation::toolTitle(name, args);
    std::string summary = description ? *description : ToolPresentation::argumentSummary(name, args);
    std::vector<FileEdit> fileEdits = FileEdits::edits(name, args);

    if (callId) {
        if (auto it = m_toolIndex.find(*callId); it != m_toolIndex.end()) {
            auto* tool = m_items[it->second].get<ChatItem::ToolCall>();
            if (!tool)
                return;
            tool->callId = *callId;
            tool->name = name;
            tool->title = std::move(title);
            tool->argsSummary = std::move(summary);
            // An update that yields no edits leaves those found earlier in place.
            if (!fileEdits.empty())
                tool->fileEdits = std::move(fileEdits);
            return;
        }
    }

    const std::size_t position = m_items.size();
    pushEntry(ChatItem::ToolCall{id, callId ? std::optional<std::string>(*callId) : std::nullopt, name,
                                 std::move(title), std::move(summary), ToolCallStatus::running, std::nullopt,
                                 std::move(fileEdits)},
              MessageSendState::delivered);
    if (!callId)
        return;
    m_toolIndex.emplace(*callId, position);
    if (auto pending = m_pendingToolResults.find(*callId); pending != m_pendingToolResults.end()) {
        // Copied first, because erasing the map element would leave the iterator dangling.
        const PendingResult result = pending->second;
        m_pendingToolResults.erase(pending);
        // The new entry is still running at this point, so the early result is accepted and
        // settles it at once.
        applyResult(position, result.result, result.isError);
    }
}

void NormalizationState::applyResult(std::size_t position, const MessageJSONValue* result, bool isError) {
    auto* tool = m_items[position].get<ChatItem::ToolCall>();
    if (!tool || tool->status != ToolCallStatus::running)
        return; // the first result wins
    // A missing result still ends the call; only the error flag decides between the two final
    // states.
    tool->status = isError ? ToolCallStatus::error : ToolCallStatus::completed;
    tool->resultPreview = ToolPresentation::resultPreview(result);
}

// The call id serves for both lookups, so an approval request is settled even when no tool call
// with that id has been added.
void NormalizationState::completeTool(const std::string* callId, const MessageJSONValue* result, bool isError,
                                      const std::optional<ApprovalOutcome>& approval) {
    if (approval)
        completeApproval(callId, *approval);
    if (!callId)
        return;
    if (auto it = m_toolIndex.find(*callId); it != m_toolIndex.end()) {
        applyResult(it->second, result, isError);
        return;
    }
    // Held until the call arrives; of several early results the last one is applied.
    m_pendingToolResults.insert_or_assign(*callId, PendingResult{result, isError});
}

// An outcome for an id without a request so far is dropped, unlike an early tool result, which is
// held.
void NormalizationState::completeApproval(const std::string* id, const ApprovalOutcome& outcome) {
    if (!id)
        return;
    auto it = m_approvalById.find(*id);
    if (it == m_approvalById.end())
        return;
    if (auto* request = m_items[it->second].get<ChatItem::ApprovalRequest>())
        request->state = outcome.state;
}

// An outcome filed under the request id wins over one filed under the tool use id; with neither,
// the request is pending.
ApprovalOutcome NormalizationState::approvalState(const std::string& requestId,
                                                  const std::string* toolUseId) const {
    if (auto it = m_options.approvalOutcomes.find(requestId); it != m_options.approvalOutcomes.end())
        return it->second;
    if (toolUseId) {
        if (auto it = m_options.approvalOutcomes.find(*toolUseId); it != m_options.approvalOutcomes.end())
            return it->second;
    }
    return ApprovalOutcome{ApprovalState::pending, std::nullopt};
}

// The last call on a state: the maps still hold positions into the list given away here, so
// nothing may be added or looked up afterwards.
std::vector<ChatItem> NormalizationState::takeItems() {
    m_info.clear();
    return std::move(m_items);
}

} // namespace KivoKit
