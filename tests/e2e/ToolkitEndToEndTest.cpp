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
        ASSERT_TRUE(relay.start({}, &error)) << error.toStdString();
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

    NodeRelay relay;
    QTemporaryDir folder;
    SyncTest::ScriptedPath path;
    std::shared_ptr<KivoRealtime> realtime;
    std::unique_ptr<SyncCoordinator> coordinator;
    std::optional<SyncSnapshotStream> stream;
    std::optional<SyncSnapshot> last;
};

} // namespace

TEST_F(ToolkitEndToEnd, startsListsTheAccountOpensWhatNodeSealedAndStops) {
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
    EXPECT_EQ(keyed->agent, SyncAgent::Codex);
    EXPECT_EQ(keyed->permissionMode, QStringLiteral("default"));
    EXPECT_EQ(keyed->modelMode, QStringLiteral("gpt-5"));
    EXPECT_EQ(keyed->pendingApprovalCount, 1);
    EXPECT_FALSE(keyed->resumeUnavailableReason.has_value());
    const SessionSummary* legacy = findSession(*last, QStringLiteral("session-legacy"));
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->path, QStringLiteral("/home/old"));
    EXPECT_EQ(legacy->agent, SyncAgent::Claude);

    const MachineSummary& machine = last->machines.front();
    EXPECT_EQ(machine.id, QStringLiteral("machine-1"));
    EXPECT_EQ(machine.displayName, QStringLiteral("构建机"));
    EXPECT_EQ(machine.cliVersion, QStringLiteral("1.4.0"));
    EXPECT_TRUE(machine.isOnline);
    EXPECT_TRUE(machine.resumeRPCAvailable);

    ASSERT_EQ(last->approvals.size(), 1);
    EXPECT_EQ(last->approvals.front().id, QStringLiteral("request-1"));
    EXPECT_EQ(last->approvals.front().tool, QStringLiteral("Bash"));
    EXPECT_EQ(last->approvals.front().status, ApprovalSummaryStatus::Pending);

    // Stop: offline, and the relay sees the socket go.
    runTask(sync.stop());
    EXPECT_TRUE(published([](const SyncSnapshot& s) { return s.connection.isOffline(); }));
    EXPECT_TRUE(relay.waitFor("disconnect", patience));
    EXPECT_EQ(last->sessions.size(), 2); // the lists stay while offline
}
