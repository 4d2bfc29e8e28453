#pragma once

// The records that the relay server's realtime pushes carry ("update" and "ephemeral" events), the holder of
// a push that could not be recognised, and the two small result types of the realtime client.
//
// Records decode strictly from their JSON objects (Models/Decoding.h has the shared rules: a missing key and
// JSON null both mean absent, a value of the wrong JSON type fails the whole record, an integer must be a
// whole number within the signed 64-bit range) and encode back under the same keys, leaving absent optional
// fields out. Each is an immutable value; only `RealtimeUpdateEnvelope` and `RealtimeEncryptedValue` can be
// built from their fields, the others come only from decoding. Encrypted content travels as opaque text.
// Each record's keys are listed once, in a table in RealtimeRecords.cpp that both directions read.

#include "KivoKit/Models/Decoding.h"
#include "KivoKit/Models/ServerRecords.h"
#include "KivoKit/Support/JsonValue.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace KivoKit {

// The envelope of every "update" push, read from the payload's top level.
class RealtimeUpdateEnvelope {
public:
    RealtimeUpdateEnvelope(QString id, std::int64_t seq, std::int64_t createdAt);

    const QString& id() const { return m_id; }
    std::int64_t seq() const { return m_seq; }
    std::int64_t createdAt() const { return m_createdAt; } // milliseconds since 1970

    static RealtimeUpdateEnvelope fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const RealtimeUpdateEnvelope&, const RealtimeUpdateEnvelope&) = default;

private:
    struct Fields;
    RealtimeUpdateEnvelope() = default;

    QString m_id;
    std::int64_t m_seq = 0;
    std::int64_t m_createdAt = 0;
};

// The new state of one encrypted field of a session or machine.
class RealtimeEncryptedValue {
public:
    RealtimeEncryptedValue(std::optional<QString> value, std::int64_t version);

    const std::optional<QString>& value() const { return m_value; } // Base64 of the sealed content
    std::int64_t version() const { return m_version; }

    static RealtimeEncryptedValue fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const RealtimeEncryptedValue&, const RealtimeEncryptedValue&) = default;

private:
    struct Fields;
    RealtimeEncryptedValue() = default;

    std::optional<QString> m_value;
    std::int64_t m_version = 0;
};

// A whole session, from the body of a "new-session" update (the body's own "t" is ignored): the fields of a
// listed session, with "metadata" required here.
class RealtimeSessionSnapshot {
public:
    // The session as the REST side lists it; its metadata is always present.
    const Session& session() const { return m_session; }

    static RealtimeSessionSnapshot fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const RealtimeSessionSnapshot&, const RealtimeSessionSnapshot&) = default;

private:
    RealtimeSessionSnapshot() = default;

    Session m_session;
};

// A whole machine, from the body of a "new-machine" update: the fields of a listed machine, with its
// identifier under "machineId" instead of "id", and "seq" and "metadata" required here.
class RealtimeMachineSnapshot {
public:
    // The machine as the REST side lists it; its seq and metadata are always present.
    const Machine& machine() const { return m_machine; }

    static RealtimeMachineSnapshot fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const RealtimeMachineSnapshot&, const RealtimeMachineSnapshot&) = default;

private:
    RealtimeMachineSnapshot() = default;

    Machine m_machine;
};

// A change of the account, from the body of an "update-account" update. A present but malformed "settings"
// fails the whole record.
class RealtimeAccountUpdate {
public:
    // The account's settings as a versioned, opaque value.
    class Settings {
    public:
        const std::optional<QString>& value() const { return m_value; }
        std::int64_t version() const { return m_version; }

        static Settings fromJson(const nlohmann::json& json, const CodingPath& path = {});
        nlohmann::json toJson() const;
        friend bool operator==(const Settings&, const Settings&) = default;

    private:
        struct Fields;
        Settings() = default;

        std::optional<QString> m_value;
        std::int64_t m_version = 0;
    };

    const QString& id() const { return m_id; }
    const std::optional<Settings>& settings() const { return m_settings; }
    const std::optional<QString>& firstName() const { return m_firstName; }
    const std::optional<QString>& lastName() const { return m_lastName; }

    static RealtimeAccountUpdate fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const RealtimeAccountUpdate&, const RealtimeAccountUpdate&) = default;

private:
    struct Fields;
    RealtimeAccountUpdate() = default;

    QString m_id;
    std::optional<Settings> m_settings;
    std::optional<QString> m_firstName;
    std::optional<QString> m_lastName;
};

// Token counts of a usage report; the two cache counts sit under "cache_creation" and "cache_read".
class RealtimeUsageTokens {
public:
    double total() const { return m_total; }
    double input() const { return m_input; }
    double output() const { return m_output; }
    double cacheCreation() const { return m_cacheCreation; }
    double cacheRead() const { return m_cacheRead; }

    static RealtimeUsageTokens fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const RealtimeUsageTokens&, const RealtimeUsageTokens&) = default;

private:
    friend class RealtimeUsage; // holds one
    struct Fields;
    RealtimeUsageTokens() = default;

    double m_total = 0;
    double m_input = 0;
    double m_output = 0;
    double m_cacheCreation = 0;
    double m_cacheRead = 0;
};

class RealtimeUsageCost {
public:
    double total() const { return m_total; }
    double input() const { return m_input; }
    double output() const { return m_output; }

    static RealtimeUsageCost fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const RealtimeUsageCost&, const RealtimeUsageCost&) = default;

private:
    friend class RealtimeUsage; // holds one
    struct Fields;
    RealtimeUsageCost() = default;

    double m_total = 0;
    double m_input = 0;
    double m_output = 0;
};

// A usage report: the whole payload of an "ephemeral" push of type "usage" (its "type" is ignored). The unit
// of `timestamp` is the server's; it is carried as received.
class RealtimeUsage {
public:
    const QString& id() const { return m_id; }
    const QString& key() const { return m_key; }
    std::int64_t timestamp() const { return m_timestamp; }
    const RealtimeUsageTokens& tokens() const { return m_tokens; }
    const RealtimeUsageCost& cost() const { return m_cost; }

    static RealtimeUsage fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const RealtimeUsage&, const RealtimeUsage&) = default;

private:
    struct Fields;
    RealtimeUsage() = default;

    QString m_id;
    QString m_key;
    std::int64_t m_timestamp = 0;
    RealtimeUsageTokens m_tokens;
    RealtimeUsageCost m_cost;
};

// Coded as its text: "done", "permission", "question"; any other text (capitals included) does not decode.
enum class RealtimeSessionEventKind { done, permission, question };

std::optional<RealtimeSessionEventKind> realtimeSessionEventKindFromString(const QString& text);
QString toString(RealtimeSessionEventKind kind);

// A notice about a session: the whole payload of an "ephemeral" push of type "session-event".
class RealtimeSessionEvent {
public:
    const QString& sessionId() const { return m_sessionId; }
    RealtimeSessionEventKind kind() const { return m_kind; }
    const QString& title() const { return m_title; }
    const QString& body() const { return m_body; }
    std::int64_t timestamp() const { return m_timestamp; }

    static RealtimeSessionEvent fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const RealtimeSessionEvent&, const RealtimeSessionEvent&) = default;

private:
    struct Fields;
    RealtimeSessionEvent() = default;

    QString m_sessionId;
    RealtimeSessionEventKind m_kind = RealtimeSessionEventKind::done;
    QString m_title;
    QString m_body;
    std::int64_t m_timestamp = 0;
};

// The payload of a push that was not recognised or did not decode, with its event name under "eventName".
// Shared and never changed after construction (hold it through std::shared_ptr<const ...>); no equality.
class RealtimeUnknownPayload {
public:
    explicit RealtimeUnknownPayload(JsonValue::Object raw) : m_raw(std::move(raw)) {}
    const JsonValue::Object& raw() const { return m_raw; }

private:
    JsonValue::Object m_raw;
};

// What the realtime client publishes about its connection.
class RealtimeConnectionState {
public:
    enum class Kind { disconnected, connecting, connected };

    static RealtimeConnectionState disconnected(QString reason) {
        return RealtimeConnectionState(Kind::disconnected, std::move(reason));
    }
    static RealtimeConnectionState connecting() { return RealtimeConnectionState(Kind::connecting, {}); }
    static RealtimeConnectionState connected() { return RealtimeConnectionState(Kind::connected, {}); }

    Kind kind() const { return m_kind; }
    // The reason of a disconnected state; empty for the others.
    const QString& reason() const { return m_reason; }

    friend bool operator==(const RealtimeConnectionState&, const RealtimeConnectionState&) = default;

private:
    RealtimeConnectionState(Kind kind, QString reason) : m_kind(kind), m_reason(std::move(reason)) {}

    Kind m_kind;
    QString m_reason;
};

// The answer to a session metadata update made against an expected version.
class RealtimeMetadataUpdate {
public:
    enum class Kind { success, versionMismatch, error };

    static RealtimeMetadataUpdate success(std::int64_t version, QString encryptedMetadata) {
        return RealtimeMetadataUpdate(Kind::success, version, std::move(encryptedMetadata));
    }
    static RealtimeMetadataUpdate versionMismatch(std::int64_t version, QString encryptedMetadata) {
        return RealtimeMetadataUpdate(Kind::versionMismatch, version, std::move(encryptedMetadata));
    }
    static RealtimeMetadataUpdate error() { return RealtimeMetadataUpdate(Kind::error, 0, {}); }

    // Reads the acknowledgement items of "update-metadata": the first item must be an object with "result"
    // ("success" or "version-mismatch"), a numeric "version" (truncated toward zero) and a text "metadata".
    // Anything else, a version outside the signed 64-bit range included, gives `error`.
    static RealtimeMetadataUpdate fromAcknowledgement(const std::vector<nlohmann::json>& items);

    Kind kind() const { return m_kind; }
    // The server's version and encrypted metadata; 0 and empty for `error`.
    std::int64_t version() const { return m_version; }
    const QString& encryptedMetadata() const { return m_encryptedMetadata; }

    friend bool operator==(const RealtimeMetadataUpdate&, const RealtimeMetadataUpdate&) = default;

private:
    RealtimeMetadataUpdate(Kind kind, std::int64_t version, QString encryptedMetadata)
        : m_kind(kind), m_version(version), m_encryptedMetadata(std::move(encryptedMetadata)) {}

    Kind m_kind;
    std::int64_t m_version;
    QString m_encryptedMetadata;
};

} // namespace KivoKit
