/*
 * Maps the realtime records to and from JSON. For most records a `Fields` table pairs the JSON
 * keys with the members, and the KIVOKIT_RECORD_CODED_BY lines tie each table to its record's
 * coding. The two snapshots have no table of their own: they use the field lists of Session and
 * Machine with a few entries changed, and fill the record they wrap. The metadata acknowledgement
 * is read by hand, because a bad answer there has to become an `error` value instead of an
 * exception.
 */
#include "KivoKit/Realtime/RealtimeRecords.h"

#include "KivoKit/Models/ServerRecordFields.h"
#include "KivoKit/Support/JsonNumbers.h"

namespace KivoKit {

using Json::field;

namespace {

// Passed to Json::changing to swap one entry of a shared field list for its required form; the
// result is a new list, so the rules for listed sessions and machines stay as they are.
constexpr auto requiredOnWire = [](const auto& f) {
    return f.required();
};

// A listed session's fields, with the metadata a new session always carries.
constexpr auto sessionSnapshotFields = Json::changing(Json::sessionFields, "metadata", requiredOnWire);

// A listed machine's fields, with the identifier under "machineId" and the sequence and metadata required.
constexpr auto machineSnapshotFields = Json::changing(
    Json::changing(Json::changing(Json::machineFields, "id", [](const auto& f) { return f.as("machineId"); }),
                   "seq", requiredOnWire),
    "metadata", requiredOnWire);

// A text outside the known kinds throws with the path of the value, which fails the whole record;
// in the event decoder the push then ends up as `Unknown` instead of being shown as some default
// kind.
RealtimeSessionEventKind readSessionEventKind(const nlohmann::json& value, const CodingPath& path) {
    const QString kind = Json::readString(value, path);
    if (const auto parsed = realtimeSessionEventKindFromString(kind))
        return *parsed;
    throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                        "Cannot initialize RealtimeSessionEventKind from invalid String value " +
                            kind.toStdString());
}

// The inverse of the reader above: what toString writes must be a text that
// realtimeSessionEventKindFromString accepts, or a record could not be read back.
nlohmann::json writeSessionEventKind(RealtimeSessionEventKind kind) {
    return Json::text(toString(kind));
}

} // namespace

// Being a nested struct, `Fields` may name the private members of its record. The same holds for
// the tables below; a key changed in one changes both reading and writing.
struct RealtimeUpdateEnvelope::Fields {
    static constexpr auto table = std::tuple{
        field("id", &RealtimeUpdateEnvelope::m_id),
        field("seq", &RealtimeUpdateEnvelope::m_seq),
        field("createdAt", &RealtimeUpdateEnvelope::m_createdAt),
    };
};

// `m_value` is optional and `m_version` is not, so a value can be missing while its version is
// still known.
struct RealtimeEncryptedValue::Fields {
    static constexpr auto table = std::tuple{
        field("value", &RealtimeEncryptedValue::m_value),
        field("version", &RealtimeEncryptedValue::m_version),
    };
};

// Same keys as RealtimeEncryptedValue but a type of its own, nested in the account record that
// holds it.
struct RealtimeAccountUpdate::Settings::Fields {
    static constexpr auto table = std::tuple{
        field("value", &Settings::m_value),
        field("version", &Settings::m_version),
    };
};

// "settings" is decoded through the table above, and a malformed one throws out of the account
// record too; encryptedValueIfPresent in the event decoder is the lenient counterpart for sessions
// and machines.
struct RealtimeAccountUpdate::Fields {
    static constexpr auto table = std::tuple{
        field("id", &RealtimeAccountUpdate::m_id),
        field("settings", &RealtimeAccountUpdate::m_settings),
        field("firstName", &RealtimeAccountUpdate::m_firstName),
        field("lastName", &RealtimeAccountUpdate::m_lastName),
    };
};

// The counts are doubles, so a fractional count decodes. The two cache keys use underscores,
// unlike the camel case of the other tables.
struct RealtimeUsageTokens::Fields {
    static constexpr auto table = std::tuple{
        field("total", &RealtimeUsageTokens::m_total),
        field("input", &RealtimeUsageTokens::m_input),
        field("output", &RealtimeUsageTokens::m_output),
        field("cache_creation", &RealtimeUsageTokens::m_cacheCreation),
        field("cache_read", &RealtimeUsageTokens::m_cacheRead),
    };
};

struct RealtimeUsageCost::Fields {
    static constexpr auto table = std::tuple{
        field("total", &RealtimeUsageCost::m_total),
        field("input", &RealtimeUsageCost::m_input),
        field("output", &RealtimeUsageCost::m_output),
    };
};

// "tokens" and "cost" are nested records with tables of their own. The push's "type" is not
// listed, so writing a decoded report does not give back the complete push.
struct RealtimeUsage::Fields {
    static constexpr auto table = std::tuple{
        field("id", &RealtimeUsage::m_id),
        field("key", &RealtimeUsage::m_key),
        field("timestamp", &RealtimeUsage::m_timestamp),
        field("tokens", &RealtimeUsage::m_tokens),
        field("cost", &RealtimeUsage::m_cost),
    };
};

// "kind" needs its own reader and writer because it travels as text but is held as an enum; the
// other fields are coded by their member's type.
struct RealtimeSessionEvent::Fields {
    static constexpr auto table = std::tuple{
        field("sessionId", &RealtimeSessionEvent::m_sessionId),
        field("kind", &RealtimeSessionEvent::m_kind, readSessionEventKind, writeSessionEventKind),
        field("title", &RealtimeSessionEvent::m_title),
        field("body", &RealtimeSessionEvent::m_body),
        field("timestamp", &RealtimeSessionEvent::m_timestamp),
    };
};

RealtimeUpdateEnvelope::RealtimeUpdateEnvelope(QString id, std::int64_t seq, std::int64_t createdAt)
    : m_id(std::move(id)), m_seq(seq), m_createdAt(createdAt) {}

RealtimeEncryptedValue::RealtimeEncryptedValue(std::optional<QString> value, std::int64_t version)
    : m_value(std::move(value)), m_version(version) {}

// These lines stay below the tables, which have to be complete before they are used.
// `Fields::table` means the table of the record named on the same line.
KIVOKIT_RECORD_CODED_BY(RealtimeUpdateEnvelope, Fields::table)
KIVOKIT_RECORD_CODED_BY(RealtimeEncryptedValue, Fields::table)
KIVOKIT_RECORD_CODED_BY(RealtimeAccountUpdate::Settings, Fields::table)
KIVOKIT_RECORD_CODED_BY(RealtimeAccountUpdate, Fields::table)
KIVOKIT_RECORD_CODED_BY(RealtimeUsageTokens, Fields::table)
KIVOKIT_RECORD_CODED_BY(RealtimeUsageCost, Fields::table)
KIVOKIT_RECORD_CODED_BY(RealtimeUsage, Fields::table)
KIVOKIT_RECORD_CODED_BY(RealtimeSessionEvent, Fields::table)

RealtimeSessionSnapshot RealtimeSessionSnapshot::fromJson(const nlohmann::json& json,
                                                          const CodingPath& path) {
    // The snapshot starts with a default Session that readFields fills in place; if a field fails,
    // the exception discards the half-filled object.
    RealtimeSessionSnapshot snapshot;
    Json::readFields(Json::ObjectReader(json, path), snapshot.m_session, sessionSnapshotFields);
    return snapshot;
}

nlohmann::json RealtimeSessionSnapshot::toJson() const {
    // Uses the changed list for writing as well, so reading and writing agree on the keys.
    return Json::writeFields(m_session, sessionSnapshotFields);
}

RealtimeMachineSnapshot RealtimeMachineSnapshot::fromJson(const nlohmann::json& json,
                                                          const CodingPath& path) {
    RealtimeMachineSnapshot snapshot;
    // The text under "machineId" lands in the machine's ordinary identifier, so callers can treat
    // it like a listed machine.
    Json::readFields(Json::ObjectReader(json, path), snapshot.m_machine, machineSnapshotFields);
    return snapshot;
}

nlohmann::json RealtimeMachineSnapshot::toJson() const {
    // Writes the identifier back under "machineId"; the output is therefore not the JSON of a
    // listed machine.
    return Json::writeFields(m_machine, machineSnapshotFields);
}

// An exact, case-sensitive comparison: "Done" gives nullopt. A new kind has to be added here and
// in toString together.
std::optional<RealtimeSessionEventKind> realtimeSessionEventKindFromString(const QString& text) {
    if (text == QLatin1String("done"))
        return RealtimeSessionEventKind::done;
    if (text == QLatin1String("permission"))
        return RealtimeSessionEventKind::permission;
    if (text == QLatin1String("question"))
        return RealtimeSessionEventKind::question;
    return std::nullopt;
}

QString toString(RealtimeSessionEventKind kind) {
    // Without a default label, compilers can warn when an enumerator has no case.
    switch (kind) {
    case RealtimeSessionEventKind::done:
        return QStringLiteral("done");
    case RealtimeSessionEventKind::permission:
        return QStringLiteral("permission");
    case RealtimeSessionEventKind::question:
        return QStringLiteral("question");
    }
    // Reached only by a value outside the enumerators; the empty text it gives would not parse
    // back.
    return {};
}

RealtimeMetadataUpdate RealtimeMetadataUpdate::fromAcknowledgement(const std::vector<nlohmann::json>& items) {
    if (items.empty() || !items.front().is_object())
        return error();
    // Only the first item counts; further items are ignored.
    const nlohmann::json& ack = items.front();
    const auto result = ack.find("result");
    const auto version = ack.find("version");
    const auto metadata = ack.find("metadata");
    // The comparisons with end() come before the type tests, since an end iterator must not be
    // dereferenced. "version" is tested only for presence here, its type being judged by the
    // conversion below.
    if (result == ack.end() || !result->is_string() || version == ack.end() || metadata == ack.end() ||
        !metadata->is_string())
        return error();
    // 7.9 is taken as 7, while a number beyond the 64-bit range gives no value and so `error`.
    const auto number = JsonNumbers::truncatedInt64(*version);
    if (!number)
        return error();
    const std::string& kind = result->get_ref<const std::string&>();
    QString text = QString::fromStdString(metadata->get_ref<const std::string&>());
    if (kind == "success")
        return success(*number, std::move(text));
    // A mismatch is a regular answer that keeps its data: {"result": "version-mismatch",
    // "version": 8, "metadata": "abc"} gives versionMismatch(8, "abc").
    if (kind == "version-mismatch")
        return versionMismatch(*number, std::move(text));
    // Any other "result" text ends here, and the version and metadata that were read are dropped.
    return error();
}

} // namespace KivoKit
