#pragma once

// Agent modes: the tables a client offers (permission modes, models, reasoning efforts per agent), the CLI
// version gate of the "auto" permission mode, the permission modes a single message can carry, and the
// metadata that travels inside an encrypted user message.

#include "KivoKit/Models/Decoding.h"
#include "KivoKit/Models/Metadata.h"
#include "KivoKit/Models/SyncAgent.h"

#include <QHashFunctions>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace KivoKit {

// One row of a mode table.
struct AgentModeOption {
    QString key;         // stored and sent
    QString name;        // short label
    QString description; // one line for the user
    friend bool operator==(const AgentModeOption&, const AgentModeOption&) = default;
};

using AgentModeTable = std::vector<AgentModeOption>;

// Semantic-version precedence: the sign orders left against right (build metadata ignored, a pre-release is
// lower than its release). Never fails; a text that is not a version gives whatever numbers it holds.
std::int64_t compareVersions(const QString& left, const QString& right);

namespace AgentModeCatalog {

AgentModeTable claudePermissionModes();
AgentModeTable codexPermissionModes();
AgentModeTable claudeModels();
AgentModeTable codexModels();
const AgentModeTable& claudeEfforts();
const AgentModeTable& codexEfforts();
const AgentModeTable& efforts(); // the Claude table

// The first Kivo CLI version that supports the "auto" permission mode.
inline const QString autoSinceCLIVersion = QStringLiteral("1.2.1-beta.2");

// The effort rows to offer for an agent and model (Codex narrows the table by model).
AgentModeTable efforts(SyncAgent agent, const std::optional<QString>& model);
// Whether "auto" may be offered: true when the version is unknown; false for a text that is not
// MAJOR.MINOR.PATCH[-pre][+build]; else whether it is at least autoSinceCLIVersion.
bool supportsAuto(const std::optional<QString>& cliVersion);
bool permissionModeSupportedByCli(const std::optional<QString>& mode,
                                  const std::optional<QString>& cliVersion);
// "auto" for a known agent on a CLI that supports it, else "default".
QString defaultPermissionMode(SyncAgent agent, const std::optional<QString>& cliVersion);

} // namespace AgentModeCatalog

// The permission modes one user message can carry, coded as their raw text.
enum class MessagePermissionMode {
    defaultMode,
    autoMode,
    acceptEdits,
    bypassPermissions,
    plan,
    safeYolo,
    readOnly,
    yolo
};

inline constexpr std::array<MessagePermissionMode, 8> allMessagePermissionModes = {
    MessagePermissionMode::defaultMode, MessagePermissionMode::autoMode,
    MessagePermissionMode::acceptEdits, MessagePermissionMode::bypassPermissions,
    MessagePermissionMode::plan,        MessagePermissionMode::safeYolo,
    MessagePermissionMode::readOnly,    MessagePermissionMode::yolo};

QString rawValue(MessagePermissionMode mode);
// Exact match of the raw text, else none.
std::optional<MessagePermissionMode> messagePermissionModeFromRaw(const QString& raw);
// An unknown text fails with DataCorrupted.
MessagePermissionMode messagePermissionModeFromJson(const nlohmann::json& json, const CodingPath& path = {});

// The three modes of a session as a client chooses them; a present field replaces the session document's
// field of the same name, an absent one leaves it.
struct SessionAgentModes {
    std::optional<QString> permissionMode;
    std::optional<QString> modelMode;
    std::optional<QString> effortLevel;

    // Writes the present fields into the session document under the same names; absent ones leave it as is.
    void applyTo(SessionMetadata& metadata) const;

    static SessionAgentModes fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const SessionAgentModes&, const SessionAgentModes&) = default;
};

// Options that travel with one user message inside its encrypted plaintext.
struct UserMessageMeta {
    QString sentFrom;
    std::optional<bool> expectsAcceptance;
    std::optional<bool> queuedWhileBusy;
    std::optional<MessagePermissionMode> permissionMode;
    std::optional<QString> model;
    std::optional<QString> effort;
    std::optional<QString> displayText;

    static UserMessageMeta fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const UserMessageMeta&, const UserMessageMeta&) = default;
};

} // namespace KivoKit

template <> struct std::hash<KivoKit::MessagePermissionMode> {
    std::size_t operator()(KivoKit::MessagePermissionMode mode) const noexcept {
        return qHash(KivoKit::rawValue(mode));
    }
};
