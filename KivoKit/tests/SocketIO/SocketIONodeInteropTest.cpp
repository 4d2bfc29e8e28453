// Our Socket.IO client against the npm socket.io 4 server (the fake relay, a Node child process).

#include "SocketIOTestSupport.h"

#include "KivoKit/Realtime/SocketIO/SocketIOWebSocketClient.h"
#include "KivoKit/Support/Clock.h"
#include "NodePeer.h"
#include "NodeRelay.h"

#include <memory>

using namespace KivoKit;
using namespace SocketIOTest;
using namespace std::chrono_literals;
using VantorTest::NodeRelay;

namespace {

// Gives each test its own relay process, started in SetUp, and a recorder for what the client
// raises. Tests steer the server with request() and read what it saw from its reports, so both
// ends of the connection can be compared. The client's timers run on the manual clock unless a
// test passes another one, while the relay always runs in real time.
class SocketIONodeInterop : public ::testing::Test {
protected:
    // A skip or fatal failure raised in here keeps the test body from running, so tests can rely
    // on a started relay.
    void SetUp() override { startRelay({}); }

    void startRelay(NodeRelay::Options options) {
        // A machine without the npm package skips these tests instead of failing them; the text in
        // missing says why.
        if (const auto missing = VantorTest::nodePeerMissing({QStringLiteral("socket.io")}))
            GTEST_SKIP() << *missing;
        // Replaces a relay that is already running, which lets a test start again with its own
        // ping settings.
        relay = std::make_unique<NodeRelay>();
        QString error;
        if (!relay->start(options, &error)) {
            // Only a missing node is a reason to skip. Other start errors are real failures and
            // must not be hidden by a skip.
            if (error.startsWith("node is not available"))
                GTEST_SKIP() << error.toStdString();
            FAIL() << error.toStdString();
        }
    }

    // Takes the clock as a parameter because the ping test needs real time. The client is not
    // connected yet, so a test can act on it first.
    std::unique_ptr<SocketIOWebSocketClient> makeClient(Clock& withClock) {
        SocketIOOptions options;
        options.path = "/v1/updates";
        auto client = std::make_unique<SocketIOWebSocketClient>(relay->url(), options, withClock);
        recorder.attach(*client, {"update", "ephemeral"});
        return client;
    }

    std::unique_ptr<SocketIOWebSocketClient> connectedClient(const json& auth) {
        auto client = makeClient(clock);
        client->connect(auth);
        EXPECT_TRUE(spinUntil([&] { return recorder.count("connect") == 1; }));
        return client;
    }

    // Refused handshakes are counted too, so a count that stays at 1 shows that the client did not
    // try again.
    int handshakes() const { return relay->count("handshake"); }

    const json auth = {{"token", "token-1"},
                       {"clientType", "user-scoped"},
                       {"kivoClient", "ios/1.0.0"},
                       {"appState", "active"}};
    std::unique_ptr<NodeRelay> relay;
    ManualClock clock;
    Recorder recorder;
};

} // namespace

TEST_F(SocketIONodeInterop, HandshakeCarriesTheAuthObjectOnTheTrailingSlashPath) {
    auto client = connectedClient(auth);
    EXPECT_EQ(client->status(), SocketIOStatus::connected);
    // The report comes from another process, so it is awaited rather than expected to be there as
    // soon as the client is connected.
    const auto handshake = relay->waitFor("handshake");
    ASSERT_TRUE(handshake);
    EXPECT_EQ((*handshake)["auth"], auth);
    const std::string url = (*handshake)["url"];
    // The question mark directly after the slash proves that the client added the trailing slash
    // to "/v1/updates".
    EXPECT_TRUE(url.starts_with("/v1/updates/?")) << url;
    EXPECT_EQ((*handshake)["query"]["EIO"], "4");
    EXPECT_EQ((*handshake)["query"]["transport"], "websocket");
    // The server's CONNECT answer carries its socket id.
    EXPECT_EQ(recorder.last("connect")->items.at(0)["sid"], (*handshake)["socket"]);
}

TEST_F(SocketIONodeInterop, EveryPingIsAnsweredWithAPong) {
    // The server pings every 40 ms and drops a client whose pong does not come; our watchdog runs on the real
    // clock here, with room for a loaded machine.
    startRelay({.pingInterval = 40ms, .pingTimeout = 2000ms});
    // The relay's pings follow real time, so the client's watchdog must do the same. A manual
    // clock would stand still and never test it.
    auto client = makeClient(Clock::system());
    client->connect(auth);
    // Five pongs at a ping every 40 ms take about 200 ms, enough to show that answering goes on
    // beyond the first ping.
    ASSERT_TRUE(spinUntil([&] { return relay->count("pong") >= 5; }));
    EXPECT_EQ(relay->count("disconnect"), 0);
    EXPECT_EQ(client->status(), SocketIOStatus::connected);
    EXPECT_EQ(recorder.names(), std::vector<std::string>{"connect"});
}

TEST_F(SocketIONodeInterop, ServerEventsArriveInOrderWithAllTheirItems) {
    auto client = connectedClient(auth);
    // The null in third place has to arrive as an item of its own and must not be dropped.
    ASSERT_TRUE(
        relay->request({{"cmd", "emit"}, {"event", "update"}, {"args", {{{"seq", 1}}, "second", nullptr}}}));
    ASSERT_TRUE(
        relay->request({{"cmd", "emit"}, {"event", "ephemeral"}, {"args", {{{"type", "activity"}}}}}));
    // An event without arguments gives an empty item list, which is checked at index 3 below.
    ASSERT_TRUE(relay->request({{"cmd", "emit"}, {"event", "update"}, {"args", json::array()}}));
    // The "connect" event and the three server events.
    ASSERT_TRUE(spinUntil([&] { return recorder.events.size() == 4; }));
    EXPECT_EQ(recorder.names(),
              (std::vector<std::string>{"connect", "on:update", "on:ephemeral", "on:update"}));
    EXPECT_EQ(recorder.events[1].items, json::parse(R"([{"seq":1},"second",null])"));
    EXPECT_EQ(recorder.events[3].items, json::array());
}

TEST_F(SocketIONodeInterop, AcknowledgedEventsAndNoAck) {
    // The rules tell the relay how to acknowledge each event name. They are set before the client
    // connects, so they are in place for the first emit.
    ASSERT_TRUE(relay->request(
        {{"cmd", "rule"}, {"event", "rpc-call"}, {"reply", {{{"ok", true}, {"result", "cmVzdWx0"}}}}}));
    ASSERT_TRUE(relay->request({{"cmd", "rule"}, {"event", "echo"}, {"reply", "echo"}}));
    // A null reply means that the relay never acknowledges this event, which leaves it to the
    // client's time-out.
    ASSERT_TRUE(relay->request({{"cmd", "rule"}, {"event", "update-metadata"}, {"reply", nullptr}}));
    auto client = connectedClient(auth);

    client->emitEventWithAck("rpc-call", {{"method", "s1:abort"}, {"params", "cGFyYW1z"}}, 5s,
                             recorder.ackInto("rpc"));
    // The umlaut and the fraction check that text and numbers survive the way to the server and
    // back.
    client->emitEventWithAck("echo", {{"text", "ü"}, {"n", 1.5}}, 5s, recorder.ackInto("echo"));
    client->emitEventWithAck("update-metadata", {{"sid", "s1"}}, 5s, recorder.ackInto("metadata"));
    ASSERT_TRUE(spinUntil([&] { return recorder.count("ack:rpc") + recorder.count("ack:echo") == 2; }));
    EXPECT_EQ(recorder.last("ack:rpc")->items, json::parse(R"([{"ok":true,"result":"cmVzdWx0"}])"));
    EXPECT_EQ(recorder.last("ack:echo")->items, json::parse(R"([{"text":"ü","n":1.5}])"));

    // Proves that the server got the event and was asked for an acknowledgement. The "NO ACK"
    // below is then due to the missing answer and not to a lost event.
    const auto received = relay->waitFor(
        [](const json& r) { return r["event"] == "clientEvent" && r["name"] == "update-metadata"; });
    ASSERT_TRUE(received);
    EXPECT_TRUE((*received)["ack"].get<bool>());
    EXPECT_EQ(recorder.count("ack:metadata"), 0);
    // Moves the manual clock only, so the 5 s time-out costs no real waiting.
    clock.advance(5s);
    ASSERT_TRUE(spinUntil([&] { return recorder.count("ack:metadata") == 1; }));
    EXPECT_EQ(recorder.last("ack:metadata")->items, json::array({"NO ACK"}));

    // A plain event asks for no acknowledgement.
    client->emitEvent("app-state", {{"state", "background"}});
    const auto appState =
        relay->waitFor([](const json& r) { return r["event"] == "clientEvent" && r["name"] == "app-state"; });
    ASSERT_TRUE(appState);
    EXPECT_EQ((*appState)["args"], json::parse(R"([{"state":"background"}])"));
    EXPECT_FALSE((*appState)["ack"].get<bool>());
}

TEST_F(SocketIONodeInterop, DroppedTransportReconnectsWithTheSameAuth) {
    auto client = connectedClient(auth);
    // Two ways for the server to end the connection; the client must report both as "transport
    // close".
    for (const char* mode : {"terminate", "close"}) {
        SCOPED_TRACE(mode);
        // The counts carry over from round to round, so each round compares with its own start.
        const int connects = recorder.count("connect");
        const int reconnects = recorder.count("reconnect");
        ASSERT_TRUE(relay->request({{"cmd", "drop"}, {"mode", mode}}));
        ASSERT_TRUE(spinUntil([&] { return recorder.count("reconnect") == reconnects + 1; }));
        // Each loss raises one "disconnect" and one "reconnect", so both counts stay equal: 1
        // after the first round and 2 after the second.
        EXPECT_EQ(recorder.count("disconnect"), reconnects + 1);
        EXPECT_EQ(recorder.last("disconnect")->items, json::array({"transport close"}));
        EXPECT_EQ(client->status(), SocketIOStatus::connecting);
        // 1 s is enough in the second round too, because the successful reconnection has reset the
        // wait.
        clock.advance(1s);
        ASSERT_TRUE(spinUntil([&] { return recorder.count("connect") == connects + 1; }));
        EXPECT_EQ(client->status(), SocketIOStatus::connected);
    }
    const auto handshakes = relay->reports("handshake");
    // The first connection and one for each of the two drops. All three must carry the same auth
    // object.
    ASSERT_EQ(handshakes.size(), 3u);
    for (const auto& handshake : handshakes)
        EXPECT_EQ(handshake["auth"], auth);
    EXPECT_EQ(recorder.count("error"), 0);
}

TEST_F(SocketIONodeInterop, ServerDisconnectIsFinal) {
    auto client = connectedClient(auth);
    ASSERT_TRUE(relay->request({{"cmd", "disconnect"}}));
    ASSERT_TRUE(spinUntil([&] { return recorder.count("disconnect") == 1; }));
    EXPECT_EQ(recorder.last("disconnect")->items, json::array({"io server disconnect"}));
    EXPECT_EQ(client->status(), SocketIOStatus::disconnected);
    // A reconnection would have started after 1 s; 30 s leave room for several.
    clock.advance(30s);
    settle();
    EXPECT_EQ(recorder.count("reconnectAttempt"), 0);
    EXPECT_EQ(handshakes(), 1);
}

TEST_F(SocketIONodeInterop, RefusedAuthIsAConnectErrorWithoutRetry) {
    // The list has a single answer, used up by the first handshake. The later connect() is
    // therefore accepted.
    ASSERT_TRUE(relay->request(
        {{"cmd", "auth"},
         {"answers",
          {{{"reject", {{"message", "Invalid authentication token"}, {"data", {{"code", 401}}}}}}}}}));
    auto client = makeClient(clock);
    client->connect(auth);
    ASSERT_TRUE(spinUntil([&] { return recorder.count("error") == 1; }));
    EXPECT_EQ(recorder.last("error")->items,
              json::parse(R"([{"message":"Invalid authentication token","data":{"code":401}}])"));
    EXPECT_EQ(client->status(), SocketIOStatus::disconnected);
    clock.advance(30s);
    settle();
    // The server saw one handshake, so the refusal did not lead to a retry.
    EXPECT_EQ(handshakes(), 1);

    // A new connect() with a new token goes through.
    client->connect(json{{"token", "token-2"}});
    ASSERT_TRUE(spinUntil([&] { return recorder.count("connect") == 1; }));
    EXPECT_EQ(relay->reports("handshake").back()["auth"], (json{{"token", "token-2"}}));
}

TEST_F(SocketIONodeInterop, NotConnectedEmitsNeverReachTheServer) {
    ASSERT_TRUE(relay->request({{"cmd", "auth"}, {"answers", {{{"reject", {{"message", "no"}}}}}}}));
    auto client = makeClient(clock);
    client->emitEvent("app-state", {{"state", "active"}});
    client->connect(auth);
    client->emitEvent("app-state", {{"state", "active"}}); // still connecting
    // Two emits while not connected and the refused handshake make three errors.
    ASSERT_TRUE(spinUntil([&] { return recorder.count("error") == 3; }));
    // The one rejection is used up, so this attempt succeeds on the same client.
    client->connect(auth);
    ASSERT_TRUE(spinUntil([&] { return recorder.count("connect") == 1; }));
    client->emitEvent("after", json::object());
    ASSERT_TRUE(relay->waitFor("clientEvent"));
    // Events arrive in the order they were sent, so an earlier emit that had been kept back would
    // be reported ahead of "after".
    ASSERT_EQ(relay->count("clientEvent"), 1);
    EXPECT_EQ(relay->reports("clientEvent").front()["name"], "after");
}

TEST_F(SocketIONodeInterop, RemoveAllHandlersDropsAPendingAcknowledgement) {
    // With hold set, the relay keeps its acknowledgement back until releaseAcks, so the handlers
    // can be removed in between.
    ASSERT_TRUE(
        relay->request({{"cmd", "rule"}, {"event", "rpc-call"}, {"reply", {"late"}}, {"hold", true}}));
    auto client = connectedClient(auth);
    client->emitEventWithAck("rpc-call", json::object(), 0ms, recorder.ackInto("rpc"));
    // The event must have reached the relay, or there would be no held answer to release.
    ASSERT_TRUE(relay->waitFor("clientEvent"));
    client->removeAllHandlers();
    // The server answers now; a plain event after it shows that the answer has arrived.
    ASSERT_TRUE(relay->request({{"cmd", "releaseAcks"}, {"event", "rpc-call"}}));
    // Registered after removeAllHandlers(), which clears what was there but leaves the client
    // usable for new handlers.
    client->on("marker", [this](const SocketIOItems& items) { recorder.add("on:marker", items); });
    ASSERT_TRUE(relay->request({{"cmd", "emit"}, {"event", "marker"}}));
    ASSERT_TRUE(spinUntil([&] { return recorder.count("on:marker") == 1; }));
    EXPECT_EQ(recorder.count("ack:rpc"), 0);
}
