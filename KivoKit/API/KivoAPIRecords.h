#pragma once

// The request bodies and reply records of the REST endpoints that are not server records of their own.

#include "KivoKit/Models/Decoding.h"
#include "KivoKit/Models/KivoAPILogger.h"
#include "KivoKit/Models/RecordDecoder.h"
#include "KivoKit/Models/ServerRecords.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace KivoKit {

// One query item; an absent value is written as "name=".
struct QueryItem {
    QString name;
    std::optional<QString> value;
    friend bool operator==(const QueryItem&, const QueryItem&) = default;
};

struct SessionPageQuery {
    std::optional<QString> cursor;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> changedSince;
};

// One side of a page of messages: "after_seq" or "before_seq".
struct MessageQuery {
    enum class Case { afterSeq, beforeSeq };
    Case kind;
    std::int64_t seq;

    static MessageQuery after(std::int64_t seq) { return {Case::afterSeq, seq}; }
    static MessageQuery before(std::int64_t seq) { return {Case::beforeSeq, seq}; }
    QueryItem queryItem() const;
    friend bool operator==(const MessageQuery&, const MessageQuery&) = default;
};

struct CreateSessionRequest {
    QString tag;
    QString metadata;
    std::optional<QString> agentState;
    std::optional<QString> dataEncryptionKey;
    std::optional<QString> projectId;

    nlohmann::json toJson() const;
};

struct OutgoingMessage {
    QString content; // the Base64 ciphertext an encrypted envelope carries under "c"
    QString localId;

    nlohmann::json toJson() const;
};

struct AttachmentUploadResponse {
    QString ref;
    QString uploadUrl; // the URL text exactly as granted
    QString method;
    std::optional<std::map<QString, QString>> formFields;

    static AttachmentUploadResponse fromJson(const nlohmann::json& json, const CodingPath& path = {});
    friend bool operator==(const AttachmentUploadResponse&, const AttachmentUploadResponse&) = default;
};

struct AttachmentDownloadResponse {
    QString downloadUrl; // the URL text exactly as granted

    static AttachmentDownloadResponse fromJson(const nlohmann::json& json, const CodingPath& path = {});
};

struct KeyValueResponse {
    QString key;
    QString value;
    std::int64_t version = 0;

    static KeyValueResponse fromJson(const nlohmann::json& json, const CodingPath& path = {});
    friend bool operator==(const KeyValueResponse&, const KeyValueResponse&) = default;
};

struct KeyValueMutation {
    QString key;
    std::optional<QString> value; // absent: the key is left out of the body
    std::int64_t version = 0;     // the version the change expects

    nlohmann::json toJson() const;
};

struct KeyValueMutationError {
    std::int64_t version = 0; // the version the server holds
};

struct KeyValueMutationResponse {
    bool success = false;
    std::optional<std::vector<KeyValueMutationError>> errors;

    static KeyValueMutationResponse fromJson(const nlohmann::json& json, const CodingPath& path = {});
};

// The reply of the machine list: a top-level array of machines.
struct MachineList {
    std::vector<Machine> machines; // in reply order

    // Drops elements that do not decode and logs "KivoAPI skipped <n> machine record(s)" once when any were.
    // A body that is not JSON fails with the parser's DecodingError; a top level that is not an array with
    // KivoAPIError::decoding "machines is not an array".
    static MachineList decode(const QByteArray& body, const KivoAPILogger& logger);

    friend bool operator==(const MachineList&, const MachineList&) = default;
};

static_assert(TolerantResponse<MachineList>);

// A URL of a grant must be a text that parses as a URL.
QString readURLText(const nlohmann::json& value, const CodingPath& path);

} // namespace KivoKit
