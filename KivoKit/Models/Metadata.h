#pragma once

// The decrypted metadata documents of a session and of a machine. Every field is optional (but the two of
// BotMetadata); a missing key and JSON null both mean absent; a present value of the wrong type fails the
// whole document. Texts compare by canonical equivalence.

#include "KivoKit/Models/Decoding.h"
#include "KivoKit/Support/JsonValue.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace KivoKit {

class BotMetadata {
public:
    BotMetadata(QString id, QString name) : m_id(std::move(id)), m_name(std::move(name)) {}

    const QString& id() const { return m_id; }
    const QString& name() const { return m_name; }

    static BotMetadata fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const BotMetadata& a, const BotMetadata& b);

private:
    struct Fields;
    BotMetadata() = default;

    QString m_id;
    QString m_name;
};

struct SessionMetadata {
    struct SessionSummary {
        std::optional<QString> text;
        std::optional<std::int64_t> updatedAt;

        static SessionSummary fromJson(const nlohmann::json& json, const CodingPath& path = {});
        nlohmann::json toJson() const;
        friend bool operator==(const SessionSummary& a, const SessionSummary& b);
    };

    std::optional<QString> path;
    std::optional<QString> host;
    std::optional<SessionSummary> summary;
    std::optional<QString> flavor;
    std::optional<QString> version;
    std::optional<QString> name;
    std::optional<QString> os;
    std::optional<QString> machineId;
    std::optional<QString> startedBy;
    std::optional<QString> lifecycleState;
    std::optional<BotMetadata> bot;
    std::optional<QString> permissionMode;
    std::optional<QString> modelMode;
    std::optional<QString> effortLevel;
    std::optional<QString> claudeSessionId;
    std::optional<QString> codexThreadId;

    // Top-level members this toolkit does not know, kept as read so that writing the document back (after a
    // change of modes, say) does not delete what the agent side or a newer client wrote. The listed fields
    // win over an entry of the same key.
    JsonValue::Object otherFields;

    SessionMetadata() = default;
    SessionMetadata(std::optional<QString> path, std::optional<QString> host,
                    std::optional<SessionSummary> summary, std::optional<QString> flavor,
                    std::optional<QString> version, std::optional<QString> name, std::optional<QString> os,
                    std::optional<QString> machineId, std::optional<QString> startedBy,
                    std::optional<QString> lifecycleState, std::optional<BotMetadata> bot,
                    std::optional<QString> permissionMode, std::optional<QString> modelMode,
                    std::optional<QString> effortLevel, std::optional<QString> claudeSessionId,
                    std::optional<QString> codexThreadId);

    static SessionMetadata fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const SessionMetadata& a, const SessionMetadata& b);
};

class CLIAvailability {
public:
    CLIAvailability(std::optional<bool> claude, std::optional<bool> codex,
                    std::optional<std::int64_t> detectedAt)
        : m_claude(claude), m_codex(codex), m_detectedAt(detectedAt) {}

    std::optional<bool> claude() const { return m_claude; }
    std::optional<bool> codex() const { return m_codex; }
    std::optional<std::int64_t> detectedAt() const { return m_detectedAt; }

    static CLIAvailability fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const CLIAvailability&, const CLIAvailability&) = default;

private:
    struct Fields;
    CLIAvailability() = default;

    std::optional<bool> m_claude;
    std::optional<bool> m_codex;
    std::optional<std::int64_t> m_detectedAt;
};

struct MachineMetadata {
    std::optional<QString> host;
    std::optional<QString> displayName;
    std::optional<QString> platform;
    std::optional<QString> kivoCliVersion;
    std::optional<QString> homeDir;
    std::optional<QString> kivoHomeDir;
    std::optional<bool> resumeSupportRPCAvailable;
    std::optional<CLIAvailability> cliAvailability;

    MachineMetadata() = default;
    MachineMetadata(std::optional<QString> host, std::optional<QString> displayName,
                    std::optional<QString> platform, std::optional<QString> kivoCliVersion,
                    std::optional<QString> homeDir, std::optional<QString> kivoHomeDir,
                    std::optional<bool> resumeSupportRPCAvailable,
                    std::optional<CLIAvailability> cliAvailability);

    static MachineMetadata fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const MachineMetadata& a, const MachineMetadata& b);
};

} // namespace KivoKit
