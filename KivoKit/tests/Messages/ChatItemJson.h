#pragma once

// A JSON form of chat items for fixture files and readable test failures:
// {"kind": "toolCall", "id": ..., <the case's fields>}; absent optional fields are left out.

#include "KivoKit/Messages/ChatModel.h"

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace KivoKitTest {

nlohmann::json chatItemToJson(const KivoKit::ChatItem& item);
KivoKit::ChatItem chatItemFromJson(const nlohmann::json& json);
std::vector<KivoKit::ChatItem> chatItemsFromJson(const nlohmann::json& json);
nlohmann::json chatItemsToJson(const std::vector<KivoKit::ChatItem>& items);
KivoKit::MessageNormalizationOptions optionsFromJson(const nlohmann::json& json);
std::vector<KivoKit::RawChatMessage> messagesFromJson(const nlohmann::json& json);

// Builds a message from a JSON object literal; content and localId are taken when present.
KivoKit::RawChatMessage message(const std::string& id, std::int64_t seq, const std::string& role,
                                const nlohmann::json& content, std::int64_t createdAt = 0,
                                std::optional<std::string> localId = std::nullopt);
KivoKit::MessageJSONValue jsonValue(const char* text);

} // namespace KivoKitTest

namespace KivoKit {
void PrintTo(const ChatItem& item, std::ostream* os);
void PrintTo(const FileEdit& edit, std::ostream* os);
} // namespace KivoKit
