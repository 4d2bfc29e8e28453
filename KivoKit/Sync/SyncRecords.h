#pragma once

// The plain values the sync engine hands to its client: the published snapshot and its lists, timeline lines,
// pending questions, directory listings, spawn answers, permission decisions, attachments, and SyncError.
// All are copyable values without behaviour beyond construction, comparison and, where a record is stored
// or sent, JSON coding under its field names (Decoding.h has the shared reading rules).

#include "KivoKit/Models/AgentState.h"
#include "KivoKit/Models/Decoding.h"
#include "KivoKit/Models/SyncAgent.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <variant>

namespace KivoKit {

// The realtime channel as the engine last published it.
class SyncConnectionState {
public:
    enum class Kind { offline, connecting, connected };

    static SyncConnectionState offline(QString reason) { return {Kind::offline, std::move(reason)}; }
    static SyncConnectionState connecting() { return {Kind::connecting, {}}; }
    static SyncConnectionState connected() { return {Kind::connected, {}}; }

    SyncConnectionState() = default; // connecting

    Kind kind() const { return m_kind; }
    bool isOffline() const { return m_kind == Kind::offline; }
    bool isConnected() const { return m_kind == Kind::connected; }
    // The offline reason; empty for the other cases.
    const QString& reason() const { return m_reason; }

    friend bool operator==(const SyncConnectionState& a, const SyncConnectionState& b) {
        return a.m_kind == b.m_kind && (a.m_kind != Kind::offline || a.m_reason == b.m_reason);
    }

private:
    SyncConnectionState(Kind kind, QString reason) : m_kind(kind), m_reason(std::move(reason)) {}

    Kind m_kind = Kind::connecting;
    QString m_reason;
};

// Why a session cannot be resumed. JSON form: {"<case name>": {}}.
enum class ResumeUnavailableReason { missingMachineID, missingBackendID, machineOffline, machineUnsupported };

inline constexpr std::array<ResumeUnavailableReason, 4> allResumeUnavailableReasons = {
    ResumeUnavailableReason::missingMachineID, ResumeUnavailableReason::missingBackendID,
    ResumeUnavailableReason::machineOffline, ResumeUnavailableReason::machineUnsupported};

// "missingMachineID", "missingBackendID", "machineOffline", "machineUnsupported".
QString caseName(ResumeUnavailableReason reason);
// Fails unless the value is an object with exactly one key that is a case name and maps to an object (whose
// content is not read).
ResumeUnavailableReason resumeUnavailableReasonFromJson(const nlohmann::json& json,
                                                        const CodingPath& path = {});
nlohmann::json toJson(ResumeUnavailableReason reason);

// One session as the client shows it; stored in the list cache.
struct SessionSummary {
    QString id;
    QString title;
    std::optional<QString> path;
    std::optional<QString> host;
    std::optional<QString> machineId;
    SyncAgent agent = SyncAgent::unknown;
    std::optional<QString> summaryText;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
    bool active = false;
    std::int64_t activeAt = 0;
    bool isThinking = false;
    std::int64_t pendingApprovalCount = 0;
    std::int64_t pendingQuestionCount = 0;
    std::optional<QString> cliVersion;
    std::optional<QString> permissionMode;
    std::optional<QString> modelMode;
    std::optional<QString> effortLevel;
    bool hasBackendResumeID = false;
    std::optional<ResumeUnavailableReason> resumeUnavailableReason;

    static SessionSummary fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// One of the user's machines; stored in the list cache.
struct MachineSummary {
    QString id;
    std::optional<QString> host;
    std::optional<QString> displayName;
    std::optional<QString> platform;
    bool isOnline = false;
    std::int64_t activeAt = 0;
    bool resumeRPCAvailable = false;
    std::optional<QString> cliVersion;
    std::optional<bool> claudeAvailable;
    std::optional<bool> codexAvailable;

    static MachineSummary fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const MachineSummary&, const MachineSummary&) = default;
};

// Who wrote a timeline line, coded as its raw text.
enum class TimelineRole { user, agent, session, undecryptable };

QString rawValue(TimelineRole role);
// Exact match of the raw text ("user", "agent", "session", "undecryptable"), else none.
std::optional<TimelineRole> timelineRoleFromRaw(const QString& raw);
TimelineRole timelineRoleFromJson(const nlohmann::json& json, const CodingPath& path = {});
nlohmann::json toJson(TimelineRole role);

enum class MessageDeliveryState { queued, delivered, sending, failed };

// One line of an open session timeline.
struct TimelineMessage {
    // The seq of a line still in the outbox: after every server line.
    static constexpr std::int64_t localSeq = std::numeric_limits<std::int64_t>::max() - 1;

    QString id; // server message id, or the local id of a message still in the outbox
    std::int64_t seq = 0;
    std::optional<QString> localId;
    std::int64_t createdAt = 0;
    TimelineRole role = TimelineRole::user;
    QString text;
    bool isEncryptedPlaceholder = false;
    MessageDeliveryState deliveryState = MessageDeliveryState::delivered;

    friend bool operator==(const TimelineMessage&, const TimelineMessage&) = default;
};

enum class ApprovalSummaryStatus { pending, approved, denied, canceled, expired };

QString rawValue(ApprovalSummaryStatus status);
// Exact match of the raw text ("pending", "approved", "denied", "canceled", "expired"), else none.
std::optional<ApprovalSummaryStatus> approvalSummaryStatusFromRaw(const QString& raw);

// One permission request of an agent.
struct ApprovalSummary {
    QString id; // the request's key in the agent state
    QString sessionId;
    SyncAgent agent = SyncAgent::unknown;
    QString tool;
    std::optional<AgentStateValue> arguments;
    QString argumentsSummary;
    std::int64_t createdAt = 0;
    ApprovalSummaryStatus status = ApprovalSummaryStatus::pending;
    std::optional<QString> reason;
    std::optional<QString> mode;
    std::optional<QStringList> allowTools;
    std::optional<QString> decision;

    friend bool operator==(const ApprovalSummary&, const ApprovalSummary&) = default;
};

// A question or other communication of an agent that still waits for an answer.
struct AgentCommunicationSummary {
    QString id; // the communication's key in the agent state
    QString sessionId;
    QString kind;
    AgentCommunication communication;
    std::int64_t createdAt = 0;

    friend bool operator==(const AgentCommunicationSummary&, const AgentCommunicationSummary&) = default;
};

// The last realtime activity of a session.
struct SessionActivity {
    bool active = false;
    std::int64_t activeAt = 0;
    bool thinking = false;

    friend bool operator==(const SessionActivity&, const SessionActivity&) = default;
};

// One entry of a directory listing on a machine; read from JSON only.
struct MachineDirectoryEntry {
    QString name;
    QString type;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> modified;

    const QString& id() const { return name; }
    bool isDirectory() const { return type == QLatin1String("directory"); }

    static MachineDirectoryEntry fromJson(const nlohmann::json& json, const CodingPath& path = {});
    friend bool operator==(const MachineDirectoryEntry&, const MachineDirectoryEntry&) = default;
};

// A machine's answer to starting or resuming a session.
struct SpawnResult {
    struct Success {
        QString sessionId;
        friend bool operator==(const Success&, const Success&) = default;
    };
    struct Pending {
        std::int64_t retryAfterMilliseconds = 0;
        friend bool operator==(const Pending&, const Pending&) = default;
    };
    // The machine asks before creating the folder; the caller may repeat the request with creation approved.
    struct DirectoryConfirmationRequired {
        QString directory;
        friend bool operator==(const DirectoryConfirmationRequired&,
                               const DirectoryConfirmationRequired&) = default;
    };
    struct Failed {
        QString message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    std::variant<Success, Pending, DirectoryConfirmationRequired, Failed> value;

    friend bool operator==(const SpawnResult&, const SpawnResult&) = default;
};

// The user's answer to one permission request; the payload of the "permission" session call.
struct SyncPermissionDecision {
    QString id;
    bool approved = false;
    std::optional<QString> reason;
    std::optional<QString> mode;
    std::optional<QStringList> allowTools;
    std::optional<AgentStateValue> updatedInput;
    QString decision;

    static SyncPermissionDecision fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const SyncPermissionDecision&, const SyncPermissionDecision&) = default;
};

// One file attached to a message.
struct AttachmentPayload {
    QByteArray data;
    QString name;
    QString mimeType;
    std::optional<std::int64_t> width; // image size, passed on with the attachment
    std::optional<std::int64_t> height;

    friend bool operator==(const AttachmentPayload&, const AttachmentPayload&) = default;
};

// The published state of the engine. Its lists are implicitly shared, so handing a copy to every subscriber
// copies no elements.
struct SyncSnapshot {
    SyncConnectionState connection = SyncConnectionState::connecting();
    QList<SessionSummary> sessions;
    QList<MachineSummary> machines;
    QList<ApprovalSummary> approvals;
    bool isRefreshing = false;

    friend bool operator==(const SyncSnapshot&, const SyncSnapshot&) = default;
};

// The error that the engine's operations on one session or machine throw.
class SyncError : public std::exception {
public:
    enum class Kind {
        directoryListingUnavailable,
        sessionUnavailable,
        machineUnavailable,
        approvalUnavailable,
        invalidSpawnResult
    };

    static SyncError directoryListingUnavailable(QString text) {
        return SyncError(Kind::directoryListingUnavailable, std::move(text));
    }
    static SyncError sessionUnavailable() { return SyncError(Kind::sessionUnavailable); }
    static SyncError machineUnavailable() { return SyncError(Kind::machineUnavailable); }
    static SyncError approvalUnavailable() { return SyncError(Kind::approvalUnavailable); }
    static SyncError invalidSpawnResult() { return SyncError(Kind::invalidSpawnResult); }

    Kind kind() const { return m_kind; }
    // The carried text for directoryListingUnavailable; empty otherwise.
    const QString& text() const { return m_text; }
    // The text shown to the user.
    QString description() const;
    const char* what() const noexcept override { return m_what.c_str(); }

    friend bool operator==(const SyncError& a, const SyncError& b) {
        return a.m_kind == b.m_kind && a.m_text == b.m_text;
    }

private:
    explicit SyncError(Kind kind, QString text = {});

    Kind m_kind;
    QString m_text;
    std::string m_what;
};

} // namespace KivoKit
