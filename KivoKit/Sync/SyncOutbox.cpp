// The sending side of the coordinator: drafts, the persistent outbox and its delivery in batches.
//
// Delivery is at least once. Every message keeps the localId it was given in send() until a batch answer
// confirms it, and the outbox file is rewritten before the answer's effects are shown, so a crash at any
// point sends the unconfirmed messages again with the same ids. Exactly once relies on the relay server
// deduplicating by (session, localId): a repeat of a stored id must be answered with the stored receipt.

#include "KivoKit/Sync/SyncCoordinator.h"

#include "KivoKit/Support/LogCategories.h"

#include <QDateTime>
#include <QUuid>

#include <algorithm>
#include <array>

namespace KivoKit {

namespace {

// Waits after the n-th consecutive failed batch (0-based); the fourth failure ends the flush instead.
constexpr std::array<Clock::Duration, 3> backOff{std::chrono::seconds(1), std::chrono::seconds(2),
                                                 std::chrono::seconds(5)};
constexpr std::int64_t failureLimit = 4;

std::int64_t nowMilliseconds() {
    return QDateTime::currentSecsSinceEpoch() * 1000;
}

QString newLocalId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

PersistedOutboxMessage queuedEntry(const QString& encryptedContent, const QString& plaintext,
                                   std::optional<UserMessageMeta> meta) {
    PersistedOutboxMessage entry;
    entry.localId = newLocalId();
    entry.encryptedContent = encryptedContent;
    entry.plaintext = plaintext;
    entry.createdAt = nowMilliseconds();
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

// --- Drafts ------------------------------------------------------------------------------------------------

QString SyncCoordinator::draft(const QString& sessionId) const {
    const std::map<QString, QString> drafts = m_disk.loadDrafts();
    const auto it = drafts.find(sessionId);
    return it == drafts.end() ? QString() : it->second;
}

void SyncCoordinator::saveDraft(const QString& text, const QString& sessionId) {
    std::map<QString, QString> drafts = m_disk.loadDrafts();
    if (text.isEmpty())
        drafts.erase(sessionId);
    else
        drafts.insert_or_assign(sessionId, text);
    m_disk.saveDrafts(drafts);
}

// --- Sending -----------------------------------------------------------------------------------------------

QCoro::Task<void> SyncCoordinator::send(QString text, QString sessionId, std::optional<UserMessageMeta> meta,
                                        QList<AttachmentPayload> attachments, CancellationToken token) {
    const auto held = m_sessionCryptos.find(sessionId);
    if (held == m_sessionCryptos.end())
        throw SyncError::sessionUnavailable();
    const SessionCrypto crypto = held->second; // the uploads below may outlive the map entry
    const CancellationToken life = m_lifetime.token();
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
    if (!attachments.isEmpty() && !m_sessionCryptos.contains(sessionId))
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
    saveOutbox();
    appendTimeline(sessionId, std::move(line));
    flush(sessionId);
}

QCoro::Task<void> SyncCoordinator::retry(QString sessionId, QString localId) {
    const auto list = m_outbox.find(sessionId);
    if (list == m_outbox.end())
        co_return;
    const auto entry = std::ranges::find(list->second, localId, &PersistedOutboxMessage::localId);
    if (entry == list->second.end())
        co_return;
    // A message that joined a flush late can fail with fewer than four attempts while the session's delivery
    // has given up; it must be retryable too.
    const auto retries = m_retries.find(sessionId);
    const bool sessionGaveUp = retries != m_retries.end() && retries->second >= failureLimit;
    if (entry->attempt < failureLimit && !sessionGaveUp)
        co_return;
    entry->attempt = 0;
    saveOutbox();
    flush(sessionId);
}

QCoro::Task<bool> SyncCoordinator::cancel(QString sessionId, QString localId) {
    const auto list = m_outbox.find(sessionId);
    if (list == m_outbox.end())
        co_return false;
    const auto entry = std::ranges::find(list->second, localId, &PersistedOutboxMessage::localId);
    if (entry == list->second.end() || entry->deliveryState == OutboxDeliveryState::sending)
        co_return false;
    list->second.erase(entry);
    saveOutbox();
    if (const auto timeline = m_openTimelines.find(sessionId); timeline != m_openTimelines.end()) {
        QList<TimelineMessage>& lines = timeline->second;
        const auto line = std::ranges::find_if(lines, [&](const TimelineMessage& candidate) {
            return candidate.localId == localId && candidate.deliveryState == MessageDeliveryState::queued;
        });
        if (line != lines.end())
            lines.erase(line);
    }
    publish();
    co_return true;
}

int SyncCoordinator::pendingOutboxCount(const QString& sessionId) const {
    const auto list = m_outbox.find(sessionId);
    return list == m_outbox.end() ? 0 : int(list->second.size());
}

int SyncCoordinator::totalPendingOutboxCount() const {
    int total = 0;
    for (const auto& [sessionId, messages] : m_outbox)
        total += int(messages.size());
    return total;
}

QCoro::Task<void> SyncCoordinator::flushPendingForTesting() {
    co_await flushOutboxes();
}

// --- Delivery ----------------------------------------------------------------------------------------------

void SyncCoordinator::saveOutbox() {
    if (m_disk.saveOutbox(m_outbox))
        return;
    qCWarning(lcSync).noquote() << "the outbox could not be saved;" << totalPendingOutboxCount()
                                << "queued messages are kept in memory only until the next save";
}

// A file saved while a batch was in flight says "sending"; nothing is in flight in a new process.
void SyncCoordinator::requeueLoadedOutbox() {
    for (auto& [sessionId, messages] : m_outbox)
        for (PersistedOutboxMessage& message : messages)
            message.deliveryState = OutboxDeliveryState::queued;
}

void SyncCoordinator::outboxProbe(const char* point) {
    if (m_outboxProbe)
        m_outboxProbe(point);
}

QCoro::Task<void> SyncCoordinator::flushOutboxes() {
    std::vector<QString> sessions;
    for (const auto& [sessionId, messages] : m_outbox)
        sessions.push_back(sessionId);
    for (const QString& sessionId : sessions)
        flush(sessionId);
    co_return;
}

void SyncCoordinator::flush(const QString& sessionId) {
    if (m_flushes.contains(sessionId))
        return; // the running loop reads the queue again before every batch
    const auto list = m_outbox.find(sessionId);
    if (list == m_outbox.end() || list->second.empty())
        return;
    const FlushTask task{CancellationSource(), ++m_lastFlushSerial};
    m_flushes.insert_or_assign(sessionId, task);
    flushNow(sessionId, task.serial, task.cancel.token()); // runs on by itself
}

void SyncCoordinator::releaseFlush(const QString& sessionId, std::uint64_t serial) {
    const auto own = m_flushes.find(sessionId);
    if (own == m_flushes.end() || own->second.serial != serial)
        return; // a newer task holds the session now
    m_flushes.erase(own);
}

// A cancelled batch did not fail: its entries go back to the queue as they were. Only while no newer flush
// has taken the session, since that one owns the in-flight marks now.
void SyncCoordinator::requeueInFlight(const QString& sessionId, const std::set<QString>& batch) {
    if (m_flushes.contains(sessionId))
        return;
    const auto list = m_outbox.find(sessionId);
    if (list == m_outbox.end())
        return;
    for (PersistedOutboxMessage& message : list->second)
        if (batch.contains(message.localId))
            message.deliveryState = OutboxDeliveryState::queued;
    if (const auto timeline = m_openTimelines.find(sessionId); timeline != m_openTimelines.end())
        for (TimelineMessage& line : timeline->second)
            if (line.localId && batch.contains(*line.localId) &&
                line.deliveryState == MessageDeliveryState::sending)
                line.deliveryState = MessageDeliveryState::queued;
    publish();
}

QCoro::Task<void> SyncCoordinator::flushNow(QString sessionId, std::uint64_t serial,
                                            CancellationToken token) {
    // Cancelled by stop(), removeSession() and the destructor, each of which also takes the task's lock and
    // entry away; a cancelled task therefore leaves them alone. After the coordinator is gone (`life`) it
    // touches nothing at all.
    const CancellationToken life = m_lifetime.token();
    const std::shared_ptr<Clock> clock = m_clock;
    const KivoAPI api = m_api;
    const auto queue = [this, &sessionId]() -> std::vector<PersistedOutboxMessage>* {
        const auto list = m_outbox.find(sessionId);
        return list == m_outbox.end() || list->second.empty() ? nullptr : &list->second;
    };

    for (;;) {
        if (!queue())
            break;
        if (m_preSendDelay) {
            const bool slept = co_await pause(clock, *m_preSendDelay, token);
            if (life.isCancelled())
                co_return;
            if (!slept)
                co_return;
            if (!queue())
                break;
        }

        std::set<QString> batch;
        std::vector<OutgoingMessage> outgoing;
        for (PersistedOutboxMessage& message : *queue()) {
            message.deliveryState = OutboxDeliveryState::sending; // memory only
            batch.insert(message.localId);
            outgoing.push_back(OutgoingMessage{message.encryptedContent, message.localId});
        }
        markOutboxTimeline(sessionId, batch);

        if (m_sendDelay) {
            const bool slept = co_await pause(clock, *m_sendDelay, token);
            if (life.isCancelled())
                co_return;
            if (!slept) {
                requeueInFlight(sessionId, batch);
                co_return;
            }
        }

        outboxProbe("before-send");
        std::optional<SendMessagesResponse> reply;
        try {
            reply = co_await api.sendMessages(sessionId, std::move(outgoing), token);
        } catch (const std::exception&) {
            // The error itself is not kept: a failed batch shows in the entries' attempts and the timeline.
        }
        if (life.isCancelled())
            co_return;
        if (token.isCancelled()) {
            requeueInFlight(sessionId, batch);
            co_return;
        }

        std::set<QString> unconfirmed;
        if (reply) {
            outboxProbe("after-reply");
            // Only ids of this batch count: a stray receipt must not drop a message that was never sent.
            std::set<QString> confirmed;
            if (reply->messages.empty()) {
                confirmed = batch;
            } else {
                for (const SentMessageReceipt& receipt : reply->messages)
                    if (receipt.localId && batch.contains(*receipt.localId))
                        confirmed.insert(*receipt.localId);
            }
            if (auto* list = queue()) {
                std::erase_if(*list, [&](const PersistedOutboxMessage& message) {
                    return confirmed.contains(message.localId);
                });
                for (PersistedOutboxMessage& message : *list) {
                    if (!batch.contains(message.localId))
                        continue;
                    // Sent but not confirmed: a failed attempt for this message (below for the session).
                    unconfirmed.insert(message.localId);
                    message.attempt += 1;
                    message.deliveryState = OutboxDeliveryState::queued;
                }
                if (list->empty())
                    m_outbox.erase(sessionId);
            }
            if (unconfirmed.empty())
                m_retries.erase(sessionId);
            saveOutbox();
            markOutboxTimeline(sessionId, confirmed, false);
            // Brings in the server's copies of what was delivered (for a session known only from local lines,
            // its newest page rather than its whole history).
            {
                try {
                    co_await catchUp(sessionId);
                } catch (const std::exception&) {
                    // The delivery stands; the next catch-up or reopening brings the server's copies.
                }
                if (life.isCancelled() || token.isCancelled())
                    co_return;
            }
            if (unconfirmed.empty())
                continue;
        } else {
            if (auto* list = queue()) {
                for (PersistedOutboxMessage& message : *list) {
                    message.attempt += 1;
                    message.deliveryState = OutboxDeliveryState::queued;
                }
            }
            saveOutbox();
            outboxProbe("after-failure-save");
        }

        // A failed round: the request failed, or its receipts left sent messages unconfirmed (resending
        // those at once, without end, would hammer a server that keeps refusing them).
        const std::int64_t failures = m_retries.contains(sessionId) ? m_retries.at(sessionId) : 0;
        m_retries.insert_or_assign(sessionId, failures + 1);
        if (failures + 1 >= failureLimit) {
            markOutboxTimeline(sessionId, {}, true);
            break;
        }
        const bool slept = co_await pause(clock, backOff[std::size_t(failures)], token);
        if (life.isCancelled() || !slept)
            co_return;
    }
    releaseFlush(sessionId, serial);
}

void SyncCoordinator::markOutboxTimeline(const QString& sessionId, const std::set<QString>& sending) {
    const auto timeline = m_openTimelines.find(sessionId);
    if (timeline == m_openTimelines.end())
        return;
    for (TimelineMessage& line : timeline->second) {
        if (line.localId && sending.contains(*line.localId)) {
            line.deliveryState = MessageDeliveryState::sending;
            line.isEncryptedPlaceholder = false;
        }
    }
    publish();
}

void SyncCoordinator::markOutboxTimeline(const QString& sessionId, const std::set<QString>& sent,
                                         bool failed) {
    const auto timeline = m_openTimelines.find(sessionId);
    if (timeline == m_openTimelines.end())
        return;
    std::set<QString> queued;
    if (failed) {
        if (const auto list = m_outbox.find(sessionId); list != m_outbox.end())
            for (const PersistedOutboxMessage& message : list->second)
                queued.insert(message.localId);
    }
    for (TimelineMessage& line : timeline->second) {
        if (!line.localId)
            continue;
        if (sent.contains(*line.localId)) {
            line.deliveryState = MessageDeliveryState::delivered;
            line.isEncryptedPlaceholder = false;
        } else if (failed && queued.contains(*line.localId)) {
            line.deliveryState = MessageDeliveryState::failed;
        }
    }
}

} // namespace KivoKit
