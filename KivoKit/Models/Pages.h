#pragma once

// The paged list replies of the relay server. Their tolerant form (decode with a logger) drops a list element
// that does not decode, logs it with its index and keeps the rest; their record form (fromJson) drops such
// elements silently and is lenient about the paging members.

#include "KivoKit/Models/KivoAPILogger.h"
#include "KivoKit/Models/RecordDecoder.h"
#include "KivoKit/Models/ServerRecords.h"

#include <QByteArray>

#include <optional>
#include <vector>

namespace KivoKit {

// The paging members of a page reply, each optional (a wrong type fails the decode).
struct PageMetadata {
    std::optional<QString> nextCursor;
    std::optional<bool> hasNext;
    std::optional<bool> hasMore;

    static PageMetadata fromJson(const nlohmann::json& json, const CodingPath& path = {});
};

struct SessionPage {
    std::vector<Session> sessions; // in the server's order
    std::optional<QString> nextCursor;
    std::optional<bool> hasNext;

    SessionPage() = default;
    SessionPage(std::vector<Session> sessions_, std::optional<QString> nextCursor_,
                std::optional<bool> hasNext_)
        : sessions(std::move(sessions_)), nextCursor(std::move(nextCursor_)), hasNext(hasNext_) {}

    // Tolerant form: logs "KivoAPI skipped sessions[<index>]: <error>" for each element dropped.
    static SessionPage decode(const QByteArray& body, const KivoAPILogger& logger);
    // Record form.
    static SessionPage fromJson(const nlohmann::json& json, const CodingPath& path = {});

    friend bool operator==(const SessionPage&, const SessionPage&) = default;
};

struct MessagePage {
    // Sorts the messages ascending by seq; equal seq keep their input order.
    MessagePage(std::vector<SessionMessage> messages, bool hasMore);

    const std::vector<SessionMessage>& messages() const { return m_messages; }
    std::optional<bool> messagesHasMore() const { return m_hasMore; }
    bool hasMore() const { return m_hasMore.value_or(false); }
    // The smallest and largest seq on the page, when there is more to load and the page is not empty.
    std::optional<std::int64_t> nextBeforeSeq() const;
    std::optional<std::int64_t> nextAfterSeq() const;

    // Tolerant form: logs "KivoAPI skipped messages[<index>]: <error>" for each element dropped.
    static MessagePage decode(const QByteArray& body, const KivoAPILogger& logger);
    // Record form: a missing, null or mistyped "hasMore" counts as false.
    static MessagePage fromJson(const nlohmann::json& json, const CodingPath& path = {});

    friend bool operator==(const MessagePage&, const MessagePage&) = default;

private:
    std::vector<SessionMessage> m_messages;
    std::optional<bool> m_hasMore;
};

static_assert(TolerantResponse<SessionPage>);
static_assert(TolerantResponse<MessagePage>);

} // namespace KivoKit
