/*
 * Builds pages of sessions and messages from a raw reply body or from parsed JSON. In both forms
 * the list must be present and an array, and its elements are decoded one by one; the forms differ
 * in whether drops are logged and in how strictly the paging members are read. A message page is
 * sorted on construction, and its two cursor methods rely on that order.
 */
#include "KivoKit/Models/Pages.h"

#include <algorithm>

namespace KivoKit {

namespace {

// The handler keeps a reference to the logger and the bare key pointer, so both must outlive it.
// The error text is inserted last, so a "%1" inside it is not replaced.
RecordDecoder::FailureHandler skippedLine(const KivoAPILogger& logger, const char* listKey) {
    return [&logger, listKey](std::int64_t index, const DecodingError& error) {
        logger.log(QStringLiteral("KivoAPI skipped %1[%2]: %3")
                       .arg(QLatin1String(listKey))
                       .arg(index)
                       .arg(QString::fromUtf8(error.what())));
    };
}

// The record form's list: missing or not a list fails; bad elements are stepped over silently.
const nlohmann::json& lossyList(const nlohmann::json& json, const CodingPath& path, const char* key) {
    const Json::ObjectReader r(json, path);
    auto it = json.find(key);
    if (it == json.end())
        throw DecodingError(DecodingError::Kind::keyNotFound, path,
                            std::string("No value associated with key \"") + key + "\".");
    // Null and a wrong type are told apart by kind, and both are reported at the key's own path,
    // whereas a missing key is reported at the parent's.
    if (!it->is_array())
        throw DecodingError(
            it->is_null() ? DecodingError::Kind::valueNotFound : DecodingError::Kind::typeMismatch,
            r.pathOf(key), "Expected to decode an array but found " + Json::describeType(*it) + " instead.");
    // Refers into json, which the caller must keep alive while using the list.
    return *it;
}

// Handles bool and QString only, since any other T takes the text branch. There is no conversion:
// "hasNext":"true" gives absent.
template <typename T> std::optional<T> lenient(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end())
        return std::nullopt;
    if constexpr (std::is_same_v<T, bool>) {
        if (it->is_boolean())
            return it->template get<bool>();
    } else {
        if (it->is_string())
            return QString::fromStdString(it->template get_ref<const std::string&>());
    }
    return std::nullopt;
}

} // namespace

PageMetadata PageMetadata::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const Json::ObjectReader r(json, path);
    // The values fill the struct by position, and hasNext and hasMore share a type, so their order
    // must follow the declaration.
    return {r.optionalString("nextCursor"), r.optionalBool("hasNext"), r.optionalBool("hasMore")};
}

SessionPage SessionPage::decode(const QByteArray& body, const KivoAPILogger& logger) {
    // Kept in a local because elementsOf returns a reference into it.
    const nlohmann::json json = Json::parseDocument(body);
    auto sessions = RecordDecoder::decodeElements<Session>(RecordDecoder::elementsOf(json, "sessions"),
                                                           skippedLine(logger, "sessions"));
    // Runs after the elements, so skipped ones are already logged if a mistyped paging member then
    // throws.
    const PageMetadata paging = PageMetadata::fromJson(json);
    return SessionPage(std::move(sessions), paging.nextCursor, paging.hasNext);
}

SessionPage SessionPage::fromJson(const nlohmann::json& json, const CodingPath& path) {
    auto sessions = RecordDecoder::decodeElements<Session>(lossyList(json, path, "sessions"));
    return SessionPage(std::move(sessions), lenient<QString>(json, "nextCursor"),
                       lenient<bool>(json, "hasNext"));
}

MessagePage::MessagePage(std::vector<SessionMessage> messages, bool hasMore)
    : m_messages(std::move(messages)), m_hasMore(hasMore) {
    // Sorts the member, as the parameter has been moved from.
    std::stable_sort(m_messages.begin(), m_messages.end(),
                     [](const SessionMessage& a, const SessionMessage& b) { return a.seq < b.seq; });
}

// Counts only decoded messages: if seq 5 of 5 to 9 was dropped, this gives 6. No value can also
// mean that more exists but the page is empty.
std::optional<std::int64_t> MessagePage::nextBeforeSeq() const {
    if (!hasMore() || m_messages.empty())
        return std::nullopt;
    return m_messages.front().seq;
}

std::optional<std::int64_t> MessagePage::nextAfterSeq() const {
    if (!hasMore() || m_messages.empty())
        return std::nullopt;
    // The last element is the largest seq thanks to the constructor's sort.
    return m_messages.back().seq;
}

MessagePage MessagePage::decode(const QByteArray& body, const KivoAPILogger& logger) {
    const nlohmann::json json = Json::parseDocument(body);
    auto messages = RecordDecoder::decodeElements<SessionMessage>(RecordDecoder::elementsOf(json, "messages"),
                                                                  skippedLine(logger, "messages"));
    const PageMetadata paging = PageMetadata::fromJson(json);
    return MessagePage(std::move(messages), paging.hasMore.value_or(false));
}

MessagePage MessagePage::fromJson(const nlohmann::json& json, const CodingPath& path) {
    auto messages = RecordDecoder::decodeElements<SessionMessage>(lossyList(json, path, "messages"));
    return MessagePage(std::move(messages), lenient<bool>(json, "hasMore").value_or(false));
}

} // namespace KivoKit
