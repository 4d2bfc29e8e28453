// Session timelines: the server's encrypted messages of each open session (kept in memory and in the message
// cache) and the display lines made from them, paged in from the relay server and kept current by realtime
// messages.

#include "KivoKit/Sync/SyncTimelines_p.h"

#include "KivoKit/Sync/MessageReaders.h"
#include "KivoKit/Sync/SyncDiskStore.h"
#include "KivoKit/Sync/SyncMirror_p.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace KivoKit {

using SyncSupport::find;

namespace {

constexpr std::int64_t pageSize = 100;
// The cursor that asks for the newest page of a session.
constexpr std::int64_t newestPageCursor = std::numeric_limits<std::int32_t>::max();

// The order of appended lines: by seq, lines still in the outbox last and in the order they were added.
double appendKey(const TimelineMessage& line) {
    return line.seq == TimelineMessage::localSeq ? std::numeric_limits<double>::infinity() : double(line.seq);
}

void sortAppended(QList<TimelineMessage>& lines) {
    std::stable_sort(lines.begin(), lines.end(), [](const TimelineMessage& a, const TimelineMessage& b) {
        return appendKey(a) < appendKey(b);
    });
}

bool sameLine(const TimelineMessage& a, const TimelineMessage& b) {
    return a.id == b.id || (a.localId && b.localId && *a.localId == *b.localId);
}

// A line of this client's own that the server has not given back yet (queued, sending, failed, or delivered
// but not fetched): only the outbox knows it, so a reload of the server's messages must not drop it.
bool isLocalLine(const TimelineMessage& line) {
    return line.seq == TimelineMessage::localSeq;
}

} // namespace

// --- Merging -----------------------------------------------------------------------------------------------

std::pair<QList<TimelineMessage>, std::vector<SessionMessage>>
SyncSessionTimelines::mergeTimeline(QList<TimelineMessage> current, std::vector<SessionMessage> currentRaw,
                                    const std::vector<SessionMessage>& incoming,
                                    const SessionCrypto& crypto) {
    std::unordered_set<QString> rawIds;
    rawIds.reserve(currentRaw.size() + incoming.size());
    for (const SessionMessage& message : currentRaw)
        rawIds.insert(message.id);
    // Where each localId first appears, and how many lines carry each id: a page must not cost a scan of
    // the whole timeline per message.
    std::unordered_map<QString, qsizetype> firstWithLocalId;
    std::unordered_map<QString, int> idCount;
    for (qsizetype i = 0; i < current.size(); ++i) {
        if (current[i].localId)
            firstWithLocalId.emplace(*current[i].localId, i);
        ++idCount[current[i].id];
    }

    for (const SessionMessage& message : incoming) {
        if (rawIds.insert(message.id).second)
            currentRaw.push_back(message);
        TimelineMessage line = MessageReaders::timelineLine(message, crypto);
        if (line.localId) {
            if (const auto slot = firstWithLocalId.find(*line.localId); slot != firstWithLocalId.end()) {
                TimelineMessage& replaced = current[slot->second];
                --idCount[replaced.id];
                ++idCount[line.id];
                replaced = std::move(line);
                continue;
            }
        }
        if (const auto count = idCount.find(line.id); count != idCount.end() && count->second > 0)
            continue;
        if (line.localId)
            firstWithLocalId.emplace(*line.localId, current.size());
        ++idCount[line.id];
        current.append(std::move(line));
    }

    std::stable_sort(current.begin(), current.end(), [](const TimelineMessage& a, const TimelineMessage& b) {
        return a.seq != b.seq ? a.seq < b.seq : a.createdAt < b.createdAt;
    });
    std::stable_sort(currentRaw.begin(), currentRaw.end(),
                     [](const SessionMessage& a, const SessionMessage& b) { return a.seq < b.seq; });
    return {std::move(current), std::move(currentRaw)};
}

void SyncSessionTimelines::appendTimeline(const QString& sessionId, const TimelineMessage& message) {
    QList<TimelineMessage>& lines = m_openTimelines[sessionId];
    const bool known = std::any_of(lines.begin(), lines.end(),
                                   [&](const TimelineMessage& line) { return sameLine(line, message); });
    if (!known)
        lines.append(message);
    sortAppended(lines);
}

void SyncSessionTimelines::appendTimeline(const SessionCrypto& crypto, const QString& sessionId,
                                          const SessionMessage& message) {
    TimelineMessage line = MessageReaders::timelineLine(message, crypto);
    QList<TimelineMessage>& lines = m_openTimelines[sessionId];
    // The server giving back a message of ours takes the place of its local line, as a fetched page does;
    // a second line would sit below every later reply until the session was opened again.
    const auto local =
        line.localId
            ? std::find_if(lines.begin(), lines.end(),
                           [&](const TimelineMessage& entry) { return entry.localId == line.localId; })
            : lines.end();
    if (local != lines.end()) {
        *local = std::move(line);
        sortAppended(lines);
    } else {
        appendTimeline(sessionId, line);
    }
    std::vector<SessionMessage>& raw = m_rawTimelines[sessionId];
    if (std::none_of(raw.begin(), raw.end(),
                     [&](const SessionMessage& held) { return held.id == message.id; }))
        raw.push_back(message);
}

void SyncSessionTimelines::showCachedMessages(const QString& sessionId, std::vector<SessionMessage> cached,
                                              const SessionCrypto& crypto) {
    QList<TimelineMessage> lines;
    lines.reserve(qsizetype(cached.size()));
    for (const SessionMessage& message : cached)
        lines.append(MessageReaders::timelineLine(message, crypto));
    // The cache holds server messages only: what the outbox still shows stays, unless the cache already
    // has the server's copy of it.
    if (const QList<TimelineMessage>* previous = find(m_openTimelines, sessionId)) {
        std::unordered_set<QString> ids;
        std::unordered_set<QString> localIds;
        for (const TimelineMessage& line : lines) {
            ids.insert(line.id);
            if (line.localId)
                localIds.insert(*line.localId);
        }
        for (const TimelineMessage& line : *previous) {
            if (isLocalLine(line) && !ids.contains(line.id) &&
                !(line.localId && localIds.contains(*line.localId)))
                lines.append(line);
        }
    }
    if (!cached.empty()) {
        m_lastSequence.insert_or_assign(sessionId, cached.back().seq);
        m_oldestSequence.insert_or_assign(sessionId, cached.front().seq);
    }
    m_openTimelines.insert_or_assign(sessionId, std::move(lines));
    m_rawTimelines.insert_or_assign(sessionId, std::move(cached));
}

QCoro::Task<void> SyncSessionTimelines::fetchNewestPage(QString sessionId) {
    const CancellationToken life = m_lifetime;
    const KivoAPI api = m_api;
    const MessagePage page =
        co_await api.messages(sessionId, MessageQuery::before(newestPageCursor), pageSize, life);
    if (life.isCancelled())
        throw CancelledError();
    const SessionCrypto* crypto = m_mirror.sessionCrypto(sessionId);
    if (!crypto)
        throw SyncError::sessionUnavailable();
    // Merged into what is there now rather than replacing it: the outbox's lines, and lines that arrived
    // while the page was in flight, stay.
    const std::vector<SessionMessage>& raw = mergePage(sessionId, page.messages(), *crypto);
    m_lastSequence.insert_or_assign(sessionId, raw.empty() ? 0 : raw.back().seq);
    m_oldestSequence.insert_or_assign(sessionId, raw.empty() ? 0 : raw.front().seq);
}

const std::vector<SessionMessage>&
SyncSessionTimelines::mergePage(const QString& sessionId, const std::vector<SessionMessage>& incoming,
                                const SessionCrypto& crypto) {
    const std::vector<SessionMessage>* held = find(m_rawTimelines, sessionId);
    auto [lines, raw] =
        mergeTimeline(timeline(sessionId), held ? *held : std::vector<SessionMessage>(), incoming, crypto);
    m_disk.saveMessages(sessionId, raw);
    m_openTimelines.insert_or_assign(sessionId, std::move(lines));
    return m_rawTimelines.insert_or_assign(sessionId, std::move(raw)).first->second;
}

// --- Operations --------------------------------------------------------------------------------------------

SyncSessionTimelines::SyncSessionTimelines(KivoAPI api, SyncDiskStore& disk, const SyncAccountMirror& mirror,
                                           CancellationToken lifetime)
    : m_api(std::move(api)), m_disk(disk), m_mirror(mirror), m_lifetime(std::move(lifetime)) {}

QCoro::Task<QList<TimelineMessage>> SyncSessionTimelines::openSession(QString sessionId) {
    const CancellationToken life = m_lifetime;
    std::vector<SessionMessage> cached = m_disk.loadMessages(sessionId);
    if (cached.empty()) {
        co_await fetchNewestPage(sessionId);
        co_return timeline(sessionId);
    }
    showCachedMessages(sessionId, std::move(cached), *m_mirror.sessionCrypto(sessionId));
    co_await catchUp(sessionId);
    if (life.isCancelled())
        throw CancelledError();
    co_return timeline(sessionId);
}

QList<TimelineMessage> SyncSessionTimelines::openCachedSession(const QString& sessionId) {
    std::vector<SessionMessage> cached = m_disk.loadMessages(sessionId);
    const SessionCrypto* crypto = m_mirror.sessionCrypto(sessionId);
    if (!crypto) {
        if (cached.empty())
            throw SyncError::sessionUnavailable();
        return {};
    }
    showCachedMessages(sessionId, std::move(cached), *crypto);
    return timeline(sessionId);
}

QCoro::Task<bool> SyncSessionTimelines::loadOlderMessages(QString sessionId) {
    const std::int64_t* held = find(m_oldestSequence, sessionId);
    if (!held || *held <= 1)
        co_return false;
    const std::int64_t oldest = *held;
    const CancellationToken life = m_lifetime;
    const KivoAPI api = m_api;
    const MessagePage page = co_await api.messages(sessionId, MessageQuery::before(oldest), pageSize, life);
    if (life.isCancelled())
        throw CancelledError();
    const SessionCrypto* crypto = m_mirror.sessionCrypto(sessionId);
    if (!crypto)
        throw SyncError::sessionUnavailable();
    const std::vector<SessionMessage>& raw = mergePage(sessionId, page.messages(), *crypto);
    const std::int64_t newOldest = raw.empty() ? oldest : raw.front().seq;
    m_oldestSequence.insert_or_assign(sessionId, newOldest);
    co_return page.messagesHasMore().value_or(false) && newOldest < oldest;
}

bool SyncSessionTimelines::hasOlderMessages(const QString& sessionId) const {
    const std::int64_t* oldest = find(m_oldestSequence, sessionId);
    return oldest && *oldest > 1;
}

QList<TimelineMessage> SyncSessionTimelines::timeline(const QString& sessionId) const {
    const QList<TimelineMessage>* lines = find(m_openTimelines, sessionId);
    return lines ? *lines : QList<TimelineMessage>();
}

QCoro::Task<QByteArray> SyncSessionTimelines::downloadAttachment(QString sessionId, QString ref) {
    const SessionCrypto* held = m_mirror.sessionCrypto(sessionId);
    if (!held)
        throw SyncError::sessionUnavailable();
    // Nothing below touches the timelines again.
    const SessionCrypto crypto = *held;
    const KivoAPI api = m_api;
    const CancellationToken life = m_lifetime;
    const QString url = co_await api.requestAttachmentDownload(sessionId, ref, life);
    const QByteArray sealed = co_await api.downloadAttachment(url, life);
    co_return crypto.decryptBlob(sealed);
}

std::vector<RawChatMessage> SyncSessionTimelines::rawChatMessages(const QString& sessionId) const {
    const SessionCrypto* crypto = m_mirror.sessionCrypto(sessionId);
    if (!crypto)
        throw SyncError::sessionUnavailable();
    std::vector<const SessionMessage*> ordered;
    if (const std::vector<SessionMessage>* raw = find(m_rawTimelines, sessionId)) {
        ordered.reserve(raw->size());
        for (const SessionMessage& message : *raw)
            ordered.push_back(&message);
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const SessionMessage* a, const SessionMessage* b) {
        return a->seq != b->seq ? a->seq < b->seq : a->createdAt < b->createdAt;
    });
    std::vector<RawChatMessage> messages;
    messages.reserve(ordered.size());
    for (const SessionMessage* message : ordered)
        messages.push_back(MessageReaders::rawChatMessage(*message, *crypto));
    return messages;
}

bool SyncSessionTimelines::isOpen(const QString& sessionId) const {
    return m_openTimelines.contains(sessionId);
}

std::vector<QString> SyncSessionTimelines::openSessionIds() const {
    std::vector<QString> open;
    for (const auto& [sessionId, timeline] : m_openTimelines)
        open.push_back(sessionId);
    return open;
}

// --- Keeping open timelines current ------------------------------------------------------------------------

QCoro::Task<void> SyncSessionTimelines::catchUp(QString sessionId) {
    const CancellationToken life = m_lifetime;
    const KivoAPI api = m_api;
    const std::vector<SessionMessage>* known = find(m_rawTimelines, sessionId);
    if (!m_lastSequence.contains(sessionId) && (!known || known->empty())) {
        // Nothing of the server's is known, only lines the outbox added: paging forward from 0 would walk
        // the whole history. The newest page brings the server's copies of what was just sent; older
        // messages load on demand as for any session opened without a cache.
        try {
            co_await fetchNewestPage(sessionId);
        } catch (const std::exception&) {
        }
        co_return;
    }
    std::int64_t cursor = 0;
    if (const std::int64_t* last = find(m_lastSequence, sessionId))
        cursor = *last;
    for (;;) {
        std::optional<MessagePage> page;
        try {
            page = co_await api.messages(sessionId, MessageQuery::after(cursor), pageSize, life);
        } catch (const std::exception&) {
            co_return; // what earlier pages brought stays
        }
        if (life.isCancelled())
            co_return;
        const SessionCrypto* crypto = m_mirror.sessionCrypto(sessionId);
        if (!crypto)
            co_return;
        const std::vector<SessionMessage>& raw = mergePage(sessionId, page->messages(), *crypto);
        std::int64_t newLast = raw.empty() ? cursor : raw.back().seq;
        // An in-order message that arrived while the page was in flight may have moved the cursor on.
        if (const std::int64_t* last = find(m_lastSequence, sessionId))
            newLast = std::max(newLast, *last);
        m_lastSequence.insert_or_assign(sessionId, newLast);
        // A page that moved nothing forward ends the loop even when the server says there is more.
        if (!page->messagesHasMore().value_or(false) || newLast <= cursor)
            co_return;
        cursor = newLast;
    }
}

bool SyncSessionTimelines::appendInOrder(const QString& sessionId, const SessionMessage& message,
                                         const SessionCrypto& crypto) {
    const std::int64_t* last = find(m_lastSequence, sessionId);
    if (!last || *last == std::numeric_limits<std::int64_t>::max() || message.seq != *last + 1)
        return false; // no cursor, a gap or a repeat: the server's listing decides
    appendTimeline(crypto, sessionId, message);
    m_lastSequence.insert_or_assign(sessionId, message.seq);
    m_disk.saveMessages(sessionId, m_rawTimelines[sessionId]);
    return true;
}

// --- The outbox's lines ------------------------------------------------------------------------------------

bool SyncSessionTimelines::markSending(const QString& sessionId, const std::set<QString>& localIds) {
    QList<TimelineMessage>* lines = find(m_openTimelines, sessionId);
    if (!lines)
        return false;
    for (TimelineMessage& line : *lines) {
        if (line.localId && localIds.contains(*line.localId)) {
            line.deliveryState = MessageDeliveryState::sending;
            line.isEncryptedPlaceholder = false;
        }
    }
    return true;
}

void SyncSessionTimelines::markSent(const QString& sessionId, const std::set<QString>& sent,
                                    const std::set<QString>& failed) {
    QList<TimelineMessage>* lines = find(m_openTimelines, sessionId);
    if (!lines)
        return;
    for (TimelineMessage& line : *lines) {
        if (!line.localId)
            continue;
        if (sent.contains(*line.localId)) {
            line.deliveryState = MessageDeliveryState::delivered;
            line.isEncryptedPlaceholder = false;
        } else if (failed.contains(*line.localId)) {
            line.deliveryState = MessageDeliveryState::failed;
        }
    }
}

void SyncSessionTimelines::requeue(const QString& sessionId, const std::set<QString>& localIds) {
    QList<TimelineMessage>* lines = find(m_openTimelines, sessionId);
    if (!lines)
        return;
    for (TimelineMessage& line : *lines)
        if (line.localId && localIds.contains(*line.localId) &&
            line.deliveryState == MessageDeliveryState::sending)
            line.deliveryState = MessageDeliveryState::queued;
}

void SyncSessionTimelines::removeQueuedLine(const QString& sessionId, const QString& localId) {
    QList<TimelineMessage>* lines = find(m_openTimelines, sessionId);
    if (!lines)
        return;
    const auto line = std::ranges::find_if(*lines, [&](const TimelineMessage& candidate) {
        return candidate.localId == localId && candidate.deliveryState == MessageDeliveryState::queued;
    });
    if (line != lines->end())
        lines->erase(line);
}

// --- Forgetting --------------------------------------------------------------------------------------------

void SyncSessionTimelines::forget(const QString& sessionId) {
    m_openTimelines.erase(sessionId);
    m_rawTimelines.erase(sessionId);
    m_lastSequence.erase(sessionId);
    m_oldestSequence.erase(sessionId);
}

void SyncSessionTimelines::wipe() {
    m_openTimelines.clear();
    m_rawTimelines.clear();
}

std::optional<std::int64_t> SyncSessionTimelines::lastSequence(const QString& sessionId) const {
    const std::int64_t* last = find(m_lastSequence, sessionId);
    return last ? std::optional(*last) : std::nullopt;
}

std::optional<std::int64_t> SyncSessionTimelines::oldestSequence(const QString& sessionId) const {
    const std::int64_t* oldest = find(m_oldestSequence, sessionId);
    return oldest ? std::optional(*oldest) : std::nullopt;
}

const std::vector<SessionMessage>* SyncSessionTimelines::rawTimeline(const QString& sessionId) const {
    return find(m_rawTimelines, sessionId);
}

void SyncSessionTimelines::setLastSequence(const QString& sessionId, std::int64_t seq) {
    m_lastSequence.insert_or_assign(sessionId, seq);
}

} // namespace KivoKit
