/*
 * Lets tests drive a coordinator's timelines step by step and then look at the result. Most calls
 * go through timelines() to the part that holds the messages and cursors, while new messages enter
 * through the coordinator's private object and activities are read from its mirror. Nothing is
 * stored here, so each reader shows the state at the moment of the call.
 */
#pragma once

// Reaches into a SyncCoordinator's timelines for tests and benchmarks: the private operations that keep them
// current, called directly, and the cursors they leave behind.

#include "KivoKit/Sync/SyncCoordinator_p.h"

#include <optional>

namespace KivoKit {

struct SyncTimelinesTestAccess {
    static SyncSessionTimelines& timelines(SyncCoordinator& coordinator) {
        return SyncCoordinatorPrivate::get(coordinator).timelines;
    }
    static const SyncSessionTimelines& timelines(const SyncCoordinator& coordinator) {
        return SyncCoordinatorPrivate::get(coordinator).timelines;
    }

    // The id is taken by value and moved on, so the task does not depend on a string of the
    // caller's that may be gone when it resumes.
    static QCoro::Task<void> catchUp(SyncCoordinator& coordinator, QString sessionId) {
        return timelines(coordinator).catchUp(std::move(sessionId));
    }
    static QCoro::Task<void> handleNewMessage(SyncCoordinator& coordinator, QString sessionId,
                                              SessionMessage message) {
        return SyncCoordinatorPrivate::get(coordinator)
            .handleNewMessage(std::move(sessionId), std::move(message));
    }
    // This overload takes a finished timeline line; the one below takes a raw message together
    // with the session's crypto.
    static void appendTimeline(SyncCoordinator& coordinator, const QString& sessionId,
                               const TimelineMessage& line) {
        timelines(coordinator).appendTimeline(sessionId, line);
    }
    static void appendTimeline(SyncCoordinator& coordinator, const SessionCrypto& crypto,
                               const QString& sessionId, const SessionMessage& message) {
        timelines(coordinator).appendTimeline(crypto, sessionId, message);
    }
    // Needs no coordinator: the current lines and raw messages are handed over by value, and the
    // merged pair comes back as the result, so a test can check merging by itself.
    static std::pair<QList<TimelineMessage>, std::vector<SessionMessage>>
    mergeTimeline(QList<TimelineMessage> current, std::vector<SessionMessage> currentRaw,
                  const std::vector<SessionMessage>& incoming, const SessionCrypto& crypto) {
        return SyncSessionTimelines::mergeTimeline(std::move(current), std::move(currentRaw), incoming,
                                                   crypto);
    }

    // The optional keeps "no sequence known" apart from a sequence of 0.
    static std::optional<std::int64_t> lastSequence(const SyncCoordinator& coordinator, const QString& id) {
        return timelines(coordinator).lastSequence(id);
    }
    static std::optional<std::int64_t> oldestSequence(const SyncCoordinator& coordinator, const QString& id) {
        return timelines(coordinator).oldestSequence(id);
    }
    static bool isOpen(const SyncCoordinator& coordinator, const QString& id) {
        return timelines(coordinator).isOpen(id);
    }
    static const std::vector<SessionMessage>* rawTimeline(const SyncCoordinator& coordinator,
                                                          const QString& id) {
        return timelines(coordinator).rawTimeline(id);
    }
    // Null when the mirror has no activity for the id; otherwise a pointer to the map's own entry,
    // not to be kept across changes to the mirror.
    static const SessionActivity* activity(const SyncCoordinator& coordinator, const QString& id) {
        const auto& activities = SyncCoordinatorPrivate::get(coordinator).mirror.activities();
        const auto it = activities.find(id);
        return it == activities.end() ? nullptr : &it->second;
    }
};

} // namespace KivoKit
