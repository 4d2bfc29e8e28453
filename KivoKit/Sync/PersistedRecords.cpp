/*
 * Turns the sync cache records into JSON objects and back. Each fromJson wraps the value in an
 * ObjectReader, together with the coding path that errors report, and picks its fields by key; the
 * matching toJson writes the same keys, so a key has to change on both sides at once. Lists nest
 * by handing the element's own fromJson to Json::readArray and by calling toJson on each element.
 * No error is caught on the way, so one bad element ends the outermost fromJson.
 */
#include "KivoKit/Sync/PersistedRecords.h"

namespace KivoKit {

using Json::ObjectReader;
using Json::ObjectWriter;

namespace {

// Starts from an explicit array because a default nlohmann::json is null: an empty list must be
// written as [] and not as null. Serves both the std::vector and the QList members.
template <typename T> nlohmann::json arrayOf(const T& list) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& element : list)
        array.push_back(element.toJson());
    return array;
}

// Takes the vector by value so that its elements can be moved into the QList; their order is kept.
template <typename T> QList<T> qListOf(std::vector<T> elements) {
    QList<T> list;
    list.reserve(qsizetype(elements.size()));
    for (auto& element : elements)
        list.push_back(std::move(element));
    return list;
}

} // namespace

PersistedMessageCache PersistedMessageCache::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    // The elements are taken in file order. Nothing here sorts or checks them, so the ascending
    // seq rests on whoever fills the record.
    return {r.required("messages", [](const nlohmann::json& value, const CodingPath& at) {
        return Json::readArray(value, at, &SessionMessage::fromJson);
    })};
}

nlohmann::json PersistedMessageCache::toJson() const {
    return ObjectWriter().set("messages", arrayOf(messages)).take();
}

// Anything but `sending` is written as "queued", so a new state needs its own text here before it
// can be stored.
QString rawValue(OutboxDeliveryState state) {
    return state == OutboxDeliveryState::sending ? QStringLiteral("sending") : QStringLiteral("queued");
}

// Compares with rawValue() instead of a second table, so reading and writing use the same texts.
// The loop must name each state: one left out could be written but not read back. The match is
// exact: "Sending" fits neither state and throws.
OutboxDeliveryState outboxDeliveryStateFromJson(const nlohmann::json& json, const CodingPath& path) {
    const QString raw = Json::readString(json, path);
    for (OutboxDeliveryState state : {OutboxDeliveryState::queued, OutboxDeliveryState::sending})
        if (rawValue(state) == raw)
            return state;
    throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                        "Cannot initialize OutboxDeliveryState from an unknown value.");
}

PersistedOutboxMessage PersistedOutboxMessage::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    PersistedOutboxMessage m;
    m.localId = r.requiredString("localId");
    m.encryptedContent = r.requiredString("encryptedContent");
    m.plaintext = r.requiredString("plaintext");
    m.createdAt = r.requiredInt("createdAt");
    m.attempt = r.requiredInt("attempt");
    m.meta = r.optional("meta", &UserMessageMeta::fromJson);
    // An absent state stays an empty optional and is not turned into `queued`, so callers can tell
    // the two apart.
    m.deliveryState = r.optional("deliveryState", &outboxDeliveryStateFromJson);
    return m;
}

nlohmann::json PersistedOutboxMessage::toJson() const {
    return ObjectWriter()
        .set("localId", localId)
        .set("encryptedContent", encryptedContent)
        .set("plaintext", plaintext)
        .set("createdAt", createdAt)
        .set("attempt", attempt)
        .setOptional("meta", meta, [](const UserMessageMeta& value) { return value.toJson(); })
        .setOptional("deliveryState", deliveryState,
                     [](OutboxDeliveryState state) { return Json::text(rawValue(state)); })
        .take();
}

PersistedOutboxSession PersistedOutboxSession::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.required("messages", [](const nlohmann::json& value, const CodingPath& at) {
        return Json::readArray(value, at, &PersistedOutboxMessage::fromJson);
    })};
}

nlohmann::json PersistedOutboxSession::toJson() const {
    return ObjectWriter().set("messages", arrayOf(messages)).take();
}

PersistedDrafts PersistedDrafts::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.required("drafts", [](const nlohmann::json& value, const CodingPath& at) {
        return Json::readMap(value, at, &Json::readString);
    })};
}

nlohmann::json PersistedDrafts::toJson() const {
    // An explicit object, so that having no drafts gives {} and not null.
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [sessionId, text] : drafts)
        map[sessionId.toStdString()] = Json::text(text);
    return ObjectWriter().set("drafts", std::move(map)).take();
}

PersistedListCache PersistedListCache::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    PersistedListCache cache;
    // Sessions are read first, so when both lists are bad the error tells of the sessions.
    cache.sessions = qListOf(r.required("sessions", [](const nlohmann::json& value, const CodingPath& at) {
        return Json::readArray(value, at, &SessionSummary::fromJson);
    }));
    cache.machines = qListOf(r.required("machines", [](const nlohmann::json& value, const CodingPath& at) {
        return Json::readArray(value, at, &MachineSummary::fromJson);
    }));
    return cache;
}

nlohmann::json PersistedListCache::toJson() const {
    return ObjectWriter().set("sessions", arrayOf(sessions)).set("machines", arrayOf(machines)).take();
}

} // namespace KivoKit
