#include "KivoKit/Sync/SyncSessionTimelines_p.h"

#include "KivoKit/Support/Clock.h"
#include "KivoKit/Sync/SyncAccountMirror_p.h"
#include "KivoKit/Sync/SyncDiskStore.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace KivoKit {

using SyncSupport::find;

namespace {

constexpr std::int64_t pageSize = 100;

// The order of appended lines: by seq, lines still in the outbox last and in the order they were added.
double appendKey(const TimelineMessage& line) {
    return line.seq == TimelineMessage::localSeq ? std::numeric_limits<double>::infinity() : double(line.seq);
}

// A line of this client's own that the server has not given back yet (queued, sending, failed, or delivered
// but not fetched): only the outbox knows it, so a reload of the server's messages must not drop it.
bool isLocalLine(const TimelineMessage& line) {
    return line.seq == TimelineMessage::localSeq;
}

bool bySeq(const SessionMessage& a, const SessionMessage& b) {
    return a.seq < b.seq;
}

} // namespace

// --- One open session --------------------------------------------------------------------------------------

void SyncSessionTimelines::Timeline::indexLines() {
    lineIds.clear();
    lineLocalIds.clear();
    for (const TimelineMessage& line : std::as_const(lines))
        countLine(line, 1);
}

void SyncSessionTimelines::Timeline::countLine(const TimelineMessage& line, int by) {
    const auto count = [by](std::unordered_map<QString, int>& counts, const QString& key) {
        if ((counts[key] += by) <= 0)
            counts.erase(key);
    };
    count(lineIds, line.id);
    if (line.localId)
        count(lineLocalIds, *line.localId);
}

bool SyncSessionTimelines::Timeline::holdsLine(const TimelineMessage& line) const {
    return lineIds.contains(line.id) || (line.localId && lineLocalIds.contains(*line.localId));
}

void SyncSessionTimelines::Timeline::insertLine(TimelineMessage line) {
    // What a stable sort of the sorted lines with this one at the end gives: it goes after every line whose
    // key is not greater.
    const auto place = std::upper_bound(
        lines.cbegin(), lines.cend(), line,
        [](const TimelineMessage& a, const TimelineMessage& b) { return appendKey(a) < appendKey(b); });
    countLine(line, 1);
    lines.insert(qsizetype(place - lines.cbegin()), std::move(line));
}

void SyncSessionTimelines::Timeline::addRaw(const SessionMessage& message, RawChatMessage opened) {
    rawIds.insert(message.id);
    raw.push_back(message);
    chat.push_back(std::move(opened));
    encoded.emplace_back();
}

void SyncSessionTimelines::Timeline::sortRaw() {
    if (std::is_sorted(raw.begin(), raw.end(), bySeq))
        return;
    std::vector<std::size_t> order(raw.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [this](std::size_t a, std::size_t b) { return raw[a].seq < raw[b].seq; });
    std::vector<SessionMessage> sortedRaw;
    std::vector<RawChatMessage> sortedChat;
    std::vector<QByteArray> sortedEncoded;
    sortedRaw.reserve(raw.size());
    sortedChat.reserve(raw.size());
    sortedEncoded.reserve(raw.size());
    for (const std::size_t i : order) {
        sortedRaw.push_back(std::move(raw[i]));
        sortedChat.push_back(std::move(chat[i]));
        sortedEncoded.push_back(std::move(encoded[i]));
    }
    raw = std::move(sortedRaw);
    chat = std::move(sortedChat);
    encoded = std::move(sortedEncoded);
}

// --- Merging -----------------------------------------------------------------------------------------------

void SyncSessionTimelines::merge(Timeline& timeline, const std::vector<SessionMessage>& incoming,
                                 const SessionCrypto& crypto) {
    QList<TimelineMessage>& current = timeline.lines;
    // Where each localId first appears, and how many lines carry each id: a page must not cost a scan of
    // the whole timeline per message.
    std::unordered_map<QString, qsizetype> firstWithLocalId;
    std::unordered_map<QString, int> idCount;
    for (qsizetype i = 0; i < current.size(); ++i) {
        if (current.at(i).localId)
            firstWithLocalId.emplace(*current.at(i).localId, i);
        ++idCount[current.at(i).id];
    }

    for (const SessionMessage& message : incoming) {
        MessageReaders::OpenedMessage opened = MessageReaders::open(message, crypto);
        if (!timeline.rawIds.contains(message.id))
            timeline.addRaw(message, std::move(opened.chat));
        TimelineMessage& line = opened.line;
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
    timeline.indexLines();
    timeline.sortRaw();
}

std::pair<QList<TimelineMessage>, std::vector<SessionMessage>>
SyncSessionTimelines::mergeTimeline(QList<TimelineMessage> current, std::vector<SessionMessage> currentRaw,
                                    const std::vector<SessionMessage>& incoming,
                                    const SessionCrypto& crypto) {
    Timeline timeline;
    timeline.lines = std::move(current);
    for (const SessionMessage& message : currentRaw)
        timeline.addRaw(message, RawChatMessage());
    merge(timeline, incoming, crypto);
    return {std::move(timeline.lines), std::move(timeline.raw)};
}

void SyncSessionTimelines::append(Timeline& timeline, const SessionMessage& message,
                                  MessageReaders::OpenedMessage opened) {
    TimelineMessage& line = opened.line;
    QList<TimelineMessage>& lines = timeline.lines;
    // The server giving back a message of ours takes the place of its local line, as a fetched page does;
    // a second line would sit below every later reply until the session was opened again.
    const auto local =
        line.localId && timeline.lineLocalIds.contains(*line.localId)
            ? std::find_if(lines.cbegin(), lines.cend(),
                           [&](const TimelineMessage& entry) { return entry.localId == line.localId; })
            : lines.cend();
    if (local != lines.cend()) {
        const qsizetype at = qsizetype(local - lines.cbegin());
        timeline.countLine(lines.at(at), -1);
        lines.removeAt(at);
        timeline.insertLine(std::move(line));
    } else if (!timeline.holdsLine(line)) {
        timeline.insertLine(std::move(line));
    }
    if (!timeline.rawIds.contains(message.id)) {
        timeline.addRaw(message, std::move(opened.chat));
        const std::vector<SessionMessage>& raw = timeline.raw;
        if (raw.size() > 1 && raw[raw.size() - 1].seq < raw[raw.size() - 2].seq)
            timeline.sortRaw(); // only a message out of order costs a sort
    }
}

void SyncSessionTimelines::appendTimeline(const QString& sessionId, const TimelineMessage& line) {
    Timeline& timeline = m_timelines[sessionId];
    if (!timeline.holdsLine(line))
        timeline.insertLine(line);
}

void SyncSessionTimelines::appendTimeline(const SessionCrypto& crypto, const QString& sessionId,
                                          const SessionMessage& message) {
    append(m_timelines[sessionId], message, MessageReaders::open(message, crypto));
}

void SyncSessionTimelines::showCachedMessages(const QString& sessionId, std::vector<SessionMessage> cached,
                                              const SessionCrypto& crypto) {
    Timeline timeline;
    timeline.lines.reserve(qsizetype(cached.size()));
    timeline.raw.reserve(cached.size());
    timeline.chat.reserve(cached.size());
    timeline.encoded.reserve(cached.size());
    for (const SessionMessage& message : cached) {
        MessageReaders::OpenedMessage opened = MessageReaders::open(message, crypto);
        timeline.lines.append(std::move(opened.line));
        timeline.rawIds.insert(message.id);
        timeline.chat.push_back(std::move(opened.chat));
        timeline.encoded.emplace_back();
    }
    timeline.raw = std::move(cached);
    timeline.indexLines();
    // The cache holds server messages only: what the outbox still shows stays, unless the cache already
    // has the server's copy of it.
    if (const Timeline* previous = find(m_timelines, sessionId)) {
        for (const TimelineMessage& line : previous->lines) {
            if (isLocalLine(line) && !timeline.holdsLine(line)) {
                timeline.countLine(line, 1);
                timeline.lines.append(line);
            }
        }
    }
    if (!timeline.raw.empty()) {
        m_lastSequence.insert_or_assign(sessionId, timeline.raw.back().seq);
        m_oldestSequence.insert_or_assign(sessionId, timeline.raw.front().seq);
    }
    m_timelines.insert_or_assign(sessionId, std::move(timeline));
}

QCoro::Task<void> SyncSessionTimelines::fetchNewestPage(QString sessionId) {
    const CancellationToken life = requestLife();
    const KivoAPI api = m_api;
    const MessagePage page = co_await api.latestMessages(sessionId, pageSize, life);
    // Merged into what is there now rather than replacing it: the outbox's lines, and lines that arrived
    // while the page was in flight, stay.
    const std::vector<SessionMessage>& raw = mergeArrivedPage(sessionId, page, life);
    m_lastSequence.insert_or_assign(sessionId, raw.empty() ? 0 : raw.back().seq);
    m_oldestSequence.insert_or_assign(sessionId, raw.empty() ? 0 : raw.front().seq);
}

const std::vector<SessionMessage>& SyncSessionTimelines::mergeArrivedPage(const QString& sessionId,
                                                                          const MessagePage& page,
                                                                          const CancellationToken& life) {
    if (life.isCancelled())
        throw CancelledError();
    const SessionCrypto* crypto = m_mirror.sessionCrypto(sessionId);
    if (!crypto)
        throw SyncError::sessionUnavailable();
    return mergePage(sessionId, page.messages(), *crypto);
}

const std::vector<SessionMessage>&
SyncSessionTimelines::mergePage(const QString& sessionId, const std::vector<SessionMessage>& incoming,
                                const SessionCrypto& crypto) {
    Timeline& timeline = m_timelines[sessionId];
    merge(timeline, incoming, crypto);
    writeCache(sessionId, timeline);
    return timeline.raw;
}

// --- The message cache file --------------------------------------------------------------------------------

void SyncSessionTimelines::writeCache(const QString& sessionId, Timeline& timeline) {
    m_cacheDue.erase(sessionId);
    // Each message encoded once, when its session's file is first written with it.
    std::vector<QByteArray> lines;
    lines.reserve(timeline.raw.size());
    for (std::size_t i = 0; i < timeline.raw.size(); ++i) {
        if (!SyncDiskStore::isCached(timeline.raw[i]))
            continue;
        if (timeline.encoded[i].isEmpty())
            timeline.encoded[i] = SyncDiskStore::encodeMessage(timeline.raw[i]);
        lines.push_back(timeline.encoded[i]);
    }
    m_disk.saveMessageLines(sessionId, lines);
}

void SyncSessionTimelines::writeCacheLater(const QString& sessionId) {
    m_cacheDue.insert(sessionId);
    if (m_cacheWriteScheduled)
        return; // the write on its way takes this session along
    m_cacheWriteScheduled = true;
    writeCachesWhenDue(); // runs on by itself
}

QCoro::Task<void> SyncSessionTimelines::writeCachesWhenDue() {
    const CancellationToken life = m_lifetime;
    const std::shared_ptr<Clock> clock = m_clock;
    try {
        co_await clock->sleep(cacheDelay, life);
    } catch (const CancelledError&) {
        co_return; // the coordinator is gone; it wrote the files on its way out
    }
    if (life.isCancelled())
        co_return;
    m_cacheWriteScheduled = false;
    writeCachesNow();
}

void SyncSessionTimelines::writeCachesNow() {
    const std::unordered_set<QString> due = std::move(m_cacheDue);
    m_cacheDue.clear();
    for (const QString& sessionId : due)
        if (Timeline* timeline = find(m_timelines, sessionId))
            writeCache(sessionId, *timeline);
}

// --- Operations --------------------------------------------------------------------------------------------

SyncSessionTimelines::SyncSessionTimelines(KivoAPI api, SyncDiskStore& disk, const SyncAccountMirror& mirror,
                                           std::shared_ptr<Clock> clock, CancellationToken lifetime)
    : m_api(std::move(api)), m_disk(disk), m_mirror(mirror), m_clock(std::move(clock)),
      m_lifetime(std::move(lifetime)) {}

std::vector<SessionMessage> SyncSessionTimelines::loadCache(const QString& sessionId) {
    // A file that lags the timeline is brought up to date first: what memory holds beyond it is not lost.
    if (m_cacheDue.contains(sessionId))
        if (Timeline* timeline = find(m_timelines, sessionId))
            writeCache(sessionId, *timeline);
    return m_disk.loadMessages(sessionId);
}

QCoro::Task<QList<TimelineMessage>> SyncSessionTimelines::openSession(QString sessionId) {
    const CancellationToken life = requestLife();
    std::vector<SessionMessage> cached = loadCache(sessionId);
    if (cached.empty()) {
        co_await fetchNewestPage(sessionId);
        co_return timeline(sessionId);
    }
    showCachedMessages(sessionId, std::move(cached), *m_mirror.sessionCrypto(sessionId));
    co_await catchUp(sessionId);
    // A wipe meanwhile took the lines this open showed.
    if (life.isCancelled())
        throw CancelledError();
    co_return timeline(sessionId);
}

QList<TimelineMessage> SyncSessionTimelines::openCachedSession(const QString& sessionId) {
    std::vector<SessionMessage> cached = loadCache(sessionId);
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
    const CancellationToken life = requestLife();
    const KivoAPI api = m_api;
    const MessagePage page = co_await api.messages(sessionId, MessageQuery::before(oldest), pageSize, life);
    const std::vector<SessionMessage>& raw = mergeArrivedPage(sessionId, page, life);
    const std::int64_t newOldest = raw.empty() ? oldest : raw.front().seq;
    m_oldestSequence.insert_or_assign(sessionId, newOldest);
    co_return page.messagesHasMore().value_or(false) && newOldest < oldest;
}

bool SyncSessionTimelines::hasOlderMessages(const QString& sessionId) const {
    const std::int64_t* oldest = find(m_oldestSequence, sessionId);
    return oldest && *oldest > 1;
}

QList<TimelineMessage> SyncSessionTimelines::timeline(const QString& sessionId) const {
    const Timeline* timeline = find(m_timelines, sessionId);
    return timeline ? timeline->lines : QList<TimelineMessage>();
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
    if (!m_mirror.sessionCrypto(sessionId))
        throw SyncError::sessionUnavailable();
    const Timeline* timeline = find(m_timelines, sessionId);
    if (!timeline)
        return {};
    // The raw messages are sorted by seq; equal seqs go by createdAt.
    std::vector<std::size_t> order(timeline->raw.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    const auto byTime = [&raw = timeline->raw](std::size_t a, std::size_t b) {
        return raw[a].seq != raw[b].seq ? raw[a].seq < raw[b].seq : raw[a].createdAt < raw[b].createdAt;
    };
    if (!std::is_sorted(order.begin(), order.end(), byTime))
        std::stable_sort(order.begin(), order.end(), byTime);
    std::vector<RawChatMessage> messages;
    messages.reserve(order.size());
    for (const std::size_t i : order)
        messages.push_back(timeline->chat[i]);
    return messages;
}

bool SyncSessionTimelines::isOpen(const QString& sessionId) const {
    return m_timelines.contains(sessionId);
}

std::vector<QString> SyncSessionTimelines::openSessionIds() const {
    std::vector<QString> open;
    for (const auto& [sessionId, timeline] : m_timelines)
        open.push_back(sessionId);
    return open;
}

// --- Keeping open timelines current ------------------------------------------------------------------------

QCoro::Task<void> SyncSessionTimelines::catchUp(QString sessionId) {
    const CancellationToken life = requestLife();
    const KivoAPI api = m_api;
    const Timeline* known = find(m_timelines, sessionId);
    if (!m_lastSequence.contains(sessionId) && (!known || known->raw.empty())) {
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
                                         MessageReaders::OpenedMessage opened) {
    const std::int64_t* last = find(m_lastSequence, sessionId);
    if (!last || *last == std::numeric_limits<std::int64_t>::max() || message.seq != *last + 1)
        return false; // no cursor, a gap or a repeat: the server's listing decides
    append(m_timelines[sessionId], message, std::move(opened));
    m_lastSequence.insert_or_assign(sessionId, message.seq);
    writeCacheLater(sessionId);
    return true;
}

// --- The outbox's lines ------------------------------------------------------------------------------------

bool SyncSessionTimelines::markSending(const QString& sessionId, const std::set<QString>& localIds) {
    Timeline* timeline = find(m_timelines, sessionId);
    if (!timeline)
        return false;
    for (TimelineMessage& line : timeline->lines) {
        if (line.localId && localIds.contains(*line.localId)) {
            line.deliveryState = MessageDeliveryState::sending;
            line.isEncryptedPlaceholder = false;
        }
    }
    return true;
}

void SyncSessionTimelines::markSent(const QString& sessionId, const std::set<QString>& sent,
                                    const std::set<QString>& failed) {
    Timeline* timeline = find(m_timelines, sessionId);
    if (!timeline)
        return;
    for (TimelineMessage& line : timeline->lines) {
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
    Timeline* timeline = find(m_timelines, sessionId);
    if (!timeline)
        return;
    for (TimelineMessage& line : timeline->lines)
        if (line.localId && localIds.contains(*line.localId) &&
            line.deliveryState == MessageDeliveryState::sending)
            line.deliveryState = MessageDeliveryState::queued;
}

void SyncSessionTimelines::removeQueuedLine(const QString& sessionId, const QString& localId) {
    Timeline* timeline = find(m_timelines, sessionId);
    if (!timeline)
        return;
    QList<TimelineMessage>& lines = timeline->lines;
    const auto line = std::find_if(lines.cbegin(), lines.cend(), [&](const TimelineMessage& candidate) {
        return candidate.localId == localId && candidate.deliveryState == MessageDeliveryState::queued;
    });
    if (line == lines.cend())
        return;
    const qsizetype at = qsizetype(line - lines.cbegin());
    timeline->countLine(lines.at(at), -1);
    lines.removeAt(at);
}

// --- Forgetting --------------------------------------------------------------------------------------------

void SyncSessionTimelines::forget(const QString& sessionId) {
    m_timelines.erase(sessionId);
    m_lastSequence.erase(sessionId);
    m_oldestSequence.erase(sessionId);
    m_cacheDue.erase(sessionId); // a late write would bring the file back
}

void SyncSessionTimelines::wipe() {
    m_timelines.clear();
    // Kept, the cursors would catch up from a seq whose messages are gone and page back from one that is
    // no longer the oldest shown: the timeline and its file would skip what lies between.
    m_lastSequence.clear();
    m_oldestSequence.clear();
    m_cacheDue.clear();
    // The pages asked for so far follow cursors that are gone: merged, they would leave a hole in the
    // timeline and write back the file just removed.
    m_wiped.cancel();
    m_wiped = CancellationSource();
}

CancellationToken SyncSessionTimelines::requestLife() const {
    return m_lifetime.linkedWith(m_wiped.token());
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
    const Timeline* timeline = find(m_timelines, sessionId);
    return timeline ? &timeline->raw : nullptr;
}

} // namespace KivoKit
