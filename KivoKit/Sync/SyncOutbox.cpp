// The sending side: drafts, the persistent outbox and its delivery in batches.
//
// Exactly once relies on the relay server deduplicating by (session, localId): a repeat of a stored id must
// be answered with the stored receipt.

#include "KivoKit/Sync/SyncOutbox_p.h"

#include "KivoKit/Sync/SyncAccountMirror_p.h"
#include "KivoKit/Sync/SyncDiskStore.h"
#include "KivoKit/Sync/SyncSessionTimelines_p.h"

#include "KivoKit/Support/LogCategories.h"

#include <QUuid>

#include <algorithm>
#include <array>

namespace KivoKit {

namespace {

// Waits after the n-th consecutive failed batch (0-based); the fourth failure ends the flush instead.
constexpr std::array<Clock::Duration, 3> backOff{std::chrono::seconds(1), std::chrono::seconds(2),
                                                 std::chrono::seconds(5)};
constexpr std::int64_t failureLimit = 4;

QString newLocalId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

PersistedOutboxMessage queuedEntry(const QString& encryptedContent, const QString& plaintext,
                                   std::optional<UserMessageMeta> meta) {
    PersistedOutboxMessage entry;
    entry.localId = newLocalId();
    entry.encryptedContent = encryptedContent;
    entry.plaintext = plaintext;
    entry.createdAt = SyncSupport::wholeSecondsNowInMilliseconds();
    entry.attempt = 0;
    entry.meta = std::move(meta);
    entry.deliveryState = OutboxDeliveryState::queued;
    return entry;
}

// Sleeps on `clock`; false when `token` cut the sleep short.
QCoro::Task<bool> pause(std::shared_ptr<Clock> clock, std::chrono::nanoseconds delay,
                        CancellationToken token) {
    const auto milliseconds = std::chrono::ceil<Clock::Duration>(delay);
    try {
        co_await clock->sleep(milliseconds, token);
    } catch (const CancelledError&) {
        co_return false;
    }
    co_return !token.isCancelled();
}

} // namespace

SyncOutbox::SyncOutbox(KivoAPI api, SyncDiskStore& disk, const SyncAccountMirror& mirror,
                       SyncSessionTimelines& timelines, std::shared_ptr<Clock> clock,
                       CancellationToken lifetime, std::function<void()> publish)
    : m_api(std::move(api)), m_disk(disk), m_mirror(mirror), m_timelines(timelines),
      m_clock(std::move(clock)), m_lifetime(std::move(lifetime)), m_publish(std::move(publish)) {}

SyncOutbox::~SyncOutbox() {
    for (auto& [sessionId, task] : m_flushes)
        task.cancel.cancel();
}

void SyncOutbox::load() {
    m_outbox = m_disk.loadOutbox();
    // A file saved while a batch was in flight says "sending"; nothing is in flight in a new process.
    for (auto& [sessionId, messages] : m_outbox)
        for (PersistedOutboxMessage& message : messages)
            message.deliveryState = OutboxDeliveryState::queued;
}

// --- Drafts ------------------------------------------------------------------------------------------------

QString SyncOutbox::draft(const QString& sessionId) const {
    const std::map<QString, QString> drafts = m_disk.loadDrafts();
    const auto it = drafts.find(sessionId);
    return it == drafts.end() ? QString() : it->second;
}

void SyncOutbox::saveDraft(const QString& text, const QString& sessionId) {
    std::map<QString, QString> drafts = m_disk.loadDrafts();
    if (text.isEmpty())
        drafts.erase(sessionId);
    else
        drafts.insert_or_assign(sessionId, text);
    m_disk.saveDrafts(drafts);
}

// --- Sending -----------------------------------------------------------------------------------------------

QCoro::Task<void> SyncOutbox::send(QString text, QString sessionId, std::optional<UserMessageMeta> meta,
                                   QList<AttachmentPayload> attachments, CancellationToken token) {
    const SessionCrypto* held = m_mirror.sessionCrypto(sessionId);
    if (!held)
        throw SyncError::sessionUnavailable();
    const SessionCrypto crypto = *held; // the uploads below may outlive the mirror's entry
    const CancellationToken life = m_lifetime;
    const KivoAPI api = m_api;

    std::vector<PersistedOutboxMessage> prepared;
    for (const AttachmentPayload& attachment : attachments) {
        token.throwIfCancelled();
        const QByteArray sealed = crypto.encryptBlob(attachment.data);
        const AttachmentUploadResponse grant =
            co_await api.requestAttachmentUpload(sessionId, attachment.name, sealed.size(), token);
        if (life.isCancelled())
            throw CancelledError();
        co_await api.uploadAttachment(sealed, grant, token);
        if (life.isCancelled())
            throw CancelledError();
        const EncryptedEnvelope event = crypto.encryptAttachmentEvent(
            grant.ref, attachment.name, attachment.data.size(), attachment.width, attachment.height);
        prepared.push_back(queuedEntry(event.c, attachment.name, std::nullopt));
    }
    // Forgotten while the uploads ran: queueing now would leave messages no flush can send.
    if (!attachments.isEmpty() && !m_mirror.sessionCrypto(sessionId))
        throw SyncError::sessionUnavailable();

    const EncryptedEnvelope envelope = crypto.encryptUserMessage(text, meta);
    prepared.push_back(queuedEntry(envelope.c, text, meta));
    const PersistedOutboxMessage& message = prepared.back();

    TimelineMessage line;
    line.id = message.localId;
    line.seq = TimelineMessage::localSeq;
    line.localId = message.localId;
    line.createdAt = message.createdAt;
    line.role = TimelineRole::user;
    line.text = text;
    line.isEncryptedPlaceholder = false;
    line.deliveryState = MessageDeliveryState::queued;

    std::vector<PersistedOutboxMessage>& queue = m_outbox[sessionId];
    queue.insert(queue.end(), prepared.begin(), prepared.end());
    save();
    m_timelines.appendTimeline(sessionId, line);
    flush(sessionId);
}

QCoro::Task<void> SyncOutbox::retry(QString sessionId, QString localId) {
    const auto list = m_outbox.find(sessionId);
    if (list == m_outbox.end())
        co_return;
    const auto entry = std::ranges::find(list->second, localId, &PersistedOutboxMessage::localId);
    if (entry == list->second.end())
        co_return;
    // A message that joined a flush late can fail with fewer than four attempts while the session's delivery
    // has given up; it must be retryable too.
    const bool sessionGaveUp = failures(sessionId).value_or(0) >= failureLimit;
    if (entry->attempt < failureLimit && !sessionGaveUp)
        co_return;
    entry->attempt = 0;
    save();
    flush(sessionId);
}

QCoro::Task<bool> SyncOutbox::cancel(QString sessionId, QString localId) {
    const auto list = m_outbox.find(sessionId);
    if (list == m_outbox.end())
        co_return false;
    const auto entry = std::ranges::find(list->second, localId, &PersistedOutboxMessage::localId);
    if (entry == list->second.end() || entry->deliveryState == OutboxDeliveryState::sending)
        co_return false;
    list->second.erase(entry);
    save();
    m_timelines.removeQueuedLine(sessionId, localId);
    m_publish();
    co_return true;
}

int SyncOutbox::pendingCount(const QString& sessionId) const {
    const auto list = m_outbox.find(sessionId);
    return list == m_outbox.end() ? 0 : int(list->second.size());
}

int SyncOutbox::totalPendingCount() const {
    int total = 0;
    for (const auto& [sessionId, messages] : m_outbox)
        total += int(messages.size());
    return total;
}

// --- Keeping the outbox ------------------------------------------------------------------------------------

void SyncOutbox::save() {
    if (m_disk.saveOutbox(m_outbox))
        return;
    qCWarning(lcSync).noquote() << "the outbox could not be saved;" << totalPendingCount()
                                << "queued messages are kept in memory only until the next save";
}

void SyncOutbox::stopFlushes() {
    for (auto& [sessionId, task] : m_flushes)
        task.cancel.cancel();
    m_flushes.clear();
}

void SyncOutbox::forget(const QString& sessionId) {
    // The cancelled task leaves its hold alone; without the erase a session that comes back could never
    // flush.
    if (auto task = m_flushes.find(sessionId); task != m_flushes.end()) {
        task->second.cancel.cancel();
        m_flushes.erase(task);
    }
    m_outbox.erase(sessionId);
    m_retries.erase(sessionId);
}

void SyncOutbox::wipe() {
    m_outbox.clear();
    // The failure counts belong to the queues: a message sent after a wipe starts with the full back-off.
    m_retries.clear();
    ++m_wipes;
    // A delivery from before (a back-off it sleeps, a batch on the wire, the catch-up after an answer) is
    // about messages that are gone: it must neither hold up a message sent now nor count a failure against
    // it. Its task leaves when it resumes; the next send starts a delivery of its own.
    stopFlushes();
}

std::optional<std::int64_t> SyncOutbox::failures(const QString& sessionId) const {
    const std::int64_t* failed = SyncSupport::find(m_retries, sessionId);
    return failed ? std::optional(*failed) : std::nullopt;
}

// --- Delivery ----------------------------------------------------------------------------------------------

QCoro::Task<void> SyncOutbox::flushAll() {
    std::vector<QString> sessions;
    for (const auto& [sessionId, messages] : m_outbox)
        sessions.push_back(sessionId);
    for (const QString& sessionId : sessions)
        flush(sessionId);
    co_return;
}

void SyncOutbox::flush(const QString& sessionId) {
    if (m_flushes.contains(sessionId))
        return; // the running loop reads the queue again before every batch
    if (!queue(sessionId))
        return;
    const FlushTask task{CancellationSource(), ++m_lastFlushSerial};
    m_flushes.insert_or_assign(sessionId, task);
    flushNow(sessionId, task.serial, task.cancel.token()); // runs on by itself
}

std::vector<PersistedOutboxMessage>* SyncOutbox::queue(const QString& sessionId) {
    const auto list = m_outbox.find(sessionId);
    return list == m_outbox.end() || list->second.empty() ? nullptr : &list->second;
}

void SyncOutbox::atProbe(const char* point) {
    if (probe)
        probe(point);
}

void SyncOutbox::releaseFlush(const QString& sessionId, std::uint64_t serial) {
    const auto own = m_flushes.find(sessionId);
    if (own == m_flushes.end() || own->second.serial != serial)
        return; // a newer task holds the session now
    m_flushes.erase(own);
}

// Only while no newer flush has taken the session, since that one owns the in-flight marks now, and not
// after a wipe, which took the batch's messages and lines.
void SyncOutbox::requeueInFlight(const QString& sessionId, const Batch& batch) {
    if (m_flushes.contains(sessionId) || batch.wipes != m_wipes)
        return;
    const auto list = m_outbox.find(sessionId);
    if (list == m_outbox.end())
        return;
    for (PersistedOutboxMessage& message : list->second)
        if (batch.localIds.contains(message.localId))
            message.deliveryState = OutboxDeliveryState::queued;
    m_timelines.requeue(sessionId, batch.localIds);
    m_publish();
}

SyncOutbox::Batch SyncOutbox::takeBatch(const QString& sessionId) {
    Batch batch;
    batch.wipes = m_wipes;
    for (PersistedOutboxMessage& message : *queue(sessionId)) {
        message.deliveryState = OutboxDeliveryState::sending; // memory only
        batch.localIds.insert(message.localId);
        batch.messages.push_back(OutgoingMessage{message.encryptedContent, message.localId});
    }
    if (m_timelines.markSending(sessionId, batch.localIds))
        m_publish();
    return batch;
}

std::set<QString> SyncOutbox::applyReceipts(const QString& sessionId, const Batch& batch,
                                            const SendMessagesResponse& reply) {
    // Only ids of this batch count: a stray receipt must not drop a message that was never sent.
    std::set<QString> confirmed;
    if (reply.messages.empty()) {
        confirmed = batch.localIds;
    } else {
        for (const SentMessageReceipt& receipt : reply.messages)
            if (receipt.localId && batch.localIds.contains(*receipt.localId))
                confirmed.insert(*receipt.localId);
    }
    std::set<QString> unconfirmed;
    if (auto* list = queue(sessionId)) {
        std::erase_if(*list, [&](const PersistedOutboxMessage& message) {
            return confirmed.contains(message.localId);
        });
        for (PersistedOutboxMessage& message : *list) {
            if (!batch.localIds.contains(message.localId))
                continue;
            // Sent but not confirmed: a failed attempt for this message (counted for the session by the
            // caller).
            unconfirmed.insert(message.localId);
            message.attempt += 1;
            message.deliveryState = OutboxDeliveryState::queued;
        }
        if (list->empty())
            m_outbox.erase(sessionId);
    }
    if (unconfirmed.empty())
        m_retries.erase(sessionId);
    save();
    m_timelines.markSent(sessionId, confirmed, {});
    return unconfirmed;
}

void SyncOutbox::requeueFailedBatch(const QString& sessionId) {
    if (auto* list = queue(sessionId)) {
        for (PersistedOutboxMessage& message : *list) {
            message.attempt += 1;
            message.deliveryState = OutboxDeliveryState::queued;
        }
    }
    save();
}

std::optional<Clock::Duration> SyncOutbox::recordFailure(const QString& sessionId) {
    const std::int64_t failed = failures(sessionId).value_or(0);
    m_retries.insert_or_assign(sessionId, failed + 1);
    if (failed + 1 < failureLimit)
        return backOff[std::size_t(failed)];
    std::set<QString> queued;
    if (const auto list = m_outbox.find(sessionId); list != m_outbox.end())
        for (const PersistedOutboxMessage& message : list->second)
            queued.insert(message.localId);
    m_timelines.markSent(sessionId, {}, queued);
    return std::nullopt;
}

QCoro::Task<void> SyncOutbox::flushNow(QString sessionId, std::uint64_t serial, CancellationToken token) {
    // Cancelled by stop(), a forgotten session and the coordinator's end, each of which also takes the task's
    // entry away; a cancelled task therefore leaves it alone. After the coordinator is gone (`life`) it
    // touches nothing at all.
    const CancellationToken life = m_lifetime;
    const std::shared_ptr<Clock> clock = m_clock;
    const KivoAPI api = m_api;

    for (;;) {
        if (!queue(sessionId))
            break;
        if (preSendDelay) {
            const bool slept = co_await pause(clock, *preSendDelay, token);
            if (life.isCancelled() || !slept)
                co_return;
            if (!queue(sessionId))
                break;
        }

        Batch batch = takeBatch(sessionId);
        if (sendDelay) {
            const bool slept = co_await pause(clock, *sendDelay, token);
            if (life.isCancelled())
                co_return;
            if (!slept) {
                requeueInFlight(sessionId, batch);
                co_return;
            }
        }

        atProbe("before-send");
        std::optional<SendMessagesResponse> reply;
        try {
            reply = co_await api.sendMessages(sessionId, std::move(batch.messages), token);
        } catch (const std::exception&) {
            // The error itself is not kept: a failed batch shows in the entries' attempts and the timeline.
        }
        if (life.isCancelled())
            co_return;
        if (token.isCancelled()) {
            requeueInFlight(sessionId, batch);
            co_return;
        }

        if (reply) {
            atProbe("after-reply");
            const std::set<QString> unconfirmed = applyReceipts(sessionId, batch, *reply);
            // Brings in the server's copies of what was delivered (for a session known only from local lines,
            // its newest page rather than its whole history).
            try {
                co_await m_timelines.catchUp(sessionId);
            } catch (const std::exception&) {
                // The delivery stands; the next catch-up or reopening brings the server's copies.
            }
            // A wipe during the catch-up ended this task: the unconfirmed messages are gone, and a failure
            // counted now would slow the messages sent since.
            if (life.isCancelled() || token.isCancelled())
                co_return;
            if (unconfirmed.empty())
                continue;
        } else {
            requeueFailedBatch(sessionId);
            atProbe("after-failure-save");
        }

        // A failed round: the request failed, or its receipts left sent messages unconfirmed (resending those
        // at once, without end, would hammer a server that keeps refusing them).
        const std::optional<Clock::Duration> wait = recordFailure(sessionId);
        if (!wait)
            break;
        const bool slept = co_await pause(clock, *wait, token);
        if (life.isCancelled() || !slept)
            co_return;
    }
    releaseFlush(sessionId, serial);
}

} // namespace KivoKit
