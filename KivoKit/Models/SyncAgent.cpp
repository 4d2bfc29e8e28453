/*
 * Converts the agent kind to and from text, strictly for its own coded value and leniently for a
 * session's flavor. rawValue() holds the spellings that the strict direction compares against.
 */
#include "KivoKit/Models/SyncAgent.h"

namespace KivoKit {

QString rawValue(SyncAgent agent) {
    switch (agent) {
    case SyncAgent::codex:
        return QStringLiteral("codex");
    case SyncAgent::claude:
        return QStringLiteral("claude");
    case SyncAgent::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

std::optional<SyncAgent> syncAgentFromRaw(const QString& raw) {
    // A new kind must also join allSyncAgents, or its text will not be recognised here.
    for (SyncAgent agent : allSyncAgents)
        if (rawValue(agent) == raw)
            return agent;
    return std::nullopt;
}

SyncAgent syncAgentForFlavor(const std::optional<QString>& flavor) {
    if (!flavor)
        return SyncAgent::unknown;
    const QString lowered = flavor->toLower();
    if (lowered == QLatin1String("claude"))
        return SyncAgent::claude;
    if (lowered == QLatin1String("codex"))
        return SyncAgent::codex;
    return SyncAgent::unknown;
}

SyncAgent syncAgentFromJson(const nlohmann::json& json, const CodingPath& path) {
    const QString raw = Json::readString(json, path);
    // "unknown" is a valid value and decodes; "Claude" throws, although syncAgentForFlavor would
    // accept it.
    if (auto agent = syncAgentFromRaw(raw))
        return *agent;
    throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                        "Cannot initialize SyncAgent from invalid String value " + raw.toStdString());
}

nlohmann::json toJson(SyncAgent agent) {
    return Json::text(rawValue(agent));
}

} // namespace KivoKit
