/*
 * Runs one account's sync: realtime events, connection changes and server refreshes are applied to
 * an account mirror, and a snapshot built from that mirror is pushed to the readers. The public
 * class forwards to a private object, which owns the disk store, the mirror, the timelines, the
 * outbox and the snapshot. Data takes one path: a part changes first, then the matching rebuild
 * turns it into snapshot lists, then publish() hands the snapshot out. start() launches two
 * background loops, one for events and one for connection states, and stop() ends them. After a
 * suspension a coroutine here must check a copied lifetime token before it touches the coordinator
 * again, because the object may have been destroyed meanwhile.
 */
#include "KivoKit/Sync/SyncCoordinator_p.h"

#include "KivoKit/Auth/AuthSession.h"
#include "KivoKit/Auth/AuthenticatedAPI.h"
#include "KivoKit/Support/LogCategories.h"
#include "KivoKit/Sync/MessageReaders.h"

#include <QFileInfo>
#include <QMetaObject>

#include <stdexcept>

namespace KivoKit {

namespace {

constexpr std::int64_t sessionPageSize = 200;
// The offline reason that stop() publishes. A failed refresh publishes the error's own text
// instead, and a dropped connection the transport's reason.
const QString stoppedReason = QStringLiteral("no-network");

// The folders that a live coordinator caches in, so that a wipe of the default folder cannot pull the files
// from under one (it would write back what it holds in memory at its next save).
struct FolderRegistry {
    // Guards `live`. A coordinator takes it briefly at both ends of its life, while
    // wipeDefaultLocalData() holds it for the whole wipe.
    std::mutex lock;
    // Canonical folder to the number of coordinators using it. It is a count and not a set because
    // two may share a folder: the entry goes 1, 2, and back to 1 when the first ends, so a wipe is
    // still refused until the second ends too.
    std::map<QString, int> live;
};

FolderRegistry& folderRegistry() {
    static FolderRegistry registry;
    return registry;
}

// Resolves symbolic links and dot segments, so that two spellings of one folder give the same
// registry key. Qt returns an empty string for a path that does not exist; the path as given is
// the key then, or all such folders would share the empty one.
QString canonicalFolder(const QString& folder) {
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return canonical.isEmpty() ? folder : canonical;
}

// Called from the constructor's initialiser list, so a null transport throws before the parts that
// keep a copy of it are built.
std::shared_ptr<SyncRealtimeTransport> required(std::shared_ptr<SyncRealtimeTransport> realtime) {
    if (!realtime)
        throw std::invalid_argument("SyncCoordinator needs a realtime transport");
    return realtime;
}

// The system clock is a shared object that nobody here owns, so the pointer made for it has a
// deleter that does nothing. The default deleter would destroy it together with the last
// coordinator part holding the pointer.
std::shared_ptr<Clock> orSystemClock(std::shared_ptr<Clock> clock) {
    return clock ? std::move(clock) : std::shared_ptr<Clock>(&Clock::system(), [](Clock*) {});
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
    // The secret is read once, here. The mirror keeps its own constant copy of the keys, so a
    // later change of the session's credentials does not reach it; requests go through the session
    // itself.
    const AccountKeys accountKeys(authSession->credentials().secret);
    KivoAPI api = authenticatedAPI(authSession, KivoAPI::defaultSession(), KivoAPILogger::disabled());
    return std::unique_ptr<SyncCoordinator>(new SyncCoordinator(std::move(api), accountKeys,
                                                                std::move(realtime), directory,
                                                                std::move(pathSource), std::move(clock)));
}

// Takes a ready API client; the credentials serve only to derive the account keys and are not
// compared with the client's.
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
    : d(std::make_unique<SyncCoordinatorPrivate>(std::move(api), accountKeys, std::move(realtime), directory,
                                                 std::move(pathSource), std::move(clock))) {}

SyncCoordinator::~SyncCoordinator() = default;

// Members are initialised in the order the class declares them, not the order written here, and
// that order must keep the disk before the mirror and both before the timelines, outbox and
// composer, which are given references to them. `this->api`, `this->realtime` and `this->clock`
// name the members on purpose: the plain names are the parameters, already moved from.
SyncCoordinatorPrivate::SyncCoordinatorPrivate(KivoAPI api, const AccountKeys& accountKeys,
                                               std::shared_ptr<SyncRealtimeTransport> realtime,
                                               const QString& directory,
                                               SyncCoordinator::PathSourceFactory pathSource,
                                               std::shared_ptr<Clock> clock)
    : api(std::move(api)), realtime(required(std::move(realtime))), clock(orSystemClock(std::move(clock))),
      disk(directory), mirror(accountKeys, disk),
      timelines(this->api, disk, mirror, this->clock, lifetime.token()),
      outbox(this->api, disk, mirror, timelines, this->clock, lifetime.token(), [this] { publish(); }),
      composer(mirror, this->realtime, lifetime.token()), control(mirror, this->realtime) {
    // Worked out once and kept, because the destructor must count down the very key counted up
    // here, even if the path would resolve differently by then.
    registeredFolder = canonicalFolder(disk.root());
    {
        // Registered before the first read: a wipe of this folder either finished before or is refused.
        FolderRegistry& registry = folderRegistry();
        const std::lock_guard guard(registry.lock);
        ++registry.live[registeredFolder];
    }

    outbox.load();
    mirror.loadSessionKeys(disk.loadSessionKeys());
    // The cached lists go into the snapshot and not into the mirror, which holds no records yet.
    // They let a reader show something before the first refresh; approvals are not cached and
    // start empty.
    PersistedListCache cache = disk.loadListCache();
    snapshot.sessions = std::move(cache.sessions);
    snapshot.machines = std::move(cache.machines);
    published = snapshot;

    // The monitor is our member and dies with us, so its handler may hold `this`.
    networkMonitor =
        std::make_unique<KivoNetworkPathMonitor>(KivoNetworkPathMonitor::Handler(), std::move(pathSource));
    networkMonitor->setHandler([this] {
        wakeUp(); // runs on by itself; nothing waits for it
    });
}

SyncCoordinatorPrivate::~SyncCoordinatorPrivate() {
    timelines.writeCachesNow();
    // Then: every coroutine that resumes from here on sees the lifetime token cancelled and leaves without
    // touching the coordinator; requests in flight are aborted.
    lifetime.cancel();
    runCancel.cancel();
    networkMonitor->stop();
    for (const SyncSnapshotFeed& feed : snapshotFeeds)
        feed.finish();
    FolderRegistry& registry = folderRegistry();
    const std::lock_guard guard(registry.lock);
    // wipeDefaultLocalData() asks only whether the key exists, so an entry left at 0 would block
    // the wipe for the rest of the process.
    if (--registry.live[registeredFolder] <= 0)
        registry.live.erase(registeredFolder);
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
    // Held by one shared object because the destructor ends the stream: a Registration copied
    // along with the lambda would finish the feed when the first copy died. Resetting `feed` after
    // the registration disarms it.
    auto registration = std::make_shared<Registration>();
    registration->feed = feed;
    // Queued even when the caller is on the same thread, so the registration runs in the event
    // loop of the thread this object lives in. A reader therefore gets its first snapshot only
    // after snapshots() has returned and that loop has run.
    QMetaObject::invokeMethod(
        this,
        [this, registration] {
            d->registerFeed(*registration->feed);
            registration->feed.reset();
        },
        Qt::QueuedConnection);
    // The explicit move is needed: a structured binding is not a local variable that a return
    // statement moves from by itself.
    return std::move(stream);
}

// The current snapshot is pushed at once, so a new reader need not wait for the next change to
// learn the state.
void SyncCoordinatorPrivate::registerFeed(SyncSnapshotFeed feed) {
    feed.push(snapshot);
    snapshotFeeds.push_back(std::move(feed));
}

// Copies `published` under its lock instead of reading `snapshot`, which the coordinator changes
// without a lock. This lets another thread ask while the coordinator is working.
SyncSnapshot SyncCoordinator::currentSnapshot() const {
    const std::lock_guard guard(d->publishedLock);
    return d->published;
}

void SyncCoordinatorPrivate::publish() {
    // Readers that dropped their stream are forgotten here.
    std::erase_if(snapshotFeeds, [](const SyncSnapshotFeed& feed) { return feed.isDetached(); });
    // The feeds are served before the lock is taken, so a push never runs while currentSnapshot()
    // is kept waiting by this function.
    for (const SyncSnapshotFeed& feed : snapshotFeeds)
        feed.push(snapshot);
    const std::lock_guard guard(publishedLock);
    published = snapshot;
}

void SyncCoordinatorPrivate::rebuildApprovalsAndSessions() {
    {
        // The published copy lets go of the lists while a few summaries in them change, so that the change
        // does not copy every summary (a reader still holding an earlier snapshot keeps its lists, and then
        // it does); currentSnapshot() waits meanwhile.
        const std::lock_guard guard(publishedLock);
        published.sessions = {};
        published.approvals = {};
        mirror.refreshSessionSummaries(snapshot.sessions, snapshot.approvals);
        // Put back before the lock is released, so currentSnapshot() cannot return the emptied
        // lists. publish() takes the same lock, which is why this scope has to close before the
        // call.
        published = snapshot;
    }
    publish();
}

void SyncCoordinatorPrivate::rebuildMachines() {
    snapshot.machines = mirror.machineSummaries();
    publish();
}

// Writes the lists as they stand in the snapshot, so the rebuild must come first. It is called
// when whole records arrive, by refresh or by a new-session or new-machine event; activity and
// patches do not write the file.
void SyncCoordinatorPrivate::saveListCache() {
    disk.saveListCache(PersistedListCache{snapshot.sessions, snapshot.machines});
}

// --- Life cycle --------------------------------------------------------------------------------------------

QCoro::Task<void> SyncCoordinator::start() {
    return d->start();
}

QCoro::Task<void> SyncCoordinatorPrivate::start() {
    if (started)
        co_return;
    snapshot.connection = SyncConnectionState::connecting();
    publish();
    networkMonitor->start();

    // Both streams are taken before the transport is asked to connect: they replay nothing.
    auto events = realtime->eventStream();
    auto states = realtime->connectionStates();
    // stop() cancels the old source, and a cancelled token stays cancelled, so each run needs a
    // new one.
    runCancel = CancellationSource();
    started = true;
    // Both start() and stop() raise the number, and a coroutine that finds it changed after a
    // suspension belongs to an older run and leaves. For example, start() takes 1 and waits in
    // connect(); a stop() makes it 2 and another start() 3; the first start() then sees 1 against
    // 3 and does not refresh a second time.
    const std::uint64_t generation = ++runGeneration;
    const CancellationToken run = runCancel.token();
    // The returned tasks are dropped on purpose. A QCoro task begins at once and runs to its first
    // suspension, so both loops are already waiting on their streams when connect() is called
    // below.
    runEvents(std::move(events), run);
    runConnectionStates(std::move(states), run);

    // The token and the transport are copied into the coroutine's frame, as the coordinator may be
    // gone when connect() returns. In the check that follows, the token has to be tested first:
    // reading `runGeneration` goes through `this`.
    const CancellationToken life = lifetime.token();
    const auto transport = realtime;
    co_await transport->connect();
    if (life.isCancelled() || generation != runGeneration)
        co_return;
    // The connected state makes handleReconnect() ask for a refresh as well. If the two overlap,
    // the later one only sets `refreshAgain`.
    co_await refreshAll();
    if (life.isCancelled() || generation != runGeneration)
        co_return;
    co_await outbox.flushAll();
}

QCoro::Task<void> SyncCoordinator::stop() {
    return d->stop();
}

QCoro::Task<void> SyncCoordinatorPrivate::stop() {
    // The loops and the run number are dealt with before the first suspension, so whatever resumes
    // during disconnect() already sees the run as over. A refresh in flight is not aborted: its
    // requests listen to the lifetime token, and its result is still applied.
    runCancel.cancel();
    started = false;
    const std::uint64_t generation = ++runGeneration;
    outbox.stopFlushes();
    networkMonitor->stop();
    timelines.writeCachesNow();

    const CancellationToken life = lifetime.token();
    const auto transport = realtime;
    co_await transport->disconnect();
    // A start() while we waited owns the connection state now.
    if (life.isCancelled() || generation != runGeneration)
        co_return;
    snapshot.connection = SyncConnectionState::offline(stoppedReason);
    publish();
}

bool SyncCoordinator::isStarted() const {
    return d->started;
}

QCoro::Task<void> SyncCoordinator::refreshAll() {
    return d->refreshAll();
}

QCoro::Task<void> SyncCoordinatorPrivate::refreshAll() {
    // One refresh runs at a time. A caller that finds one running returns at once, before the new
    // lists are in, and leaves a request for another pass. Three calls during the first pass give
    // one second pass, not three, as the flag is cleared when a pass begins.
    if (snapshot.isRefreshing) {
        refreshAgain = true;
        co_return;
    }
    snapshot.isRefreshing = true;
    publish();

    const CancellationToken life = lifetime.token();
    const KivoAPI client = api;
    for (;;) {
        refreshAgain = false;
        std::vector<Session> sessions;
        std::vector<Machine> machines;
        // The error is kept in a local until the lifetime check below has passed, because the
        // snapshot may no longer exist when the exception arrives.
        std::optional<QString> failure;
        try {
            // Both lists are fetched before either is applied, so a failure of the second request
            // also discards the first.
            sessions = co_await client.allSessions(sessionPageSize, life);
            machines = co_await client.machines(life);
        } catch (const CancelledError&) {
            co_return; // only the coordinator's end cancels these requests
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        if (life.isCancelled())
            co_return;
        if (failure) {
            // The mirror and the lists stay as they were. Since the state is no longer connected,
            // the next wakeUp() goes on to connect and refresh instead of returning early.
            snapshot.connection = SyncConnectionState::offline(*failure);
        } else {
            applySessions(sessions);
            applyMachines(machines);
        }
        // No suspension lies between this test and clearing `isRefreshing` below, so a request
        // cannot slip in between and be lost.
        if (!refreshAgain)
            break;
    }
    snapshot.isRefreshing = false;
    publish();
}

QCoro::Task<void> SyncCoordinator::appDidBecomeActive() {
    return d->wakeUp();
}

QCoro::Task<void> SyncCoordinator::reconnectNow() {
    return d->wakeUp();
}

QCoro::Task<void> SyncCoordinator::appDidEnterBackground() {
    return d->appDidEnterBackground();
}

QCoro::Task<void> SyncCoordinatorPrivate::appDidEnterBackground() {
    // Remembered as well as sent, because handleReconnect() tells each new connection the last
    // known state.
    appActive = false;
    const auto transport = realtime;
    co_await transport->setAppState(false);
}

QCoro::Task<void> SyncCoordinatorPrivate::wakeUp() {
    appActive = true;
    if (!started)
        co_return; // recorded for the next connection; a stopped coordinator does not reconnect
    const CancellationToken life = lifetime.token();
    // Read and not raised: waking up joins the present run and must not make a start() in progress
    // give up.
    const std::uint64_t generation = runGeneration;
    const auto transport = realtime;
    co_await transport->setAppState(true);
    if (life.isCancelled() || generation != runGeneration)
        co_return;
    if (snapshot.connection.isConnected())
        co_return;
    co_await transport->connect();
    if (life.isCancelled() || generation != runGeneration)
        co_return;
    co_await refreshAll();
}

QCoro::Task<void> SyncCoordinatorPrivate::runEvents(AsyncSubscription<RealtimeEvent> events,
                                                    CancellationToken token) {
    const CancellationToken life = lifetime.token();
    try {
        for (;;) {
            std::optional<RealtimeEvent> event = co_await events.next(token);
            if (life.isCancelled() || token.isCancelled() || !event)
                co_return;
            try {
                // Each event is awaited before the next is taken, so events are applied in the
                // order of the stream. One that leads to a refresh holds the later ones back until
                // it is done.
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

QCoro::Task<void>
SyncCoordinatorPrivate::runConnectionStates(AsyncSubscription<RealtimeConnectionState> states,
                                            CancellationToken token) {
    const CancellationToken life = lifetime.token();
    // Keeps repeated connected states from repeating the catch-up. Connected, connecting,
    // connected runs handleReconnect() once; connected, disconnected, connected runs it twice,
    // since only a disconnect clears the flag.
    bool wasConnected = false;
    try {
        for (;;) {
            const std::optional<RealtimeConnectionState> state = co_await states.next(token);
            if (life.isCancelled() || token.isCancelled() || !state)
                co_return;
            snapshot.connection = syncState(*state);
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

QCoro::Task<void> SyncCoordinatorPrivate::handleReconnect() {
    const CancellationToken life = lifetime.token();
    const std::uint64_t generation = runGeneration;
    const auto transport = realtime;
    co_await transport->setAppState(appActive);
    if (life.isCancelled() || generation != runGeneration)
        co_return;
    // Refreshed before the catch-ups, so that they work with the session records and cryptos the
    // server has now.
    co_await refreshAll();
    if (life.isCancelled() || generation != runGeneration)
        co_return;
    for (const QString& sessionId : timelines.openSessionIds()) {
        // Closed meanwhile (a wipe, a deleted session): a catch-up would open it again.
        if (!timelines.isOpen(sessionId))
            continue;
        co_await timelines.catchUp(sessionId);
        if (life.isCancelled() || generation != runGeneration)
            co_return;
    }
    co_await outbox.flushAll();
}

// --- Local data --------------------------------------------------------------------------------------------

void SyncCoordinator::wipeLocalData() {
    d->wipeLocalData();
}

void SyncCoordinatorPrivate::wipeLocalData() {
    // Memory is emptied before the folder, so the parts hold nothing old to save again, and
    // whatever they write while emptying is removed by the last step. The mirror keeps its records
    // but loses its cryptos; a later message or an opened session then finds none and asks for a
    // refresh.
    outbox.wipe();
    mirror.forgetKeys();
    timelines.wipe();
    disk.wipeAll();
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

QCoro::Task<void> SyncCoordinatorPrivate::handle(RealtimeEvent event) {
    using Kind = RealtimeEvent::Kind;
    // The event is a by-value parameter and lives in the coroutine's frame, so the references
    // taken from it below stay valid across a suspension.
    switch (event.kind()) {
    case Kind::newMessage: {
        const auto& update = event.get<RealtimeEvent::NewMessage>();
        co_await handleNewMessage(update.sessionId, update.message);
        break;
    }
    case Kind::newSession:
        // A one-element list takes the same path as a refresh: it adds or replaces this session
        // and leaves the others alone.
        applySessions({SyncAccountMirror::sessionRecord(event.get<RealtimeEvent::NewSession>())});
        break;
    case Kind::updateSession:
        switch (mirror.updateSession(event.get<RealtimeEvent::UpdateSession>())) {
        case SyncAccountMirror::SessionPatch::applied:
            rebuildApprovalsAndSessions();
            break;
        case SyncAccountMirror::SessionPatch::notHeld: // nothing to patch: fetch the whole account instead
        case SyncAccountMirror::SessionPatch::refreshDue:
            co_await refreshAll();
            break;
        }
        break;
    case Kind::deleteSession:
        removeSession(event.get<RealtimeEvent::DeleteSession>().sessionId);
        break;
    case Kind::newMachine:
        applyMachines({SyncAccountMirror::machineRecord(event.get<RealtimeEvent::NewMachine>())});
        break;
    case Kind::updateMachine:
        if (mirror.updateMachine(event.get<RealtimeEvent::UpdateMachine>()))
            rebuildMachines();
        break;
    case Kind::deleteMachine:
        mirror.deleteMachine(event.get<RealtimeEvent::DeleteMachine>().machineId);
        rebuildMachines(); // the machine's sessions stay
        break;
    case Kind::activity: {
        // Kept also for a session not (yet) mirrored: it applies when the session arrives.
        const auto& activity = event.get<RealtimeEvent::Activity>();
        mirror.setActivity(activity.sessionId,
                           SessionActivity{activity.active, activity.activeAt, activity.thinking});
        rebuildApprovalsAndSessions();
        break;
    }
    case Kind::machineActivity: {
        const auto& activity = event.get<RealtimeEvent::MachineActivity>();
        if (mirror.setMachineActivity(activity.machineId, activity.active, activity.activeAt))
            rebuildMachines();
        break;
    }
    case Kind::updateAccount:
    case Kind::usage:
    case Kind::sessionEvent:
    case Kind::unknown:
        break;
    }
}

void SyncCoordinatorPrivate::applySessions(const std::vector<Session>& sessions) {
    mirror.applySessions(sessions);
    rebuildApprovalsAndSessions();
    saveListCache();
}

void SyncCoordinatorPrivate::applyMachines(const std::vector<Machine>& machines) {
    mirror.applyMachines(machines);
    rebuildMachines();
    saveListCache();
}

void SyncCoordinatorPrivate::removeSession(const QString& sessionId) {
    // The parts let go of the session before its files are deleted. The outbox and the keys are
    // then saved without it, since mirror.forget() changes memory only, and the rebuild comes last
    // so that the snapshot drops it too.
    outbox.forget(sessionId);
    mirror.forget(sessionId);
    timelines.forget(sessionId);
    disk.deleteSession(sessionId);
    outbox.save();
    mirror.saveSessionKeys();
    rebuildApprovalsAndSessions();
}

QList<ApprovalSummary> SyncCoordinator::approvals() const {
    // Reads the working snapshot without the lock, so unlike currentSnapshot() it belongs on the
    // coordinator's own thread.
    return d->snapshot.approvals;
}

QList<AgentCommunicationSummary> SyncCoordinator::pendingCommunications(const QString& sessionId) const {
    return d->mirror.pendingCommunications(sessionId);
}

// --- Session timelines -------------------------------------------------------------------------------------

QCoro::Task<void> SyncCoordinatorPrivate::handleNewMessage(QString sessionId, SessionMessage message) {
    // A pointer into the mirror, good only until the mirror changes; it is used up before the
    // first suspension on the path where it is set.
    const SessionCrypto* crypto = mirror.sessionCrypto(sessionId);
    if (!crypto) {
        co_await refreshAll(); // the message itself comes with the session's timeline when it is opened
        co_return;
    }
    // Decrypted and read once, for the session's turn, its line and the normaliser; published once.
    MessageReaders::OpenedMessage opened = MessageReaders::open(message, *crypto);
    // Must precede the append below, which moves `opened` away.
    const bool noted = mirror.noteMessage(sessionId, message, opened.thinking);
    // A closed session needs no timeline work, so the test stops at its first half. For an open
    // one the append is tried, and a true result means that line and summary are published
    // together.
    if (!timelines.isOpen(sessionId) || timelines.appendInOrder(sessionId, message, std::move(opened))) {
        rebuildApprovalsAndSessions();
        co_return;
    }
    // No cursor, a gap or a repeat: the server's listing decides.
    if (noted)
        rebuildApprovalsAndSessions();
    co_await timelines.catchUp(sessionId);
}

QCoro::Task<QList<TimelineMessage>> SyncCoordinator::openSession(QString sessionId) {
    return d->openSession(std::move(sessionId));
}

QCoro::Task<QList<TimelineMessage>> SyncCoordinatorPrivate::openSession(QString sessionId) {
    // Without a crypto the messages cannot be read, so one refresh is tried to bring the session
    // in; if it is still missing, the caller gets an error and not an empty timeline.
    if (!mirror.sessionCrypto(sessionId)) {
        const CancellationToken life = lifetime.token();
        co_await refreshAll();
        if (life.isCancelled())
            throw CancelledError();
        if (!mirror.sessionCrypto(sessionId))
            throw SyncError::sessionUnavailable();
    }
    QList<TimelineMessage> lines = co_await timelines.openSession(sessionId);
    co_return lines;
}

QList<TimelineMessage> SyncCoordinator::openCachedSession(const QString& sessionId) {
    return d->timelines.openCachedSession(sessionId);
}

QCoro::Task<bool> SyncCoordinator::loadOlderMessages(QString sessionId) {
    return d->timelines.loadOlderMessages(std::move(sessionId));
}

bool SyncCoordinator::hasOlderMessages(const QString& sessionId) const {
    return d->timelines.hasOlderMessages(sessionId);
}

QList<TimelineMessage> SyncCoordinator::timeline(const QString& sessionId) const {
    return d->timelines.timeline(sessionId);
}

QCoro::Task<QByteArray> SyncCoordinator::downloadAttachment(QString sessionId, QString ref) {
    return d->timelines.downloadAttachment(std::move(sessionId), std::move(ref));
}

std::vector<RawChatMessage> SyncCoordinator::rawChatMessages(const QString& sessionId) const {
    return d->timelines.rawChatMessages(sessionId);
}

// --- Session control and composer modes --------------------------------------------------------------------

QCoro::Task<void> SyncCoordinator::approve(QString sessionId, QString requestId,
                                           SyncPermissionDecision decision) {
    // This and the forwards below are not coroutines: they return the task of the part that does
    // the work. The parameters are taken by value and moved on, so the caller's strings need not
    // outlive the call.
    return d->control.approve(std::move(sessionId), std::move(requestId), std::move(decision));
}

QCoro::Task<void> SyncCoordinator::answerCommunication(QString sessionId, QString communicationId,
                                                       std::map<QString, AgentQuestionAnswer> answers,
                                                       QString kind) {
    return d->control.answerCommunication(std::move(sessionId), std::move(communicationId),
                                          std::move(answers), std::move(kind));
}

QCoro::Task<void> SyncCoordinator::killSession(QString sessionId) {
    return d->control.killSession(std::move(sessionId));
}

QCoro::Task<void> SyncCoordinator::abort(QString sessionId) {
    return d->control.abort(std::move(sessionId));
}

QCoro::Task<SpawnResult> SyncCoordinator::spawnSession(QString machineId, QString directory, SyncAgent agent,
                                                       std::optional<QString> permissionMode,
                                                       std::optional<QString> modelMode,
                                                       std::optional<QString> effortLevel,
                                                       bool approvedNewDirectoryCreation) {
    return d->control.spawnSession(std::move(machineId), std::move(directory), agent,
                                   std::move(permissionMode), std::move(modelMode), std::move(effortLevel),
                                   approvedNewDirectoryCreation);
}

QCoro::Task<void> SyncCoordinator::stopSession(QString machineId, QString sessionId) {
    return d->control.stopSession(std::move(machineId), std::move(sessionId));
}

QCoro::Task<SpawnResult> SyncCoordinator::resumeSession(QString machineId, QString sessionId,
                                                        SessionAgentModes modes) {
    return d->control.resumeSession(std::move(machineId), std::move(sessionId), std::move(modes));
}

QCoro::Task<QList<MachineDirectoryEntry>> SyncCoordinator::listDirectory(QString machineId, QString path) {
    return d->control.listDirectory(std::move(machineId), std::move(path));
}

QCoro::Task<void> SyncCoordinator::setComposerModes(QString sessionId, SessionAgentModes modes) {
    return d->setComposerModes(std::move(sessionId), std::move(modes));
}

QCoro::Task<void> SyncCoordinatorPrivate::setComposerModes(QString sessionId, SessionAgentModes modes) {
    // Awaited into a variable: GCC 12 destroys the awaited task too early when co_await is an if condition.
    const bool applied = co_await composer.setModes(std::move(sessionId), std::move(modes));
    // No lifetime check is needed before this: setModes() makes its own after each request and
    // throws when the coordinator has ended. False means the mirror took nothing, so there is
    // nothing to rebuild.
    if (applied)
        rebuildApprovalsAndSessions();
}

// --- Outbox ------------------------------------------------------------------------------------------------

QString SyncCoordinator::draft(const QString& sessionId) const {
    return d->outbox.draft(sessionId);
}

void SyncCoordinator::saveDraft(const QString& text, const QString& sessionId) {
    // Text first, then session, as in send(), while retry() and cancel() begin with the session.
    // Both are strings, so a swapped pair would still compile.
    d->outbox.saveDraft(text, sessionId);
}

QCoro::Task<void> SyncCoordinator::send(QString text, QString sessionId, std::optional<UserMessageMeta> meta,
                                        QList<AttachmentPayload> attachments, CancellationToken token) {
    // The token is the caller's and concerns this call; the outbox was given the coordinator's
    // lifetime token when it was built.
    return d->outbox.send(std::move(text), std::move(sessionId), std::move(meta), std::move(attachments),
                          std::move(token));
}

QCoro::Task<void> SyncCoordinator::retry(QString sessionId, QString localId) {
    return d->outbox.retry(std::move(sessionId), std::move(localId));
}

QCoro::Task<bool> SyncCoordinator::cancel(QString sessionId, QString localId) {
    return d->outbox.cancel(std::move(sessionId), std::move(localId));
}

int SyncCoordinator::pendingOutboxCount(const QString& sessionId) const {
    return d->outbox.pendingCount(sessionId);
}

int SyncCoordinator::totalPendingOutboxCount() const {
    return d->outbox.totalPendingCount();
}

} // namespace KivoKit
