#pragma once

// The records of the sync cache files. Each codes as a JSON object under its field names; a required key that
// is missing or mistyped fails the record (and with it the whole file), an optional one is written only when
// present.

#include "KivoKit/Models/AgentModes.h"
#include "KivoKit/Models/Decoding.h"
#include "KivoKit/Models/ServerRecords.h"
#include "KivoKit/Sync/SyncRecords.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace KivoKit {

// One message file: the session's encrypted messages, by seq ascending.
struct PersistedMessageCache {
    std::vector<SessionMessage> messages;

    static PersistedMessageCache fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const PersistedMessageCache&, const PersistedMessageCache&) = default;
};

// Where a queued message stands; coded as "queued" or "sending", any other text fails.
enum class OutboxDeliveryState { queued, sending };

QString rawValue(OutboxDeliveryState state);
OutboxDeliveryState outboxDeliveryStateFromJson(const nlohmann::json& json, const CodingPath& path = {});

// One outgoing message waiting in the outbox.
struct PersistedOutboxMessage {
    QString localId;          // client-made id (a fresh UUID when queued)
    QString encryptedContent; // Base64 ciphertext, sent as the message content
    QString plaintext;        // shown in the queued timeline line
    std::int64_t createdAt = 0;
    std::int64_t attempt = 0;
    std::optional<UserMessageMeta> meta;
    std::optional<OutboxDeliveryState> deliveryState;

    static PersistedOutboxMessage fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const PersistedOutboxMessage&, const PersistedOutboxMessage&) = default;
};

// One value of the outbox file: a session's queue in order.
struct PersistedOutboxSession {
    std::vector<PersistedOutboxMessage> messages;

    static PersistedOutboxSession fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const PersistedOutboxSession&, const PersistedOutboxSession&) = default;
};

// Session id -> that session's queued messages.
using OutboxMap = std::map<QString, std::vector<PersistedOutboxMessage>>;

// The composer texts not yet sent, by session id.
struct PersistedDrafts {
    std::map<QString, QString> drafts;

    static PersistedDrafts fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const PersistedDrafts&, const PersistedDrafts&) = default;
};

// The last published session and machine lists.
struct PersistedListCache {
    QList<SessionSummary> sessions;
    QList<MachineSummary> machines;

    static PersistedListCache fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const PersistedListCache&, const PersistedListCache&) = default;
};

} // namespace KivoKit
