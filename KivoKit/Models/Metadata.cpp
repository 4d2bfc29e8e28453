/*
 * Converts session and machine metadata between JSON and records and defines when two records are
 * equal. Each record has a table pairing wire keys with members; reading and writing both walk
 * that table, while the equality operators name the members by hand. A session also carries the
 * members its table does not list from fromJson through to toJson, so its two functions are
 * written out instead of coming from the macro.
 */
#include "KivoKit/Models/Metadata.h"

#include "KivoKit/Models/RecordFields.h"

namespace KivoKit {

using Json::field;
using Json::ObjectReader;

namespace {

// Texts are equal when canonically equivalent ("é" precomposed or as e + combining accent).
bool sameText(const QString& a, const QString& b) {
    // The plain comparison settles identical texts cheaply; only texts that differ are normalized,
    // which builds two new strings.
    return a == b || a.normalized(QString::NormalizationForm_D) == b.normalized(QString::NormalizationForm_D);
}

bool sameText(const std::optional<QString>& a, const std::optional<QString>& b) {
    // Absent equals only absent, so an empty text and a missing one are different.
    if (a.has_value() != b.has_value())
        return false;
    // Presence already matches here, so an empty a means that both are absent.
    return !a || sameText(*a, *b);
}

// Compares present values with T's own operator==. For a QString that would be the exact
// comparison, so optional texts go through sameText instead.
template <typename T> bool sameValue(const std::optional<T>& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

constexpr auto summaryFields = std::tuple{
    field("text", &SessionMetadata::SessionSummary::text),
    field("updatedAt", &SessionMetadata::SessionSummary::updatedAt),
};

// This table drives reading, writing and isSessionKey. Listing a new key here also keeps it out of
// otherFields, and its member must be added to operator== by hand.
constexpr auto sessionFields = std::tuple{
    field("path", &SessionMetadata::path),
    field("host", &SessionMetadata::host),
    field("summary", &SessionMetadata::summary),
    field("flavor", &SessionMetadata::flavor),
    field("version", &SessionMetadata::version),
    field("name", &SessionMetadata::name),
    field("os", &SessionMetadata::os),
    field("machineId", &SessionMetadata::machineId),
    field("startedBy", &SessionMetadata::startedBy),
    field("lifecycleState", &SessionMetadata::lifecycleState),
    field("bot", &SessionMetadata::bot),
    field("permissionMode", &SessionMetadata::permissionMode),
    field("modelMode", &SessionMetadata::modelMode),
    field("effortLevel", &SessionMetadata::effortLevel),
    field("claudeSessionId", &SessionMetadata::claudeSessionId),
    field("codexThreadId", &SessionMetadata::codexThreadId),
};

// A key of one of the document's listed fields (compared as the full text: a key may hold "\u0000").
bool isSessionKey(const std::string& key) {
    return std::apply([&key](const auto&... f) { return ((key == f.key) || ...); }, sessionFields);
}

// MachineMetadata has no counterpart to otherFields, so a key that is not listed here is lost when
// a document is read and written back.
constexpr auto machineFields = std::tuple{
    field("host", &MachineMetadata::host),
    field("displayName", &MachineMetadata::displayName),
    field("platform", &MachineMetadata::platform),
    field("kivoCliVersion", &MachineMetadata::kivoCliVersion),
    field("homeDir", &MachineMetadata::homeDir),
    field("kivoHomeDir", &MachineMetadata::kivoHomeDir),
    field("resumeSupportRPCAvailable", &MachineMetadata::resumeSupportRPCAvailable),
    field("cliAvailability", &MachineMetadata::cliAvailability),
};

} // namespace

// As a nested type it may name the private members, which a table at namespace scope could not.
// Both members are plain QStrings, so a bot lacking either key fails to decode, and so does the
// session holding it.
struct BotMetadata::Fields {
    static constexpr auto table = std::tuple{
        field("id", &BotMetadata::m_id),
        field("name", &BotMetadata::m_name),
    };
};

// Expands to member functions, which is why Fields resolves here and the private default
// constructor can be called.
KIVOKIT_RECORD_CODED_BY(BotMetadata, Fields::table)

bool operator==(const BotMetadata& a, const BotMetadata& b) {
    return sameText(a.m_id, b.m_id) && sameText(a.m_name, b.m_name);
}

// Both members are optional, so an empty object decodes to a summary that is present but has no
// content, and sameValue tells it apart from a missing summary.
KIVOKIT_RECORD_CODED_BY(SessionMetadata::SessionSummary, summaryFields)

bool operator==(const SessionMetadata::SessionSummary& a, const SessionMetadata::SessionSummary& b) {
    return sameText(a.text, b.text) && a.updatedAt == b.updatedAt;
}

// otherFields is not a parameter and starts empty. To change a document that was read, modify the
// decoded record; rebuilding it here would lose the unlisted members. Many neighbouring parameters
// share one type, so swapped arguments still compile.
SessionMetadata::SessionMetadata(std::optional<QString> path_, std::optional<QString> host_,
                                 std::optional<SessionSummary> summary_, std::optional<QString> flavor_,
                                 std::optional<QString> version_, std::optional<QString> name_,
                                 std::optional<QString> os_, std::optional<QString> machineId_,
                                 std::optional<QString> startedBy_, std::optional<QString> lifecycleState_,
                                 std::optional<BotMetadata> bot_, std::optional<QString> permissionMode_,
                                 std::optional<QString> modelMode_, std::optional<QString> effortLevel_,
                                 std::optional<QString> claudeSessionId_,
                                 std::optional<QString> codexThreadId_)
    : path(std::move(path_)), host(std::move(host_)), summary(std::move(summary_)),
      flavor(std::move(flavor_)), version(std::move(version_)), name(std::move(name_)), os(std::move(os_)),
      machineId(std::move(machineId_)), startedBy(std::move(startedBy_)),
      lifecycleState(std::move(lifecycleState_)), bot(std::move(bot_)),
      permissionMode(std::move(permissionMode_)), modelMode(std::move(modelMode_)),
      effortLevel(std::move(effortLevel_)), claudeSessionId(std::move(claudeSessionId_)),
      codexThreadId(std::move(codexThreadId_)) {}

SessionMetadata SessionMetadata::fromJson(const nlohmann::json& json, const CodingPath& at) {
    SessionMetadata m;
    Json::readFields(ObjectReader(json, at), m, sessionFields);
    // Walks the raw object again for the keys the table skipped: {"name":"A","zoom":2} gives name
    // "A" and one otherFields entry, zoom. A listed key holding null is not collected either, so
    // it counts as absent and is left out on writing.
    for (auto it = json.begin(); it != json.end(); ++it)
        if (!isSessionKey(it.key()))
            m.otherFields.emplace(it.key(), JsonValue::fromJson(it.value()));
    return m;
}

nlohmann::json SessionMetadata::toJson() const {
    // Listed fields go in first. The key check in the loop is still needed for a listed field that
    // is absent: with name unset, nothing would stop an otherFields entry "name" from being
    // written in its place.
    nlohmann::json object = Json::writeFields(*this, sessionFields);
    // Keyed by the full text (a key may hold "\u0000"); emplace leaves a listed field in place.
    for (const auto& [key, value] : otherFields)
        if (!isSessionKey(key))
            object.emplace(key, value.toJson());
    return object;
}

bool operator==(const SessionMetadata& a, const SessionMetadata& b) {
    // otherFields takes part as well, so records differing only in unlisted members are unequal. A
    // new text member belongs under sameText; sameValue would compile but treat two spellings of
    // "é" as different.
    return sameText(a.path, b.path) && sameText(a.host, b.host) && sameValue(a.summary, b.summary) &&
           sameText(a.flavor, b.flavor) && sameText(a.version, b.version) && sameText(a.name, b.name) &&
           sameText(a.os, b.os) && sameText(a.machineId, b.machineId) && sameText(a.startedBy, b.startedBy) &&
           sameText(a.lifecycleState, b.lifecycleState) && sameValue(a.bot, b.bot) &&
           sameText(a.permissionMode, b.permissionMode) && sameText(a.modelMode, b.modelMode) &&
           sameText(a.effortLevel, b.effortLevel) && sameText(a.claudeSessionId, b.claudeSessionId) &&
           sameText(a.codexThreadId, b.codexThreadId) && a.otherFields == b.otherFields;
}

// Nested for access to the private members, as in BotMetadata, but here each one is optional.
struct CLIAvailability::Fields {
    static constexpr auto table = std::tuple{
        field("claude", &CLIAvailability::m_claude),
        field("codex", &CLIAvailability::m_codex),
        field("detectedAt", &CLIAvailability::m_detectedAt),
    };
};

KIVOKIT_RECORD_CODED_BY(CLIAvailability, Fields::table)

MachineMetadata::MachineMetadata(std::optional<QString> host_, std::optional<QString> displayName_,
                                 std::optional<QString> platform_, std::optional<QString> kivoCliVersion_,
                                 std::optional<QString> homeDir_, std::optional<QString> kivoHomeDir_,
                                 std::optional<bool> resumeSupportRPCAvailable_,
                                 std::optional<CLIAvailability> cliAvailability_)
    : host(std::move(host_)), displayName(std::move(displayName_)), platform(std::move(platform_)),
      kivoCliVersion(std::move(kivoCliVersion_)), homeDir(std::move(homeDir_)),
      kivoHomeDir(std::move(kivoHomeDir_)), resumeSupportRPCAvailable(resumeSupportRPCAvailable_),
      cliAvailability(std::move(cliAvailability_)) {}

KIVOKIT_RECORD_CODED_BY(MachineMetadata, machineFields)

bool operator==(const MachineMetadata& a, const MachineMetadata& b) {
    // For the flag, absent and false are different values.
    return sameText(a.host, b.host) && sameText(a.displayName, b.displayName) &&
           sameText(a.platform, b.platform) && sameText(a.kivoCliVersion, b.kivoCliVersion) &&
           sameText(a.homeDir, b.homeDir) && sameText(a.kivoHomeDir, b.kivoHomeDir) &&
           a.resumeSupportRPCAvailable == b.resumeSupportRPCAvailable &&
           sameValue(a.cliAvailability, b.cliAvailability);
}

} // namespace KivoKit
