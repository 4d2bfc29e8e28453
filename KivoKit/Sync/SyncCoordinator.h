#pragma once

// The sync engine: mirrors one account's sessions, machines and pending approvals from the relay server (a
// full refresh over REST, then the realtime channel's events), keeps them in a disk cache, and publishes them
// as SyncSnapshot values.
//
// Threading: a QObject that belongs to the thread that made it, whose event loop runs its work. Its
// operations are coroutines to be called and awaited on that thread; they interleave only where they wait,
// and each re-reads the coordinator's state after every wait. snapshots(), currentSnapshot() and
// wipeDefaultLocalData() may be called from any thread.
//
// Life cycle: constructed (the cached lists, connection "connecting"), started (two loops follow the
// transport's events and connection states; every new connection refreshes the account), stopped (offline
// "no-network"); start() may follow stop(). A stopped coordinator stays stopped: work that was waiting when
// stop() ran does not carry on into a new connection. Destroying the coordinator ends its loops and
// background tasks; it does not disconnect the transport (stop() first).

#include "KivoKit/API/KivoAPI.h"
#include "KivoKit/Auth/Credentials.h"
#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Models/AgentState.h"
#include "KivoKit/Models/Metadata.h"
#include "KivoKit/Models/ServerRecords.h"
#include "KivoKit/Realtime/SyncRealtimeTransport.h"
#include "KivoKit/Models/SessionCrypto.h"
#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Sync/NetworkPathMonitor.h"
#include "KivoKit/Sync/PersistedRecords.h"
#include "KivoKit/Sync/SyncDiskStore.h"
#include "KivoKit/Sync/SyncRecords.h"
#include "KivoKit/Sync/SyncSnapshotStream.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace KivoKit {

class AuthSession;

class SyncCoordinator : public QObject {
    Q_OBJECT
public:
    // Where the network path monitor takes its reports from; empty means the system's.
    using PathSourceFactory = KivoNetworkPathMonitor::SourceFactory;

    // Each factory throws KeyDerivationError::invalidMasterSecret, and makes nothing, when the account secret
    // is not 32 bytes. `directory` is the cache folder; empty means "Vantor/Sync" in the XDG data folder.
    //
    // A REST client on the default URL session with the fixed credentials.
    static std::unique_ptr<SyncCoordinator> create(const Credentials& credentials,
                                                   std::shared_ptr<SyncRealtimeTransport> realtime,
                                                   const QString& directory = {},
                                                   PathSourceFactory pathSource = {});
    // A REST client that takes its token from the auth session; the account keys come from the credentials
    // the session holds now.
    static std::unique_ptr<SyncCoordinator> create(const std::shared_ptr<AuthSession>& authSession,
                                                   std::shared_ptr<SyncRealtimeTransport> realtime,
                                                   const QString& directory = {},
                                                   PathSourceFactory pathSource = {});
    // The caller's own REST client (its own URL session, say); `credentials` gives the account secret.
    static std::unique_ptr<SyncCoordinator> create(KivoAPI api, const Credentials& credentials,
                                                   std::shared_ptr<SyncRealtimeTransport> realtime,
                                                   const QString& directory = {},
                                                   PathSourceFactory pathSource = {});

    ~SyncCoordinator() override;

    // A new stream; it first yields the snapshot of the moment it is registered (on the coordinator's thread,
    // shortly after this call), then every published one. Any thread; read it on the thread that called.
    SyncSnapshotStream snapshots();
    // The last published snapshot (before the first publish: the one made from the cache). Any thread.
    SyncSnapshot currentSnapshot() const;

    // Publishes "connecting", starts the path monitor and both loops (subscribed before the transport is
    // asked to connect), connects, refreshes and flushes the outboxes. Does nothing while started.
    QCoro::Task<void> start();
    // Ends the loops and background tasks, stops the path monitor, disconnects and publishes offline
    // "no-network". Also when never started.
    QCoro::Task<void> stop();
    // Fetches every session and machine and applies them. A failure shows only as offline with the error's
    // text; the lists stay. Asked for while a refresh runs, it returns at once and that refresh runs once
    // more when it is done, so that nothing that changed meanwhile is missed.
    QCoro::Task<void> refreshAll();
    // The wake-up: report the app as active and, unless connected, connect and refresh. While not started
    // only the app state is recorded, for the next connection.
    QCoro::Task<void> appDidBecomeActive();
    QCoro::Task<void> reconnectNow();
    // Reports the app as in the background; the connection stays.
    QCoro::Task<void> appDidEnterBackground();

    // Forgets the outbox, the session keys and cryptos and the timelines, and empties the cache folder. The
    // published lists stay until the next rebuild.
    void wipeLocalData();
    // Empties the default cache folder. Refused (false, nothing removed) while a coordinator on that folder
    // exists, since it would write what it holds back; wipe through that coordinator instead.
    static bool wipeDefaultLocalData();

    // The approvals of the last rebuild.
    QList<ApprovalSummary> approvals() const;
    // The questions of an active session that still wait for an answer, oldest first.
    QList<AgentCommunicationSummary> pendingCommunications(const QString& sessionId) const;

    bool isStarted() const { return m_started; }

private:
    friend struct SyncCoordinatorTestAccess;

    SyncCoordinator(KivoAPI api, const AccountKeys& accountKeys,
                    std::shared_ptr<SyncRealtimeTransport> realtime, const QString& directory,
                    PathSourceFactory pathSource);

    void publish();
    void registerFeed(SyncSnapshotFeed feed);

    QCoro::Task<void> runEvents(AsyncSubscription<RealtimeEvent> events, CancellationToken token);
    QCoro::Task<void> runConnectionStates(AsyncSubscription<RealtimeConnectionState> states,
                                          CancellationToken token);
    QCoro::Task<void> handleReconnect();
    QCoro::Task<void> wakeUp();
    void networkChanged();

    // The account mirror.
    QCoro::Task<void> handle(RealtimeEvent event);
    void applySessions(const std::vector<Session>& sessions);
    void applyMachines(const std::vector<Machine>& machines);
    std::optional<MachineMetadata> machineMetadataValue(const Machine& machine);
    void removeSession(const QString& sessionId);
    QCoro::Task<void> updateSession(RealtimeEvent::UpdateSession update);
    void updateMachine(const RealtimeEvent::UpdateMachine& update);
    void saveListCache();

    // Summaries.
    void rebuildApprovalsAndSessions();
    void rebuildMachines();

    // Timelines and outbox delivery; small for now.
    QCoro::Task<void> handleNewMessage(QString sessionId, SessionMessage message);
    QCoro::Task<void> catchUp(QString sessionId);
    QCoro::Task<void> flushOutboxes();

    const KivoAPI m_api;
    const std::shared_ptr<SyncRealtimeTransport> m_realtime;
    const AccountKeys m_accountKeys;
    SyncDiskStore m_disk;
    QString m_registeredFolder;

    SyncSnapshot m_snapshot;
    std::vector<SyncSnapshotFeed> m_snapshotFeeds;
    mutable std::mutex m_publishedLock;
    SyncSnapshot m_published;

    // The running state: the loops' cancellation and a generation that every start() and stop() moves on,
    // so that work resumed after a wait can tell whether the run it belongs to is still the current one.
    bool m_started = false;
    CancellationSource m_runCancel;
    std::uint64_t m_runGeneration = 0;
    bool m_refreshAgain = false;
    // Cancelled when the coordinator is destroyed: requests in flight end then.
    CancellationSource m_lifetime;

    // Keyed by the server's ids; hashed, since a rebuild looks every session up in several of them.
    template <typename T> using IdMap = std::unordered_map<QString, T>;
    IdMap<Session> m_sessionRecords;
    IdMap<Machine> m_machineRecords;
    IdMap<SessionCrypto> m_sessionCryptos;
    IdMap<SessionCrypto> m_machineCryptos;
    IdMap<SessionMetadata> m_sessionMetadata;
    IdMap<MachineMetadata> m_machineMetadata;
    IdMap<AgentState> m_agentStates;
    IdMap<SessionActivity> m_activities;
    IdMap<std::int64_t> m_lastSequence;
    IdMap<std::int64_t> m_oldestSequence;
    IdMap<QList<TimelineMessage>> m_openTimelines;
    IdMap<std::vector<SessionMessage>> m_rawTimelines;
    OutboxMap m_outbox;
    std::map<QString, QString> m_sessionKeys; // as the disk store writes it
    std::set<QString> m_flushLocks;
    IdMap<CancellationSource> m_flushTasks;
    IdMap<std::int64_t> m_retries;
    bool m_appActive = true;
    std::unique_ptr<KivoNetworkPathMonitor> m_networkMonitor;
};

} // namespace KivoKit
