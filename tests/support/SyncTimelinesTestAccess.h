#pragma once

// Reaches into a SyncCoordinator's timelines for tests and benchmarks: the private operations that keep them
// current, called directly, and the cursors they leave behind.

#include "KivoKit/Sync/SyncCoordinator.h"

#include <optional>

namespace KivoKit {

struct SyncTimelinesTestAccess {
    static QCoro::Task<void> catchUp(SyncCoordinator& coordinator, QString sessionId) {
        return coordinator.catchUp(std::move(sessionId));
    }
    static QCoro::Task<void> handleNewMessage(SyncCoordinator& coordinator, QString sessionId,
                                              SessionMessage message) {
        return coordinator.handleNewMessage(std::move(sessionId), std::move(message));
    }
    static void appendTimeline(SyncCoordinator& coordinator, const QString& sessionId,
                               const TimelineMessage& line) {
        coordinator.appendTimeline(sessionId, line);
    }
    static void appendTimeline(SyncCoordinator& coordinator, const SessionCrypto& crypto,
                               const QString& sessionId, const SessionMessage& message) {
        coordinator.appendTimeline(crypto, sessionId, message);
    }
    static std::pair<QList<TimelineMessage>, std::vector<SessionMessage>>
    mergeTimeline(QList<TimelineMessage> current, std::vector<SessionMessage> currentRaw,
                  const std::vector<SessionMessage>& incoming, const SessionCrypto& crypto) {
        return SyncCoordinator::mergeTimeline(std::move(current), std::move(currentRaw), incoming, crypto);
    }

    static std::optional<std::int64_t> lastSequence(const SyncCoordinator& coordinator, const QString& id) {
        const auto it = coordinator.m_lastSequence.find(id);
        return it == coordinator.m_lastSequence.end() ? std::nullopt : std::optional(it->second);
    }
    static std::optional<std::int64_t> oldestSequence(const SyncCoordinator& coordinator, const QString& id) {
        const auto it = coordinator.m_oldestSequence.find(id);
        return it == coordinator.m_oldestSequence.end() ? std::nullopt : std::optional(it->second);
    }
    static bool isOpen(const SyncCoordinator& coordinator, const QString& id) {
        return coordinator.m_openTimelines.contains(id);
    }
    static const std::vector<SessionMessage>* rawTimeline(const SyncCoordinator& coordinator,
                                                          const QString& id) {
        const auto it = coordinator.m_rawTimelines.find(id);
        return it == coordinator.m_rawTimelines.end() ? nullptr : &it->second;
    }
    static const SessionActivity* activity(const SyncCoordinator& coordinator, const QString& id) {
        const auto it = coordinator.m_activities.find(id);
        return it == coordinator.m_activities.end() ? nullptr : &it->second;
    }
};

} // namespace KivoKit
