#pragma once

// Reaches into a SyncCoordinator's outbox for tests, benchmarks and the crash-test program: the queue, the
// failure counters, the flush locks, the open timelines, the test delays of every batch, and the probe
// called where a crash matters ("before-send", "after-reply", "after-failure-save").

#include "KivoKit/Sync/SyncCoordinator_p.h"

#include <chrono>
#include <functional>

namespace KivoKit {

struct SyncOutboxTestAccess {
    static SyncOutbox& part(SyncCoordinator& coordinator) {
        return SyncCoordinatorPrivate::get(coordinator).outbox;
    }
    static const SyncOutbox& part(const SyncCoordinator& coordinator) {
        return SyncCoordinatorPrivate::get(coordinator).outbox;
    }

    static const OutboxMap& outbox(const SyncCoordinator& coordinator) { return part(coordinator).queues(); }
    static std::optional<std::int64_t> retries(const SyncCoordinator& coordinator, const QString& sessionId) {
        return part(coordinator).failures(sessionId);
    }
    static bool flushing(const SyncCoordinator& coordinator, const QString& sessionId) {
        return part(coordinator).isFlushing(sessionId);
    }
    static QList<TimelineMessage> timeline(const SyncCoordinator& coordinator, const QString& sessionId) {
        return SyncCoordinatorPrivate::get(coordinator).timelines.timeline(sessionId);
    }
    static void setProbe(SyncCoordinator& coordinator, std::function<void(const char*)> probe) {
        part(coordinator).probe = std::move(probe);
    }
    // Sleeps of every batch, on the coordinator's clock: before it reads the queue, and after it is marked in
    // flight.
    static void setPreSendDelay(SyncCoordinator& coordinator, std::optional<std::chrono::nanoseconds> delay) {
        part(coordinator).preSendDelay = delay;
    }
    static void setSendDelay(SyncCoordinator& coordinator, std::optional<std::chrono::nanoseconds> delay) {
        part(coordinator).sendDelay = delay;
    }
    static QCoro::Task<void> flushPending(SyncCoordinator& coordinator) {
        return part(coordinator).flushAll();
    }
    static QCoro::Task<void> handleReconnect(SyncCoordinator& coordinator) {
        return SyncCoordinatorPrivate::get(coordinator).handleReconnect();
    }
    static void removeSession(SyncCoordinator& coordinator, const QString& sessionId) {
        SyncCoordinatorPrivate::get(coordinator).removeSession(sessionId);
    }
};

} // namespace KivoKit
