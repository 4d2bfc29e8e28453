#include "KivoKit/Models/ServerRecords.h"

namespace KivoKit {

using Json::ObjectReader;
using Json::ObjectWriter;

namespace {
template <typename T> nlohmann::json encodeList(const std::vector<T>& values) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& value : values)
        array.push_back(value.toJson());
    return array;
}
} // namespace

Session Session::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    Session s;
    s.id = r.requiredString("id");
    s.seq = r.requiredInt("seq");
    s.createdAt = r.requiredInt("createdAt");
    s.updatedAt = r.requiredInt("updatedAt");
    s.active = r.requiredBool("active");
    s.activeAt = r.requiredInt("activeAt");
    s.metadata = r.optionalString("metadata");
    s.metadataVersion = r.requiredInt("metadataVersion");
    s.agentState = r.optionalString("agentState");
    s.agentStateVersion = r.requiredInt("agentStateVersion");
    s.dataEncryptionKey = r.optionalString("dataEncryptionKey");
    s.projectId = r.optionalString("projectId");
    return s;
}

nlohmann::json Session::toJson() const {
    return ObjectWriter()
        .set("id", id)
        .set("seq", seq)
        .set("createdAt", createdAt)
        .set("updatedAt", updatedAt)
        .set("active", active)
        .set("activeAt", activeAt)
        .setOptional("metadata", metadata)
        .set("metadataVersion", metadataVersion)
        .setOptional("agentState", agentState)
        .set("agentStateVersion", agentStateVersion)
        .setOptional("dataEncryptionKey", dataEncryptionKey)
        .setOptional("projectId", projectId)
        .take();
}

EncryptedEnvelope EncryptedEnvelope::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.requiredString("t"), r.requiredString("c")};
}

nlohmann::json EncryptedEnvelope::toJson() const {
    return ObjectWriter().set("t", t).set("c", c).take();
}

SessionMessage SessionMessage::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    SessionMessage m;
    m.id = r.requiredString("id");
    m.seq = r.requiredInt("seq");
    m.localId = r.optionalString("localId");
    m.content = r.required("content", &EncryptedEnvelope::fromJson);
    m.createdAt = r.requiredInt("createdAt");
    m.updatedAt = r.requiredInt("updatedAt");
    return m;
}

nlohmann::json SessionMessage::toJson() const {
    return ObjectWriter()
        .set("id", id)
        .set("seq", seq)
        .setOptional("localId", localId)
        .set("content", content.toJson())
        .set("createdAt", createdAt)
        .set("updatedAt", updatedAt)
        .take();
}

Machine Machine::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    Machine m;
    m.id = r.requiredString("id");
    m.metadata = r.optionalString("metadata");
    m.metadataVersion = r.requiredInt("metadataVersion");
    m.daemonState = r.optionalString("daemonState");
    m.daemonStateVersion = r.requiredInt("daemonStateVersion");
    m.dataEncryptionKey = r.optionalString("dataEncryptionKey");
    m.seq = r.optionalInt("seq");
    m.active = r.requiredBool("active");
    m.activeAt = r.requiredInt("activeAt");
    m.createdAt = r.requiredInt("createdAt");
    m.updatedAt = r.requiredInt("updatedAt");
    return m;
}

nlohmann::json Machine::toJson() const {
    return ObjectWriter()
        .set("id", id)
        .setOptional("metadata", metadata)
        .set("metadataVersion", metadataVersion)
        .setOptional("daemonState", daemonState)
        .set("daemonStateVersion", daemonStateVersion)
        .setOptional("dataEncryptionKey", dataEncryptionKey)
        .setOptional("seq", seq)
        .set("active", active)
        .set("activeAt", activeAt)
        .set("createdAt", createdAt)
        .set("updatedAt", updatedAt)
        .take();
}

SessionEnvelope SessionEnvelope::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.required("session", &Session::fromJson)};
}

nlohmann::json SessionEnvelope::toJson() const {
    return ObjectWriter().set("session", session.toJson()).take();
}

MachineEnvelope MachineEnvelope::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.required("machine", &Machine::fromJson)};
}

nlohmann::json MachineEnvelope::toJson() const {
    return ObjectWriter().set("machine", machine.toJson()).take();
}

SentMessageReceipt SentMessageReceipt::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    SentMessageReceipt m;
    m.id = r.requiredString("id");
    m.seq = r.requiredInt("seq");
    m.localId = r.optionalString("localId");
    m.createdAt = r.requiredInt("createdAt");
    m.updatedAt = r.requiredInt("updatedAt");
    return m;
}

nlohmann::json SentMessageReceipt::toJson() const {
    return ObjectWriter()
        .set("id", id)
        .set("seq", seq)
        .setOptional("localId", localId)
        .set("createdAt", createdAt)
        .set("updatedAt", updatedAt)
        .take();
}

SendMessagesResponse SendMessagesResponse::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.required("messages", [](const nlohmann::json& value, const CodingPath& at) {
        return Json::readArray(value, at, &SentMessageReceipt::fromJson);
    })};
}

nlohmann::json SendMessagesResponse::toJson() const {
    return ObjectWriter().set("messages", encodeList(messages)).take();
}

SuccessResponse SuccessResponse::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.optionalBool("success"), r.optionalString("error")};
}

nlohmann::json SuccessResponse::toJson() const {
    return ObjectWriter().setOptional("success", success).setOptional("error", error).take();
}

AuthTokenResponse AuthTokenResponse::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.optionalBool("success"), r.optionalString("token"), r.optionalString("error")};
}

nlohmann::json AuthTokenResponse::toJson() const {
    return ObjectWriter()
        .setOptional("success", success)
        .setOptional("token", token)
        .setOptional("error", error)
        .take();
}

TerminalAuthStatusResponse TerminalAuthStatusResponse::fromJson(const nlohmann::json& json,
                                                                const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.requiredString("status"), r.requiredBool("supportsV2")};
}

nlohmann::json TerminalAuthStatusResponse::toJson() const {
    return ObjectWriter().set("status", status).set("supportsV2", supportsV2).take();
}

PushToken PushToken::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.requiredString("id"), r.requiredString("token"), r.requiredInt("createdAt"),
            r.requiredInt("updatedAt")};
}

nlohmann::json PushToken::toJson() const {
    return ObjectWriter()
        .set("id", id)
        .set("token", token)
        .set("createdAt", createdAt)
        .set("updatedAt", updatedAt)
        .take();
}

PushTokenPage PushTokenPage::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.required("tokens", [](const nlohmann::json& value, const CodingPath& at) {
        return Json::readArray(value, at, &PushToken::fromJson);
    })};
}

nlohmann::json PushTokenPage::toJson() const {
    return ObjectWriter().set("tokens", encodeList(tokens)).take();
}

} // namespace KivoKit
