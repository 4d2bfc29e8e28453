/*
 * Gives tests static forwarders into a coordinator's private object, which both d() overloads
 * fetch, and keeps no state of its own. One group runs operations that change the coordinator, the
 * other reads what its mirror and outbox then hold. Most readers return references or pointers
 * rather than copies, so a test that compares before and after has to copy the earlier value
 * itself.
 */
#pragma once

// Reaches into a SyncCoordinator for tests and benchmarks, through its private parts: the mirror's
// operations, called directly, and the state they leave behind.

#include "KivoKit/Sync/SyncCoordinator_p.h"

namespace KivoKit {

struct SyncCoordinatorTestAccess {
    static SyncCoordinatorPrivate& d(SyncCoordinator& coordinator) {
        return SyncCoordinatorPrivate::get(coordinator);
    }
    static const SyncCoordinatorPrivate& d(const SyncCoordinator& coordinator) {
        return SyncCoordinatorPrivate::get(coordinator);
    }

    // The event is moved into the private handler. Await the returned task before checking state,
    // since the handling may suspend part way.
    static QCoro::Task<void> handle(SyncCoordinator& coordinator, RealtimeEvent event) {
        return d(coordinator).handle(std::move(event));
    }
    static void applySessions(SyncCoordinator& coordinator, const std::vector<Session>& sessions) {
        d(coordinator).applySessions(sessions);
    }
    static void applyMachines(SyncCoordinator& coordinator, const std::vector<Machine>& machines) {
        d(coordinator).applyMachines(machines);
    }
    static void rebuildApprovalsAndSessions(SyncCoordinator& coordinator) {
        d(coordinator).rebuildApprovalsAndSessions();
    }

    static const auto& sessionRecords(const SyncCoordinator& coordinator) {
        return d(coordinator).mirror.sessionRecords();
    }
    static const auto& machineRecords(const SyncCoordinator& coordinator) {
        return d(coordinator).mirror.machineRecords();
    }
    static const std::map<QString, QString>& sessionKeys(const SyncCoordinator& coordinator) {
        return d(coordinator).mirror.sessionKeys();
    }
    static const SessionCrypto* sessionCrypto(const SyncCoordinator& coordinator, const QString& id) {
        return d(coordinator).mirror.sessionCrypto(id);
    }
    // Reduces the mirror's pointer to a yes or no, with null meaning that no crypto is held for
    // this machine.
    static bool hasMachineCrypto(const SyncCoordinator& coordinator, const QString& id) {
        return d(coordinator).mirror.machineCrypto(id) != nullptr;
    }
    static const auto& agentStates(const SyncCoordinator& coordinator) {
        return d(coordinator).mirror.agentStates();
    }
    static const auto& sessionMetadata(const SyncCoordinator& coordinator) {
        return d(coordinator).mirror.sessionMetadataMap();
    }
    static const auto& machineMetadata(const SyncCoordinator& coordinator) {
        return d(coordinator).mirror.machineMetadataMap();
    }
    // Read from the outbox part, not from the mirror as the readers above are.
    static const OutboxMap& outbox(const SyncCoordinator& coordinator) {
        return d(coordinator).outbox.queues();
    }
    static bool appActive(const SyncCoordinator& coordinator) { return d(coordinator).appActive; }
};

} // namespace KivoKit
