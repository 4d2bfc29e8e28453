#pragma once

// The sync engine: mirrors one account's sessions, machines and pending approvals from the relay server (a
// full refresh over REST, then the realtime channel's events), keeps them in a disk cache, and publishes them
// as SyncSnapshot values. It also keeps the timelines of the sessions a client opens, delivers the user's
// messages through a persistent outbox, and drives agent sessions on the user's machines.
//
// Threading: a QObject that belongs to the thread that made it, whose event loop runs its work. Its
// operations are coroutines to be called and awaited on that thread; they interleave only where they wait,
// and each re-reads the coordinator's state after every wait. snapshots(), currentSnapshot() and
// wipeDefaultLocalData() may be called from any thread.
//
// Life cycle: constructed (the cached lists, connection "connecting"), started (two loops follow the
// transport's events and connection states; every new connection refreshes the account, catches up the open
// timelines and flushes the outboxes), stopped (offline "no-network"); start() may follow stop(). A stopped
// coordinator stays stopped: work that was waiting when stop() ran does not carry on into a new connection.
// Destroying the coordinator ends its loops, background tasks and requests in flight; it does not disconnect
// the transport (stop() first).
//
// Failure policy: nothing the server sends makes an operation fail toward the caller. A message that cannot
// be opened is a placeholder line, a missing or broken cache file an empty value, a failed disk write is
// logged and dropped (the memory stays right), and a failed refresh shows only as the snapshot's offline
// reason. Operations on one session or machine throw SyncError; requests pass their errors on unchanged.
// A session's message cache file follows realtime messages at most about a second later (the clock given
// to create()), and is written at stop() and when the coordinator is destroyed: a crash loses at most that
// second of the cache, which the next open of the session catches up from the server.

#include "KivoKit/Messages/ChatModel.h"
#include "KivoKit/Models/AgentModes.h"
#include "KivoKit/Models/AgentState.h"
#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Sync/NetworkPathMonitor.h"
#include "KivoKit/Sync/SyncRecords.h"
#include "KivoKit/Sync/SyncSnapshotStream.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace KivoKit {

struct AccountKeys;
class AuthSession;
class Clock;
class KivoAPI;
class SyncCoordinatorPrivate;
class SyncRealtimeTransport;
struct Credentials;

class SyncCoordinator : public QObject {
    Q_OBJECT
public:
    // Where the network path monitor takes its reports from; empty means the system's.
    using PathSourceFactory = KivoNetworkPathMonitor::SourceFactory;

    // Each factory throws KeyDerivationError::invalidMasterSecret, and makes nothing, when the account secret
    // is not 32 bytes. `directory` is the cache folder; empty means "Vantor/Sync" in the XDG data folder.
    // `clock` times the delivery back-off and the cache writes; empty means the system's steady clock.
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
    bool isStarted() const;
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

    // Forgets the outbox, the session keys and cryptos and the timelines with their cursors, and empties the
    // cache folder: a session opened or caught up afterwards starts from its newest page, as one never
    // opened. An open or older page in flight then ends cancelled, and the answer to a batch in flight
    // changes nothing. The published lists stay until the next rebuild.
    void wipeLocalData();
    // Empties the default cache folder. Refused (false, nothing removed) while a coordinator on that folder
    // exists, since it would write what it holds back; wipe through that coordinator instead.
    static bool wipeDefaultLocalData();

    // The approvals of the last rebuild.
    QList<ApprovalSummary> approvals() const;
    // The questions of an active session that still wait for an answer, oldest first.
    QList<AgentCommunicationSummary> pendingCommunications(const QString& sessionId) const;

    // --- Session timelines ---------------------------------------------------------------------------------
    // A session's timeline is open from the first open, page or appended line until the session is removed
    // or the local data wiped. Lines are sorted by seq; lines still in the outbox (TimelineMessage::localSeq)
    // come after every server line. Messages that do not open become placeholder lines (MessageReaders.h).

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

private:
    friend class SyncCoordinatorPrivate;
    SyncCoordinator(KivoAPI api, const AccountKeys& accountKeys,
                    std::shared_ptr<SyncRealtimeTransport> realtime, const QString& directory,
                    PathSourceFactory pathSource, std::shared_ptr<Clock> clock);

    std::unique_ptr<SyncCoordinatorPrivate> d;
};

} // namespace KivoKit
