// The coordinator's frame over a real REST client (against the loopback fake relay) and the scripted realtime
// transport: construction, snapshots, start and stop, the two loops, the full refresh, the wake-ups, the
// wipes, and what happens to work in flight when the coordinator stops or goes away.

#include "SyncTestSupport.h"

#include "KivoKit/Auth/AuthSession.h"
#include "KivoKit/Auth/CredentialStore.h"
#include "KivoKit/Auth/KivoAuth.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace KivoKit;
using namespace SyncTest;
using Access = SyncCoordinatorTestAccess;
using VantorTest::FakeSyncTransport;
using VantorTest::HttpResponse;
using VantorTest::runTask;
using VantorTest::spinUntil;

namespace {

// The text form lets tests compare states as plain strings: disconnected("transport close") reads
// as "offline:transport close". The connected case breaks out of the switch to the final return,
// so each path ends in a value.
QString describe(const SyncConnectionState& state) {
    switch (state.kind()) {
    case SyncConnectionState::Kind::offline:
        return "offline:" + state.reason();
    case SyncConnectionState::Kind::connecting:
        return "connecting";
    case SyncConnectionState::Kind::connected:
        break;
    }
    return "connected";
}

// The connection values the snapshots went through, repeats folded.
QStringList connectionTrail(const std::vector<SyncSnapshot>& snapshots) {
    QStringList trail;
    for (const SyncSnapshot& snapshot : snapshots)
        if (trail.isEmpty() || trail.back() != describe(snapshot.connection))
            trail << describe(snapshot.connection);
    return trail;
}

// Lets queued work run for a short while, for checks that something does not happen.
void idle() {
    // The predicate never holds, so the wait takes its full 50 ms and its false result is dropped.
    // A check after it proves only that nothing happened within that time.
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
}

// Members are public because the wake-up triggers are lambdas that reach the coordinator and the
// path through a plain fixture reference. No coordinator is built in advance: a test first
// prepares the disk or the relay, then calls make(), and only after that may it use coordinator().
class SyncCoordinatorTest : public ::testing::Test {
public:
    SyncCoordinator& make() { return h.make(); }
    SyncCoordinator& coordinator() { return *h.coordinator; }
    FakeSyncTransport& transport() { return *h.transport; }

    // Starts and waits until the start-up refresh is done.
    void started() {
        runTask(coordinator().start());
        // Waiting for start() does not by itself say that no refresh is running, so the flag in
        // the published snapshot decides.
        ASSERT_TRUE(spinUntil([&] { return !coordinator().currentSnapshot().isRefreshing; }));
    }
    // Sends a state and waits until the coordinator published it and every refresh it caused is over.
    void sendState(const RealtimeConnectionState& state, const QString& expected) {
        transport().sendState(state);
        ASSERT_TRUE(spinUntil([&] {
            // One copy is taken so that the connection and the flag are judged at the same moment.
            // The wait proves that the state was handled only if its text differs from the one
            // already showing.
            const SyncSnapshot snapshot = coordinator().currentSnapshot();
            return describe(snapshot.connection) == expected && !snapshot.isRefreshing;
        }));
    }

    Harness h;
};

TEST(SyncCoordinatorFactory, RefusesAnAccountSecretThatIsNot32Bytes) {
    VantorTest::FakeRelay relay;
    // 31 and 33 sit directly on either side of the accepted length, and 0 covers a missing secret.
    for (const int size : {0, 16, 31, 33, 64}) {
        SCOPED_TRACE(size);
        QTemporaryDir dir;
        // This path lies inside a fresh temporary directory and is not created here, so finding it
        // afterwards would mean that a factory touched the disk before it checked the secret.
        const QString folder = dir.filePath("cache");
        const Credentials credentials{"token", QByteArray(size, 'x'), relay.url()};
        const auto transport = std::make_shared<FakeSyncTransport>();
        EXPECT_THROW(SyncCoordinator::create(credentials, transport, folder), KeyDerivationError);
        // Each factory is given the same bad secret, since a check in only one of them would leave
        // the others open to it.
        EXPECT_THROW(SyncCoordinator::create(KivoAPI(credentials, ApiTest::loopbackSession()), credentials,
                                             transport, folder),
                     KeyDerivationError);
        const auto session = AuthSession::create(credentials, std::make_shared<InMemoryCredentialStore>(),
                                                 KivoAuth(ApiTest::loopbackSession()));
        EXPECT_THROW(SyncCoordinator::create(session, transport, folder), KeyDerivationError);
        EXPECT_FALSE(QFileInfo::exists(folder)); // nothing was made
    }
}

TEST(SyncCoordinatorFactory, EachFactoryTalksToTheCredentialsServer) {
    Harness h;
    const Credentials credentials = h.account.credentials(h.relay.url());
    auto session = AuthSession::create(credentials, std::make_shared<InMemoryCredentialStore>(),
                                       KivoAuth(ApiTest::loopbackSession()));
    // The two coordinators get separate folders but share the transport and the relay. Each
    // refreshes once, so the relay must count 1 + 1 = 2 requests per list; a factory that used
    // another server would leave the count at 1.
    std::unique_ptr<SyncCoordinator> coordinators[] = {
        SyncCoordinator::create(credentials, h.transport, h.folder.filePath("a"), h.path.factory()),
        SyncCoordinator::create(session, h.transport, h.folder.filePath("b"), h.path.factory()),
    };
    for (auto& coordinator : coordinators)
        runTask(coordinator->refreshAll());
    EXPECT_EQ(h.requests("/v2/sessions"), 2);
    EXPECT_EQ(h.requests("/v1/machines"), 2);
}

TEST_F(SyncCoordinatorTest, BeforeStartASubscriberGetsTheCachedLists) {
    SessionSummary cachedSession;
    cachedSession.id = "cached";
    cachedSession.title = "From last time";
    MachineSummary cachedMachine;
    cachedMachine.id = "m1";
    // The cache has to be on disk before make(), because no start or refresh follows that could
    // bring the lists in later.
    SyncDiskStore(h.folder.path()).saveListCache({{cachedSession}, {cachedMachine}});

    make();
    Collector snapshots = h.subscribe();
    idle();
    snapshots.poll();
    ASSERT_EQ(snapshots.seen.size(), 1u);
    SyncSnapshot expected;
    expected.sessions = {cachedSession};
    expected.machines = {cachedMachine};
    EXPECT_EQ(snapshots.last(), expected); // connecting, no approvals, not refreshing
    EXPECT_EQ(coordinator().currentSnapshot(), expected);
    // Neither creating the coordinator nor subscribing may reach the transport; connecting is left
    // to start().
    EXPECT_TRUE(transport().calls().isEmpty());
}

TEST_F(SyncCoordinatorTest, StartSubscribesBeforeConnectingThenRefreshes) {
    const DataKey key(h.account);
    const DataKey machineKey(h.account);
    h.serve({keyedSession("s1", key)}, {keyedMachine("m1", machineKey, json{{"host", "box"}})});
    make();
    Collector snapshots = h.subscribe();

    // Holding the connect freezes start() at that point, so the checks below see exactly what it
    // did beforehand: both subscriptions and the path monitor are in place, and no list has been
    // requested.
    transport().holdConnect();
    auto starting = coordinator().start();
    ASSERT_TRUE(spinUntil([&] { return transport().waitingConnects() == 1; }));
    EXPECT_EQ(transport().stateSubscribers(), 1);
    EXPECT_EQ(transport().eventSubscribers(), 1);
    EXPECT_EQ(transport().calls(), QStringList{"connect"});
    EXPECT_TRUE(h.path.running());
    EXPECT_EQ(h.requests("/v2/sessions"), 0);

    transport().releaseConnect();
    runTask(std::move(starting));
    const auto sessions = h.relay.requestsTo("/v2/sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].target, "/v2/sessions?limit=200");
    EXPECT_EQ(h.requests("/v1/machines"), 1);

    // The flag alone would match too early, because the registration and start snapshots are not
    // refreshing either. Asking for machines as well leaves only the sixth snapshot, since the one
    // that applies the machines still has the flag set.
    ASSERT_TRUE(
        snapshots.waitUntil([](const SyncSnapshot& s) { return !s.isRefreshing && !s.machines.isEmpty(); }));
    // Registration, start, refresh begins, sessions applied, machines applied, refresh ends.
    ASSERT_EQ(snapshots.seen.size(), 6u);
    EXPECT_FALSE(snapshots.seen[1].isRefreshing);
    EXPECT_TRUE(snapshots.seen[2].isRefreshing);
    EXPECT_EQ(snapshots.seen[3].sessions.size(), 1);
    // Sessions and machines are applied as two separate publications, so a subscriber sees the new
    // sessions for a moment beside the old machine list.
    EXPECT_TRUE(snapshots.seen[3].machines.isEmpty());
    EXPECT_EQ(snapshots.last().sessions[0].id, "s1");
    EXPECT_EQ(snapshots.last().machines[0].host, "box");
    EXPECT_EQ(describe(snapshots.last().connection), "connecting"); // the transport has said nothing yet
}

TEST_F(SyncCoordinatorTest, SecondStartDoesNothing) {
    make();
    Collector snapshots = h.subscribe();
    transport().holdConnect();
    auto first = coordinator().start();
    // The first start must really be waiting in connect before the second is made, or the test
    // would not cover two overlapping starts.
    ASSERT_TRUE(spinUntil([&] { return transport().waitingConnects() == 1; }));
    snapshots.poll();
    const std::size_t seen = snapshots.seen.size();

    // The connect is still held here, so this line could not finish if the second call waited for
    // the first one's work.
    runTask(coordinator().start()); // returns at once, while the first still waits
    snapshots.poll();
    EXPECT_EQ(snapshots.seen.size(), seen);
    EXPECT_EQ(transport().count("connect"), 1);
    EXPECT_EQ(transport().stateSubscribers(), 1);
    EXPECT_EQ(h.path.starts(), 1);

    transport().releaseConnect();
    runTask(std::move(first));
    // A start after the first has completed is ignored too: still one connect and one session
    // request in total.
    runTask(coordinator().start());
    EXPECT_EQ(transport().count("connect"), 1);
    EXPECT_EQ(h.requests("/v2/sessions"), 1);
}

TEST_F(SyncCoordinatorTest, ConnectionStatesAndReconnectHandling) {
    using S = RealtimeConnectionState;
    struct Step {
        S state;
        const char* published;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // How often a connected state counts as a new connection, each time sending the app state
        // and refreshing once. In the first case a disconnect lies between the two connected
        // states, so both count. In the second only connecting lies between them, so the later one
        // does not count and the result is 1.
        int reconnects;
    };
    const Case cases[] = {
        {"a disconnect between two connections",
         {{S::connecting(), "connecting"},
          {S::connected(), "connected"},
          {S::disconnected("transport close"), "offline:transport close"},
          {S::connecting(), "connecting"},
          {S::connected(), "connected"}},
         2},
        {"only connecting between two connections",
         {{S::connected(), "connected"}, {S::connecting(), "connecting"}, {S::connected(), "connected"}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        transport().clearCalls();
        Collector snapshots = h.subscribe();
        started();
        // Taken after the start-up refresh, so that only refreshes caused by the steps are
        // counted.
        const int refreshesBefore = h.requests("/v2/sessions");
        for (const Step& step : c.steps)
            sendState(step.state, step.published);
        idle();
        EXPECT_EQ(transport().count("appState:true"), c.reconnects);
        EXPECT_EQ(h.requests("/v2/sessions") - refreshesBefore, c.reconnects);
        snapshots.poll();
        // The trail opens with the state a new coordinator publishes by itself, so a leading
        // connecting step folds into it. The first case gives connecting, connected,
        // offline:transport close, connecting, connected.
        QStringList expected = {"connecting"};
        for (const Step& step : c.steps)
            if (expected.back() != step.published)
                expected << step.published;
        EXPECT_EQ(connectionTrail(snapshots.seen), expected);
        runTask(coordinator().stop());
    }
}

TEST_F(SyncCoordinatorTest, FailedRefreshShowsOfflineAndKeepsTheLists) {
    const DataKey key(h.account);
    const DataKey machineKey(h.account);
    h.serve({keyedSession("s1", key)}, {keyedMachine("m1", machineKey, std::nullopt)});
    make();
    h.refresh();
    // This good state, with s1 and m1, is what both failures below must leave in place.
    const SyncSnapshot before = coordinator().currentSnapshot();

    struct Case {
        const char* name;
        bool sessionsFail;
        // The machines are asked for only after the sessions request succeeded, so a failure of
        // the first request leaves this at 0.
        int machineRequests;
    };
    const Case cases[] = {{"sessions request fails", true, 0}, {"machines request fails", false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DataKey newKey(h.account);
        // In the second case the sessions answer is good and names s2 instead of s1. That makes it
        // visible whether half of a refresh gets applied when the other half fails.
        h.relay.script("GET", "/v2/sessions",
                       {c.sessionsFail ? HttpResponse::json(500, R"({"error":"down"})")
                                       : HttpResponse::json(200, sessionPage({keyedSession("s2", newKey)}))});
        h.relay.script("GET", "/v1/machines", {HttpResponse::json(503, R"({"error":"busy"})")});
        const int machinesBefore = h.requests("/v1/machines");
        Collector snapshots = h.subscribe();

        h.refresh();
        EXPECT_EQ(h.requests("/v1/machines") - machinesBefore, c.machineRequests);
        snapshots.poll();
        // Registration, refresh begins, refresh ends. The failure and the cleared flag arrive
        // together in the last snapshot, with nothing published between.
        ASSERT_EQ(snapshots.seen.size(), 3u);
        EXPECT_TRUE(snapshots.seen[1].isRefreshing);
        const SyncSnapshot& failed = snapshots.seen[2];
        EXPECT_FALSE(failed.isRefreshing);
        EXPECT_TRUE(failed.connection.isOffline());
        EXPECT_TRUE(failed.connection.reason().startsWith(c.sessionsFail ? "http(500" : "http(503"))
            << failed.connection.reason().toStdString();
        EXPECT_EQ(failed.sessions, before.sessions);
        EXPECT_EQ(failed.machines, before.machines);
        // The session answer is held back until the machines have arrived as well, so a refresh
        // changes the records only when both requests succeed.
        EXPECT_EQ(Access::sessionRecords(coordinator()).size(), 1u); // s2 was not applied
    }
}

TEST_F(SyncCoordinatorTest, RefreshAskedForWhileOneRunsRunsOnceMore) {
    const DataKey key(h.account);
    // The first answer is held and predates the session; the next one has it.
    h.relay.script("GET", "/v2/sessions",
                   {HttpResponse::held(HttpResponse::json(200, sessionPage({}))),
                    HttpResponse::json(200, sessionPage({keyedSession("s1", key)}))});
    make();
    Collector snapshots = h.subscribe();
    auto first = coordinator().refreshAll();
    // The request must have reached the relay before anything else is asked for, so that the later
    // calls meet a refresh in flight.
    ASSERT_TRUE(spinUntil([&] { return h.requests("/v2/sessions") == 1; }));

    // Asked again while it runs: returns at once, sends nothing, publishes nothing.
    snapshots.poll();
    const std::size_t seen = snapshots.seen.size();
    runTask(coordinator().refreshAll());
    // An update for a session the mirror does not know asks for a refresh too.
    h.handle(
        RealtimeEvent::UpdateSession{RealtimeUpdateEnvelope("u", 1, 1), "s1", std::nullopt, std::nullopt});
    snapshots.poll();
    EXPECT_EQ(snapshots.seen.size(), seen);
    EXPECT_EQ(h.requests("/v2/sessions"), 1);

    h.relay.server().releaseHeld();
    // The task of the first call also covers the repeat run: once it ends, both requests have been
    // made and the flag is already cleared, with no further waiting.
    runTask(std::move(first));
    EXPECT_EQ(h.requests("/v2/sessions"), 2); // one more, not one per request
    const SyncSnapshot last = coordinator().currentSnapshot();
    EXPECT_FALSE(last.isRefreshing);
    ASSERT_EQ(last.sessions.size(), 1);
    EXPECT_EQ(last.sessions[0].id, "s1");
}

TEST_F(SyncCoordinatorTest, StopEndsTheLoopsAndPublishesOffline) {
    make();
    Collector snapshots = h.subscribe();
    started();
    runTask(coordinator().stop());
    // No appState call appears, because no connected state was ever sent during this run.
    EXPECT_EQ(transport().calls(), QStringList({"connect", "disconnect"}));
    EXPECT_FALSE(h.path.running());
    EXPECT_EQ(describe(coordinator().currentSnapshot().connection), "offline:no-network");

    // Nothing listens any more: states sent now change nothing.
    ASSERT_TRUE(spinUntil(
        [&] { return transport().stateSubscribers() == 0 && transport().eventSubscribers() == 0; }));
    transport().sendState(RealtimeConnectionState::connected());
    idle();
    EXPECT_EQ(describe(coordinator().currentSnapshot().connection), "offline:no-network");

    // Stop without a start does the same; start after stop starts everything again.
    make();
    runTask(coordinator().stop());
    EXPECT_EQ(describe(coordinator().currentSnapshot().connection), "offline:no-network");
    started();
    EXPECT_EQ(transport().stateSubscribers(), 1);
    EXPECT_EQ(transport().eventSubscribers(), 1);
    EXPECT_TRUE(h.path.running());
    // Seeing the state published proves that the new state loop really listens, which the
    // subscriber counts alone would not show.
    sendState(RealtimeConnectionState::connected(), "connected");
}

TEST_F(SyncCoordinatorTest, StoppedCoordinatorStaysStopped) {
    make();
    Collector snapshots = h.subscribe();

    // A start still waiting for the transport when stop() runs does not go on to refresh afterwards.
    transport().holdConnect();
    auto starting = coordinator().start();
    ASSERT_TRUE(spinUntil([&] { return transport().waitingConnects() == 1; }));
    runTask(coordinator().stop());
    transport().releaseConnect();
    runTask(std::move(starting));
    idle();
    // After the release, start() finds that it was stopped and ends quietly: it sends no request
    // and does not replace the offline state.
    EXPECT_EQ(h.requests("/v2/sessions"), 0);
    EXPECT_EQ(describe(coordinator().currentSnapshot().connection), "offline:no-network");

    // Wake-ups while stopped only remember the app state.
    transport().clearCalls();
    runTask(coordinator().appDidEnterBackground());
    runTask(coordinator().reconnectNow());
    runTask(coordinator().appDidBecomeActive());
    // Only entering the background reaches the transport. The other two calls send nothing, yet
    // becoming active is still remembered, as the next check shows.
    EXPECT_EQ(transport().calls(), QStringList{"appState:false"});
    EXPECT_TRUE(Access::appActive(coordinator()));
    EXPECT_EQ(h.requests("/v2/sessions"), 0);

    // A reconnect whose refresh is still running when stop() comes does not carry on into the new run.
    transport().clearCalls();
    started();
    // Scripted after started(), so the held answer meets the refresh of the reconnect and not the
    // one at start-up. That is why the wait below looks for the second request.
    h.relay.script("GET", "/v2/sessions", {HttpResponse::held(HttpResponse::json(200, sessionPage({})))});
    transport().sendState(RealtimeConnectionState::connected());
    ASSERT_TRUE(spinUntil([&] { return h.requests("/v2/sessions") == 2; }));
    runTask(coordinator().stop());
    h.relay.server().releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return !coordinator().currentSnapshot().isRefreshing; }));
    idle();
    EXPECT_EQ(describe(coordinator().currentSnapshot().connection), "offline:no-network");
    // The app state goes out before the reconnect's refresh, so it is already in the list when
    // stop() comes. Nothing may follow the disconnect once the held answer is released.
    EXPECT_EQ(transport().calls(), QStringList({"connect", "appState:true", "disconnect"}));
}

TEST_F(SyncCoordinatorTest, WakeUpsConnectAndRefreshUnlessConnected) {
    using Step = std::function<void(SyncCoordinatorTest&)>;
    // The flag is captured by value, because the returned lambda outlives this call and fires
    // later from the table.
    const auto report = [](bool usable) {
        return [usable](SyncCoordinatorTest& t) {
            ASSERT_TRUE(t.h.path.report(usable));
        };
    };
    struct Trigger {
        const char* name;
        std::vector<bool> pathBefore; // the path's first report is silent; a flip here wakes up already
        Step fire;
    };
    const Trigger triggers[] = {
        {"reconnectNow",
         {true},
         [](SyncCoordinatorTest& t) {
             runTask(t.coordinator().reconnectNow());
         }},
        {"appDidBecomeActive",
         {true},
         [](SyncCoordinatorTest& t) {
             runTask(t.coordinator().appDidBecomeActive());
         }},
        {"network lost", {true}, report(false)},
        {"network back", {true, false}, report(true)},
    };
    for (const Trigger& trigger : triggers) {
        for (const bool connected : {true, false}) {
            SCOPED_TRACE(std::string(trigger.name) + (connected ? ", connected" : ", not connected"));
            make();
            started();
            for (const bool usable : trigger.pathBefore)
                ASSERT_TRUE(h.path.report(usable));
            // For "network back" the second report already caused a wake-up with its own connect
            // and refresh. Idling gives that work time to begin and the next line waits for its
            // end, so it cannot leak into the counts taken below.
            idle();
            ASSERT_TRUE(spinUntil([&] { return !coordinator().currentSnapshot().isRefreshing; }));
            // The connected state brings an app state call and a refresh of its own, so it has to
            // be settled before the calls are cleared and the baseline is read.
            if (connected)
                sendState(RealtimeConnectionState::connected(), "connected");
            transport().clearCalls();
            const int refreshes = h.requests("/v2/sessions");

            trigger.fire(*this);
            // A connected transport is only told the app state. Otherwise a connect follows,
            // together with one refresh.
            const QStringList expected =
                connected ? QStringList{"appState:true"} : QStringList{"appState:true", "connect"};
            const int expectedRefreshes = refreshes + (connected ? 0 : 1);
            ASSERT_TRUE(spinUntil([&] {
                return transport().calls() == expected && h.requests("/v2/sessions") == expectedRefreshes &&
                       !coordinator().currentSnapshot().isRefreshing;
            })) << transport().calls().join(",").toStdString();
            // The wait above ends at the first match, so this pause and the repeated checks catch
            // a call or refresh that would come one too many.
            idle();
            EXPECT_EQ(transport().calls(), expected);
            EXPECT_EQ(h.requests("/v2/sessions"), expectedRefreshes);
            runTask(coordinator().stop());
        }
    }
}

TEST_F(SyncCoordinatorTest, TheAppStateGoesAlongWithEachReconnect) {
    make();
    started();
    runTask(coordinator().appDidEnterBackground());
    sendState(RealtimeConnectionState::connected(), "connected");
    // The three calls come from start(), from entering the background, and from the connected
    // state, which sends the remembered app state again.
    EXPECT_EQ(transport().calls(), QStringList({"connect", "appState:false", "appState:false"}));

    // A network change while in the background wakes the app state up.
    sendState(RealtimeConnectionState::disconnected("gone"), "offline:gone");
    transport().clearCalls();
    // The first report only sets the starting value; the flip to false after it is what wakes the
    // coordinator.
    ASSERT_TRUE(h.path.report(true));
    ASSERT_TRUE(h.path.report(false));
    ASSERT_TRUE(spinUntil([&] { return transport().count("connect") == 1; }));
    EXPECT_TRUE(Access::appActive(coordinator()));
    EXPECT_EQ(transport().calls().first(), "appState:true");
}

TEST_F(SyncCoordinatorTest, DestroyingTheCoordinatorEndsItsWork) {
    h.relay.script("GET", "/v2/sessions", {HttpResponse::held(HttpResponse::json(200, sessionPage({})))});
    make();
    Collector snapshots = h.subscribe();
    auto starting = coordinator().start();
    ASSERT_TRUE(spinUntil([&] { return h.requests("/v2/sessions") == 1; }));
    ASSERT_TRUE(h.path.report(true));

    h.coordinator.reset(); // the refresh is in flight, both loops wait on the transport
    // The refresh answer is still held, so start() can finish only because the coordinator is
    // gone. It ends without an exception, which would fail the test here.
    runTask(std::move(starting));
    EXPECT_TRUE(spinUntil([&] {
        snapshots.poll();
        return snapshots.stream.isFinished();
    }));
    EXPECT_TRUE(spinUntil(
        [&] { return transport().stateSubscribers() == 0 && transport().eventSubscribers() == 0; }));

    // Nothing resumes into the gone coordinator.
    transport().sendState(RealtimeConnectionState::connected());
    transport().sendEvent(RealtimeEvent::Activity{"s1", true, 1, false});
    // Reporting to the path succeeded while the coordinator lived; false now means that nobody
    // takes the value any more.
    EXPECT_FALSE(h.path.report(false));
    h.relay.server().releaseHeld();
    idle();
    EXPECT_EQ(h.requests("/v2/sessions"), 1);
}

TEST_F(SyncCoordinatorTest, WipeLocalDataForgetsKeysAndEmptiesTheFolder) {
    const DataKey key(h.account);
    h.serve({keyedSession("s1", key, {.metadata = json{{"summary", {{"text", "Kept"}}}}})}, {});
    make();
    h.refresh();
    ASSERT_TRUE(QFile::exists(h.folder.filePath("SessionKeys.json")));
    Collector snapshots = h.subscribe();

    coordinator().wipeLocalData();
    // The Messages folder itself stays, while the key file and whatever else lay beside it are
    // gone.
    EXPECT_EQ(QDir(h.folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"Messages"});
    EXPECT_TRUE(Access::sessionKeys(coordinator()).empty());
    EXPECT_EQ(Access::sessionCrypto(coordinator(), "s1"), nullptr);
    idle();
    snapshots.poll();
    // The one snapshot seen is the one handed over on subscribing.
    EXPECT_EQ(snapshots.seen.size(), 1u); // nothing published; the lists stay until the next rebuild
    EXPECT_EQ(coordinator().currentSnapshot().sessions[0].title, "Kept");

    // The key is not lost for good: the next refresh gets it from the relay again and writes the
    // key file anew.
    h.refresh();
    EXPECT_NE(Access::sessionCrypto(coordinator(), "s1"), nullptr);
    EXPECT_TRUE(QFile::exists(h.folder.filePath("SessionKeys.json")));
}

TEST_F(SyncCoordinatorTest, DefaultFolderWipeIsRefusedWhileACoordinatorUsesIt) {
    const QString folder = SyncDiskStore::defaultDirectory();
    // Puts a file into the default folder, so that a refused wipe and a completed one can be told
    // apart.
    SyncDiskStore(folder).saveListCache({});
    const QString listCache = folder + "/ListCache.json";
    ASSERT_TRUE(QFile::exists(listCache));

    auto onDefault = SyncCoordinator::create(
        KivoAPI(h.account.credentials(h.relay.url()), ApiTest::loopbackSession()),
        h.account.credentials(h.relay.url()), h.transport, QString(), h.path.factory());
    make(); // another folder does not matter
    EXPECT_FALSE(SyncCoordinator::wipeDefaultLocalData());
    EXPECT_TRUE(QFile::exists(listCache));

    // Through the coordinator that holds it, the wipe works and what it keeps in memory is gone too.
    onDefault->wipeLocalData();
    EXPECT_FALSE(QFile::exists(listCache));
    // The list cache is written again because the wipe just removed it; without a file here the
    // last check would pass even if nothing were deleted.
    SyncDiskStore(folder).saveListCache({});

    // Destroying the coordinator releases its hold on the folder, and only then may the static
    // wipe go ahead.
    onDefault.reset();
    EXPECT_TRUE(SyncCoordinator::wipeDefaultLocalData());
    EXPECT_FALSE(QFile::exists(listCache));
    EXPECT_TRUE(QFileInfo(folder + "/Messages").isDir());
}

TEST_F(SyncCoordinatorTest, SnapshotsCanBeFollowedFromAnotherThread) {
    const DataKey key(h.account);
    h.serve({keyedSession("s1", key)}, {});
    make();

    struct Received {
        // Guards the vector, which the reader thread fills while the test thread reads it. The end
        // flag is atomic, so it can be polled without the lock.
        std::mutex lock;
        std::vector<SyncSnapshot> snapshots;
        std::atomic<bool> ended = false;
    };
    auto received = std::make_shared<Received>();
    // The lambda captures nothing and takes all it needs as parameters, since a coroutine copies
    // its parameters into its own frame but reaches captures through the lambda object. The shared
    // pointer keeps the results alive for as long as the coroutine runs.
    static const auto follow = [](SyncSnapshotStream stream,
                                  std::shared_ptr<Received> into) -> QCoro::Task<void> {
        // An empty result means that the stream has ended, which here happens when the coordinator
        // is destroyed.
        while (auto snapshot = co_await stream.next()) {
            const std::lock_guard guard(into->lock);
            into->snapshots.push_back(std::move(*snapshot));
        }
        into->ended = true;
    };
    QThread reader;
    reader.start();
    QObject onReader;
    onReader.moveToThread(&reader);
    SyncCoordinator* target = h.coordinator.get();
    // The call is queued to an object living on the reader thread, so both the subscription and
    // the coroutine run there. The task is dropped on purpose; it starts at once and runs on
    // without its handle.
    QMetaObject::invokeMethod(
        &onReader, [target, received] { follow(target->snapshots(), received); }, Qt::QueuedConnection);
    const auto count = [&] {
        const std::lock_guard guard(received->lock);
        return received->snapshots.size();
    };
    // The registration snapshot shows that the subscription exists. Refreshing earlier could let
    // publications pass before it, and the total of 1 + 4 = 5 would not be reached.
    ASSERT_TRUE(spinUntil([&] { return count() == 1; }));

    h.refresh();
    ASSERT_TRUE(spinUntil([&] { return count() == 5; })); // refreshing, sessions, machines, done
    {
        const std::lock_guard guard(received->lock);
        EXPECT_EQ(received->snapshots.back(), coordinator().currentSnapshot());
    }
    // The order matters: destroying the coordinator ends the stream, the coroutine then needs the
    // reader's event loop to finish, and only after that may the loop be told to quit.
    h.coordinator.reset();
    EXPECT_TRUE(spinUntil([&] { return received->ended.load(); }));
    reader.quit();
    reader.wait();
}

} // namespace
