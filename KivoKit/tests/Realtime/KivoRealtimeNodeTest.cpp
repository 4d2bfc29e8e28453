// The realtime client on our Socket.IO client against the npm socket.io 4 server (the fake relay, a Node
// child process); re-authentication logs in at the loopback REST relay. Acknowledgement time-outs,
// reconnection waits and re-authentication pauses run on a manual clock.

#include "RealtimeClientTestSupport.h"

#include "../API/ApiTestSupport.h"

#include "KivoKit/Auth/AuthSession.h"
#include "KivoKit/Auth/KivoAuth.h"
#include "KivoKit/Crypto/SessionEncryptor.h"
#include "KivoKit/Models/SessionCrypto.h"
#include "KivoKit/Realtime/SocketIO/SocketIOWebSocketClient.h"

#include "NodeRelay.h"

using namespace RealtimeTest;
using namespace std::chrono_literals;
using VantorTest::NodeRelay;
using VantorTest::runTask;
using VantorTest::spinUntil;

namespace {

// Here the network, the server and the Socket.IO client are real and only the client's timers are
// under control. Tests therefore wait for reports from the relay in real time and move the manual
// clock to make a time-out or a reconnection due.
class KivoRealtimeNode : public ::testing::Test {
protected:
    void SetUp() override {
        // The server pings often; our watchdog runs on the manual clock and never gives up on its own.
        QString error;
        if (!relay.start({.pingInterval = 50ms, .pingTimeout = 60000ms}, &error)) {
            // A machine without Node skips these tests; any other failure to start the relay is a
            // test failure.
            if (error.startsWith("node is not available"))
                GTEST_SKIP() << error.toStdString();
            FAIL() << error.toStdString();
        }
    }

    void make(std::shared_ptr<AuthSession> session = nullptr) {
        client = std::make_unique<KivoRealtime>(
            KivoRealtimeConfiguration(relay.url(), "config-token", "ios/1.0.0", "active", 5,
                                      std::move(session), diagnostics),
            std::make_shared<SocketIOWebSocketClientFactory>(clock), clock);
        // Subscribed at once, before anything can connect, because the stream does not replay
        // earlier states.
        states.emplace(client->connectionStates());
    }

    // Waits until the state stream has produced `expected` (and nothing else) since the last call.
    bool statesBecome(const QStringList& expected) {
        // Each drain removes what it returns, so the states are collected in seen across polls. A
        // surplus state makes the comparison fail, and success or mismatch empties seen for the
        // next call. After a time-out the collected states stay there.
        return spinUntil(
                   [&] {
                       seen << drainStates(*states);
                       return seen.size() >= expected.size();
                   },
                   15s) &&
               std::exchange(seen, {}) == expected;
    }

    void connected() {
        runTask(client->connect());
        ASSERT_TRUE(statesBecome({"connecting", "connected"}));
    }

    // Takes the command by value, so that the "cmd" entry can be added before it is sent.
    bool rule(json command) {
        command["cmd"] = "rule";
        return relay.request(std::move(command));
    }

    std::vector<json> clientEvents(const std::string& name) {
        std::vector<json> found;
        for (const auto& report : relay.reports("clientEvent"))
            if (report["name"] == name)
                found.push_back(report);
        return found;
    }

    NodeRelay relay;
    // The order of declaration matters. The diagnostics take their path from dir, and members are
    // destroyed in reverse order, so the client goes while the clock, the diagnostics and the
    // relay still exist.
    QTemporaryDir dir;
    KivoDiagnostics diagnostics{dir.filePath("diagnostics.json")};
    ManualClock clock;
    std::unique_ptr<KivoRealtime> client;
    std::optional<AsyncSubscription<RealtimeConnectionState>> states;
    QStringList seen;
};

} // namespace

TEST_F(KivoRealtimeNode, ConnectsWithTheAuthObjectSendsTheAppStateFirstAndAnswersPings) {
    make();
    connected();
    const auto handshake = relay.waitFor("handshake");
    ASSERT_TRUE(handshake);
    EXPECT_EQ((*handshake)["auth"], json::parse(R"({"token":"config-token","clientType":"user-scoped",
                                                   "kivoClient":"ios/1.0.0","appState":"active"})"));
    const std::string url = (*handshake)["url"];
    // The configured path has no slash at its end; the client adds one before the query.
    EXPECT_TRUE(url.starts_with("/v1/updates/?")) << url;

    const auto first = relay.waitFor("clientEvent");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["name"], "app-state");
    EXPECT_EQ((*first)["args"], json::parse(R"([{"state":"active"}])"));
    EXPECT_FALSE((*first)["ack"].get<bool>());

    // Several pongs, not one, show that the client keeps answering. With a ping every 50 ms this
    // takes only a moment.
    ASSERT_TRUE(spinUntil([&] { return relay.count("pong") >= 3; }, 15s));
    EXPECT_EQ(relay.count("disconnect"), 0);
    EXPECT_TRUE(drainStates(*states).isEmpty());
}

TEST_F(KivoRealtimeNode, EncryptedRPCsInteroperateWithNodesCiphers) {
    make();
    connected();
    const QByteArray dataKey(32, '\x5c');
    const QByteArray accountSecret(32, '\x2a');
    const struct {
        const char* name;
        std::shared_ptr<const SessionEncryptor> encryptor;
        json key;
    } cases[] = {
        {"data-key session (AES-GCM by Node's crypto)",
         std::make_shared<DataKeySessionEncryptor>(dataKey),
         {{"aesgcm", dataKey.toBase64().toStdString()}}},
        {"legacy session (secret box by tweetnacl)",
         std::make_shared<LegacySessionEncryptor>(accountSecret),
         {{"secretbox", accountSecret.toBase64().toStdString()}}},
    };
    // The check mark is outside ASCII, so the text survives only if both sides treat it as UTF-8.
    const QString params = QStringLiteral(R"({"id":"req-1","approved":true,"reason":"ok ✓"})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The relay gets the same key as the encryptor, opens the parameters with it and seals its
        // answer, so both directions of each cipher are covered.
        ASSERT_TRUE(rule({{"event", "rpc-call"}, {"reply", "sealed"}, {"key", c.key}}));
        const QByteArray answer = runTask(client->sessionRPC("sess-7", "permission", params, c.encryptor));
        // The answer is compared as parsed JSON, where spacing and the order of keys do not count.
        // The parameters the relay opened are compared below as exact text.
        EXPECT_EQ(json::parse(answer.toStdString()),
                  json::parse(R"({"method":"sess-7:permission","params":{"id":"req-1","approved":true,
                                  "reason":"ok ✓"}})"));
        const auto opened = relay.reports("rpcOpened").back();
        EXPECT_EQ(opened["method"], "sess-7:permission");
        EXPECT_EQ(opened["params"], params.toStdString());
    }

    // The call itself succeeds here, but its result is not an envelope that can be opened. The
    // caller therefore gets a SessionCryptoError, not a realtime error.
    ASSERT_TRUE(rule({{"event", "rpc-call"}, {"reply", {{{"ok", true}, {"result", "%%% not base64"}}}}}));
    auto failing = start(client->machineRPC("mach-1", "listDirectory", "{}", cases[0].encryptor));
    ASSERT_TRUE(spinUntil([&] { return failing->done; }, 15s));
    EXPECT_EQ(failing->errorAs<SessionCryptoError>(),
              SessionCryptoError(SessionCryptoError::unsupportedEnvelope));
    EXPECT_EQ(clientEvents("rpc-call").back()["args"][0]["method"], "mach-1:listDirectory");
}

TEST_F(KivoRealtimeNode, AnUnansweredCallTimesOutAndReleasesTheGate) {
    make();
    connected();
    ASSERT_TRUE(rule({{"event", "rpc-call"}, {"reply", nullptr}}));
    auto first = start(client->rpcCall("s1:slow", "cA=="));
    auto second = start(client->rpcCall("s1:fast", "cA=="));
    // Waits until the first call has reached the server before the rule changes; otherwise the new
    // rule could answer it and nothing would time out.
    ASSERT_TRUE(spinUntil([&] { return clientEvents("rpc-call").size() == 1; }, 15s));
    ASSERT_TRUE(rule({{"event", "rpc-call"}, {"reply", {{{"ok", true}, {"result", "done"}}}}}));
    EXPECT_EQ(clientEvents("rpc-call").size(), 1u);

    // Five seconds is the time-out given to the configuration in make(). Its end fails the first
    // call and lets the second one out, which the new rule answers.
    clock.advance(5s);
    ASSERT_TRUE(spinUntil([&] { return first->done && second->done; }, 15s));
    EXPECT_EQ(first->errorAs<KivoRealtimeError>(), KivoRealtimeError(KivoRealtimeError::rpcAckTimeout));
    EXPECT_EQ(second->value, "done");
    const auto calls = clientEvents("rpc-call");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]["args"][0]["method"], "s1:fast");
}

TEST_F(KivoRealtimeNode, ADroppedTransportReconnectsWithTheSameAuthObject) {
    make();
    connected();
    ASSERT_TRUE(relay.request({{"cmd", "drop"}, {"mode", "terminate"}}));
    // The wait for both states comes before the clock is moved, so that the reconnection is
    // already scheduled. One second is the first reconnection wait, and its end brings the second
    // "connecting".
    ASSERT_TRUE(statesBecome({"disconnected(transport close)", "connecting"}));
    clock.advance(1s);
    ASSERT_TRUE(statesBecome({"connecting", "connected"}));
    const auto handshakes = relay.reports("handshake");
    ASSERT_EQ(handshakes.size(), 2u);
    EXPECT_EQ(handshakes[1]["auth"], handshakes[0]["auth"]);
    // The new connection tells the server the app state again.
    EXPECT_TRUE(spinUntil([&] { return clientEvents("app-state").size() == 2; }, 15s));
}

TEST_F(KivoRealtimeNode, AServerDisconnectIsFinal) {
    make();
    connected();
    ASSERT_TRUE(relay.request({{"cmd", "disconnect"}}));
    ASSERT_TRUE(statesBecome({"disconnected(io server disconnect)"}));
    // Well past the longest reconnection wait, so a scheduled attempt would show up as a second
    // handshake.
    clock.advance(1min);
    settle();
    EXPECT_EQ(relay.count("handshake"), 1);
    EXPECT_TRUE(drainStates(*states).isEmpty());
}

TEST_F(KivoRealtimeNode, ARefusedTokenIsRenewedAtTheRestRelayAndTheClientReconnects) {
    VantorTest::FakeRelay rest;
    const auto session = AuthSession::create(Credentials{"token-0", QByteArray(32, '\x2a'), rest.url()},
                                             nullptr, KivoAuth(ApiTest::loopbackSession()));
    // Only one answer is lined up, so the first handshake is refused and the next one is accepted.
    ASSERT_TRUE(relay.request(
        {{"cmd", "auth"}, {"answers", {{{"reject", {{"message", "Invalid authentication token"}}}}}}}));
    make(session);
    runTask(client->connect());
    // The client goes on by itself from the refusal to the new connection, with no second
    // connect() and no movement of the clock.
    ASSERT_TRUE(statesBecome(
        {"connecting", "disconnected(Invalid authentication token)", "connecting", "connected"}));
    EXPECT_EQ(rest.loginCount(), 1);
    const auto handshakes = relay.reports("handshake");
    ASSERT_EQ(handshakes.size(), 2u);
    EXPECT_EQ(handshakes[0]["auth"]["token"], "token-0");
    // The login gave a new token, and the second handshake carries it. A dropped transport, by
    // contrast, reconnects with its old payload.
    EXPECT_EQ(handshakes[1]["auth"]["token"], "token-1");
    EXPECT_EQ(handshakes[1]["auth"]["clientType"], "user-scoped");
}
