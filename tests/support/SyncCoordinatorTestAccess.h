#pragma once

// Reaches into a SyncCoordinator for tests and benchmarks: the mirror's operations, called directly, and the
// state they leave behind.

#include "KivoKit/Sync/SyncCoordinator.h"

namespace KivoKit {

struct SyncCoordinatorTestAccess {
    static QCoro::Task<void> handle(SyncCoordinator& coordinator, RealtimeEvent event) {
        return coordinator.handle(std::move(event));
    }
    static void applySessions(SyncCoordinator& coordinator, const std::vector<Session>& sessions) {
        coordinator.applySessions(sessions);
    }
    static void applyMachines(SyncCoordinator& coordinator, const std::vector<Machine>& machines) {
        coordinator.applyMachines(machines);
    }
    static void rebuildApprovalsAndSessions(SyncCoordinator& coordinator) {
        coordinator.rebuildApprovalsAndSessions();
    }

    static const auto& sessionRecords(const SyncCoordinator& coordinator) {
        return coordinator.m_sessionRecords;
    }
    static const auto& machineRecords(const SyncCoordinator& coordinator) {
        return coordinator.m_machineRecords;
    }
    static const std::map<QString, QString>& sessionKeys(const SyncCoordinator& coordinator) {
        return coordinator.m_sessionKeys;
    }
    static const SessionCrypto* sessionCrypto(const SyncCoordinator& coordinator, const QString& id) {
        const auto it = coordinator.m_sessionCryptos.find(id);
        return it == coordinator.m_sessionCryptos.end() ? nullptr : &it->second;
    }
    static bool hasMachineCrypto(const SyncCoordinator& coordinator, const QString& id) {
        return coordinator.m_machineCryptos.contains(id);
    }
    static const auto& agentStates(const SyncCoordinator& coordinator) { return coordinator.m_agentStates; }
    static const auto& sessionMetadata(const SyncCoordinator& coordinator) {
        return coordinator.m_sessionMetadata;
    }
    static const auto& machineMetadata(const SyncCoordinator& coordinator) {
        return coordinator.m_machineMetadata;
    }
    static const OutboxMap& outbox(const SyncCoordinator& coordinator) { return coordinator.m_outbox; }
    static bool appActive(const SyncCoordinator& coordinator) { return coordinator.m_appActive; }
};

} // namespace KivoKit
