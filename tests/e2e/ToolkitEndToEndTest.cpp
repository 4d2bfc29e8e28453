// The whole toolkit against the Node fake relay: a sync coordinator over the REST client and the realtime
// client (our Socket.IO client) talks to one Node process that serves the account's REST side and the npm
// socket.io server, with every session, machine and message sealed by Node's crypto and tweetnacl. Each step
// waits for what the coordinator publishes or for what the relay reports it received; nothing waits a fixed
// time.

#include "KivoKit/tests/API/ApiTestSupport.h"
#include "KivoKit/tests/Sync/ScriptedPath.h"

#include "KivoKit/Diagnostics/KivoDiagnostics.h"
#include "KivoKit/Realtime/KivoRealtime.h"
#include "KivoKit/Sync/SyncCoordinator.h"

#include "NodePeer.h"
#include "NodeRelay.h"

#include <QTemporaryDir>

using namespace KivoKit;
using namespace std::chrono_literals;
using nlohmann::json;
using VantorTest::NodeRelay;
using VantorTest::runTask;
using VantorTest::spinUntil;

static auto* const isolatedDataHome = ::testing::AddGlobalTestEnvironment(new ApiTest::IsolatedDataHome);

namespace {

const QByteArray accountSecret =
    QByteArray::fromHex("3c1f00a2b49e5d7781aa0f6e2d4c9b8e1f2a3b4c5d6e7f8091a2b3c4d5e6f708");
const QString accountToken = QStringLiteral("e2e-token");
constexpr auto patience = 30s; // a loaded two-core machine; every wait ends as soon as its condition holds

const SessionSummary* findSession(const SyncSnapshot& snapshot, const QString& id) {
    for (const SessionSummary& session : snapshot.sessions)
        if (session.id == id)
            return &session;
    return nullptr;
}

class ToolkitEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = VantorTest::nodePeerMissing({"socket.io", "tweetnacl"}))
            GTEST_SKIP() << *missing;
        QString error;
        ASSERT_TRUE(relay.start(relayOptions, &error)) << error.toStdString();
        ASSERT_TRUE(command({{"cmd", "account"},
                             {"secret", accountSecret.toBase64().toStdString()},
                             {"token", accountToken.toStdString()}}));
    }

    void TearDown() override {
        if (coordinator && coordinator->isStarted())
            runTask(coordinator->stop());
    }

    // Runs one relay command and gives its result (null when it gives none).
    std::optional<json> command(const json& request) {
        auto done = relay.call(request);
        if (!done)
            return std::nullopt;
        return done->value("result", json());
    }

    // The account as the relay holds it: one keyed session with a pending permission request, one legacy
    // session, and the machine the keyed session runs on.
    void seedAccount() {
        ASSERT_TRUE(
            command({{"cmd", "machine"},
                     {"machine", "machine-1"},
                     {"metadata",
                      {{"host", "build-box"},
                       {"displayName", "构建机"},
                       {"platform", "linux"},
                       {"kivoCliVersion", "1.4.0"},
                       {"resumeSupportRPCAvailable", true},
                       {"cliAvailability", {{"claude", true}, {"codex", true}, {"detectedAt", 1}}}}}}));
        ASSERT_TRUE(command({{"cmd", "session"},
                             {"session", "session-keyed"},
                             {"metadata",
                              {{"path", "/srv/project"},
                               {"host", "build-box"},
                               {"machineId", "machine-1"},
                               {"flavor", "codex"},
                               {"summary", {{"text", "修复构建"}, {"updatedAt", 5}}},
                               {"permissionMode", "default"},
                               {"modelMode", "gpt-5"}}},
                             {"agentState",
                              {{"controlledByUser", false},
                               {"requests",
                                {{"request-1",
                                  {{"tool", "Bash"},
                                   {"arguments", {{"command", "make test"}}},
                                   {"createdAt", 1700000000500}}}}}}}}));
        ASSERT_TRUE(command({{"cmd", "session"},
                             {"session", "session-legacy"},
                             {"legacy", true},
                             {"metadata", {{"path", "/home/old"}, {"flavor", "claude"}}}}));
    }

    SyncCoordinator& makeCoordinator() {
        const Credentials credentials{accountToken, accountSecret, relay.url()};
        realtime = std::make_shared<KivoRealtime>(
            KivoRealtimeConfiguration(relay.url(), accountToken, QStringLiteral("ios/1.0.0"),
                                      QStringLiteral("active"), 30, nullptr, KivoDiagnostics::shared()));
        coordinator = SyncCoordinator::create(KivoAPI(credentials, ApiTest::loopbackSession()), credentials,
                                              realtime, folder.path(), path.factory());
        stream.emplace(coordinator->snapshots());
        return *coordinator;
    }

    // A coordinator, started and connected with the account listed.
    SyncCoordinator& startCoordinator() {
        SyncCoordinator& sync = makeCoordinator();
        runTask(sync.start());
        EXPECT_TRUE(published([](const SyncSnapshot& s) {
            return s.connection.isConnected() && s.sessions.size() == 2 && s.machines.size() == 1;
        })) << "the account was never listed";
        // Start refreshes once and the first connection once more (catching up open timelines after it): wait
        // for both, so that nothing of the start runs into what the test does next.
        EXPECT_TRUE(spinUntil(
            [&] {
                return httpRequests("GET", "/v1/machines").size() >= 2 &&
                       !sync.currentSnapshot().isRefreshing;
            },
            patience))
            << "the first connection's refresh never ran";
        return sync;
    }

    // A message of the agent side (or another client) stored by the relay and, unless `push` is false,
    // pushed to the account's sockets.
    bool addMessage(const QString& sessionId, const json& content, bool push = true) {
        return command({{"cmd", "message"},
                        {"session", sessionId.toStdString()},
                        {"content", content},
                        {"push", push}})
            .has_value();
    }
    static json userText(const char* text) {
        return {{"role", "user"}, {"content", {{"type", "text"}, {"text", text}}}};
    }
    static json agentText(const char* text) {
        return {{"role", "agent"}, {"content", {{"type", "text"}, {"text", text}}}};
    }

    // The REST requests for a session's messages, in order.
    std::vector<json> messageRequests(const QString& sessionId) const {
        return httpRequests("GET", "/v3/sessions/" + sessionId.toStdString() + "/messages");
    }

    static QStringList lineTexts(const QList<TimelineMessage>& lines) {
        QStringList texts;
        for (const TimelineMessage& line : lines)
            texts << line.text;
        return texts;
    }
    static std::vector<std::int64_t> lineSeqs(const QList<TimelineMessage>& lines) {
        std::vector<std::int64_t> seqs;
        for (const TimelineMessage& line : lines)
            seqs.push_back(line.seq);
        return seqs;
    }
    static QList<TimelineMessage> linesWithLocalId(const QList<TimelineMessage>& lines,
                                                   const QString& localId) {
        QList<TimelineMessage> found;
        for (const TimelineMessage& line : lines)
            if (line.localId == localId)
                found << line;
        return found;
    }
    // Waits until the session's open timeline shows exactly these texts, in this order.
    bool timelineBecomes(const SyncCoordinator& sync, const QString& sessionId, const QStringList& texts) {
        const bool reached =
            spinUntil([&] { return lineTexts(sync.timeline(sessionId)) == texts; }, patience);
        EXPECT_TRUE(reached) << "timeline: " << lineTexts(sync.timeline(sessionId)).join(" | ").toStdString();
        return reached;
    }

    // Waits until the last published snapshot satisfies `condition`.
    bool published(const std::function<bool(const SyncSnapshot&)>& condition) {
        return spinUntil(
            [&] {
                while (auto snapshot = stream->tryNext())
                    last = std::move(*snapshot);
                return last && condition(*last);
            },
            patience);
    }

    std::vector<json> httpRequests(const std::string& method, const std::string& path) const {
        std::vector<json> found;
        for (const json& report : relay.reports("http"))
            if (report["method"] == method && report["path"] == path)
                found.push_back(report);
        return found;
    }

    NodeRelay::Options relayOptions;
    NodeRelay relay;
    QTemporaryDir folder;
    SyncTest::ScriptedPath path;
    std::shared_ptr<KivoRealtime> realtime;
    std::unique_ptr<SyncCoordinator> coordinator;
    std::optional<SyncSnapshotStream> stream;
    std::optional<SyncSnapshot> last;
};

// A relay that pings often, so that a connection gone silent is given up on within three seconds: soon
// enough for a test, late enough that a loaded two-core machine running the sanitized suite never stalls
// a healthy connection past it.
class ToolkitAfterACut : public ToolkitEndToEnd {
protected:
    ToolkitAfterACut() { relayOptions = {.pingInterval = 500ms, .pingTimeout = 2500ms}; }

    // The connection states published so far on `states`, a state repeated in a row counted once.
    std::vector<std::string> distinctStates(AsyncSubscription<RealtimeConnectionState>& states) {
        while (auto state = states.tryNext()) {
            std::string text = "connecting";
            if (state->kind() == RealtimeConnectionState::Kind::disconnected)
                text = "disconnected(" + state->reason().toStdString() + ")";
            else if (state->kind() == RealtimeConnectionState::Kind::connected)
                text = "connected";
            if (seenStates.empty() || seenStates.back() != text)
                seenStates.push_back(text);
        }
        return seenStates;
    }

    std::vector<std::string> seenStates;
};

} // namespace

TEST_F(ToolkitEndToEnd, StartsListsTheAccountOpensWhatNodeSealedAndStops) {
    seedAccount();
    // Start: the realtime channel connects with the account's token and the refresh lists both sessions and
    // the machine, every document opened from what Node sealed.
    SyncCoordinator& sync = startCoordinator();
    ASSERT_FALSE(HasFailure());
    const auto handshake = relay.waitFor("handshake");
    ASSERT_TRUE(handshake);
    EXPECT_EQ((*handshake)["auth"]["token"], accountToken.toStdString());
    EXPECT_FALSE(httpRequests("GET", "/v2/sessions").empty());
    EXPECT_FALSE(httpRequests("GET", "/v1/machines").empty());

    const SessionSummary* keyed = findSession(*last, QStringLiteral("session-keyed"));
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->title, QStringLiteral("修复构建"));
    EXPECT_EQ(keyed->path, QStringLiteral("/srv/project"));
    EXPECT_EQ(keyed->machineId, QStringLiteral("machine-1"));
    EXPECT_EQ(keyed->agent, SyncAgent::codex);
    EXPECT_EQ(keyed->permissionMode, QStringLiteral("default"));
    EXPECT_EQ(keyed->modelMode, QStringLiteral("gpt-5"));
    EXPECT_EQ(keyed->pendingApprovalCount, 1);
    EXPECT_FALSE(keyed->resumeUnavailableReason.has_value());
    const SessionSummary* legacy = findSession(*last, QStringLiteral("session-legacy"));
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->path, QStringLiteral("/home/old"));
    EXPECT_EQ(legacy->agent, SyncAgent::claude);

    const MachineSummary& machine = last->machines.front();
    EXPECT_EQ(machine.id, QStringLiteral("machine-1"));
    EXPECT_EQ(machine.displayName, QStringLiteral("构建机"));
    EXPECT_EQ(machine.cliVersion, QStringLiteral("1.4.0"));
    EXPECT_TRUE(machine.isOnline);
    EXPECT_TRUE(machine.resumeRPCAvailable);

    ASSERT_EQ(last->approvals.size(), 1);
    EXPECT_EQ(last->approvals.front().id, QStringLiteral("request-1"));
    EXPECT_EQ(last->approvals.front().tool, QStringLiteral("Bash"));
    EXPECT_EQ(last->approvals.front().status, ApprovalSummaryStatus::pending);

    // Stop: offline, and the relay sees the socket go.
    runTask(sync.stop());
    EXPECT_TRUE(published([](const SyncSnapshot& s) { return s.connection.isOffline(); }));
    EXPECT_TRUE(relay.waitFor("disconnect", patience));
    EXPECT_EQ(last->sessions.size(), 2); // the lists stay while offline
}

// --- Timelines: open, pushed messages in order and out of order

TEST_F(ToolkitEndToEnd, OpensATimelineAndFollowsPushedMessagesInOrderAndAcrossAGap) {
    seedAccount();
    const QString id = QStringLiteral("session-keyed");
    ASSERT_TRUE(addMessage(id, userText("请运行测试")));
    ASSERT_TRUE(addMessage(id, agentText("开始运行")));
    SyncCoordinator& sync = startCoordinator();

    // Open: the newest page, every line opened from what Node sealed.
    const QList<TimelineMessage> opened = runTask(sync.openSession(id));
    EXPECT_EQ(lineTexts(opened), (QStringList{"请运行测试", "开始运行"}));
    EXPECT_EQ(opened.front().role, TimelineRole::user);
    EXPECT_EQ(opened.back().role, TimelineRole::agent);
    const auto pages = messageRequests(id);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages.front()["query"], json({{"before_seq", "2147483647"}, {"limit", "100"}}));

    // In order: seq 3 follows seq 2 and is appended without a request.
    ASSERT_TRUE(addMessage(id, agentText("第三条")));
    ASSERT_TRUE(timelineBecomes(sync, id, {"请运行测试", "开始运行", "第三条"}));
    EXPECT_EQ(messageRequests(id).size(), 1u);

    // Out of order: seq 4 is stored but never pushed, seq 5 is pushed; the gap makes the coordinator catch up
    // from seq 3 and both land in order.
    ASSERT_TRUE(addMessage(id, agentText("第四条"), /*push=*/false));
    ASSERT_TRUE(addMessage(id, agentText("第五条")));
    ASSERT_TRUE(timelineBecomes(sync, id, {"请运行测试", "开始运行", "第三条", "第四条", "第五条"}));
    const auto after = messageRequests(id);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[1]["query"], json({{"after_seq", "3"}, {"limit", "100"}}));
    EXPECT_EQ(lineSeqs(sync.timeline(id)), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));

    runTask(sync.stop());
}

// --- Sending: delivered once, placed by the server's seq

TEST_F(ToolkitEndToEnd, ASentMessageIsStoredOnceAndTakesItsPlaceByTheServersSeq) {
    seedAccount();
    const QString id = QStringLiteral("session-keyed");
    ASSERT_TRUE(addMessage(id, userText("第一条")));
    SyncCoordinator& sync = startCoordinator();
    runTask(sync.openSession(id));

    runTask(sync.send(QStringLiteral("请修复"), id, std::nullopt));
    const auto received = relay.waitFor("received", patience);
    ASSERT_TRUE(received);
    const QString localId = QString::fromStdString((*received)["localId"].get<std::string>());
    const std::int64_t seq = (*received)["seq"];
    EXPECT_EQ(seq, 2);

    // The local line becomes the server's message in place: delivered, with the server's seq, once.
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto lines = linesWithLocalId(sync.timeline(id), localId);
            return lines.size() == 1 && lines.front().deliveryState == MessageDeliveryState::delivered &&
                   lines.front().seq == seq;
        },
        patience));
    EXPECT_TRUE(spinUntil([&] { return sync.pendingOutboxCount(id) == 0; }, patience));

    // An agent reply after it goes below it.
    ASSERT_TRUE(addMessage(id, agentText("已修复")));
    ASSERT_TRUE(timelineBecomes(sync, id, {"第一条", "请修复", "已修复"}));
    EXPECT_EQ(linesWithLocalId(sync.timeline(id), localId).size(), 1u);

    // The same batch sent again (as after a lost answer) gets the stored message's receipt.
    const KivoAPI api(Credentials{accountToken, accountSecret, relay.url()}, ApiTest::loopbackSession());
    const SendMessagesResponse again =
        runTask(api.sendMessages(id, {OutgoingMessage{QStringLiteral("AAAA"), localId}}));
    ASSERT_EQ(again.messages.size(), 1u);
    EXPECT_EQ(again.messages.front().seq, seq);
    EXPECT_EQ(again.messages.front().localId, localId);

    // The relay holds it once, under the local id the client chose, opening to the user's text.
    const auto state = command({{"cmd", "inspect"}, {"session", id.toStdString()}});
    ASSERT_TRUE(state);
    int stored = 0;
    for (const json& message : (*state)["messages"]) {
        if (message["localId"] != localId.toStdString())
            continue;
        ++stored;
        const json content = json::parse(message["content"].get<std::string>());
        EXPECT_EQ(content["role"], "user");
        EXPECT_EQ(content["content"]["text"], "请修复");
    }
    EXPECT_EQ(stored, 1);
    runTask(sync.stop());
}

// --- Session control: a permission request approved over RPC

TEST_F(ToolkitEndToEnd, ApprovesAPermissionRequestOverAnEncryptedCall) {
    seedAccount();
    SyncCoordinator& sync = startCoordinator();
    const QString id = QStringLiteral("session-keyed");

    SyncPermissionDecision decision;
    decision.id = QStringLiteral("request-1");
    decision.approved = true;
    decision.decision = QStringLiteral("approved");
    runTask(sync.approve(id, QStringLiteral("request-1"), decision));

    // The machine opened exactly the decision with the session's key...
    const auto call = relay.waitFor("rpcOpened", patience);
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["method"], "session-keyed:permission");
    ASSERT_TRUE((*call)["params"].is_string());
    const json params = json::parse((*call)["params"].get<std::string>());
    EXPECT_EQ(params["id"], "request-1");
    EXPECT_EQ(params["approved"], true);
    EXPECT_EQ(params["decision"], "approved");

    // ...and the agent side's new state comes back as an update: the request is no longer pending.
    ASSERT_TRUE(published([&](const SyncSnapshot& s) {
        const SessionSummary* session = findSession(s, id);
        return session && session->pendingApprovalCount == 0 && s.approvals.size() == 1 &&
               s.approvals.front().status == ApprovalSummaryStatus::approved;
    }));
    runTask(sync.stop());
}

// --- Composer modes with one version mismatch

TEST_F(ToolkitEndToEnd, ChangesComposerModesAcrossOneVersionMismatchKeepingTheOtherWritersDocument) {
    seedAccount();
    SyncCoordinator& sync = startCoordinator();
    const QString id = QStringLiteral("session-keyed");

    // Another client changes the document after our refresh, unseen by us: our record is a version behind.
    // It holds keys the toolkit does not know, with numbers only their exact text keeps.
    const std::string otherWriters =
        R"({"path":"/srv/project","host":"build-box","machineId":"machine-1","flavor":"codex",)"
        R"("summary":{"text":"另一端改过","updatedAt":9},"permissionMode":"default","modelMode":"o3",)"
        R"("writtenElsewhere":{"huge":18446744073709551615,"one":1.0,"list":[1,2.5,null]}})";
    ASSERT_TRUE(command({{"cmd", "changeSession"},
                         {"session", id.toStdString()},
                         {"metadataText", otherWriters},
                         {"push", false}}));

    SessionAgentModes modes;
    modes.permissionMode = QStringLiteral("acceptEdits");
    modes.effortLevel = QStringLiteral("high");
    runTask(sync.setComposerModes(id, modes));

    // One refused request against the old version, one accepted against the server's.
    const auto updates = relay.reports("metadataUpdate");
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0]["result"], "version-mismatch");
    EXPECT_EQ(updates[0]["expectedVersion"], 1);
    EXPECT_EQ(updates[1]["result"], "success");
    EXPECT_EQ(updates[1]["expectedVersion"], 2);

    // What the server stores now: the other writer's document with our two modes, its unknown keys exact.
    const auto state = command({{"cmd", "inspect"}, {"session", id.toStdString()}});
    ASSERT_TRUE(state);
    const json stored = json::parse((*state)["metadata"].get<std::string>());
    EXPECT_EQ(stored["permissionMode"], "acceptEdits");
    EXPECT_EQ(stored["effortLevel"], "high");
    EXPECT_EQ(stored["modelMode"], "o3");
    EXPECT_EQ(stored["summary"]["text"], "另一端改过");
    const json& unknown = stored["writtenElsewhere"];
    ASSERT_TRUE(unknown["huge"].is_number_unsigned());
    EXPECT_EQ(unknown["huge"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE(unknown["one"].is_number_float());
    EXPECT_EQ(unknown["list"], json::parse("[1,2.5,null]"));
    EXPECT_EQ((*state)["metadataVersion"], 3);

    // The summary shows the new modes at once.
    EXPECT_TRUE(published([&](const SyncSnapshot& s) {
        const SessionSummary* session = findSession(s, id);
        return session && session->permissionMode == QStringLiteral("acceptEdits") &&
               session->effortLevel == QStringLiteral("high") && session->modelMode == QStringLiteral("o3");
    }));
    runTask(sync.stop());
}

// --- A cut connection: the client reconnects by itself and catches up what it missed

// Each way the relay can lose the socket, one after the other on one coordinator: while the socket is down
// the relay stores a message in the open session and a new session, which no push can bring; once the
// Socket.IO client has reconnected by itself, the coordinator's catch-up shows both.
TEST_F(ToolkitAfterACut, EveryReconnectionCatchesUpWhatTheOutageHid) {
    const struct {
        const char* mode;
        const char* reason;
    } cuts[] = {
        {"close", "transport close"}, // a WebSocket close
        {"reset", "transport close"}, // a TCP reset
        {"silence", "ping timeout"},  // nothing more arrives
    };
    seedAccount();
    const QString id = QStringLiteral("session-keyed");
    ASSERT_TRUE(addMessage(id, userText("开始")));
    SyncCoordinator& sync = startCoordinator();
    ASSERT_FALSE(HasFailure());
    QStringList texts = lineTexts(runTask(sync.openSession(id)));
    ASSERT_EQ(texts, QStringList{"开始"});

    qsizetype sessions = 2;
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.mode);
        seenStates.clear();
        auto states = realtime->connectionStates();
        const int handshakes = relay.count("handshake");
        const int disconnects = relay.count("disconnect");
        // The client's next handshake waits, so that the outage lasts until the relay has written.
        ASSERT_TRUE(command({{"cmd", "auth"}, {"answers", {{{"hold", true}}}}}));
        ASSERT_TRUE(command({{"cmd", "drop"}, {"mode", cut.mode}}));

        // Both ends have seen the socket go: nothing the relay writes now can reach the client.
        const std::string disconnected = std::string("disconnected(") + cut.reason + ")";
        ASSERT_TRUE(spinUntil([&] { return !distinctStates(states).empty(); }, patience));
        EXPECT_EQ(distinctStates(states).front(), disconnected);
        ASSERT_TRUE(spinUntil([&] { return relay.count("disconnect") > disconnects; }, patience));

        const QString text = QStringLiteral("断线时写下: ") + cut.mode;
        ASSERT_TRUE(addMessage(id, agentText(text.toUtf8().constData())));
        const std::string created = std::string("session-during-") + cut.mode;
        ASSERT_TRUE(command({{"cmd", "session"},
                             {"session", created},
                             {"metadata", {{"path", "/srv/" + created}, {"flavor", "claude"}}}}));
        const std::size_t catchUps = messageRequests(id).size();

        ASSERT_TRUE(spinUntil([&] { return relay.count("handshake") > handshakes; }, patience));
        ASSERT_TRUE(command({{"cmd", "releaseHandshakes"}}));

        texts << text;
        ASSERT_TRUE(timelineBecomes(sync, id, texts));
        ++sessions;
        const QString createdId = QString::fromStdString(created);
        EXPECT_TRUE(published([&](const SyncSnapshot& s) {
            const SessionSummary* session = findSession(s, createdId);
            return s.connection.isConnected() && s.sessions.size() == sessions && session &&
                   session->path == QString::fromStdString("/srv/" + created);
        })) << "the session created during the outage was never listed";
        EXPECT_EQ(distinctStates(states),
                  (std::vector<std::string>{disconnected, "connecting", "connected"}));
        // The message came by the catch-up from the open timeline's newest seq, not by a push.
        const auto requests = messageRequests(id);
        ASSERT_GT(requests.size(), catchUps);
        EXPECT_EQ(requests.back()["query"]["after_seq"], json(std::to_string(texts.size() - 1)));
    }
    runTask(sync.stop());
}
