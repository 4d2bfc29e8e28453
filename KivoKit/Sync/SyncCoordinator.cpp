#include "KivoKit/Sync/SyncCoordinator.h"

#include "KivoKit/Auth/AuthenticatedAPI.h"
#include "KivoKit/Support/LogCategories.h"
#include "KivoKit/Sync/SyncSummaries.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMetaObject>

#include <stdexcept>

namespace KivoKit {

namespace {

constexpr std::int64_t sessionPageSize = 200;
const QString stoppedReason = QStringLiteral("no-network");

// The folders that a live coordinator caches in, so that a wipe of the default folder cannot pull the files
// from under one (it would write back what it holds in memory at its next save).
struct FolderRegistry {
    std::mutex lock;
    std::map<QString, int> live;
};

FolderRegistry& folderRegistry() {
    static FolderRegistry registry;
    return registry;
}

QString canonicalFolder(const QString& folder) {
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return canonical.isEmpty() ? folder : canonical;
}

std::shared_ptr<SyncRealtimeTransport> required(std::shared_ptr<SyncRealtimeTransport> realtime) {
    if (!realtime)
        throw std::invalid_argument("SyncCoordinator needs a realtime transport");
    return realtime;
}

std::int64_t nowMilliseconds() {
    return QDateTime::currentMSecsSinceEpoch();
}

template <typename Map, typename Key> auto* find(Map& map, const Key& key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// A machine's metadata opened with `crypto`; none when it has none or it does not open.
std::optional<MachineMetadata> openMachineMetadata(const SessionCrypto& crypto, const Machine& machine) {
    if (!machine.metadata)
        return std::nullopt;
    try {
        return crypto.decryptJSON<MachineMetadata>(*machine.metadata);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A sealed field opened and decoded; none when it is absent or does not open.
std::optional<SessionMetadata> openMetadata(const SessionCrypto& crypto,
                                            const std::optional<QString>& sealed) {
    try {
        return crypto.decryptMetadata(sealed);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<AgentState> openAgentState(const SessionCrypto& crypto, const QString& sealed) {
    try {
        return decodeDocument<AgentState>(*crypto.decryptAgentState(sealed));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

SyncConnectionState syncState(const RealtimeConnectionState& state) {
    switch (state.kind()) {
    case RealtimeConnectionState::Kind::disconnected:
        return SyncConnectionState::offline(state.reason());
    case RealtimeConnectionState::Kind::connecting:
        return SyncConnectionState::connecting();
    case RealtimeConnectionState::Kind::connected:
        break;
    }
    return SyncConnectionState::connected();
}

} // namespace

// --- Construction ------------------------------------------------------------------------------------------

std::unique_ptr<SyncCoordinator> SyncCoordinator::create(const Credentials& credentials,
                                                         std::shared_ptr<SyncRealtimeTransport> realtime,
                                                         const QString& directory,
                                                         PathSourceFactory pathSource,
                                                         std::shared_ptr<Clock> clock) {
    const AccountKeys accountKeys(credentials.secret); // before anything is made or recorded
    KivoAPI api(credentials, KivoAPI::defaultSession(), KivoAPILogger::disabled());
    return std::unique_ptr<SyncCoordinator>(new SyncCoordinator(std::move(api), accountKeys,
                                                                std::move(realtime), directory,
                                                                std::move(pathSource), std::move(clock)));
}

std::unique_ptr<SyncCoordinator> SyncCoordinator::create(const std::shared_ptr<AuthSession>& authSession,
                                                         std::shared_ptr<SyncRealtimeTransport> realtime,
                                                         const QString& directory,
                                                         PathSourceFactory pathSource,
                                                         std::shared_ptr<Clock> clock) {
    if (!authSession)
        throw std::invalid_argument("SyncCoordinator needs an auth session");
    const AccountKeys accountKeys(authSession->credentials().secret);
    KivoAPI api = authenticatedAPI(authSession, KivoAPI::defaultSession(), KivoAPILogger::disabled());
    return std::unique_ptr<SyncCoordinator>(new SyncCoordinator(std::move(api), accountKeys,
                                                                std::move(realtime), directory,
                                                                std::move(pathSource), std::move(clock)));
}

std::unique_ptr<SyncCoordinator> SyncCoordinator::create(KivoAPI api, const Credentials& credentials,
                                                         std::shared_ptr<SyncRealtimeTransport> realtime,
                                                         const QString& directory,
                                                         PathSourceFactory pathSource,
                                                         std::shared_ptr<Clock> clock) {
    const AccountKeys accountKeys(credentials.secret);
    return std::unique_ptr<SyncCoordinator>(new SyncCoordinator(std::move(api), accountKeys,
                                                                std::move(realtime), directory,
                                                                std::move(pathSource), std::move(clock)));
}

SyncCoordinator::SyncCoordinator(KivoAPI api, const AccountKeys& accountKeys,
                                 std::shared_ptr<SyncRealtimeTransport> realtime, const QString& directory,
                                 PathSourceFactory pathSource, std::shared_ptr<Clock> clock)
    : m_api(std::move(api)), m_realtime(required(std::move(realtime))), m_accountKeys(accountKeys),
      m_disk(directory),
      m_clock(clock ? std::move(clock) : std::shared_ptr<Clock>(&Clock::system(), [](Clock*) {})) {
    m_registeredFolder = canonicalFolder(m_disk.root());
    {
        // Registered before the first read: a wipe of this folder either finished before or is refused.
        FolderRegistry& registry = folderRegistry();
        const std::lock_guard guard(registry.lock);
        ++registry.live[m_registeredFolder];
    }

    m_outbox = m_disk.loadOutbox();
    requeueLoadedOutbox();
    m_sessionKeys = m_disk.loadSessionKeys();
    PersistedListCache cache = m_disk.loadListCache();
    m_snapshot.sessions = std::move(cache.sessions);
    m_snapshot.machines = std::move(cache.machines);
    m_published = m_snapshot;

    for (const auto& [sessionId, wrappedKey] : m_sessionKeys) {
        Session keyed;
        keyed.id = sessionId;
        keyed.dataEncryptionKey = wrappedKey;
        try {
            m_sessionCryptos.insert_or_assign(sessionId, SessionCrypto(m_accountKeys, keyed));
        } catch (const std::exception&) {
            // Made again when a refresh or an event brings the session's record.
        }
    }

    // The monitor is our member and dies with us, so its handler may hold `this`.
    m_networkMonitor =
        std::make_unique<KivoNetworkPathMonitor>(KivoNetworkPathMonitor::Handler(), std::move(pathSource));
    m_networkMonitor->setHandler([this] { networkChanged(); });
}

SyncCoordinator::~SyncCoordinator() {
    // First: every coroutine that resumes from here on sees the lifetime token cancelled and leaves without
    // touching the coordinator; requests in flight are aborted.
    m_lifetime.cancel();
    m_runCancel.cancel();
    for (auto& [sessionId, task] : m_flushes)
        task.cancel.cancel();
    m_networkMonitor->stop();
    for (const SyncSnapshotFeed& feed : m_snapshotFeeds)
        feed.finish();
    FolderRegistry& registry = folderRegistry();
    const std::lock_guard guard(registry.lock);
    if (--registry.live[m_registeredFolder] <= 0)
        registry.live.erase(m_registeredFolder);
}

// --- Snapshots ---------------------------------------------------------------------------------------------

SyncSnapshotStream SyncCoordinator::snapshots() {
    auto [stream, feed] = SyncSnapshotStream::make();
    // Ends the stream if the coordinator is gone before the registration runs (the queued call is dropped).
    struct Registration {
        std::optional<SyncSnapshotFeed> feed;
        ~Registration() {
            if (feed)
                feed->finish();
        }
    };
    auto registration = std::make_shared<Registration>();
    registration->feed = feed;
    QMetaObject::invokeMethod(
        this,
        [this, registration] {
            registerFeed(*registration->feed);
            registration->feed.reset();
        },
        Qt::QueuedConnection);
    return std::move(stream);
}

void SyncCoordinator::registerFeed(SyncSnapshotFeed feed) {
    feed.push(m_snapshot);
    m_snapshotFeeds.push_back(std::move(feed));
}

SyncSnapshot SyncCoordinator::currentSnapshot() const {
    const std::lock_guard guard(m_publishedLock);
    return m_published;
}

void SyncCoordinator::publish() {
    // Readers that dropped their stream are forgotten here.
    std::erase_if(m_snapshotFeeds, [](const SyncSnapshotFeed& feed) { return feed.isDetached(); });
    for (const SyncSnapshotFeed& feed : m_snapshotFeeds)
        feed.push(m_snapshot);
    const std::lock_guard guard(m_publishedLock);
    m_published = m_snapshot;
}

// --- Life cycle --------------------------------------------------------------------------------------------

QCoro::Task<void> SyncCoordinator::start() {
    if (m_started)
        co_return;
    m_snapshot.connection = SyncConnectionState::connecting();
    publish();
    m_networkMonitor->start();

    // Both streams are taken before the transport is asked to connect: they replay nothing.
    auto events = m_realtime->eventStream();
    auto states = m_realtime->connectionStates();
    m_runCancel = CancellationSource();
    m_started = true;
    const std::uint64_t generation = ++m_runGeneration;
    const CancellationToken run = m_runCancel.token();
    runEvents(std::move(events), run);
    runConnectionStates(std::move(states), run);

    const CancellationToken life = m_lifetime.token();
    const auto realtime = m_realtime;
    co_await realtime->connect();
    if (life.isCancelled() || generation != m_runGeneration)
        co_return;
    co_await refreshAll();
    if (life.isCancelled() || generation != m_runGeneration)
        co_return;
    co_await flushOutboxes();
}

QCoro::Task<void> SyncCoordinator::stop() {
    m_runCancel.cancel();
    m_started = false;
    const std::uint64_t generation = ++m_runGeneration;
    for (auto& [sessionId, task] : m_flushes)
        task.cancel.cancel();
    m_flushes.clear();
    m_networkMonitor->stop();

    const CancellationToken life = m_lifetime.token();
    const auto realtime = m_realtime;
    co_await realtime->disconnect();
    // A start() while we waited owns the connection state now.
    if (life.isCancelled() || generation != m_runGeneration)
        co_return;
    m_snapshot.connection = SyncConnectionState::offline(stoppedReason);
    publish();
}

QCoro::Task<void> SyncCoordinator::refreshAll() {
    if (m_snapshot.isRefreshing) {
        m_refreshAgain = true;
        co_return;
    }
    m_snapshot.isRefreshing = true;
    publish();

    const CancellationToken life = m_lifetime.token();
    const KivoAPI api = m_api;
    for (;;) {
        m_refreshAgain = false;
        std::vector<Session> sessions;
        std::vector<Machine> machines;
        std::optional<QString> failure;
        try {
            sessions = co_await api.allSessions(sessionPageSize, life);
            machines = co_await api.machines(life);
        } catch (const CancelledError&) {
            co_return; // only the coordinator's end cancels these requests
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        if (life.isCancelled())
            co_return;
        if (failure) {
            m_snapshot.connection = SyncConnectionState::offline(*failure);
        } else {
            applySessions(sessions);
            applyMachines(machines);
        }
        if (!m_refreshAgain)
            break;
    }
    m_snapshot.isRefreshing = false;
    publish();
}

QCoro::Task<void> SyncCoordinator::appDidBecomeActive() {
    co_await wakeUp();
}

QCoro::Task<void> SyncCoordinator::reconnectNow() {
    co_await wakeUp();
}

QCoro::Task<void> SyncCoordinator::appDidEnterBackground() {
    m_appActive = false;
    const auto realtime = m_realtime;
    co_await realtime->setAppState(false);
}

QCoro::Task<void> SyncCoordinator::wakeUp() {
    m_appActive = true;
    if (!m_started)
        co_return; // recorded for the next connection; a stopped coordinator does not reconnect
    const CancellationToken life = m_lifetime.token();
    const std::uint64_t generation = m_runGeneration;
    const auto realtime = m_realtime;
    co_await realtime->setAppState(true);
    if (life.isCancelled() || generation != m_runGeneration)
        co_return;
    if (m_snapshot.connection.isConnected())
        co_return;
    co_await realtime->connect();
    if (life.isCancelled() || generation != m_runGeneration)
        co_return;
    co_await refreshAll();
}

void SyncCoordinator::networkChanged() {
    wakeUp(); // runs on by itself; nothing waits for it
}

QCoro::Task<void> SyncCoordinator::runEvents(AsyncSubscription<RealtimeEvent> events,
                                             CancellationToken token) {
    const CancellationToken life = m_lifetime.token();
    try {
        for (;;) {
            std::optional<RealtimeEvent> event = co_await events.next(token);
            if (life.isCancelled() || token.isCancelled() || !event)
                co_return;
            try {
                co_await handle(std::move(*event));
            } catch (const CancelledError&) {
                co_return;
            } catch (const std::exception& error) {
                // One event that cannot be applied must not end the loop; the next refresh repairs the
                // mirror.
                qCWarning(lcSync) << "a realtime event was not applied:" << error.what();
            }
            if (life.isCancelled())
                co_return;
        }
    } catch (const CancelledError&) {
    }
}

QCoro::Task<void> SyncCoordinator::runConnectionStates(AsyncSubscription<RealtimeConnectionState> states,
                                                       CancellationToken token) {
    const CancellationToken life = m_lifetime.token();
    bool wasConnected = false;
    try {
        for (;;) {
            const std::optional<RealtimeConnectionState> state = co_await states.next(token);
            if (life.isCancelled() || token.isCancelled() || !state)
                co_return;
            m_snapshot.connection = syncState(*state);
            publish();
            switch (state->kind()) {
            case RealtimeConnectionState::Kind::connected:
                if (!wasConnected) {
                    co_await handleReconnect();
                    if (life.isCancelled())
                        co_return;
                    wasConnected = true;
                }
                break;
            case RealtimeConnectionState::Kind::disconnected:
                wasConnected = false;
                break;
            case RealtimeConnectionState::Kind::connecting:
                break;
            }
        }
    } catch (const CancelledError&) {
    }
}

QCoro::Task<void> SyncCoordinator::handleReconnect() {
    const CancellationToken life = m_lifetime.token();
    const std::uint64_t generation = m_runGeneration;
    const auto realtime = m_realtime;
    co_await realtime->setAppState(m_appActive);
    if (life.isCancelled() || generation != m_runGeneration)
        co_return;
    co_await refreshAll();
    if (life.isCancelled() || generation != m_runGeneration)
        co_return;
    std::vector<QString> open;
    for (const auto& [sessionId, timeline] : m_openTimelines)
        open.push_back(sessionId);
    for (const QString& sessionId : open) {
        co_await catchUp(sessionId);
        if (life.isCancelled() || generation != m_runGeneration)
            co_return;
    }
    co_await flushOutboxes();
}

// --- Local data --------------------------------------------------------------------------------------------

void SyncCoordinator::wipeLocalData() {
    m_outbox.clear();
    m_sessionKeys.clear();
    m_sessionCryptos.clear();
    m_openTimelines.clear();
    m_rawTimelines.clear();
    m_disk.wipeAll();
}

bool SyncCoordinator::wipeDefaultLocalData() {
    SyncDiskStore store;
    FolderRegistry& registry = folderRegistry();
    // Held through the wipe, so that no coordinator reads the folder half wiped.
    const std::lock_guard guard(registry.lock);
    if (registry.live.contains(canonicalFolder(store.root())))
        return false;
    store.wipeAll();
    return true;
}

// --- Account mirror ----------------------------------------------------------------------------------------

QCoro::Task<void> SyncCoordinator::handle(RealtimeEvent event) {
    using Kind = RealtimeEvent::Kind;
    switch (event.kind()) {
    case Kind::newMessage: {
        const auto* update = event.as<RealtimeEvent::NewMessage>();
        co_await handleNewMessage(update->sessionId, update->message);
        break;
    }
    case Kind::newSession: {
        const auto* update = event.as<RealtimeEvent::NewSession>();
        const RealtimeSessionSnapshot& snapshot = update->snapshot;
        Session session;
        session.id = snapshot.id();
        session.seq = update->envelope.seq(); // the update's own sequence, not the snapshot's
        session.createdAt = snapshot.createdAt();
        session.updatedAt = snapshot.updatedAt();
        session.active = snapshot.active();
        session.activeAt = snapshot.activeAt();
        session.metadata = snapshot.metadata();
        session.metadataVersion = snapshot.metadataVersion();
        session.agentState = snapshot.agentState();
        session.agentStateVersion = snapshot.agentStateVersion();
        session.dataEncryptionKey = snapshot.dataEncryptionKey();
        session.projectId = snapshot.projectId();
        applySessions({session});
        break;
    }
    case Kind::updateSession:
        co_await updateSession(*event.as<RealtimeEvent::UpdateSession>());
        break;
    case Kind::deleteSession:
        removeSession(event.as<RealtimeEvent::DeleteSession>()->sessionId);
        break;
    case Kind::newMachine: {
        const auto* update = event.as<RealtimeEvent::NewMachine>();
        const RealtimeMachineSnapshot& snapshot = update->snapshot;
        Machine machine;
        machine.id = snapshot.machineId();
        machine.metadata = snapshot.metadata();
        machine.metadataVersion = snapshot.metadataVersion();
        machine.daemonState = snapshot.daemonState();
        machine.daemonStateVersion = snapshot.daemonStateVersion();
        machine.dataEncryptionKey = snapshot.dataEncryptionKey();
        machine.seq = update->envelope.seq();
        machine.active = snapshot.active();
        machine.activeAt = snapshot.activeAt();
        machine.createdAt = snapshot.createdAt();
        machine.updatedAt = snapshot.updatedAt();
        applyMachines({machine});
        break;
    }
    case Kind::updateMachine:
        updateMachine(*event.as<RealtimeEvent::UpdateMachine>());
        break;
    case Kind::deleteMachine: {
        const QString& machineId = event.as<RealtimeEvent::DeleteMachine>()->machineId;
        m_machineRecords.erase(machineId);
        m_machineCryptos.erase(machineId);
        m_machineMetadata.erase(machineId);
        rebuildMachines(); // the machine's sessions stay
        break;
    }
    case Kind::activity: {
        // Kept also for a session not (yet) mirrored: it applies when the session arrives.
        const auto* activity = event.as<RealtimeEvent::Activity>();
        m_activities.insert_or_assign(
            activity->sessionId, SessionActivity{activity->active, activity->activeAt, activity->thinking});
        rebuildApprovalsAndSessions();
        break;
    }
    case Kind::machineActivity: {
        const auto* activity = event.as<RealtimeEvent::MachineActivity>();
        if (Machine* machine = find(m_machineRecords, activity->machineId)) {
            machine->active = activity->active;
            machine->activeAt = activity->activeAt;
            rebuildMachines();
        }
        break;
    }
    case Kind::updateAccount:
    case Kind::usage:
    case Kind::sessionEvent:
    case Kind::unknown:
        break;
    }
}

QCoro::Task<void> SyncCoordinator::updateSession(RealtimeEvent::UpdateSession update) {
    const QString& sessionId = update.id;
    const Session* held = find(m_sessionRecords, sessionId);
    const SessionCrypto* crypto = find(m_sessionCryptos, sessionId);
    if (!held || !crypto) {
        co_await refreshAll(); // nothing to patch: fetch the whole account instead
        co_return;
    }
    Session record = *held;
    if (update.metadata) {
        record.metadata = update.metadata->value();
        record.metadataVersion = update.metadata->version();
        record.updatedAt = nowMilliseconds();
        if (auto metadata = openMetadata(*crypto, record.metadata))
            m_sessionMetadata.insert_or_assign(sessionId, std::move(*metadata));
        else
            m_sessionMetadata.erase(sessionId);
    }
    // The record keeps its agent-state text and version: only the opened document follows the event.
    bool refreshDue = false;
    if (update.agentState) {
        if (!update.agentState->value()) {
            m_agentStates.erase(sessionId);
        } else if (auto state = openAgentState(*crypto, *update.agentState->value())) {
            m_agentStates.insert_or_assign(sessionId, std::move(*state));
        } else {
            refreshDue = true; // keep what we have and ask the server for the whole truth
        }
    }
    m_sessionRecords.insert_or_assign(sessionId, std::move(record));
    if (refreshDue)
        co_await refreshAll();
    else
        rebuildApprovalsAndSessions();
}

void SyncCoordinator::updateMachine(const RealtimeEvent::UpdateMachine& update) {
    const Machine* held = find(m_machineRecords, update.machineId);
    if (!held)
        return;
    Machine record = *held;
    if (update.metadata) {
        record.metadata = update.metadata->value();
        record.metadataVersion = update.metadata->version();
        if (auto metadata = machineMetadataValue(record))
            m_machineMetadata.insert_or_assign(update.machineId, std::move(*metadata));
        else
            m_machineMetadata.erase(update.machineId);
    }
    if (update.active && update.activeAt) {
        record.active = *update.active;
        record.activeAt = *update.activeAt;
    }
    m_machineRecords.insert_or_assign(update.machineId, std::move(record));
    rebuildMachines();
}

void SyncCoordinator::applySessions(const std::vector<Session>& sessions) {
    bool keyed = false;
    for (const Session& session : sessions) {
        const SessionCrypto* crypto = find(m_sessionCryptos, session.id);
        if (!crypto) {
            try {
                crypto = &m_sessionCryptos.insert_or_assign(session.id, SessionCrypto(m_accountKeys, session))
                              .first->second;
            } catch (const std::exception&) {
                continue; // no crypto, no record: the next apply tries again
            }
        }
        m_sessionRecords.insert_or_assign(session.id, session);
        if (auto metadata = openMetadata(*crypto, session.metadata))
            m_sessionMetadata.insert_or_assign(session.id, std::move(*metadata));
        else
            m_sessionMetadata.erase(session.id);
        if (session.dataEncryptionKey) {
            m_sessionKeys.insert_or_assign(session.id, *session.dataEncryptionKey);
            keyed = true;
        }
        if (!session.agentState) {
            m_agentStates.erase(session.id);
        } else if (auto state = openAgentState(*crypto, *session.agentState)) {
            m_agentStates.insert_or_assign(session.id, std::move(*state));
        } // one that does not open keeps the state we had
    }
    // Once per apply, not once per keyed record: the whole map is rewritten each time, and a refresh of n
    // sessions would otherwise write n files of n keys.
    if (keyed)
        m_disk.saveSessionKeys(m_sessionKeys);
    rebuildApprovalsAndSessions();
    saveListCache();
}

void SyncCoordinator::applyMachines(const std::vector<Machine>& machines) {
    for (const Machine& machine : machines) {
        m_machineRecords.insert_or_assign(machine.id, machine);
        std::optional<SessionCrypto> crypto;
        try {
            crypto = SessionCrypto::machineCrypto(m_accountKeys, machine);
        } catch (const std::exception&) {
            // No usable key on this record: it has no crypto of its own.
        }
        // Metadata sealed with a new data key opens with this record's crypto; a record without one is read
        // with the crypto held until now.
        std::optional<MachineMetadata> metadata;
        if (crypto)
            metadata = openMachineMetadata(*crypto, machine);
        const SessionCrypto* held = find(m_machineCryptos, machine.id);
        if (!metadata && held)
            metadata = openMachineMetadata(*held, machine);
        if (metadata)
            m_machineMetadata.insert_or_assign(machine.id, std::move(*metadata));
        else
            m_machineMetadata.erase(machine.id);
        // Always from this record's key, whatever was cached before.
        if (crypto)
            m_machineCryptos.insert_or_assign(machine.id, std::move(*crypto));
        else
            m_machineCryptos.erase(machine.id);
    }
    rebuildMachines();
    saveListCache();
}

std::optional<MachineMetadata> SyncCoordinator::machineMetadataValue(const Machine& machine) {
    if (!machine.metadata)
        return std::nullopt;
    const SessionCrypto* crypto = find(m_machineCryptos, machine.id);
    if (!crypto) {
        try {
            crypto = &m_machineCryptos
                          .insert_or_assign(machine.id, SessionCrypto::machineCrypto(m_accountKeys, machine))
                          .first->second;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return openMachineMetadata(*crypto, machine);
}

void SyncCoordinator::removeSession(const QString& sessionId) {
    // The cancelled task leaves its hold alone; without the erase a session that comes back could never
    // flush.
    if (auto task = m_flushes.find(sessionId); task != m_flushes.end()) {
        task->second.cancel.cancel();
        m_flushes.erase(task);
    }
    m_sessionRecords.erase(sessionId);
    m_sessionCryptos.erase(sessionId);
    m_sessionMetadata.erase(sessionId);
    m_agentStates.erase(sessionId);
    m_openTimelines.erase(sessionId);
    m_rawTimelines.erase(sessionId);
    m_activities.erase(sessionId);
    m_lastSequence.erase(sessionId);
    m_oldestSequence.erase(sessionId);
    m_outbox.erase(sessionId);
    m_sessionKeys.erase(sessionId);
    m_retries.erase(sessionId);
    m_disk.deleteSession(sessionId);
    m_disk.saveOutbox(m_outbox);
    m_disk.saveSessionKeys(m_sessionKeys);
    rebuildApprovalsAndSessions();
}

void SyncCoordinator::saveListCache() {
    m_disk.saveListCache(PersistedListCache{m_snapshot.sessions, m_snapshot.machines});
}

// --- Summaries ---------------------------------------------------------------------------------------------

void SyncCoordinator::rebuildApprovalsAndSessions() {
    QList<SessionSummary> sessions;
    QList<ApprovalSummary> approvals;
    sessions.reserve(qsizetype(m_sessionRecords.size()));
    for (const auto& [sessionId, record] : m_sessionRecords) {
        const SessionMetadata* metadata = find(m_sessionMetadata, sessionId);
        SyncSummaries::SessionInputs inputs{sessionId, record};
        inputs.metadata = metadata;
        inputs.agentState = find(m_agentStates, sessionId);
        inputs.activity = find(m_activities, sessionId);
        if (metadata && metadata->machineId) {
            if (const Machine* machine = find(m_machineRecords, *metadata->machineId)) {
                inputs.machineKnown = true;
                inputs.machineOnline = machine->active;
            }
            if (const MachineMetadata* machineMetadata = find(m_machineMetadata, *metadata->machineId))
                inputs.resumeRPCAvailable = machineMetadata->resumeSupportRPCAvailable;
        }
        sessions.append(SyncSummaries::summarizeSession(inputs, approvals));
    }
    SyncSummaries::sortSessions(sessions);
    SyncSummaries::sortApprovals(approvals);
    m_snapshot.sessions = std::move(sessions);
    m_snapshot.approvals = std::move(approvals);
    publish();
}

void SyncCoordinator::rebuildMachines() {
    QList<MachineSummary> machines;
    machines.reserve(qsizetype(m_machineRecords.size()));
    for (const auto& [machineId, record] : m_machineRecords)
        machines.append(SyncSummaries::summarizeMachine(record, find(m_machineMetadata, machineId)));
    SyncSummaries::sortMachines(machines);
    m_snapshot.machines = std::move(machines);
    publish();
}

QList<ApprovalSummary> SyncCoordinator::approvals() const {
    return m_snapshot.approvals;
}

QList<AgentCommunicationSummary> SyncCoordinator::pendingCommunications(const QString& sessionId) const {
    const Session* record = find(m_sessionRecords, sessionId);
    const AgentState* state = find(m_agentStates, sessionId);
    if (!record || !state)
        return {};
    const SessionActivity* activity = find(m_activities, sessionId);
    return SyncSummaries::pendingCommunications(sessionId, *state,
                                                activity ? activity->active : record->active);
}

} // namespace KivoKit
