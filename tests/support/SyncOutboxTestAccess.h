#pragma once

// Reaches into a SyncCoordinator's outbox for tests and the crash-test program: the queue, the failure
// counters, the flush locks, the open timelines, and the probe called where a crash matters ("before-send",
// "after-reply", "after-failure-save").

#include "KivoKit/Sync/SyncCoordinator.h"

#include <functional>

namespace KivoKit {

struct SyncOutboxTestAccess {
    static const OutboxMap& outbox(const SyncCoordinator& coordinator) { return coordinator.m_outbox; }
    static std::optional<std::int64_t> retries(const SyncCoordinator& coordinator, const QString& sessionId) {
        const auto it = coordinator.m_retries.find(sessionId);
        return it == coordinator.m_retries.end() ? std::nullopt : std::optional(it->second);
    }
    static bool flushing(const SyncCoordinator& coordinator, const QString& sessionId) {
        return coordinator.m_flushes.contains(sessionId);
    }
    static QList<TimelineMessage> timeline(const SyncCoordinator& coordinator, const QString& sessionId) {
        const auto it = coordinator.m_openTimelines.find(sessionId);
        return it == coordinator.m_openTimelines.end() ? QList<TimelineMessage>() : it->second;
    }
    static void setLastSequence(SyncCoordinator& coordinator, const QString& sessionId, std::int64_t seq) {
        coordinator.m_lastSequence.insert_or_assign(sessionId, seq);
    }
    static void setProbe(SyncCoordinator& coordinator, std::function<void(const char*)> probe) {
        coordinator.m_outboxProbe = std::move(probe);
    }
    static QCoro::Task<void> handleReconnect(SyncCoordinator& coordinator) {
        return coordinator.handleReconnect();
    }
    static void removeSession(SyncCoordinator& coordinator, const QString& sessionId) {
        coordinator.removeSession(sessionId);
    }
};

} // namespace KivoKit
