/*
 * Converts between the JSON of the REST endpoints and plain structs. Request types write
 * themselves through an ObjectWriter; reply types read their fields through an ObjectReader that
 * is given the coding path of the value. The machine list is the tolerant one: it drops elements
 * that do not decode and keeps the rest.
 */
#include "KivoKit/API/KivoAPIRecords.h"

#include "KivoKit/API/KivoAPIError.h"

#include <QUrl>

namespace KivoKit {

// The number goes out as decimal text: after(42) becomes after_seq=42 and before(42) becomes
// before_seq=42.
QueryItem MessageQuery::queryItem() const {
    return {kind == Case::afterSeq ? QStringLiteral("after_seq") : QStringLiteral("before_seq"),
            QString::number(seq)};
}

nlohmann::json CreateSessionRequest::toJson() const {
    Json::ObjectWriter writer;
    writer.set("tag", tag);
    writer.set("metadata", metadata);
    writer.setOptional("agentState", agentState);
    writer.setOptional("dataEncryptionKey", dataEncryptionKey);
    writer.setOptional("projectId", projectId);
    return writer.take();
}

nlohmann::json OutgoingMessage::toJson() const {
    Json::ObjectWriter writer;
    writer.set("content", content);
    writer.set("localId", localId);
    return writer.take();
}

MachineList MachineList::decode(const QByteArray& body, const KivoAPILogger& logger) {
    const nlohmann::json json = Json::parseDocument(body);
    if (!json.is_array())
        throw KivoAPIError::makeDecoding(QStringLiteral("machines is not an array"));
    int skipped = 0;
    MachineList list;
    // The callback runs for elements that fail to decode and only counts them, so five elements
    // with two bad ones give three machines and a single log line.
    list.machines = RecordDecoder::decodeElements<Machine>(
        json, [&skipped](std::int64_t, const DecodingError&) { ++skipped; });
    if (skipped > 0)
        logger.log(QStringLiteral("KivoAPI skipped %1 machine record(s)").arg(skipped));
    return list;
}

QString readURLText(const nlohmann::json& value, const CodingPath& path) {
    const QString text = Json::readString(value, path);
    if (text.isEmpty() || !QUrl(text, QUrl::StrictMode).isValid())
        throw DecodingError(DecodingError::Kind::dataCorrupted, path, "Invalid URL string.");
    // Hands back the received text and not QUrl's rendering of it, which could escape characters
    // differently and so alter the granted URL.
    return text;
}

AttachmentUploadResponse AttachmentUploadResponse::fromJson(const nlohmann::json& json,
                                                            const CodingPath& path) {
    const Json::ObjectReader reader(json, path);
    AttachmentUploadResponse response;
    response.ref = reader.requiredString("ref");
    response.uploadUrl = reader.required("uploadUrl", readURLText);
    response.method = reader.requiredString("method");
    // Absent form fields leave the optional empty. When they are present, each map value is read
    // as a string under its own path.
    response.formFields =
        reader.optional("formFields", [](const nlohmann::json& value, const CodingPath& at) {
            return Json::readMap(value, at, Json::readString);
        });
    return response;
}

AttachmentDownloadResponse AttachmentDownloadResponse::fromJson(const nlohmann::json& json,
                                                                const CodingPath& path) {
    const Json::ObjectReader reader(json, path);
    return {reader.required("downloadUrl", readURLText)};
}

KeyValueResponse KeyValueResponse::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const Json::ObjectReader reader(json, path);
    // Initialised by position, so the order must follow the declaration: key, value, version.
    // Swapping the first two would still compile, since both are QString.
    return {reader.requiredString("key"), reader.requiredString("value"), reader.requiredInt("version")};
}

nlohmann::json KeyValueMutation::toJson() const {
    Json::ObjectWriter writer;
    writer.set("key", key);
    writer.setOptional("value", value);
    writer.set("version", version);
    return writer.take();
}

KeyValueMutationResponse KeyValueMutationResponse::fromJson(const nlohmann::json& json,
                                                            const CodingPath& path) {
    const Json::ObjectReader reader(json, path);
    KeyValueMutationResponse response;
    response.success = reader.requiredBool("success");
    // Keeps just the version of each error element: [{"version":7}] gives one entry holding 7. An
    // absent list stays distinct from an empty one.
    response.errors = reader.optional("errors", [](const nlohmann::json& value, const CodingPath& at) {
        return Json::readArray(value, at, [](const nlohmann::json& element, const CodingPath& elementPath) {
            const Json::ObjectReader item(element, elementPath);
            return KeyValueMutationError{item.requiredInt("version")};
        });
    });
    return response;
}

} // namespace KivoKit
