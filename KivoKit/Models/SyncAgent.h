#pragma once

#include "KivoKit/Models/Decoding.h"

#include <QString>

#include <array>
#include <optional>

namespace KivoKit {

// The agent kind of a session, coded as its raw text.
enum class SyncAgent { codex, claude, unknown };

inline constexpr std::array<SyncAgent, 3> allSyncAgents = {SyncAgent::codex, SyncAgent::claude,
                                                           SyncAgent::unknown};

QString rawValue(SyncAgent agent);
// Exact match of the raw text ("codex", "claude", "unknown"), else none.
std::optional<SyncAgent> syncAgentFromRaw(const QString& raw);
// The agent kind a session's "flavor" stands for: lower-cased "claude" or "codex", anything else (or none) is
// unknown.
SyncAgent syncAgentForFlavor(const std::optional<QString>& flavor);

SyncAgent syncAgentFromJson(const nlohmann::json& json, const CodingPath& path = {});
nlohmann::json toJson(SyncAgent agent);

} // namespace KivoKit
