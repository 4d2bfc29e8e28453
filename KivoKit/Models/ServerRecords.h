#pragma once

// The relay server's records: sessions, messages, machines, reply wrappers, receipts and push tokens.
// Each decodes from its JSON object under the wire keys (Decoding.h has the shared rules) and encodes back to
// it, leaving absent optional fields out. Integers are signed 64-bit; time stamps are milliseconds since
// 1970.

#include "KivoKit/Models/Decoding.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace KivoKit {

struct Session {
    QString id;
    std::int64_t seq = 0;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
    bool active = false;
    std::int64_t activeAt = 0;
    std::optional<QString> metadata; // Base64 of the sealed metadata document
    std::int64_t metadataVersion = 0;
    std::optional<QString> agentState; // Base64 of the sealed agent state document
    std::int64_t agentStateVersion = 0;
    std::optional<QString> dataEncryptionKey; // Base64 of the wrapped data key; absent for legacy sessions
    std::optional<QString> projectId;

    static Session fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const Session&, const Session&) = default;
};

// The content of a message: {"t": kind, "c": Base64 ciphertext}. Any kind decodes; only "encrypted" opens.
struct EncryptedEnvelope {
    QString t;
    QString c;

    static EncryptedEnvelope fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const EncryptedEnvelope&, const EncryptedEnvelope&) = default;
};

struct SessionMessage {
    QString id;
    std::int64_t seq = 0;
    std::optional<QString> localId;
    EncryptedEnvelope content;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;

    static SessionMessage fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const SessionMessage&, const SessionMessage&) = default;
};

struct Machine {
    QString id;
    std::optional<QString> metadata;
    std::int64_t metadataVersion = 0;
    std::optional<QString> daemonState; // carried sealed; the toolkit does not open it
    std::int64_t daemonStateVersion = 0;
    std::optional<QString> dataEncryptionKey;
    std::optional<std::int64_t> seq;
    bool active = false;
    std::int64_t activeAt = 0;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;

    static Machine fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const Machine&, const Machine&) = default;
};

struct SessionEnvelope {
    Session session;

    static SessionEnvelope fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const SessionEnvelope&, const SessionEnvelope&) = default;
};

struct MachineEnvelope {
    Machine machine;

    static MachineEnvelope fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const MachineEnvelope&, const MachineEnvelope&) = default;
};

struct SentMessageReceipt {
    QString id;
    std::int64_t seq = 0;
    std::optional<QString> localId;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;

    static SentMessageReceipt fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const SentMessageReceipt&, const SentMessageReceipt&) = default;
};

// One bad receipt fails the whole reply.
struct SendMessagesResponse {
    std::vector<SentMessageReceipt> messages;

    static SendMessagesResponse fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const SendMessagesResponse&, const SendMessagesResponse&) = default;
};

// The reply of calls that return no record; both fields absent also stands for an empty body.
struct SuccessResponse {
    std::optional<bool> success;
    std::optional<QString> error;

    static SuccessResponse empty() { return {}; }
    static SuccessResponse fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const SuccessResponse&, const SuccessResponse&) = default;
};

struct AuthTokenResponse {
    std::optional<bool> success;
    std::optional<QString> token;
    std::optional<QString> error;

    static AuthTokenResponse fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const AuthTokenResponse&, const AuthTokenResponse&) = default;
};

struct TerminalAuthStatusResponse {
    QString status;
    bool supportsV2 = false;

    static TerminalAuthStatusResponse fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const TerminalAuthStatusResponse&, const TerminalAuthStatusResponse&) = default;
};

struct PushToken {
    QString id;
    QString token;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;

    static PushToken fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const PushToken&, const PushToken&) = default;
};

struct PushTokenPage {
    std::vector<PushToken> tokens;

    static PushTokenPage fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const PushTokenPage&, const PushTokenPage&) = default;
};

} // namespace KivoKit
