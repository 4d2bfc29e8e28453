#pragma once

// The session timelines: per open session, the server's encrypted messages (the raw timeline, also kept in
// the session's message cache file) and the display lines made from them, paged in from the relay server and
// kept current by realtime messages. Lines of this client's own messages that the server has not given back
// yet (the outbox's) are kept through every reload; the outbox moves their delivery state through this
// class.
//
// A session is open from the first open, fetched page or appended line until it is forgotten or the timelines
// are wiped; its cursors (the newest and oldest seq loaded) go with it, so that after a wipe a session starts
// over from its newest page and pages back without a hole. The keys come from the account mirror; a page that
// arrives after the session lost its key is dropped. Page requests end with the coordinator (`lifetime`) and
// with a wipe: an operation then leaves without touching anything (an open or an older page ends cancelled,
// a catch-up quietly).
//
// Cost: every message is decrypted and read once, when it joins the timeline; its line, what the normaliser
// gets of it and its text in the cache file are kept beside it. A realtime message that follows the newest
// seq is appended in constant time, however long the timeline.
//
// Failure policy of the cache file: a fetched page is written at once; a realtime message is written with
// the next write of its session's file, at most about a second (cacheDelay, on the given clock) after it
// arrived, at stop() and when the coordinator goes (writeCachesNow()). A crash therefore loses at most that
// second of messages from the cache, which is only a cache: the next open catches them up from the server.
// A write that fails is logged and dropped; the memory stays right. Private to the sync library and its
// tests.

#include "KivoKit/API/KivoAPI.h"
#include "KivoKit/Messages/ChatModel.h"
#include "KivoKit/Models/ServerRecords.h"
#include "KivoKit/Models/SessionCrypto.h"
#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Sync/MessageReaders.h"
#include "KivoKit/Sync/SyncRecords.h"
#include "KivoKit/Sync/SyncSupport_p.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace KivoKit {

class Clock;
class SyncAccountMirror;
class SyncDiskStore;

class SyncSessionTimelines {
public:
    // The longest a message file lags its timeline.
    static constexpr std::chrono::milliseconds cacheDelay{1000};

    // `disk` and `mirror` must outlive the timelines; `clock` times the cache writes.
    SyncSessionTimelines(KivoAPI api, SyncDiskStore& disk, const SyncAccountMirror& mirror,
                         std::shared_ptr<Clock> clock, CancellationToken lifetime);

    // The cached lines after a catch-up from the newest cached seq, or, without a cache, the newest page.
    // The session's key must be held when it is called; throws the page request's error, and
    // SyncError::sessionUnavailable when the key went while the page was in flight.
    QCoro::Task<QList<TimelineMessage>> openSession(QString sessionId);
    // The cached lines, without the network. Without a key: an empty list when a cache exists, else
    // SyncError::sessionUnavailable.
    QList<TimelineMessage> openCachedSession(const QString& sessionId);
    QCoro::Task<bool> loadOlderMessages(QString sessionId);
    bool hasOlderMessages(const QString& sessionId) const;
    QList<TimelineMessage> timeline(const QString& sessionId) const;
    QCoro::Task<QByteArray> downloadAttachment(QString sessionId, QString ref);
    std::vector<RawChatMessage> rawChatMessages(const QString& sessionId) const;
    // Pages forward from the newest known seq until the server has no more; a failed page ends it quietly.
    QCoro::Task<void> catchUp(QString sessionId);

    bool isOpen(const QString& sessionId) const;
    std::vector<QString> openSessionIds() const;
    // A realtime message for an open timeline, as opened by the caller: appended when it follows the newest
    // known seq directly (true), its cache file written within cacheDelay; otherwise nothing changes (false)
    // and only a catch-up can place it.
    bool appendInOrder(const QString& sessionId, const SessionMessage& message,
                       MessageReaders::OpenedMessage opened);
    // Writes every message file that lags its timeline.
    void writeCachesNow();

    // The outbox's lines. A ready line, unless one with its id or localId is there already; creates the
    // timeline.
    void appendTimeline(const QString& sessionId, const TimelineMessage& line);
    // The lines of `localIds` in flight; false when the session is not open.
    bool markSending(const QString& sessionId, const std::set<QString>& localIds);
    // The lines of `sent` delivered and those of `failed` failed.
    void markSent(const QString& sessionId, const std::set<QString>& sent, const std::set<QString>& failed);
    // The lines of `localIds` still in flight back to queued.
    void requeue(const QString& sessionId, const std::set<QString>& localIds);
    // The first queued line of `localId`, removed.
    void removeQueuedLine(const QString& sessionId, const QString& localId);

    // The session's timeline and cursors.
    void forget(const QString& sessionId);
    // Every timeline and cursor; the page requests in flight end.
    void wipe();

    // For tests.
    // A server message's line: appended, or put in place of the local line with its localId.
    void appendTimeline(const SessionCrypto& crypto, const QString& sessionId, const SessionMessage& message);
    static std::pair<QList<TimelineMessage>, std::vector<SessionMessage>>
    mergeTimeline(QList<TimelineMessage> current, std::vector<SessionMessage> currentRaw,
                  const std::vector<SessionMessage>& incoming, const SessionCrypto& crypto);
    std::optional<std::int64_t> lastSequence(const QString& sessionId) const;
    std::optional<std::int64_t> oldestSequence(const QString& sessionId) const;
    const std::vector<SessionMessage>* rawTimeline(const QString& sessionId) const;

private:
    template <typename T> using IdMap = SyncSupport::IdMap<T>;

    // What a page request lives by: the coordinator, and the timelines until the next wipe.
    CancellationToken requestLife() const;

    // One open session. The raw messages are sorted by seq; beside each, in step, what the normaliser gets of
    // it and its text in the cache file (empty until first written).
    struct Timeline {
        QList<TimelineMessage> lines;
        std::vector<SessionMessage> raw;
        std::vector<RawChatMessage> chat;
        std::vector<QByteArray> encoded;
        std::unordered_set<QString> rawIds;
        // How many lines carry each id and each localId: whether a line is there is a look-up, not a scan.
        std::unordered_map<QString, int> lineIds;
        std::unordered_map<QString, int> lineLocalIds;

        void indexLines();
        void countLine(const TimelineMessage& line, int by);
        bool holdsLine(const TimelineMessage& line) const;
        // Puts a line where a stable sort by seq would (lines still in the outbox last); the lines are
        // sorted.
        void insertLine(TimelineMessage line);
        void addRaw(const SessionMessage& message, RawChatMessage chat);
        void sortRaw();
    };

    // Shows the cache as the session's timeline, keeping the outbox's lines; the cursors follow a non-empty
    // cache.
    void showCachedMessages(const QString& sessionId, std::vector<SessionMessage> cached,
                            const SessionCrypto& crypto);
    // The newest page merged into the timeline; both cursors from the result. Throws the request's error,
    // and SyncError::sessionUnavailable when the key went while it was in flight.
    QCoro::Task<void> fetchNewestPage(QString sessionId);
    // A fetched page merged into the session's timeline and raw messages, which are written to the cache at
    // once; the raw messages as now held.
    const std::vector<SessionMessage>& mergePage(const QString& sessionId,
                                                 const std::vector<SessionMessage>& incoming,
                                                 const SessionCrypto& crypto);
    // The same for a page an open or a paging back asked for under `life`; throws CancelledError when its
    // request ended meanwhile (the coordinator, a wipe) and SyncError::sessionUnavailable when the key went.
    const std::vector<SessionMessage>& mergeArrivedPage(const QString& sessionId, const MessagePage& page,
                                                        const CancellationToken& life);
    static void merge(Timeline& timeline, const std::vector<SessionMessage>& incoming,
                      const SessionCrypto& crypto);
    // A server message's line put in place of the local line with its localId, else appended unless held;
    // the message joins the raw timeline unless held.
    static void append(Timeline& timeline, const SessionMessage& message,
                       MessageReaders::OpenedMessage opened);
    std::vector<SessionMessage> loadCache(const QString& sessionId);
    void writeCache(const QString& sessionId, Timeline& timeline);
    void writeCacheLater(const QString& sessionId);
    QCoro::Task<void> writeCachesWhenDue();

    const KivoAPI m_api;
    SyncDiskStore& m_disk;
    const SyncAccountMirror& m_mirror;
    const std::shared_ptr<Clock> m_clock;
    const CancellationToken m_lifetime;
    IdMap<Timeline> m_timelines;
    IdMap<std::int64_t> m_lastSequence;
    IdMap<std::int64_t> m_oldestSequence;
    // Sessions whose message file lags their timeline, and whether a write of them is on its way.
    std::unordered_set<QString> m_cacheDue;
    bool m_cacheWriteScheduled = false;
    // Cancelled by a wipe, and made anew: it ends the page requests then in flight.
    CancellationSource m_wiped;
};

} // namespace KivoKit
