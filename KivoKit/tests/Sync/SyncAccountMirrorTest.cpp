// The account mirror: whole lists from a refresh and single realtime events, what they keep, what they
// decrypt, and what reaches the disk cache.

#include "SyncTestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace KivoKit;
using namespace SyncTest;
using Access = SyncCoordinatorTestAccess;
using VantorTest::HttpResponse;

// Registered during static initialisation, so that it is in place before the tests run. GoogleTest
// takes ownership of the object, hence no delete.
static auto* const isolatedDataHome = ::testing::AddGlobalTestEnvironment(new ApiTest::IsolatedDataHome);

namespace {

// Only `seq` varies, for the tests that check where a record's number comes from; the others can
// leave it at 1.
RealtimeUpdateEnvelope envelope(std::int64_t seq = 1) {
    return RealtimeUpdateEnvelope("u1", seq, 1700000000000);
}

// A file that cannot be opened gives JSON null, which equals none of the expected objects, so the
// comparison fails with a readable message. Text that is not JSON makes parse() throw.
json fileJson(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    return json::parse(file.readAll().toStdString());
}

// Null means that the snapshot lists no such session, which is how the tests see that a record was
// refused or deleted.
const SessionSummary* summaryOf(const SyncSnapshot& snapshot, const QString& id) {
    for (const SessionSummary& summary : snapshot.sessions)
        if (summary.id == id)
            return &summary;
    return nullptr;
}

// Keeps the snapshot's order, so a comparison checks the sorting as well as which sessions are
// there.
QStringList sessionIds(const SyncSnapshot& snapshot) {
    QStringList ids;
    for (const SessionSummary& summary : snapshot.sessions)
        ids << summary.id;
    return ids;
}

// GoogleTest builds this fixture anew for each test, so every test has its own Harness and
// coordinator. A test feeds records in through apply(), a refresh or h.handle(), then compares
// three views: the published snapshot, the coordinator's inner maps through Access, and the cache
// files in h.folder.
class SyncMirror : public ::testing::Test {
protected:
    // Tests that need files on disk before the coordinator exists reset it, write into the folder
    // and call make() again.
    void SetUp() override { h.make(); }

    SyncCoordinator& coordinator() { return *h.coordinator; }
    QString file(const char* name) const { return h.folder.filePath(name); }
    void apply(const std::vector<Session>& sessions) { Access::applySessions(coordinator(), sessions); }
    SyncSnapshot snapshot() { return coordinator().currentSnapshot(); }

    Harness h;
    // Must stay below `h`: members are initialised in the order they are declared, and this key is
    // made from h.account.
    DataKey key{h.account};
};

TEST_F(SyncMirror, ApplySessionsKeepsOnlyRecordsItCanOpen) {
    const DataKey unrelated(Account{QByteArray(32, '\x09')}); // wrapped for another account
    // Two different failures: this key is not even base64, while the foreign one is well formed
    // but wrapped for an account whose secret is not held here. Either costs only its own session;
    // the other two records of the same refresh are still taken.
    Session badBase64 = keyedSession("bad-text", key);
    badBase64.dataEncryptionKey = "not base64!";
    Session foreign = keyedSession("foreign", unrelated);
    const std::vector<Session> sessions = {
        keyedSession("keyed", key, {.metadata = json{{"summary", {{"text", "Keyed"}}}}}),
        legacySession("legacy", h.account, {.metadata = json{{"summary", {{"text", "Old"}}}}}),
        badBase64,
        foreign,
    };
    h.serve(sessions, {});
    h.refresh();

    EXPECT_EQ(Access::sessionRecords(coordinator()).size(), 2u);
    EXPECT_EQ(summaryOf(snapshot(), "keyed")->title, "Keyed");
    EXPECT_EQ(summaryOf(snapshot(), "legacy")->title, "Old"); // opened with the account secret
    EXPECT_EQ(summaryOf(snapshot(), "bad-text"), nullptr);
    EXPECT_EQ(summaryOf(snapshot(), "foreign"), nullptr);

    // Only keyed records reach the key file, exactly as the server sent their keys.
    EXPECT_EQ(fileJson(file("SessionKeys.json")), json({{"keyed", key.wrapped.toStdString()}}));
    const json listCache = fileJson(file("ListCache.json"));
    // The list cache holds the two sessions that opened, the legacy one included, whereas the key
    // file above has only the keyed one.
    ASSERT_EQ(listCache["sessions"].size(), 2u);
    EXPECT_TRUE(listCache["machines"].empty());

    // A key that could not be used is tried again on the next apply: here it now comes from the server fixed.
    foreign.dataEncryptionKey = DataKey(h.account).wrapped;
    apply({foreign});
    EXPECT_NE(summaryOf(snapshot(), "foreign"), nullptr);
}

// Once a session has a crypto, later records are read with it whatever key they carry. Machines
// behave differently: they take the crypto of each new record.
TEST_F(SyncMirror, AHeldSessionCryptoIsNeverReplaced) {
    const json metadata = {{"summary", {{"text", "First key"}}}};
    apply({keyedSession("s1", key, {.metadata = metadata})});
    const DataKey other(h.account);

    // A record carrying another key, its metadata still sealed under the first: the held crypto opens it.
    Session moved = keyedSession("s1", key, {.metadata = metadata});
    moved.dataEncryptionKey = other.wrapped;
    apply({moved});
    EXPECT_EQ(summaryOf(snapshot(), "s1")->title, "First key");
    // The key file follows the record, not the crypto in use: it now names the second key while
    // the first still opens the metadata in memory.
    EXPECT_EQ(fileJson(file("SessionKeys.json")), json({{"s1", other.wrapped.toStdString()}}));

    // Metadata sealed under the new key does not open with the held crypto.
    apply({keyedSession("s1", other, {.metadata = json{{"summary", {{"text", "Second"}}}}})});
    // The session stays listed although its metadata cannot be read; its title falls back to the
    // default text.
    EXPECT_EQ(summaryOf(snapshot(), "s1")->title, "新会话");
}

TEST_F(SyncMirror, StoredKeysGiveCryptosAtConstructionAndBadOnesAreSkipped) {
    // Stored keys are read when a coordinator is built, so the file has to be written between this
    // reset and make().
    h.coordinator.reset();
    // One usable key and two bad ones: "%%%" is not base64, and "short" decodes to 40 bytes that
    // do not unwrap. A bad entry must not keep the good one from loading.
    SyncDiskStore(h.folder.path())
        .saveSessionKeys({{"good", key.wrapped}, {"bad", "%%%"}, {"short", base64(QByteArray(40, 'x'))}});
    h.make();
    EXPECT_NE(Access::sessionCrypto(coordinator(), "good"), nullptr);
    EXPECT_EQ(Access::sessionCrypto(coordinator(), "bad"), nullptr);
    EXPECT_EQ(Access::sessionCrypto(coordinator(), "short"), nullptr);

    // The held crypto opens a record that arrives later without its key (as a legacy record would).
    Session keyless = keyedSession("good", key, {.metadata = json{{"summary", {{"text", "Cached key"}}}}});
    keyless.dataEncryptionKey.reset();
    apply({keyless});
    EXPECT_EQ(summaryOf(snapshot(), "good")->title, "Cached key");
}

// Unreadable and absent are different cases. A state that does not open leaves the last opened one
// in force, so pending approvals do not vanish; a record with no agent state clears it.
TEST_F(SyncMirror, AgentStateThatDoesNotOpenKeepsThePreviousOne) {
    const json state = {{"requests", {{"r1", {{"tool", "Bash"}}}}}};
    apply({keyedSession("s1", key, {.agentState = state, .active = true})});
    ASSERT_EQ(snapshot().approvals.size(), 1);

    Session garbled = keyedSession("s1", key, {.active = true});
    // Valid base64 whose content was not sealed with the key, so decoding works and opening fails.
    garbled.agentState = base64("not sealed");
    apply({garbled});
    EXPECT_EQ(snapshot().approvals.size(), 1);

    apply({keyedSession("s1", key, {.active = true})}); // no agent state at all
    EXPECT_TRUE(snapshot().approvals.isEmpty());
    EXPECT_FALSE(Access::agentStates(coordinator()).contains("s1"));
}

TEST_F(SyncMirror, EveryApplyRebuildsPublishesAndWritesTheListCache) {
    Collector snapshots = h.subscribe();
    apply({});
    // The first snapshot comes from subscribing, the second from the apply, which publishes even
    // though an empty list changes nothing.
    EXPECT_TRUE(snapshots.waitFor(2));
    EXPECT_EQ(fileJson(file("ListCache.json")),
              json({{"sessions", json::array()}, {"machines", json::array()}}));

    // A new-session whose key does not unwrap changes nothing, and still rebuilds and saves.
    QFile::remove(file("ListCache.json"));
    const json broken = {{"id", "s9"},
                         {"seq", 5},
                         {"metadata", ""},
                         {"metadataVersion", 1},
                         {"agentStateVersion", 0},
                         {"dataEncryptionKey", "AAAA"},
                         {"active", true},
                         {"activeAt", 1},
                         {"createdAt", 1},
                         {"updatedAt", 1}};
    h.handle(RealtimeEvent::NewSession{envelope(), RealtimeSessionSnapshot::fromJson(broken)});
    EXPECT_TRUE(snapshots.waitFor(3));
    // The file was removed before the event, so finding it again shows that this event wrote it.
    EXPECT_TRUE(QFile::exists(file("ListCache.json")));
    EXPECT_TRUE(Access::sessionRecords(coordinator()).empty());
}

TEST_F(SyncMirror, NewSessionAndNewMachineTakeTheirSeqFromTheEnvelope) {
    const Session sealed = keyedSession("s1", key, {.metadata = json{{"flavor", "codex"}}, .active = true});
    json snapshotJson = sealed.toJson();
    // Differs from the envelope's 812 on purpose, so that the check can tell which of the two
    // numbers was taken.
    snapshotJson["seq"] = 5;
    snapshotJson["projectId"] = "p1";
    h.handle(RealtimeEvent::NewSession{envelope(812), RealtimeSessionSnapshot::fromJson(snapshotJson)});
    const Session& record = Access::sessionRecords(coordinator()).at("s1");
    EXPECT_EQ(record.seq, 812);
    // Comparing the whole record, not just `seq`, shows that the other fields came through the
    // realtime form unchanged.
    Session expected = sealed;
    expected.seq = 812;
    expected.projectId = "p1";
    EXPECT_EQ(record, expected);
    EXPECT_EQ(summaryOf(snapshot(), "s1")->agent, SyncAgent::codex);

    const DataKey machineKey(h.account);
    const Machine machine = keyedMachine("m1", machineKey, json{{"host", "box"}});
    json machineJson = machine.toJson();
    // The realtime form names the machine under "machineId" where Machine::toJson() writes "id",
    // so the key is swapped before parsing.
    machineJson.erase("id");
    machineJson["machineId"] = "m1";
    machineJson["seq"] = 3;
    h.handle(RealtimeEvent::NewMachine{envelope(44), RealtimeMachineSnapshot::fromJson(machineJson)});
    const Machine& held = Access::machineRecords(coordinator()).at("m1");
    EXPECT_EQ(held.seq, 44);
    EXPECT_EQ(held.metadata, machine.metadata);
    ASSERT_EQ(snapshot().machines.size(), 1);
    EXPECT_EQ(snapshot().machines[0].host, "box");
}

TEST_F(SyncMirror, UpdateSessionPatchesMetadataAndAgentState) {
    const json state = {{"requests", {{"r1", {{"tool", "Bash"}}}}}};
    const Session original = keyedSession(
        "s1", key,
        {.metadata = json{{"summary", {{"text", "Before"}}}}, .agentState = state, .active = true});
    apply({original});
    // Sends one update and returns a copy of the held record, which later patches cannot alter. An
    // update has three cases for each value: nullopt leaves it alone, a value with text replaces
    // it, and a value without text clears it while its version still counts, as with version 7
    // below.
    const auto patch = [&](std::optional<RealtimeEncryptedValue> metadata,
                           std::optional<RealtimeEncryptedValue> agentState) {
        h.handle(RealtimeEvent::UpdateSession{envelope(), "s1", std::move(metadata), std::move(agentState)});
        return Access::sessionRecords(coordinator()).at("s1");
    };

    // Agent state only: the record keeps its times, text and version; only the opened state follows.
    const json answered = {{"requests", {{"r1", {{"tool", "Bash"}}}, {"r2", {{"tool", "Edit"}}}}}};
    // Seals r1 and r2 under the session's key as version 9. Both become pending approvals, yet the
    // record must still equal `original`, with its old sealed agent state and version.
    Session record = patch(std::nullopt, RealtimeEncryptedValue(key.seal(answered), 9));
    EXPECT_EQ(record, original);
    EXPECT_EQ(snapshot().approvals.size(), 2);

    // New metadata: stored with its version and the device's time.
    const std::int64_t before = QDateTime::currentMSecsSinceEpoch();
    const QString after = key.seal({{"summary", {{"text", "After"}}}});
    record = patch(RealtimeEncryptedValue(after, 4), std::nullopt);
    EXPECT_EQ(record.metadata, after);
    EXPECT_EQ(record.metadataVersion, 4);
    // The exact time cannot be known, so it is held between a reading taken before the event and
    // one taken after it.
    EXPECT_GE(record.updatedAt, before);
    EXPECT_LE(record.updatedAt, QDateTime::currentMSecsSinceEpoch());
    EXPECT_EQ(summaryOf(snapshot(), "s1")->title, "After");

    // Metadata cleared: the record loses it and the summary its title.
    record = patch(RealtimeEncryptedValue(std::nullopt, 7), std::nullopt);
    EXPECT_EQ(record.metadata, std::nullopt);
    EXPECT_EQ(record.metadataVersion, 7);
    // The opened metadata is kept apart from the record, so it has to be removed as well;
    // otherwise the old title would live on.
    EXPECT_FALSE(Access::sessionMetadata(coordinator()).contains("s1"));
    EXPECT_EQ(summaryOf(snapshot(), "s1")->title, "新会话");

    // Agent state cleared.
    patch(std::nullopt, RealtimeEncryptedValue(std::nullopt, 10));
    EXPECT_TRUE(snapshot().approvals.isEmpty());
    // Every update above could be applied in place, so the session list was not fetched from the
    // server.
    EXPECT_EQ(h.requests("/v2/sessions"), 0);
}

TEST_F(SyncMirror, UpdateSessionFallsBackToARefreshWhenItCannotPatch) {
    const json state = {{"requests", {{"r1", {{"tool", "Bash"}}}}}};
    apply({keyedSession("held", key, {.agentState = state, .active = true})});
    // The server returns the same session with the same pending request, so one approval is the
    // right count both before and after each refresh.
    h.serve({keyedSession("held", key, {.agentState = state, .active = true})}, {});

    struct Case {
        const char* name;
        QString id;
        std::optional<RealtimeEncryptedValue> agentState;
    };
    const Case cases[] = {
        {"unknown session", "elsewhere", std::nullopt},
        {"agent state that does not open", "held", RealtimeEncryptedValue(base64("garbage"), 3)},
    };
    // h.requests() is a running total, so the expected number grows across the cases: 1, 2, and
    // then 3 after the wipe.
    int refreshes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.handle(RealtimeEvent::UpdateSession{envelope(), c.id, std::nullopt, c.agentState});
        EXPECT_EQ(h.requests("/v2/sessions"), ++refreshes);
        EXPECT_EQ(snapshot().approvals.size(), 1); // the state that opened before stays
    }

    // A record held without a crypto (the keys were wiped) cannot be patched either.
    coordinator().wipeLocalData();
    h.serve({}, {});
    // The event carries no value to open, so this refresh cannot come from a failed decryption.
    h.handle(RealtimeEvent::UpdateSession{envelope(), "held", std::nullopt, std::nullopt});
    EXPECT_EQ(h.requests("/v2/sessions"), ++refreshes);
}

// A machine's crypto is replaced with each record. Were the first one kept, as it is for sessions,
// the metadata sealed with the new key could not be read.
TEST_F(SyncMirror, AMachineWhoseKeyChangedIsReadWithItsNewKey) {
    const DataKey oldKey(h.account);
    Access::applyMachines(coordinator(), {keyedMachine("m1", oldKey, json{{"host", "old"}})});
    ASSERT_EQ(snapshot().machines.size(), 1);
    EXPECT_EQ(snapshot().machines[0].host, "old");
    // The record comes back with another data key and its metadata sealed with that key.
    const DataKey newKey(h.account);
    Access::applyMachines(coordinator(), {keyedMachine("m1", newKey, json{{"host", "new"}})});
    ASSERT_EQ(snapshot().machines.size(), 1);
    EXPECT_EQ(snapshot().machines[0].host, "new");
}

TEST_F(SyncMirror, MachineEvents) {
    const DataKey machineKey(h.account);
    Access::applyMachines(coordinator(), {keyedMachine("m1", machineKey, json{{"host", "box"}}, true, 500)});
    const auto machine = [&] {
        return Access::machineRecords(coordinator()).at("m1");
    };
    // Every update also carries a daemon state, version 99, so that the later check on daemonState
    // means something.
    const auto update = [&](std::optional<RealtimeEncryptedValue> metadata, std::optional<bool> active,
                            std::optional<std::int64_t> activeAt) {
        h.handle(RealtimeEvent::UpdateMachine{envelope(), "m1", std::move(metadata),
                                              RealtimeEncryptedValue(QString("ignored"), 99), active,
                                              activeAt});
    };

    // A lone false leaves the machine active, and a lone 900 leaves activeAt at 500; only the
    // third update, with both, changes either.
    update(std::nullopt, false, std::nullopt); // activity needs both values
    EXPECT_TRUE(machine().active);
    update(std::nullopt, std::nullopt, 900);
    EXPECT_EQ(machine().activeAt, 500);
    update(RealtimeEncryptedValue(machineKey.seal({{"displayName", "Work"}}), 2), false, 900);
    EXPECT_FALSE(machine().active);
    EXPECT_EQ(machine().activeAt, 900);
    EXPECT_EQ(machine().metadataVersion, 2);
    EXPECT_EQ(machine().daemonState, std::nullopt); // the daemon state of an update is not used
    EXPECT_EQ(snapshot().machines[0].displayName, "Work");
    EXPECT_FALSE(snapshot().machines[0].isOnline);

    h.handle(RealtimeEvent::MachineActivity{"m1", true, 1200});
    EXPECT_TRUE(machine().active);
    EXPECT_EQ(snapshot().machines[0].activeAt, 1200);

    // Machines the mirror does not hold are ignored, without a refresh.
    Collector snapshots = h.subscribe();
    h.handle(RealtimeEvent::MachineActivity{"m2", true, 1});
    h.handle(RealtimeEvent::UpdateMachine{envelope(), "m2", std::nullopt, std::nullopt, true, 1});
    snapshots.poll();
    // The one snapshot is the one delivered on subscribing. Unlike a new session with a bad key,
    // an event for an unknown machine does not even publish.
    EXPECT_EQ(snapshots.seen.size(), 1u);
    EXPECT_EQ(Access::machineRecords(coordinator()).size(), 1u);
    EXPECT_EQ(h.requests("/v2/sessions"), 0);

    // Deleting a machine leaves its sessions.
    apply({keyedSession("s1", key, {.metadata = json{{"machineId", "m1"}}})});
    h.handle(RealtimeEvent::DeleteMachine{envelope(), "m1"});
    // Deletion has to clear the list entry, the crypto and the opened metadata together. The
    // session stays although its metadata still names m1.
    EXPECT_TRUE(snapshot().machines.isEmpty());
    EXPECT_FALSE(Access::hasMachineCrypto(coordinator(), "m1"));
    EXPECT_FALSE(Access::machineMetadata(coordinator()).contains("m1"));
    EXPECT_NE(summaryOf(snapshot(), "s1"), nullptr);
}

TEST_F(SyncMirror, MachineCryptoFollowsEachRecord) {
    const DataKey machineKey(h.account);
    const json metadata = {{"host", "box"}};
    Access::applyMachines(coordinator(), {keyedMachine("m1", machineKey, metadata)});
    EXPECT_TRUE(Access::hasMachineCrypto(coordinator(), "m1"));

    // The same machine without a key: its metadata still opens with the crypto held until now, which is
    // then dropped.
    Machine keyless = keyedMachine("m1", machineKey, metadata);
    keyless.dataEncryptionKey.reset();
    Access::applyMachines(coordinator(), {keyless});
    EXPECT_FALSE(Access::hasMachineCrypto(coordinator(), "m1"));
    EXPECT_EQ(snapshot().machines[0].host, "box");

    Access::applyMachines(coordinator(), {keyless}); // now there is nothing to open it with
    // The machine keeps its place in the list without a host, whereas a session whose key does not
    // unwrap is left out.
    EXPECT_EQ(snapshot().machines[0].host, std::nullopt);
}

TEST_F(SyncMirror, ActivityIsKeptForASessionThatArrivesLater) {
    h.handle(RealtimeEvent::Activity{"s1", true, 4242, true});
    EXPECT_TRUE(snapshot().sessions.isEmpty());
    // The record itself says inactive, so the active state, the thinking flag and the time 4242
    // can only come from the earlier event.
    apply({keyedSession("s1", key, {.active = false})});
    const SessionSummary* summary = summaryOf(snapshot(), "s1");
    ASSERT_NE(summary, nullptr);
    EXPECT_TRUE(summary->active);
    EXPECT_TRUE(summary->isThinking);
    EXPECT_EQ(summary->activeAt, 4242);
}

TEST_F(SyncMirror, DeleteSessionForgetsItInMemoryAndOnDisk) {
    // s2 has an outbox entry and a key of its own and serves as the control: deleting s1 must
    // leave both in place.
    OutboxMap outbox;
    outbox["s1"] = {PersistedOutboxMessage{"l1", "ZW5j", "hello", 1, 0, std::nullopt, std::nullopt}};
    outbox["s2"] = {PersistedOutboxMessage{"l2", "ZW5j", "there", 2, 0, std::nullopt, std::nullopt}};
    h.coordinator.reset();
    {
        // The block ends this store before make() builds a coordinator over the same folder, which
        // then starts from these files.
        SyncDiskStore store(h.folder.path());
        store.saveOutbox(outbox);
        store.saveDrafts({{"s1", "draft"}});
        store.saveMessages(
            "s1", {SessionMessage{"m", 1, std::nullopt, EncryptedEnvelope{"encrypted", "Yw=="}, 1, 1}});
    }
    h.make();
    const DataKey other(h.account);
    apply({keyedSession("s1", key), keyedSession("s2", other)});
    // Leaves an active state for s1, which the last check of this test expects to be gone after
    // the deletion.
    h.handle(RealtimeEvent::Activity{"s1", true, 1, false});

    h.handle(RealtimeEvent::DeleteSession{envelope(), "s1"});
    EXPECT_EQ(sessionIds(snapshot()), QStringList{"s2"});
    EXPECT_EQ(Access::sessionCrypto(coordinator(), "s1"), nullptr);
    EXPECT_FALSE(Access::outbox(coordinator()).contains("s1"));
    EXPECT_FALSE(QFile::exists(h.folder.filePath("Messages/s1.json")));
    // The shared files are rewritten without s1 but keep what belongs to s2; the messages of s1
    // have a file of their own, which is removed whole.
    EXPECT_EQ(fileJson(file("SessionKeys.json")), json({{"s2", other.wrapped.toStdString()}}));
    const json outboxFile = fileJson(file("Outbox.json"));
    EXPECT_FALSE(outboxFile.contains("s1"));
    EXPECT_TRUE(outboxFile.contains("s2"));
    EXPECT_EQ(fileJson(file("Drafts.json")), json({{"drafts", json::object()}}));

    // Coming back, it starts from nothing: the old activity is gone too.
    apply({keyedSession("s1", key, {.active = false})});
    // The new record is inactive. Had the activity from before the deletion been kept, it would
    // override that, as it does for a session that arrives late.
    EXPECT_FALSE(summaryOf(snapshot(), "s1")->active);
}

TEST_F(SyncMirror, SessionListOrderAndApprovalsThroughTheCoordinator) {
    // Builds `count` requests with unique ids and times one apart: requests(2, 100) gives "r100-0"
    // at 100 and "r100-1" at 101, so the order of approvals can be checked exactly.
    const auto requests = [](int count, std::int64_t createdAt) {
        json map = json::object();
        for (int i = 0; i < count; ++i)
            map["r" + std::to_string(createdAt) + "-" + std::to_string(i)] = {{"tool", "Bash"},
                                                                              {"createdAt", createdAt + i}};
        return json{{"requests", map}};
    };
    const DataKey k2(h.account);
    const DataKey k3(h.account);
    apply({
        keyedSession("older-two", key, {.agentState = requests(2, 100), .active = true, .updatedAt = 10}),
        keyedSession("newer-one", k2, {.agentState = requests(1, 200), .active = true, .updatedAt = 90}),
        keyedSession("newest-none", k3, {.active = true, .updatedAt = 99}),
    });
    // Pending requests outweigh recency: "older-two" leads with updatedAt 10, while "newest-none"
    // comes last with 99.
    EXPECT_EQ(sessionIds(snapshot()), QStringList({"older-two", "newer-one", "newest-none"}));
    QList<std::int64_t> times;
    for (const ApprovalSummary& approval : coordinator().approvals())
        times << approval.createdAt;
    // Approvals form one list across the sessions, newest first, regardless of the order of the
    // sessions they belong to.
    EXPECT_EQ(times, QList<std::int64_t>({200, 101, 100}));
}

TEST_F(SyncMirror, PendingCommunicationsOfHeldActiveSessionsOnly) {
    const json state = {{"communications", {{"q1", {{"kind", "question"}, {"createdAt", 3}}}}}};
    const DataKey k2(h.account);
    apply({keyedSession("active", key, {.agentState = state, .active = true}),
           keyedSession("inactive", k2, {.agentState = state, .active = false})});
    EXPECT_EQ(coordinator().pendingCommunications("active").size(), 1);
    EXPECT_TRUE(coordinator().pendingCommunications("inactive").isEmpty());
    EXPECT_TRUE(coordinator().pendingCommunications("unknown").isEmpty());
    h.handle(RealtimeEvent::Activity{"inactive", true, 5, false}); // the activity decides
    EXPECT_EQ(coordinator().pendingCommunications("inactive").size(), 1);
    // By now both sessions are active with one question each, so the count is 1 whichever of them
    // is listed first.
    EXPECT_EQ(snapshot().sessions[0].pendingQuestionCount, 1);
}

// A rebuild makes again only the summaries of sessions that changed; every session still shows its inputs as
// they stand, whichever event made the rebuild.
TEST_F(SyncMirror, ARebuildShowsEverySessionAsItsInputsStandNow) {
    const DataKey machineKey(h.account);
    const json onM1{{"machineId", "m1"}, {"claudeSessionId", "c-1"}};
    Access::applyMachines(coordinator(),
                          {keyedMachine("m1", machineKey, json{{"resumeSupportRPCAvailable", true}})});
    apply({keyedSession("a", key, {.metadata = onM1, .updatedAt = 300}),
           keyedSession("b", key, {.metadata = onM1, .updatedAt = 200}),
           keyedSession("c", key, {.metadata = json{{"machineId", "m2"}, {"claudeSessionId", "c-2"}}})});
    // With nothing pending, the latest updatedAt comes first: 1000, 300, 200.
    EXPECT_EQ(sessionIds(snapshot()), (QStringList{"c", "a", "b"})); // c: updatedAt 1000
    // The machine is held and reports resume support, so nothing stands in the way of resuming.
    // This is the baseline for the offline check below.
    EXPECT_EQ(summaryOf(snapshot(), "b")->resumeUnavailableReason, std::nullopt);

    // The machine goes offline; its sessions show it at the next rebuild, though that one is for "c".
    h.handle(RealtimeEvent::MachineActivity{"m1", false, 600});
    h.handle(RealtimeEvent::Activity{"c", true, 700, false});
    // Neither event names "a" or "b", yet their summaries depend on m1. Reusing a summary just
    // because its own session had no event would leave the old reason in place.
    for (const char* id : {"a", "b"})
        EXPECT_EQ(summaryOf(snapshot(), id)->resumeUnavailableReason, ResumeUnavailableReason::machineOffline)
            << id;
    EXPECT_TRUE(summaryOf(snapshot(), "c")->active);

    // A message moves its session by its time.
    SessionMessage message;
    message.id = "m-9";
    message.seq = 9;
    message.content = EncryptedEnvelope{"encrypted", "AAAA"};
    message.createdAt = 2000;
    h.handle(RealtimeEvent::NewMessage{envelope(), "b", message});
    // The message lifts "b" from 200 to 2000, past 1000 and 300. That "c" is active does not put
    // it first; it takes a pending request to do that.
    EXPECT_EQ(sessionIds(snapshot()), (QStringList{"b", "c", "a"}));
    EXPECT_EQ(summaryOf(snapshot(), "b")->updatedAt, 2000);

    // A pending request puts its (active) session first and its approval in the list; deleted, the session
    // takes both along.
    const json request{{"requests", {{"r1", {{"tool", "Bash"}, {"createdAt", 5}}}}}};
    h.handle(RealtimeEvent::UpdateSession{envelope(), "c", std::nullopt,
                                          RealtimeEncryptedValue(key.seal(request), 2)});
    // "c" now leads although the message gave "b" the later time.
    EXPECT_EQ(sessionIds(snapshot()), (QStringList{"c", "b", "a"}));
    ASSERT_EQ(snapshot().approvals.size(), 1);
    EXPECT_EQ(snapshot().approvals[0].sessionId, "c");
    h.handle(RealtimeEvent::DeleteSession{envelope(), "c"});
    // Both the order and the approvals are checked, since the approval list is gathered from the
    // sessions and must not keep an entry of a deleted one.
    EXPECT_EQ(sessionIds(snapshot()), (QStringList{"b", "a"}));
    EXPECT_TRUE(snapshot().approvals.isEmpty());
}

} // namespace
