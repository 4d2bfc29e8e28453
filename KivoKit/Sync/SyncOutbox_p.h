#pragma once

// The sending side of the sync engine: the composer drafts ("Drafts.json", read from disk on every call), and
// the persistent outbox ("Outbox.json") in which every message sent from this client waits until the relay
// server has confirmed it. Each session's queue is delivered by one flush task at a time, the whole queue in
// one request per batch, with back-off after a failed batch (1, 2, 5 seconds on the given clock) and giving
// up after the fourth failure in a row, until the next send, retry or reconnection.
//
// Delivery is at least once: a message keeps its localId from send() until a batch answer confirms it, and
// the outbox file is written before the answer's effects are shown, so a crash at any point sends the
// unconfirmed messages again with the same ids. The delivery state of a message's timeline line moves
// through the timelines. Flush tasks end with stop(), with their session, with a wipe and with the
// coordinator (`lifetime`). Private to the sync library and its tests.

#include "KivoKit/API/KivoAPI.h"
#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Support/Clock.h"
#include "KivoKit/Sync/PersistedRecords.h"
#include "KivoKit/Sync/SyncRecords.h"
#include "KivoKit/Sync/SyncSupport_p.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace KivoKit {

class SyncAccountMirror;
class SyncDiskStore;
class SyncSessionTimelines;

class SyncOutbox {
public:
    // `disk`, `mirror` and `timelines` must outlive the outbox. `publish` shows a change of the timelines'
    // lines.
    SyncOutbox(KivoAPI api, SyncDiskStore& disk, const SyncAccountMirror& mirror,
               SyncSessionTimelines& timelines, std::shared_ptr<Clock> clock, CancellationToken lifetime,
               std::function<void()> publish);
    // Ends every delivery; a task that resumes afterwards leaves at once, since `lifetime` is cancelled by
    // then.
    ~SyncOutbox();

    // The outbox file; a message it says was in flight is queued again, since nothing is in a new process.
    void load();

    QString draft(const QString& sessionId) const;
    void saveDraft(const QString& text, const QString& sessionId);

    QCoro::Task<void> send(QString text, QString sessionId, std::optional<UserMessageMeta> meta,
                           QList<AttachmentPayload> attachments, CancellationToken token);
    QCoro::Task<void> retry(QString sessionId, QString localId);
    QCoro::Task<bool> cancel(QString sessionId, QString localId);
    int pendingCount(const QString& sessionId) const;
    int totalPendingCount() const;

    // Starts the delivery of every session with a queue.
    QCoro::Task<void> flushAll();
    // Starts the session's delivery unless it runs.
    void flush(const QString& sessionId);
    // Ends every delivery; what was in flight is queued again.
    void stopFlushes();
    // The session's queue, failure count and delivery (the caller removes its files and saves the outbox).
    void forget(const QString& sessionId);
    // Every queue, failure count and delivery: what was waiting or in flight then changes nothing and delays
    // nothing, so a message sent afterwards goes at once with every attempt.
    void wipe();
    // Writes the whole outbox; a failure is logged and the messages stay in memory.
    void save();

    // For tests: the sleeps of every batch before it reads the queue (pre-send) and after it is marked in
    // flight (send), on the clock; a probe called at the points where a crash matters ("before-send",
    // "after-reply", "after-failure-save"); and the state they leave.
    std::optional<std::chrono::nanoseconds> preSendDelay;
    std::optional<std::chrono::nanoseconds> sendDelay;
    std::function<void(const char*)> probe;
    const OutboxMap& queues() const { return m_outbox; }
    std::optional<std::int64_t> failures(const QString& sessionId) const;
    bool isFlushing(const QString& sessionId) const { return m_flushes.contains(sessionId); }

private:
    struct Batch {
        std::set<QString> localIds;
        std::vector<OutgoingMessage> messages;
        std::uint64_t wipes = 0; // the wipe count when it was taken
    };

    QCoro::Task<void> flushNow(QString sessionId, std::uint64_t serial, CancellationToken token);
    // The session's whole queue marked in flight, on the timeline too.
    Batch takeBatch(const QString& sessionId);
    // A batch answer applied: confirmed messages leave the queue, the others of the batch count a failed
    // attempt. The localIds of the batch left unconfirmed.
    std::set<QString> applyReceipts(const QString& sessionId, const Batch& batch,
                                    const SendMessagesResponse& reply);
    // A failed request: every queued message counts a failed attempt.
    void requeueFailedBatch(const QString& sessionId);
    // A failed round counted: the back-off to wait before the next batch, or none when the session's
    // delivery gives up (its messages' lines then show failed).
    std::optional<Clock::Duration> recordFailure(const QString& sessionId);
    // A cancelled batch did not fail: its entries go back to the queue as they were.
    void requeueInFlight(const QString& sessionId, const Batch& batch);
    void releaseFlush(const QString& sessionId, std::uint64_t serial);
    std::vector<PersistedOutboxMessage>* queue(const QString& sessionId);
    void atProbe(const char* point);

    template <typename T> using IdMap = SyncSupport::IdMap<T>;

    const KivoAPI m_api;
    SyncDiskStore& m_disk;
    const SyncAccountMirror& m_mirror;
    SyncSessionTimelines& m_timelines;
    const std::shared_ptr<Clock> m_clock;
    const CancellationToken m_lifetime;
    const std::function<void()> m_publish;

    OutboxMap m_outbox;
    // Each session's running flush task: its cancellation, and its serial, so that a task that was replaced
    // never releases its successor's hold on the session.
    struct FlushTask {
        CancellationSource cancel;
        std::uint64_t serial = 0;
    };
    IdMap<FlushTask> m_flushes;
    std::uint64_t m_lastFlushSerial = 0;
    IdMap<std::int64_t> m_retries;
    std::uint64_t m_wipes = 0;
};

} // namespace KivoKit
