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
#include "KivoKit/Models/Credentials.h"
#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Messages/ChatModel.h"
#include "KivoKit/Models/AgentState.h"
#include "KivoKit/Models/Metadata.h"
#include "KivoKit/Models/ServerRecords.h"
#include "KivoKit/Models/SessionCrypto.h"
#include "KivoKit/Realtime/SyncRealtimeTransport.h"
#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Support/Clock.h"
#include "KivoKit/Sync/NetworkPathMonitor.h"
#include "KivoKit/Sync/PersistedRecords.h"
#include "KivoKit/Sync/SyncDiskStore.h"
#include "KivoKit/Sync/SyncRecords.h"
#include "KivoKit/Sync/SyncSnapshotStream.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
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
    // `clock` times the delivery back-off; empty means the system's steady clock.
    //
    // A REST client on the default URL session with the fixed credentials.
    static std::unique_ptr<SyncCoordinator> create(const Credentials& credentials,
                                                   std::shared_ptr<SyncRealtimeTransport> realtime,
                                                   const QString& directory = {},
                                                   PathSourceFactory pathSource = {},
                                                   std::shared_ptr<Clock> clock = {});
    // A REST client that takes its token from the auth session; the account keys come from the credentials
    // the session holds now.
    static std::unique_ptr<SyncCoordinator> create(const std::shared_ptr<AuthSession>& authSession,
                                                   std::shared_ptr<SyncRealtimeTransport> realtime,
                                                   const QString& directory = {},
                                                   PathSourceFactory pathSource = {},
                                                   std::shared_ptr<Clock> clock = {});
    // The caller's own REST client (its own URL session, say); `credentials` gives the account secret.
    static std::unique_ptr<SyncCoordinator> create(KivoAPI api, const Credentials& credentials,
                                                   std::shared_ptr<SyncRealtimeTransport> realtime,
                                                   const QString& directory = {},
                                                   PathSourceFactory pathSource = {},
                                                   std::shared_ptr<Clock> clock = {});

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

    // --- Session timelines ---------------------------------------------------------------------------------
    // A session's timeline is open from the first open, page or appended line until the session is removed
    // or the local data wiped. Lines are sorted by seq; lines still in the outbox (TimelineMessage::localSeq)
    // come after every server line. Messages that do not open become placeholder lines.

    // The cached lines after a catch-up from the newest cached seq, or, without a cache, the newest page.
    // Lines of the outbox and lines added while the page was in flight are kept. Throws
    // SyncError::sessionUnavailable when the session has no key even after a refresh, and the page
    // request's error.
    QCoro::Task<QList<TimelineMessage>> openSession(QString sessionId);
    // The cached lines, without the network. Without a key: an empty list when a cache exists, else
    // SyncError::sessionUnavailable.
    QList<TimelineMessage> openCachedSession(const QString& sessionId);
    // Loads the page before the oldest loaded seq; true when the server may hold older messages still.
    QCoro::Task<bool> loadOlderMessages(QString sessionId);
    bool hasOlderMessages(const QString& sessionId) const;
    // The open timeline; empty when the session is not open.
    QList<TimelineMessage> timeline(const QString& sessionId) const;
    // The attachment's plaintext; throws SyncError::sessionUnavailable, the REST errors and SecretBoxError.
    QCoro::Task<QByteArray> downloadAttachment(QString sessionId, QString ref);
    // The raw timeline decrypted for the normaliser, by seq then createdAt; queued messages are not in it.
    std::vector<RawChatMessage> rawChatMessages(const QString& sessionId) const;
    static RawChatMessage rawChatMessage(const SessionMessage& message, const SessionCrypto& crypto);

    // Readers of a message's decrypted bytes. Only a JSON object counts: anything else (a bare scalar
    // included) reads as not JSON.
    // The "role" of the object; `session` for an unknown role, `undecryptable` when there is none.
    static TimelineRole role(const QByteArray& plaintext);
    // The first text found in "content": its "text", or "data" "message", "output" or "ev" "text".
    static QString preview(const QByteArray& plaintext);
    // Whether the message starts (true) or ends (false) the agent's turn; none when it says neither.
    static std::optional<bool> lifecycleThinking(const QByteArray& plaintext);

    // --- Session control and composer modes ---
    //
    // Each call is one encrypted procedure call to a session's agent or a machine's daemon. None changes the
    // mirror, the disk or the snapshot (but a successful mode change, below): the effects come back as
    // realtime events. The key material is looked up once, before the call; an error of the call reaches the
    // caller unchanged.

    // Answers a permission request: the decision is sent as given, and the request answered is the one its
    // `id` names (`requestId` is not sent). Throws SyncError::approvalUnavailable without the session's keys.
    QCoro::Task<void> approve(QString sessionId, QString requestId, SyncPermissionDecision decision);
    // Answers an agent's question. Throws SyncError::sessionUnavailable without the session's keys.
    QCoro::Task<void> answerCommunication(QString sessionId, QString communicationId,
                                          std::map<QString, AgentQuestionAnswer> answers, QString kind);
    // Ends the session's agent. Throws a DecodingError for an answer that does not decode and
    // SyncError::sessionUnavailable when the agent reports failure or the keys are missing.
    QCoro::Task<void> killSession(QString sessionId);
    // Stops the tool use in progress and has the agent wait for the user.
    QCoro::Task<void> abort(QString sessionId);
    // Starts an agent session in a folder of the machine; the machine's refusal comes back as
    // SpawnResult::Failed, not thrown. The machine calls throw SyncError::machineUnavailable without the
    // machine's keys.
    QCoro::Task<SpawnResult> spawnSession(QString machineId, QString directory, SyncAgent agent,
                                          std::optional<QString> permissionMode,
                                          std::optional<QString> modelMode,
                                          std::optional<QString> effortLevel,
                                          bool approvedNewDirectoryCreation);
    QCoro::Task<void> stopSession(QString machineId, QString sessionId);
    // Resumes a session on a machine. When this client holds the session's record, metadata for that machine
    // and its data key, the request carries them so that a machine without the session can take it up.
    QCoro::Task<SpawnResult> resumeSession(QString machineId, QString sessionId, SessionAgentModes modes);
    // The entries of a folder on the machine, in the machine's order. Throws
    // SyncError::directoryListingUnavailable when the machine reports no listing.
    QCoro::Task<QList<MachineDirectoryEntry>> listDirectory(QString machineId, QString path);

    // Changes the session's agent modes in its encrypted metadata (absent values stay as they are). Every
    // other member of the document passes through exactly as written. After a version mismatch the changes
    // still needed are made on the server's newer document, at most twice; a success is applied to the
    // session at once. Throws SyncError::sessionUnavailable without the session's record or keys, when the
    // server refuses, after a third mismatch, and, sending nothing more, when a document cannot be opened.
    QCoro::Task<void> setComposerModes(QString sessionId, SessionAgentModes modes);

    // --- Outbox, drafts and delivery ---------------------------------------------------------------------
    //
    // Delivery is at least once: a message keeps its localId from send() until the server confirms it, and a
    // batch whose answer was lost (a crash, a dropped connection) is sent again whole. Exactly once relies on
    // the relay server storing one message per (session, localId) and answering a repeat with its receipt.

    // The stored draft of the session; empty when it has none. Read from disk on every call.
    QString draft(const QString& sessionId) const;
    // Stores the text as the session's draft; an empty text removes it (no trimming).
    void saveDraft(const QString& text, const QString& sessionId);

    // Encrypts the text (after sealing and uploading each attachment, in order), queues the attachment
    // events and then the text in the session's outbox, adds the text's queued timeline line and starts the
    // session's delivery; returns without waiting for it. Throws SyncError::sessionUnavailable when the
    // session has no keys, CancelledError when `token` is cancelled before an attachment is sealed, and the
    // errors of encryption and of the REST client unchanged; nothing of the call is queued then.
    QCoro::Task<void> send(QString text, QString sessionId,
                           std::optional<UserMessageMeta> meta = std::nullopt,
                           QList<AttachmentPayload> attachments = {}, CancellationToken token = {});
    // Sends a failed message again: it takes effect when the message has failed four batches or the
    // session's delivery has given up (four failed batches in a row); otherwise it does nothing.
    QCoro::Task<void> retry(QString sessionId, QString localId);
    // Removes a queued message that is not in a batch in flight; true when it was removed.
    QCoro::Task<bool> cancel(QString sessionId, QString localId);
    int pendingOutboxCount(const QString& sessionId) const;
    int totalPendingOutboxCount() const;

    // Test hooks: runs flushOutboxes(); sleeps of every batch before it reads the queue (pre-send) and after
    // it is marked in flight (send), on the coordinator's clock.
    QCoro::Task<void> flushPendingForTesting();
    void setPreSendDelayForTesting(std::optional<std::chrono::nanoseconds> delay) { m_preSendDelay = delay; }
    void setSendDelayForTesting(std::optional<std::chrono::nanoseconds> delay) { m_sendDelay = delay; }

private:
    friend struct SyncCoordinatorTestAccess;
    friend struct SyncTimelinesTestAccess;
    friend struct SyncOutboxTestAccess;

    SyncCoordinator(KivoAPI api, const AccountKeys& accountKeys,
                    std::shared_ptr<SyncRealtimeTransport> realtime, const QString& directory,
                    PathSourceFactory pathSource, std::shared_ptr<Clock> clock);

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

    // Outbox delivery.
    QCoro::Task<void> flushOutboxes();
    void flush(const QString& sessionId);
    QCoro::Task<void> flushNow(QString sessionId, std::uint64_t serial, CancellationToken token);
    void releaseFlush(const QString& sessionId, std::uint64_t serial);
    void requeueInFlight(const QString& sessionId, const std::set<QString>& batch);
    void markOutboxTimeline(const QString& sessionId, const std::set<QString>& sending);
    void markOutboxTimeline(const QString& sessionId, const std::set<QString>& sent, bool failed);
    void saveOutbox();
    void requeueLoadedOutbox();
    void outboxProbe(const char* point);

    // Session timelines (also used by the outbox).
    // A server message's line: appended, or put in place of the local line with its localId.
    void appendTimeline(const SessionCrypto& crypto, const QString& sessionId, const SessionMessage& message);
    // A ready line, unless one with its id or localId is there already; creates the timeline.
    void appendTimeline(const QString& sessionId, const TimelineMessage& message);
    static std::pair<QList<TimelineMessage>, std::vector<SessionMessage>>
    mergeTimeline(QList<TimelineMessage> current, std::vector<SessionMessage> currentRaw,
                  const std::vector<SessionMessage>& incoming, const SessionCrypto& crypto);
    static TimelineMessage timelineLine(const SessionMessage& message, const SessionCrypto& crypto);
    // Shows the cache as the session's timeline, keeping the outbox's lines; the cursors follow a non-empty
    // cache.
    void showCachedMessages(const QString& sessionId, std::vector<SessionMessage> cached,
                            const SessionCrypto& crypto);
    // The newest page merged into the timeline; both cursors from the result. Throws the request's error,
    // and SyncError::sessionUnavailable when the key went while it was in flight.
    QCoro::Task<void> fetchNewestPage(QString sessionId);
    // A fetched page merged into the session's timeline and raw messages, which are saved to the cache; the
    // raw messages as now held.
    const std::vector<SessionMessage>& mergePage(const QString& sessionId,
                                                 const std::vector<SessionMessage>& incoming,
                                                 const SessionCrypto& crypto);

    // Session control and composer modes.
    static SpawnResult decodeSpawn(const QByteArray& answer);
    QByteArray resumeRequestBody(const QString& machineId, const QString& sessionId,
                                 const SessionAgentModes& modes) const;
    void applyMetadataAnswer(const QString& sessionId, std::int64_t version, const QString& encryptedMetadata,
                             const SessionCrypto& crypto);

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
    // Each session's running flush task: its cancellation, and its serial, so that a task that was replaced
    // never releases its successor's hold on the session.
    struct FlushTask {
        CancellationSource cancel;
        std::uint64_t serial = 0;
    };
    IdMap<FlushTask> m_flushes;
    IdMap<std::int64_t> m_retries;
    bool m_appActive = true;
    std::unique_ptr<KivoNetworkPathMonitor> m_networkMonitor;

    // Outbox delivery: the clock of the back-off and test delays, the last flush task's serial, the test
    // delays, and a test probe called at the points where a crash matters.
    std::shared_ptr<Clock> m_clock;
    std::uint64_t m_lastFlushSerial = 0;
    std::optional<std::chrono::nanoseconds> m_preSendDelay;
    std::optional<std::chrono::nanoseconds> m_sendDelay;
    std::function<void(const char*)> m_outboxProbe;
};

} // namespace KivoKit
