#pragma once

// The state behind SyncCoordinator: its life cycle (the two loops over the realtime transport, the full
// refresh, the wake-ups and the wipe), the published snapshot, and the parts it composes, each with its own
// state: the account mirror, the session timelines, the outbox, the composer modes and the session control.
// The parts never publish on their own account but for the outbox's marks; the coordinator rebuilds the
// summaries and publishes after each change it makes through them. Private to the sync library and its
// tests, which reach the parts through get().

#include "KivoKit/API/KivoAPI.h"
#include "KivoKit/Realtime/SyncRealtimeTransport.h"
#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Support/Clock.h"
#include "KivoKit/Sync/NetworkPathMonitor.h"
#include "KivoKit/Sync/SyncAccountMirror_p.h"
#include "KivoKit/Sync/SyncComposerModes_p.h"
#include "KivoKit/Sync/SyncCoordinator.h"
#include "KivoKit/Sync/SyncDiskStore.h"
#include "KivoKit/Sync/SyncOutbox_p.h"
#include "KivoKit/Sync/SyncSessionControl_p.h"
#include "KivoKit/Sync/SyncSessionTimelines_p.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace KivoKit {

class SyncCoordinatorPrivate {
public:
    SyncCoordinatorPrivate(KivoAPI api, const AccountKeys& accountKeys,
                           std::shared_ptr<SyncRealtimeTransport> realtime, const QString& directory,
                           SyncCoordinator::PathSourceFactory pathSource, std::shared_ptr<Clock> clock);
    ~SyncCoordinatorPrivate();

    static SyncCoordinatorPrivate& get(SyncCoordinator& coordinator) { return *coordinator.d; }
    static const SyncCoordinatorPrivate& get(const SyncCoordinator& coordinator) { return *coordinator.d; }

    // Life cycle.
    QCoro::Task<void> start();
    QCoro::Task<void> stop();
    QCoro::Task<void> refreshAll();
    QCoro::Task<void> wakeUp();
    QCoro::Task<void> appDidEnterBackground();
    void wipeLocalData();
    QCoro::Task<void> runEvents(AsyncSubscription<RealtimeEvent> events, CancellationToken token);
    QCoro::Task<void> runConnectionStates(AsyncSubscription<RealtimeConnectionState> states,
                                          CancellationToken token);
    // After every new connection: the app state, a refresh, a catch-up of every open timeline, the outboxes.
    QCoro::Task<void> handleReconnect();

    // The mirror's changes, each followed by the rebuild it calls for.
    QCoro::Task<void> handle(RealtimeEvent event);
    void applySessions(const std::vector<Session>& sessions);
    void applyMachines(const std::vector<Machine>& machines);
    void removeSession(const QString& sessionId);
    QCoro::Task<void> handleNewMessage(QString sessionId, SessionMessage message);
    QCoro::Task<QList<TimelineMessage>> openSession(QString sessionId);
    QCoro::Task<void> setComposerModes(QString sessionId, SessionAgentModes modes);

    // The snapshot.
    void publish();
    void registerFeed(SyncSnapshotFeed feed);
    void rebuildApprovalsAndSessions();
    void rebuildMachines();
    void saveListCache();

    const KivoAPI api;
    const std::shared_ptr<SyncRealtimeTransport> realtime;
    // Cancelled when the coordinator is destroyed: requests in flight end then, and every coroutine that
    // resumes afterwards leaves without touching anything.
    CancellationSource lifetime;
    const std::shared_ptr<Clock> clock;
    SyncDiskStore disk;
    QString registeredFolder;

    SyncAccountMirror mirror;
    SyncSessionTimelines timelines;
    SyncOutbox outbox;
    SyncComposerModes composer;
    SyncSessionControl control;

    SyncSnapshot snapshot;
    std::vector<SyncSnapshotFeed> snapshotFeeds;
    mutable std::mutex publishedLock;
    SyncSnapshot published;

    // The running state: the loops' cancellation and a generation that every start() and stop() moves on,
    // so that work resumed after a wait can tell whether the run it belongs to is still the current one.
    bool started = false;
    CancellationSource runCancel;
    std::uint64_t runGeneration = 0;
    bool refreshAgain = false;
    bool appActive = true;
    std::unique_ptr<KivoNetworkPathMonitor> networkMonitor;
};

} // namespace KivoKit
