#include "KivoKit/Realtime/RealtimeRecords.h"

#include <cmath>
#include <limits>

namespace KivoKit {

using Json::ObjectReader;
using Json::ObjectWriter;

RealtimeUpdateEnvelope::RealtimeUpdateEnvelope(QString id, std::int64_t seq, std::int64_t createdAt)
    : m_id(std::move(id)), m_seq(seq), m_createdAt(createdAt) {}

RealtimeUpdateEnvelope RealtimeUpdateEnvelope::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return RealtimeUpdateEnvelope(r.requiredString("id"), r.requiredInt("seq"), r.requiredInt("createdAt"));
}

nlohmann::json RealtimeUpdateEnvelope::toJson() const {
    return ObjectWriter().set("id", m_id).set("seq", m_seq).set("createdAt", m_createdAt).take();
}

RealtimeEncryptedValue::RealtimeEncryptedValue(std::optional<QString> value, std::int64_t version)
    : m_value(std::move(value)), m_version(version) {}

RealtimeEncryptedValue RealtimeEncryptedValue::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return RealtimeEncryptedValue(r.optionalString("value"), r.requiredInt("version"));
}

nlohmann::json RealtimeEncryptedValue::toJson() const {
    return ObjectWriter().setOptional("value", m_value).set("version", m_version).take();
}

RealtimeSessionSnapshot RealtimeSessionSnapshot::fromJson(const nlohmann::json& json,
                                                          const CodingPath& path) {
    const ObjectReader r(json, path);
    RealtimeSessionSnapshot s;
    s.m_id = r.requiredString("id");
    s.m_seq = r.requiredInt("seq");
    s.m_metadata = r.requiredString("metadata");
    s.m_metadataVersion = r.requiredInt("metadataVersion");
    s.m_agentState = r.optionalString("agentState");
    s.m_agentStateVersion = r.requiredInt("agentStateVersion");
    s.m_dataEncryptionKey = r.optionalString("dataEncryptionKey");
    s.m_projectId = r.optionalString("projectId");
    s.m_active = r.requiredBool("active");
    s.m_activeAt = r.requiredInt("activeAt");
    s.m_createdAt = r.requiredInt("createdAt");
    s.m_updatedAt = r.requiredInt("updatedAt");
    return s;
}

nlohmann::json RealtimeSessionSnapshot::toJson() const {
    return ObjectWriter()
        .set("id", m_id)
        .set("seq", m_seq)
        .set("metadata", m_metadata)
        .set("metadataVersion", m_metadataVersion)
        .setOptional("agentState", m_agentState)
        .set("agentStateVersion", m_agentStateVersion)
        .setOptional("dataEncryptionKey", m_dataEncryptionKey)
        .setOptional("projectId", m_projectId)
        .set("active", m_active)
        .set("activeAt", m_activeAt)
        .set("createdAt", m_createdAt)
        .set("updatedAt", m_updatedAt)
        .take();
}

RealtimeMachineSnapshot RealtimeMachineSnapshot::fromJson(const nlohmann::json& json,
                                                          const CodingPath& path) {
    const ObjectReader r(json, path);
    RealtimeMachineSnapshot s;
    s.m_machineId = r.requiredString("machineId");
    s.m_seq = r.requiredInt("seq");
    s.m_metadata = r.requiredString("metadata");
    s.m_metadataVersion = r.requiredInt("metadataVersion");
    s.m_daemonState = r.optionalString("daemonState");
    s.m_daemonStateVersion = r.requiredInt("daemonStateVersion");
    s.m_dataEncryptionKey = r.optionalString("dataEncryptionKey");
    s.m_active = r.requiredBool("active");
    s.m_activeAt = r.requiredInt("activeAt");
    s.m_createdAt = r.requiredInt("createdAt");
    s.m_updatedAt = r.requiredInt("updatedAt");
    return s;
}

nlohmann::json RealtimeMachineSnapshot::toJson() const {
    return ObjectWriter()
        .set("machineId", m_machineId)
        .set("seq", m_seq)
        .set("metadata", m_metadata)
        .set("metadataVersion", m_metadataVersion)
        .setOptional("daemonState", m_daemonState)
        .set("daemonStateVersion", m_daemonStateVersion)
        .setOptional("dataEncryptionKey", m_dataEncryptionKey)
        .set("active", m_active)
        .set("activeAt", m_activeAt)
        .set("createdAt", m_createdAt)
        .set("updatedAt", m_updatedAt)
        .take();
}

RealtimeAccountUpdate::Settings RealtimeAccountUpdate::Settings::fromJson(const nlohmann::json& json,
                                                                          const CodingPath& path) {
    const ObjectReader r(json, path);
    Settings s;
    s.m_value = r.optionalString("value");
    s.m_version = r.requiredInt("version");
    return s;
}

nlohmann::json RealtimeAccountUpdate::Settings::toJson() const {
    return ObjectWriter().setOptional("value", m_value).set("version", m_version).take();
}

RealtimeAccountUpdate RealtimeAccountUpdate::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    RealtimeAccountUpdate u;
    u.m_id = r.requiredString("id");
    u.m_settings = r.optional("settings", [](const nlohmann::json& value, const CodingPath& at) {
        return Settings::fromJson(value, at);
    });
    u.m_firstName = r.optionalString("firstName");
    u.m_lastName = r.optionalString("lastName");
    return u;
}

nlohmann::json RealtimeAccountUpdate::toJson() const {
    return ObjectWriter()
        .set("id", m_id)
        .setOptional("settings", m_settings, [](const Settings& s) { return s.toJson(); })
        .setOptional("firstName", m_firstName)
        .setOptional("lastName", m_lastName)
        .take();
}

RealtimeUsageTokens RealtimeUsageTokens::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    RealtimeUsageTokens t;
    t.m_total = r.required("total", Json::readDouble);
    t.m_input = r.required("input", Json::readDouble);
    t.m_output = r.required("output", Json::readDouble);
    t.m_cacheCreation = r.required("cache_creation", Json::readDouble);
    t.m_cacheRead = r.required("cache_read", Json::readDouble);
    return t;
}

nlohmann::json RealtimeUsageTokens::toJson() const {
    return ObjectWriter()
        .set("total", m_total)
        .set("input", m_input)
        .set("output", m_output)
        .set("cache_creation", m_cacheCreation)
        .set("cache_read", m_cacheRead)
        .take();
}

RealtimeUsageCost RealtimeUsageCost::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    RealtimeUsageCost c;
    c.m_total = r.required("total", Json::readDouble);
    c.m_input = r.required("input", Json::readDouble);
    c.m_output = r.required("output", Json::readDouble);
    return c;
}

nlohmann::json RealtimeUsageCost::toJson() const {
    return ObjectWriter().set("total", m_total).set("input", m_input).set("output", m_output).take();
}

RealtimeUsage::RealtimeUsage(QString id, QString key, std::int64_t timestamp, RealtimeUsageTokens tokens,
                             RealtimeUsageCost cost)
    : m_id(std::move(id)), m_key(std::move(key)), m_timestamp(timestamp), m_tokens(std::move(tokens)),
      m_cost(std::move(cost)) {}

RealtimeUsage RealtimeUsage::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    QString id = r.requiredString("id");
    QString key = r.requiredString("key");
    const std::int64_t timestamp = r.requiredInt("timestamp");
    RealtimeUsageTokens tokens = r.required("tokens", [](const nlohmann::json& value, const CodingPath& at) {
        return RealtimeUsageTokens::fromJson(value, at);
    });
    RealtimeUsageCost cost = r.required("cost", [](const nlohmann::json& value, const CodingPath& at) {
        return RealtimeUsageCost::fromJson(value, at);
    });
    return RealtimeUsage(std::move(id), std::move(key), timestamp, std::move(tokens), std::move(cost));
}

nlohmann::json RealtimeUsage::toJson() const {
    return ObjectWriter()
        .set("id", m_id)
        .set("key", m_key)
        .set("timestamp", m_timestamp)
        .set("tokens", m_tokens.toJson())
        .set("cost", m_cost.toJson())
        .take();
}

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
    switch (kind) {
    case RealtimeSessionEventKind::done:
        return QStringLiteral("done");
    case RealtimeSessionEventKind::permission:
        return QStringLiteral("permission");
    case RealtimeSessionEventKind::question:
        return QStringLiteral("question");
    }
    return {};
}

RealtimeSessionEvent RealtimeSessionEvent::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    RealtimeSessionEvent e;
    e.m_sessionId = r.requiredString("sessionId");
    const QString kind = r.requiredString("kind");
    const auto parsed = realtimeSessionEventKindFromString(kind);
    if (!parsed)
        throw DecodingError(DecodingError::Kind::dataCorrupted, r.pathOf("kind"),
                            "Cannot initialize RealtimeSessionEventKind from invalid String value " +
                                kind.toStdString());
    e.m_kind = *parsed;
    e.m_title = r.requiredString("title");
    e.m_body = r.requiredString("body");
    e.m_timestamp = r.requiredInt("timestamp");
    return e;
}

nlohmann::json RealtimeSessionEvent::toJson() const {
    return ObjectWriter()
        .set("sessionId", m_sessionId)
        .set("kind", toString(m_kind))
        .set("title", m_title)
        .set("body", m_body)
        .set("timestamp", m_timestamp)
        .take();
}

RealtimeMetadataUpdate RealtimeMetadataUpdate::fromAcknowledgement(const std::vector<nlohmann::json>& items) {
    if (items.empty() || !items.front().is_object())
        return error();
    const nlohmann::json& ack = items.front();
    const auto result = ack.find("result");
    const auto version = ack.find("version");
    const auto metadata = ack.find("metadata");
    if (result == ack.end() || !result->is_string() || version == ack.end() || metadata == ack.end() ||
        !metadata->is_string())
        return error();
    const auto number = RealtimeJson::truncatedInt64(*version);
    if (!number)
        return error();
    const std::string& kind = result->get_ref<const std::string&>();
    QString text = QString::fromStdString(metadata->get_ref<const std::string&>());
    if (kind == "success")
        return success(*number, std::move(text));
    if (kind == "version-mismatch")
        return versionMismatch(*number, std::move(text));
    return error();
}

namespace RealtimeJson {

std::optional<std::int64_t> truncatedInt64(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
    case T::number_integer:
        return value.get<std::int64_t>();
    case T::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::int64_t(u);
        return std::nullopt;
    }
    case T::number_float: {
        // The range check comes before the cast: converting a double outside the range is undefined.
        const double d = value.get<double>();
        constexpr double twoTo63 = 9223372036854775808.0;
        if (std::isfinite(d) && d >= -twoTo63 && d < twoTo63)
            return static_cast<std::int64_t>(std::trunc(d));
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

} // namespace RealtimeJson
} // namespace KivoKit
