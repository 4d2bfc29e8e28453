/*
 * Codes the sync engine's plain records and enums as JSON and back, and builds the texts of
 * SyncError. Each enum's text is spelled once, in a switch; reading searches the enumerators for
 * the one whose text matches, so writing and reading cannot drift apart. The record readers and
 * writers pair up by field name, and a key changed on one side only would make stored data
 * unreadable or silently lose a field. Nested values go through the enum functions here or the
 * shared decoders, and bad enum text ends in a DecodingError that carries the coding path.
 */
#include "KivoKit/Sync/SyncRecords.h"

namespace KivoKit {

using Json::ObjectReader;
using Json::ObjectWriter;

// The last enumerator leaves the switch and shares the final return, so there is a result on each
// path without a default label that would hide a forgotten enumerator from compiler warnings. A
// new reason also has to join allResumeUnavailableReasons, or it could be written but not read
// back.
QString caseName(ResumeUnavailableReason reason) {
    switch (reason) {
    case ResumeUnavailableReason::missingMachineID:
        return QStringLiteral("missingMachineID");
    case ResumeUnavailableReason::missingBackendID:
        return QStringLiteral("missingBackendID");
    case ResumeUnavailableReason::machineOffline:
        return QStringLiteral("machineOffline");
    case ResumeUnavailableReason::machineUnsupported:
        break;
    }
    return QStringLiteral("machineUnsupported");
}

ResumeUnavailableReason resumeUnavailableReasonFromJson(const nlohmann::json& json, const CodingPath& path) {
    // Building the reader checks that the value is an object, and has to come first: nlohmann
    // reports size 1 for a string or number too, so the count below would let those through to
    // key(), which works only on object members.
    const ObjectReader r(json, path);
    if (json.size() != 1)
        throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                            "Invalid number of keys found, expected one.");
    // Exactly one member exists here, so begin() can be dereferenced; on an empty object it would
    // equal end().
    const auto member = json.begin();
    for (ResumeUnavailableReason reason : allResumeUnavailableReasons) {
        if (caseName(reason).toStdString() != member.key())
            continue;
        // The payload is an empty object; only its type is checked.
        ObjectReader(member.value(), r.pathOf(member.key()));
        // For {"machineOffline": {}} the first two names differ, the third matches, and
        // machineOffline is returned.
        return reason;
    }
    // An unknown name is an error and does not fall back to machineUnsupported, although caseName
    // ends with that text.
    throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                        "Unknown ResumeUnavailableReason case " + member.key());
}

// machineOffline becomes {"machineOffline": {}}. The inner value must be an object and not null,
// because the reader checks its type.
nlohmann::json toJson(ResumeUnavailableReason reason) {
    nlohmann::json json = nlohmann::json::object();
    json[caseName(reason).toStdString()] = nlohmann::json::object();
    return json;
}

// The record is filled as a local, so a field that throws leaves the caller without a half-read
// summary.
SessionSummary SessionSummary::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    SessionSummary s;
    s.id = r.requiredString("id");
    s.title = r.requiredString("title");
    s.path = r.optionalString("path");
    s.host = r.optionalString("host");
    s.machineId = r.optionalString("machineId");
    s.agent = r.required("agent", &syncAgentFromJson);
    s.summaryText = r.optionalString("summaryText");
    s.createdAt = r.requiredInt("createdAt");
    s.updatedAt = r.requiredInt("updatedAt");
    s.active = r.requiredBool("active");
    s.activeAt = r.requiredInt("activeAt");
    s.isThinking = r.requiredBool("isThinking");
    s.pendingApprovalCount = r.requiredInt("pendingApprovalCount");
    s.pendingQuestionCount = r.requiredInt("pendingQuestionCount");
    s.cliVersion = r.optionalString("cliVersion");
    s.permissionMode = r.optionalString("permissionMode");
    s.modelMode = r.optionalString("modelMode");
    s.effortLevel = r.optionalString("effortLevel");
    s.hasBackendResumeID = r.requiredBool("hasBackendResumeID");
    s.resumeUnavailableReason = r.optional("resumeUnavailableReason", &resumeUnavailableReasonFromJson);
    return s;
}

// The enum coders are called as KivoKit::toJson because the plain name would find this member
// first, which takes no argument. The lambda picks the overload for the reason, which the bare
// name of an overloaded function could not do.
nlohmann::json SessionSummary::toJson() const {
    return ObjectWriter()
        .set("id", id)
        .set("title", title)
        .setOptional("path", path)
        .setOptional("host", host)
        .setOptional("machineId", machineId)
        .set("agent", KivoKit::toJson(agent))
        .setOptional("summaryText", summaryText)
        .set("createdAt", createdAt)
        .set("updatedAt", updatedAt)
        .set("active", active)
        .set("activeAt", activeAt)
        .set("isThinking", isThinking)
        .set("pendingApprovalCount", pendingApprovalCount)
        .set("pendingQuestionCount", pendingQuestionCount)
        .setOptional("cliVersion", cliVersion)
        .setOptional("permissionMode", permissionMode)
        .setOptional("modelMode", modelMode)
        .setOptional("effortLevel", effortLevel)
        .set("hasBackendResumeID", hasBackendResumeID)
        .setOptional("resumeUnavailableReason", resumeUnavailableReason,
                     [](ResumeUnavailableReason reason) { return KivoKit::toJson(reason); })
        .take();
}

MachineSummary MachineSummary::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    MachineSummary m;
    m.id = r.requiredString("id");
    m.host = r.optionalString("host");
    m.displayName = r.optionalString("displayName");
    m.platform = r.optionalString("platform");
    m.isOnline = r.requiredBool("isOnline");
    m.activeAt = r.requiredInt("activeAt");
    m.resumeRPCAvailable = r.requiredBool("resumeRPCAvailable");
    m.cliVersion = r.optionalString("cliVersion");
    // These two flags have three states: none is kept apart from a stored false.
    m.claudeAvailable = r.optionalBool("claudeAvailable");
    m.codexAvailable = r.optionalBool("codexAvailable");
    return m;
}

nlohmann::json MachineSummary::toJson() const {
    return ObjectWriter()
        .set("id", id)
        .setOptional("host", host)
        .setOptional("displayName", displayName)
        .setOptional("platform", platform)
        .set("isOnline", isOnline)
        .set("activeAt", activeAt)
        .set("resumeRPCAvailable", resumeRPCAvailable)
        .setOptional("cliVersion", cliVersion)
        .setOptional("claudeAvailable", claudeAvailable)
        .setOptional("codexAvailable", codexAvailable)
        .take();
}

QString rawValue(TimelineRole role) {
    switch (role) {
    case TimelineRole::user:
        return QStringLiteral("user");
    case TimelineRole::agent:
        return QStringLiteral("agent");
    case TimelineRole::session:
        return QStringLiteral("session");
    case TimelineRole::undecryptable:
        break;
    }
    return QStringLiteral("undecryptable");
}

// The braced list must name each enumerator, since a role left out would still be written but
// never recognised. The comparison is case-sensitive, so "User" gives none.
std::optional<TimelineRole> timelineRoleFromRaw(const QString& raw) {
    for (TimelineRole role :
         {TimelineRole::user, TimelineRole::agent, TimelineRole::session, TimelineRole::undecryptable})
        if (rawValue(role) == raw)
            return role;
    return std::nullopt;
}

// Unknown text throws and is not turned into undecryptable, which is a role of its own with its
// own text.
TimelineRole timelineRoleFromJson(const nlohmann::json& json, const CodingPath& path) {
    const QString raw = Json::readString(json, path);
    if (auto role = timelineRoleFromRaw(raw))
        return *role;
    throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                        "Cannot initialize TimelineRole from invalid String value " + raw.toStdString());
}

nlohmann::json toJson(TimelineRole role) {
    return Json::text(rawValue(role));
}

QString rawValue(ApprovalSummaryStatus status) {
    switch (status) {
    case ApprovalSummaryStatus::pending:
        return QStringLiteral("pending");
    case ApprovalSummaryStatus::approved:
        return QStringLiteral("approved");
    case ApprovalSummaryStatus::denied:
        return QStringLiteral("denied");
    case ApprovalSummaryStatus::canceled:
        return QStringLiteral("canceled");
    case ApprovalSummaryStatus::expired:
        break;
    }
    return QStringLiteral("expired");
}

// Works like timelineRoleFromRaw, with the spelling taken from rawValue: "denied" matches on the
// third comparison, while "cancelled" with two l's matches nothing and gives none.
std::optional<ApprovalSummaryStatus> approvalSummaryStatusFromRaw(const QString& raw) {
    for (ApprovalSummaryStatus status :
         {ApprovalSummaryStatus::pending, ApprovalSummaryStatus::approved, ApprovalSummaryStatus::denied,
          ApprovalSummaryStatus::canceled, ApprovalSummaryStatus::expired})
        if (rawValue(status) == raw)
            return status;
    return std::nullopt;
}

// The type stays plain text, so an unfamiliar one is still read; isDirectory() is then simply
// false.
MachineDirectoryEntry MachineDirectoryEntry::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    MachineDirectoryEntry e;
    e.name = r.requiredString("name");
    e.type = r.requiredString("type");
    e.size = r.optionalInt("size");
    e.modified = r.optionalInt("modified");
    return e;
}

// The approved flag and the decision text are read independently and not compared with each other.
SyncPermissionDecision SyncPermissionDecision::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    SyncPermissionDecision d;
    d.id = r.requiredString("id");
    d.approved = r.requiredBool("approved");
    d.reason = r.optionalString("reason");
    d.mode = r.optionalString("mode");
    d.allowTools = r.optionalStringList("allowTools");
    d.updatedInput = r.optional("updatedInput", &agentStateValueFromJson);
    d.decision = r.requiredString("decision");
    return d;
}

nlohmann::json SyncPermissionDecision::toJson() const {
    return ObjectWriter()
        .set("id", id)
        .set("approved", approved)
        .setOptional("reason", reason)
        .setOptional("mode", mode)
        .setOptional("allowTools", allowTools)
        .setOptional("updatedInput", updatedInput,
                     [](const AgentStateValue& value) { return value.toJson(); })
        .set("decision", decision)
        .take();
}

// Members are initialised in declaration order, and description() reads m_kind and m_text, so
// m_what must stay declared after both. The text is stored because what() returns a pointer into
// it, which has to stay valid as long as the error does.
SyncError::SyncError(Kind kind, QString text)
    : m_kind(kind), m_text(std::move(text)), m_what(description().toStdString()) {}

// Runs inside the constructor before m_what exists, so it must not use that member. Only
// directoryListingUnavailable shows the carried text, even when it is empty; the other kinds have
// fixed sentences.
QString SyncError::description() const {
    switch (m_kind) {
    case Kind::directoryListingUnavailable:
        return m_text;
    case Kind::sessionUnavailable:
        return QStringLiteral("Session is unavailable");
    case Kind::machineUnavailable:
        return QStringLiteral("Machine is unavailable");
    case Kind::approvalUnavailable:
        return QStringLiteral("Approval is unavailable");
    case Kind::invalidSpawnResult:
        break;
    }
    return QStringLiteral("Invalid spawn result");
}

} // namespace KivoKit
