#pragma once

#include "KivoKit/Messages/ChatModel.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The display texts of a tool call: title, argument summary and result preview, and the permission outcome
// carried by a tool result. Internal to the normaliser; an absent value is passed as nullptr.
namespace KivoKit::ToolPresentation {

using ArgumentMap = MessageJSONValue::Object;

// The path the arguments name first: a non-empty path member, else the smallest key of a change map.
std::optional<std::string> firstPath(const ArgumentMap& args);
// The texts of the array member "paths"; absent when there is no such array.
std::optional<std::vector<std::string>> pathList(const ArgumentMap& args);
// The last component of a path.
std::string displayName(std::string_view path);
std::string toolTitle(std::string_view name, const ArgumentMap& args);
std::string summaryText(const MessageJSONValue* value, std::string_view fallback);
std::string argumentSummary(std::string_view name, const ArgumentMap& args);
std::optional<std::string> resultPreview(const MessageJSONValue* result);
std::optional<ApprovalOutcome> approvalOutcome(const MessageJSONValue* value);

// The shortest decimal text that reads back as the same double; whole numbers keep ".0".
std::string formatDouble(double value);

} // namespace KivoKit::ToolPresentation
