// Our Socket.IO client against a scripted Engine.IO server on loopback (a QWebSocketServer that the test
// drives frame by frame), with every timer on a manual clock.

#include "SocketIOTestSupport.h"

#include "KivoKit/Realtime/SocketIO/SocketIOWebSocketClient.h"
#include "KivoKit/Support/Clock.h"

#include <QHostAddress>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>

using namespace KivoKit;
using namespace SocketIOTest;
using namespace std::chrono_literals;

namespace {

// Builds the Engine.IO open frame: the type digit 0 followed by the JSON handshake. Both values
// are milliseconds, and the chained arg calls fill %1 first and then %2. openPacket(1000, 500)
// gives the client a silence window of 1500 ms.
QString openPacket(int pingInterval, int pingTimeout) {
    return QString(
               R"(0{"sid":"engine-1","upgrades":[],"pingInterval":%1,"pingTimeout":%2,"maxPayload":1000000})")
        .arg(pingInterval)
        .arg(pingTimeout);
}

// One WebSocket server on 127.0.0.1. By default it plays a well-behaved Socket.IO server: it sends the open
// packet and answers the namespace CONNECT with 40{"sid":...}.
class ScriptedServer {
public:
    // One accepted connection and the text frames it has sent, in order of arrival. The signal
    // handlers share ownership of it, so it stays at one address while the peers vector grows, and
    // closed can still be read after the connection has ended.
    struct Peer {
        QWebSocket* socket = nullptr;
        QUrl requestUrl;
        std::vector<QString> received;
        bool closed = false;
    };

    // Port 0 lets the system pick a free port, which url() then reads back. The handlers read the
    // public settings when a connection or frame arrives, so a test can change them between
    // connections.
    ScriptedServer() {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QWebSocketServer::newConnection, [this] {
            // One signal may stand for several waiting connections, so the loop takes them until
            // the server returns null.
            while (QWebSocket* socket = m_server.nextPendingConnection()) {
                auto peer = std::make_shared<Peer>();
                peer->socket = socket;
                peer->requestUrl = socket->requestUrl();
                // Stored before the refusal check below, so a refused connection also takes an
                // index and becomes latest().
                peers.push_back(peer);
                QObject::connect(socket, &QWebSocket::textMessageReceived, [this, peer](const QString& text) {
                    peer->received.push_back(text);
                    // The frame is recorded before the answer goes out, so a test that has seen
                    // "connect" finds the CONNECT frame in received. The sid uses the number of
                    // connections accepted so far: the first peer gets "socket-1".
                    if (connectNamespace && text.startsWith("40"))
                        peer->socket->sendTextMessage(R"(40{"sid":"socket-)" + QString::number(peers.size()) +
                                                      "\"}");
                });
                QObject::connect(socket, &QWebSocket::disconnected, [peer] { peer->closed = true; });
                // The WebSocket has been accepted by now. Cutting it before the open packet makes
                // the attempt fail on the client's side without a namespace ever being joined.
                if (refuseConnections) {
                    socket->abort();
                    continue;
                }
                // Goes out unasked, because in Engine.IO the server speaks first. With sendOpen
                // off the client is left waiting on an open WebSocket.
                if (sendOpen)
                    socket->sendTextMessage(open);
            }
        });
    }
    // The sockets are children of m_server, which would delete them too. Deleting them here,
    // before the members are destroyed, takes them off its list and keeps the raw pointers in
    // peers from outliving their sockets.
    ~ScriptedServer() {
        for (auto& peer : peers)
            delete peer->socket;
    }

    // Uses the http scheme on purpose: turning it into ws is the client's work.
    QUrl url() const { return QUrl(QString("http://127.0.0.1:%1").arg(m_server.serverPort())); }
    // at() throws when no connection with this index has arrived yet, so wait for the peer first.
    Peer& peer(std::size_t i = 0) { return *peers.at(i); }
    // Needs at least one connection, since back() on an empty vector is undefined. After refused
    // attempts this is the newest attempt, not the last one that worked.
    Peer& latest() { return *peers.back(); }
    void send(const QString& frame, std::size_t i = 0) { peer(i).socket->sendTextMessage(frame); }
    bool waitForPeers(std::size_t n) {
        return spinUntil([&] { return peers.size() >= n; });
    }
    // Looks for an exact match among all frames received so far, not just the newest. A frame that
    // was already sent once therefore matches immediately.
    bool waitForFrame(const QString& frame, std::size_t i = 0) {
        return spinUntil([&] {
            if (peers.size() <= i)
                return false;
            // Fetched again on every poll, because the peer may appear only while the wait is
            // running.
            const auto& received = peers[i]->received;
            return std::find(received.begin(), received.end(), frame) != received.end();
        });
    }

    // 25000 + 20000 ms: tests that keep this packet can advance the clock by less than 45 s
    // without a ping timeout.
    QString open = openPacket(25000, 20000);
    bool sendOpen = true;
    bool connectNamespace = true;
    bool refuseConnections = false;
    // In order of connection and never shortened, so an index keeps its meaning for the whole test
    // and the size tells how many connections were made.
    std::vector<std::shared_ptr<Peer>> peers;

private:
    QWebSocketServer m_server{"scripted", QWebSocketServer::NonSecureMode};
};

// The path has no trailing slash. The client adds it, as the handshake test checks with
// "/v1/updates/".
SocketIOOptions options() {
    SocketIOOptions o;
    o.path = "/v1/updates";
    return o;
}

// Holds what a client refers to. Tests keep the client in a local variable, so it is destroyed
// before the clock, server and recorder here. The clock moves only when a test advances it, while
// the frames travel over real sockets; that is why tests mix advance() with spinUntil().
class SocketIOClientTest : public ::testing::Test {
protected:
    // A client of the server, connected to the namespace.
    std::unique_ptr<SocketIOWebSocketClient> connectedClient(const json& auth = json{{"token", "t"}}) {
        auto client = std::make_unique<SocketIOWebSocketClient>(server.url(), options(), clock);
        // Attached before connect() so that the first event is not missed. Server events are
        // recorded with the prefix "on:", which keeps a server event "error" apart from the
        // client's own.
        recorder.attach(*client, {"update", "error"});
        client->connect(auth);
        // Expects exactly one "connect", so a test that calls this again must clear the recorder
        // first. It is an EXPECT because the ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(spinUntil([&] { return recorder.count("connect") == 1; }));
        return client;
    }

    ManualClock clock;
    ScriptedServer server;
    Recorder recorder;
};

} // namespace

TEST(SocketIOHandshakeUrl, MapsTheEndpointToTheWebSocketPath) {
    struct Case {
        const char* endpoint;
        const char* path;
        const char* expected; // "" for invalid
    };
    // The path and query of the endpoint are dropped, http becomes ws and https becomes wss, and a
    // port that was written out stays, even 443. The option's path gets a slash on both sides
    // where one is missing: "v1/updates/" and "/v1/updates" end up the same.
    const Case cases[] = {
        {"https://api.example.com", "/v1/updates",
         "wss://api.example.com/v1/updates/?EIO=4&transport=websocket"},
        {"http://127.0.0.1:8080/ignored/base?x=1", "/v1/updates",
         "ws://127.0.0.1:8080/v1/updates/?EIO=4&transport=websocket"},
        {"HTTPS://API.Example.com:443", "v1/updates/",
         "wss://api.example.com:443/v1/updates/?EIO=4&transport=websocket"},
        {"wss://h", "/socket.io", "wss://h/socket.io/?EIO=4&transport=websocket"},
        {"http://[::1]:9000", "/v1/updates", "ws://[::1]:9000/v1/updates/?EIO=4&transport=websocket"},
        {"ftp://h", "/v1/updates", ""},
        {"file:///tmp/x", "/v1/updates", ""},
        {"http://", "/v1/updates", ""},
    };
    for (const auto& c : cases) {
        // An endpoint that cannot be used gives an empty URL, which prints as "" and so matches
        // the expected text of the last three cases.
        const QUrl url = SocketIOWebSocketClient::handshakeUrl(QUrl(c.endpoint), c.path);
        EXPECT_EQ(url.toString(QUrl::FullyEncoded).toStdString(), c.expected) << c.endpoint;
    }
}

TEST_F(SocketIOClientTest, HandshakeSendsTheAuthObjectAndConnects) {
    // Built by hand rather than with connectedClient(), because the states before and during the
    // connection are checked too.
    SocketIOWebSocketClient client(server.url(), options(), clock);
    recorder.attach(client);
    EXPECT_EQ(client.status(), SocketIOStatus::notConnected);
    client.connect(json{{"token", "secret"}, {"clientType", "user-scoped"}});
    // The status changes inside connect() itself; no event has been processed yet.
    EXPECT_EQ(client.status(), SocketIOStatus::connecting);
    ASSERT_TRUE(spinUntil([&] { return recorder.count("connect") == 1; }));
    EXPECT_EQ(client.status(), SocketIOStatus::connected);
    EXPECT_EQ(server.peer().requestUrl.path(), "/v1/updates/");
    EXPECT_EQ(server.peer().requestUrl.query(), "EIO=4&transport=websocket");
    ASSERT_FALSE(server.peer().received.empty());
    // mid(2) cuts off the "40" and leaves the auth JSON. Comparing parsed values keeps the order
    // of the keys out of the test.
    EXPECT_EQ(json::parse(server.peer().received.front().mid(2).toStdString()),
              (json{{"token", "secret"}, {"clientType", "user-scoped"}}));
    EXPECT_EQ(server.peer().received.front().left(2), "40");
    EXPECT_EQ(recorder.last("connect")->items, json::array({{{"sid", "socket-1"}}}));

    // Connecting again while connected does nothing.
    client.connect(json{{"token", "other"}});
    // Gives a wrongly opened second connection the chance to show up before the count is checked.
    settle();
    EXPECT_EQ(server.peers.size(), 1u);
}

TEST_F(SocketIOClientTest, AnswersEveryPingAtOnceAndDeliversEvents) {
    auto client = connectedClient();
    server.send("2");
    // A ping may carry a payload, and the pong has to repeat it: "2probe" is answered with
    // "3probe".
    server.send("2probe");
    server.send(R"(42["update",{"seq":1},"second item"])");
    server.send(R"(42/admin,["update",{"seq":99}])"); // another namespace: not ours
    server.send(R"(42["error",{"message":"server says"}])");
    server.send("6"); // noop
    ASSERT_TRUE(server.waitForFrame("3probe"));
    // Frames keep their order, so once this event is here, the update and the frame for /admin
    // before it have been handled as well.
    ASSERT_TRUE(spinUntil([&] { return recorder.count("on:error") == 1; }));
    // Index 0 is the CONNECT frame, so the first pong is at index 1.
    EXPECT_EQ(server.peer().received.at(1), "3");
    ASSERT_EQ(recorder.count("on:update"), 1);
    EXPECT_EQ(recorder.last("on:update")->items, json::parse(R"([{"seq":1},"second item"])"));
    // A server event named "error" is not the client's own Error event.
    EXPECT_EQ(recorder.count("error"), 0);
    EXPECT_EQ(client->status(), SocketIOStatus::connected);
}

TEST_F(SocketIOClientTest, SilenceBeyondPingIntervalPlusTimeoutLosesTheTransport) {
    // 1000 + 500 ms: the transport counts as lost after 1500 ms without a frame.
    server.open = openPacket(1000, 500);
    auto client = connectedClient();
    // Any frame counts as life.
    for (int i = 0; i < 3; ++i) {
        // 1400 ms is inside the window, but two such steps make 2800 ms. The connection survives
        // the loop only if every ping starts the window again.
        clock.advance(1400ms);
        settle();
        server.send("2");
        // One CONNECT frame plus i + 1 pongs makes 2 + i. Waiting for the pong shows that the
        // client has handled the ping; otherwise the next advance could overtake it.
        ASSERT_TRUE(spinUntil([&] { return server.peer().received.size() >= std::size_t(2 + i); }));
    }
    EXPECT_EQ(client->status(), SocketIOStatus::connected);

    // One millisecond short of the window, counted from the last ping. The next step of 1 ms
    // reaches exactly 1500.
    clock.advance(1499ms);
    settle();
    EXPECT_EQ(recorder.count("reconnect"), 0);
    clock.advance(1ms);
    ASSERT_TRUE(spinUntil([&] { return recorder.count("reconnect") == 1; }));
    EXPECT_EQ(recorder.last("reconnect")->items, json::array({"ping timeout"}));
    // Silence is reported as the reason of the loss, not as an error.
    EXPECT_EQ(recorder.count("error"), 0);
    EXPECT_EQ(client->status(), SocketIOStatus::connecting);
    EXPECT_TRUE(spinUntil([&] { return server.peer().closed; }));
}

// Reconnection waits 1, 2, 4, 5, 5 s before its attempts, raises Reconnect once, reuses the auth object, and
// starts over at 1 s after a success.
TEST_F(SocketIOClientTest, ReconnectsWithDoublingWaitsAndTheSameAuth) {
    auto client = connectedClient(json{{"token", "t1"}, {"appState", "active"}});
    // Set before the cut, so that the attempts that follow are already refused.
    server.refuseConnections = true;
    server.peer().socket->abort();
    ASSERT_TRUE(spinUntil([&] { return recorder.count("reconnect") == 1; }));
    EXPECT_EQ(recorder.last("reconnect")->items, json::array({"transport close"}));
    EXPECT_EQ(client->status(), SocketIOStatus::connecting);

    // The wait doubles from 1 s and is capped: after 4 s would come 8 s, but it stays at 5 s.
    const std::chrono::milliseconds waits[] = {1000ms, 2000ms, 4000ms, 5000ms, 5000ms};
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        // Stops 1 ms before the attempt is due, which proves that it does not start early; the 1
        // ms below then triggers it.
        clock.advance(waits[attempt - 1] - 1ms);
        settle();
        EXPECT_EQ(recorder.count("reconnectAttempt"), attempt - 1);
        clock.advance(1ms);
        ASSERT_TRUE(spinUntil([&] { return recorder.count("reconnectAttempt") == attempt; }));
        EXPECT_EQ(recorder.last("reconnectAttempt")->items, json::array({attempt}));
        // The refused attempt reports an error and waits for the next one.
        ASSERT_TRUE(spinUntil([&] { return recorder.count("error") == attempt; }));
        EXPECT_EQ(client->status(), SocketIOStatus::connecting);
    }

    server.refuseConnections = false;
    // The sixth attempt also waits the capped 5 s, and this one is accepted.
    clock.advance(5000ms);
    ASSERT_TRUE(spinUntil([&] { return recorder.count("connect") == 2; }));
    EXPECT_EQ(client->status(), SocketIOStatus::connected);
    EXPECT_EQ(recorder.count("reconnect"), 1);  // once per loss, never after the success
    EXPECT_EQ(recorder.count("disconnect"), 1); // the loss, not each refused attempt
    // latest() is the accepted connection; the five refused ones lie before it in peers.
    EXPECT_EQ(json::parse(server.latest().received.front().mid(2).toStdString()),
              (json{{"token", "t1"}, {"appState", "active"}}));

    server.latest().socket->abort();
    ASSERT_TRUE(spinUntil([&] { return recorder.count("reconnect") == 2; }));
    clock.advance(999ms);
    settle();
    // Five refused attempts and the one that succeeded. 999 ms after the new loss there must be no
    // seventh.
    EXPECT_EQ(recorder.count("reconnectAttempt"), 6);
    clock.advance(1ms);
    // Connecting after 1000 ms in total shows that the success has set the wait back from 5 s to 1
    // s.
    ASSERT_TRUE(spinUntil([&] { return recorder.count("connect") == 3; }));
}

// A connection that was up and is lost raises Disconnect with the loss's reason before it reconnects by
// itself: Reconnect once, then the pending acknowledgements end, then the next attempt connects.
TEST_F(SocketIOClientTest, ALostConnectionRaisesDisconnectWithItsReasonBeforeReconnecting) {
    // Looks up latest() when it is called, so each case acts on its own connection although the
    // server keeps the earlier ones.
    const auto frame = [this](const char* text) {
        server.latest().socket->sendTextMessage(text);
    };
    const struct {
        const char* name;
        std::function<void()> lose;
        const char* reason;
        bool protocolError; // reported as an Error first
    } cases[] = {
        {"WebSocket close", [this] { server.latest().socket->close(); }, "transport close", false},
        {"TCP cut", [this] { server.latest().socket->abort(); }, "transport close", false},
        {"engine close packet", [&] { frame("1"); }, "transport close", false},
        {"silence beyond the ping window", [this] { clock.advance(45s); }, "ping timeout", false},
        {"protocol error", [&] { frame("4x"); }, "parse error", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous client was destroyed at the end of its round. Clearing here lets the counts
        // and connectedClient() start from zero, while the server and the clock carry on.
        recorder.events.clear();
        auto client = connectedClient();
        client->emitEventWithAck("rpc-call", json::object(), 0ms, recorder.ackInto("rpc"));
        // The CONNECT frame and the event. The loss must come after the event has left, so that an
        // acknowledgement is really pending.
        ASSERT_TRUE(spinUntil([&] { return server.latest().received.size() == 2; }));
        // For the silence case this advances 45 s, exactly the 25000 + 20000 ms of the default
        // open packet.
        c.lose();
        ASSERT_TRUE(spinUntil([&] { return recorder.count("ack:rpc") == 1; }));
        std::vector<std::string> expected{"connect", "disconnect", "reconnect", "ack:rpc"};
        // For a protocol error the order becomes connect, error, disconnect, reconnect, ack:rpc:
        // the error comes ahead of the loss it causes.
        if (c.protocolError)
            expected.insert(expected.begin() + 1, "error");
        EXPECT_EQ(recorder.names(), expected);
        EXPECT_EQ(recorder.last("disconnect")->items, json::array({c.reason}));
        EXPECT_EQ(recorder.last("reconnect")->items, json::array({c.reason}));
        EXPECT_EQ(recorder.last("ack:rpc")->items, json::array({"NO ACK"}));
        EXPECT_EQ(client->status(), SocketIOStatus::connecting);

        // Each case has a new client, so its first wait is 1 s.
        clock.advance(1s);
        ASSERT_TRUE(spinUntil([&] { return recorder.count("connect") == 2; }));
        EXPECT_EQ(client->status(), SocketIOStatus::connected);
        EXPECT_EQ(recorder.count("disconnect"), 1);
    }
}

TEST_F(SocketIOClientTest, ServerDisconnectEndsWithoutReconnection) {
    auto client = connectedClient();
    client->emitEventWithAck("rpc-call", json{{"method", "m"}}, 0ms, recorder.ackInto("rpc"));
    // Reads as 4 for a message, 2 for an event and 0 for the acknowledgement id, followed by the
    // payload.
    ASSERT_TRUE(server.waitForFrame(R"(420["rpc-call",{"method":"m"}])"));
    // 41 is the server's DISCONNECT for the namespace. Unlike a lost transport, it is final.
    server.send("41");
    ASSERT_TRUE(spinUntil([&] { return recorder.count("disconnect") == 1; }));
    EXPECT_EQ(recorder.last("disconnect")->items, json::array({"io server disconnect"}));
    EXPECT_EQ(client->status(), SocketIOStatus::disconnected);
    // The acknowledgement can no longer come, also without a time-out; it is answered after the event.
    ASSERT_TRUE(spinUntil([&] { return recorder.count("ack:rpc") == 1; }));
    EXPECT_EQ(recorder.names().back(), "ack:rpc");
    EXPECT_EQ(recorder.last("ack:rpc")->items, json::array({"NO ACK"}));
    // Far beyond the longest reconnection wait of 5 s, so a scheduled attempt would have come due.
    clock.advance(60s);
    settle();
    EXPECT_EQ(recorder.count("reconnect") + recorder.count("reconnectAttempt"), 0);
    EXPECT_EQ(server.peers.size(), 1u);

    // connect() starts over.
    client->connect(json{{"token", "t"}});
    EXPECT_TRUE(spinUntil([&] { return recorder.count("connect") == 2; }));
}

TEST_F(SocketIOClientTest, RefusedNamespaceIsAnErrorWithoutReconnection) {
    // The server keeps quiet after the CONNECT frame, so the test can send the refusal itself.
    server.connectNamespace = false;
    SocketIOWebSocketClient client(server.url(), options(), clock);
    recorder.attach(client);
    client.connect(json{{"token", "expired"}});
    ASSERT_TRUE(server.waitForFrame(R"(40{"token":"expired"})"));
    // 44 is CONNECT_ERROR. Its JSON object arrives unchanged as the single item of the "error"
    // event.
    server.send(R"(44{"message":"Invalid authentication token","data":{"code":401}})");
    ASSERT_TRUE(spinUntil([&] { return recorder.count("error") == 1; }));
    EXPECT_EQ(recorder.last("error")->items,
              json::parse(R"([{"message":"Invalid authentication token","data":{"code":401}}])"));
    EXPECT_EQ(client.status(), SocketIOStatus::disconnected);
    clock.advance(60s);
    settle();
    // No "disconnect" either, since the namespace was never joined, and no "reconnect".
    EXPECT_EQ(recorder.names(), std::vector<std::string>{"error"});
}

TEST_F(SocketIOClientTest, ProtocolErrorsDropTheTransport) {
    // In order: an empty frame, a binary event, an event whose payload is no array, an unknown
    // Socket.IO type, an unknown Engine.IO type, and a second open packet on a running connection.
    const char* const frames[] = {"",     "451-[\"update\",{\"_placeholder\":true,\"num\":0}]",
                                  "42{}", "4x",
                                  "9",    "0{\"sid\":\"again\",\"pingInterval\":1,\"pingTimeout\":1}"};
    // Each case costs one connection, so case n talks to peer n, counted from 0.
    std::size_t peerIndex = 0;
    auto client = connectedClient();
    for (const char* frame : frames) {
        SCOPED_TRACE(frame);
        const int errors = recorder.count("error");
        server.send(frame, peerIndex);
        ASSERT_TRUE(spinUntil([&] { return recorder.count("error") == errors + 1; }));
        EXPECT_TRUE(recorder.last("error")->items.at(0).get<std::string>().starts_with("Protocol error: "));
        EXPECT_EQ(recorder.last("reconnect")->items, json::array({"parse error"}));
        EXPECT_TRUE(spinUntil([&] { return server.peer(peerIndex).closed; }));
        // Back for the next case.
        clock.advance(1000ms);
        ++peerIndex;
        // After the first case peerIndex is 1 and the second "connect" is due. Waiting for it
        // makes sure the next frame goes to a connection that is fully up.
        ASSERT_TRUE(spinUntil([&] { return recorder.count("connect") == int(peerIndex) + 1; }));
    }
    // A binary frame is refused too.
    server.peer(peerIndex).socket->sendBinaryMessage(QByteArray("\x04\x00", 2));
    // The server sees the connection end, so the client has dropped it rather than skipped the
    // frame.
    ASSERT_TRUE(spinUntil([&] { return server.peer(peerIndex).closed; }));
    EXPECT_EQ(recorder.last("reconnect")->items, json::array({"parse error"}));
}

TEST_F(SocketIOClientTest, AcknowledgementsMatchTheirIdsAndTimeOut) {
    auto client = connectedClient();
    // The ids count up from 0 on a new client: these three calls get 0, 1 and 2. A time-out of 0
    // ms means that no timer ends the wait.
    client->emitEventWithAck("rpc-call", json{{"n", 0}}, 0ms, recorder.ackInto("first"));
    client->emitEventWithAck("rpc-call", json{{"n", 1}}, 0ms, recorder.ackInto("second"));
    client->emitEventWithAck("update-metadata", json{{"n", 2}}, 5000ms, recorder.ackInto("third"));
    client->emitEvent("app-state", json{{"state", "active"}});
    // A plain event carries no id: 42[ instead of 420[. It was sent last, so its arrival means
    // that the three frames checked below are there too.
    ASSERT_TRUE(server.waitForFrame(R"(42["app-state",{"state":"active"}])"));
    EXPECT_EQ(server.peer().received.at(1), R"(420["rpc-call",{"n":0}])");
    EXPECT_EQ(server.peer().received.at(2), R"(421["rpc-call",{"n":1}])");
    EXPECT_EQ(server.peer().received.at(3), R"(422["update-metadata",{"n":2}])");

    // 43 is an acknowledgement and the 1 after it the id, so the second call is answered before
    // the first.
    server.send(R"(431[{"ok":true,"result":"b"}])");
    // Id 7 was never given out, so this answer is ignored without an error.
    server.send(R"(437["nobody asked"])");
    // Has the id of the first call but another namespace. It is sent ahead of the real answer, so
    // it would show up in ack:first if it were accepted.
    server.send(R"(43/admin,0["other namespace"])");
    server.send(R"(430[{"ok":true,"result":"a"},"extra"])");
    ASSERT_TRUE(spinUntil([&] { return recorder.count("ack:first") == 1; }));
    EXPECT_EQ(recorder.last("ack:second")->items, json::parse(R"([{"ok":true,"result":"b"}])"));
    EXPECT_EQ(recorder.last("ack:first")->items, json::parse(R"([{"ok":true,"result":"a"},"extra"])"));

    clock.advance(4999ms);
    settle();
    EXPECT_EQ(recorder.count("ack:third"), 0);
    clock.advance(1ms);
    ASSERT_TRUE(spinUntil([&] { return recorder.count("ack:third") == 1; }));
    EXPECT_EQ(recorder.last("ack:third")->items, json::array({"NO ACK"}));
    // A late answer finds nobody.
    server.send(R"(432[{"result":"success"}])");
    // The pong to this ping proves that the client has read the late answer sent before it.
    server.send("2");
    ASSERT_TRUE(spinUntil([&] { return server.peer().received.back() == "3"; }));
    settle();
    EXPECT_EQ(recorder.count("ack:third"), 1);
}

TEST_F(SocketIOClientTest, LostTransportAnswersPendingAcknowledgements) {
    auto client = connectedClient();
    client->emitEventWithAck("rpc-call", json::object(), 0ms, recorder.ackInto("untimed"));
    client->emitEventWithAck("rpc-call", json::object(), 30s, recorder.ackInto("timed"));
    // The CONNECT frame and both events.
    ASSERT_TRUE(spinUntil([&] { return server.peer().received.size() == 3; }));
    server.peer().socket->abort();
    ASSERT_TRUE(spinUntil([&] { return recorder.count("ack:untimed") + recorder.count("ack:timed") == 2; }));
    EXPECT_EQ(recorder.names(),
              (std::vector<std::string>{"connect", "disconnect", "reconnect", "ack:untimed", "ack:timed"}));
    EXPECT_EQ(recorder.last("ack:untimed")->items, json::array({"NO ACK"}));
    // Covers two things at once: the 1 s wait before reconnecting and the old 30 s time-out, which
    // must not answer the same callback again.
    clock.advance(30s);
    ASSERT_TRUE(spinUntil([&] { return recorder.count("connect") == 2; }));
    settle();
    EXPECT_EQ(recorder.count("ack:timed"), 1);
}

TEST_F(SocketIOClientTest, EmittingWhileNotConnectedSendsNothingAndRaisesAnError) {
    server.connectNamespace = false;
    SocketIOWebSocketClient client(server.url(), options(), clock);
    recorder.attach(client);
    client.emitEvent("app-state", json{{"state", "background"}});
    client.emitEventWithAck("rpc-call", json::object(), 0ms, recorder.ackInto("rpc"));
    // Never from inside the call.
    EXPECT_TRUE(recorder.events.empty());
    // One error for each of the two emits, and the acknowledgement callback, which is answered
    // although nothing was sent.
    ASSERT_TRUE(spinUntil([&] { return recorder.events.size() == 3; }));
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"error", "error", "ack:rpc"}));
    EXPECT_EQ(recorder.last("error")->items, json::array({"Tried emitting when not connected"}));
    EXPECT_EQ(recorder.last("ack:rpc")->items, json::array({"NO ACK"}));

    // Still connecting (the namespace has not answered): the same, and nothing reaches the server.
    client.connect(json::object());
    ASSERT_TRUE(server.waitForFrame("40{}"));
    client.emitEvent("app-state", json{{"state", "active"}});
    ASSERT_TRUE(spinUntil([&] { return recorder.count("error") == 3; }));
    // Pings are answered even before the namespace is joined. A wrongly sent event would have to
    // arrive before this pong, so the exact list below proves that there was none.
    server.send("2");
    ASSERT_TRUE(server.waitForFrame("3"));
    EXPECT_EQ(server.peer().received, (std::vector<QString>{"40{}", "3"}));
}

TEST_F(SocketIOClientTest, RemoveAllHandlersDropsHandlersAndPendingCallbacks) {
    auto client = connectedClient();
    client->emitEventWithAck("rpc-call", json::object(), 0ms, recorder.ackInto("answered"));
    client->emitEventWithAck("rpc-call", json::object(), 1000ms, recorder.ackInto("timed"));
    ASSERT_TRUE(spinUntil([&] { return server.peer().received.size() == 3; }));
    server.send(R"(42["update",1])");
    // No event has been processed since the send above, so the first update is still on its way
    // when the handlers go.
    client->removeAllHandlers();
    server.send(R"(430["late"])");
    server.send(R"(42["update",2])");
    // Past the 1000 ms of the timed call, so its time-out would have fired.
    clock.advance(2000ms);
    server.peer().socket->abort(); // would raise Reconnect
    // Polls the status because no handler is left to report the loss. The client still reconnects;
    // it just tells nobody.
    ASSERT_TRUE(spinUntil([&] { return client->status() == SocketIOStatus::connecting; }));
    settle();
    EXPECT_EQ(recorder.names(), std::vector<std::string>{"connect"});
}

TEST_F(SocketIOClientTest, DisconnectTellsTheServerAndStaysDown) {
    auto client = connectedClient();
    client->emitEventWithAck("rpc-call", json::object(), 0ms, recorder.ackInto("rpc"));
    client->disconnect();
    EXPECT_EQ(client->status(), SocketIOStatus::disconnected);
    // The 41 has to go out before the socket closes, or the server would see nothing but a lost
    // connection.
    ASSERT_TRUE(server.waitForFrame("41"));
    EXPECT_TRUE(spinUntil([&] { return server.peer().closed; }));
    ASSERT_TRUE(spinUntil([&] { return recorder.count("ack:rpc") == 1; }));
    // As with a loss, pending acknowledgements are answered after "disconnect", but there is no
    // "reconnect".
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"connect", "disconnect", "ack:rpc"}));
    EXPECT_EQ(recorder.last("disconnect")->items, json::array({"io client disconnect"}));
    clock.advance(60s);
    settle();
    EXPECT_EQ(server.peers.size(), 1u);
}

TEST_F(SocketIOClientTest, AnAttemptThatNeverOpensTimesOut) {
    server.sendOpen = false;
    SocketIOWebSocketClient client(server.url(), options(), clock);
    recorder.attach(client);
    client.connect(json::object());
    // Makes sure the WebSocket itself is up, so what is being timed is the missing open packet.
    ASSERT_TRUE(server.waitForPeers(1));
    // An attempt has 20 s. 1 ms before that nothing is reported yet.
    clock.advance(19999ms);
    settle();
    EXPECT_TRUE(recorder.events.empty());
    clock.advance(1ms);
    ASSERT_TRUE(spinUntil([&] { return recorder.count("reconnect") == 1; }));
    // No "disconnect", because this connection was never up. The failed first attempt still starts
    // the reconnection.
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"error", "reconnect"}));
    EXPECT_EQ(recorder.last("error")->items, json::array({"Connection timed out"}));
    EXPECT_EQ(client.status(), SocketIOStatus::connecting);
}

TEST_F(SocketIOClientTest, AnUnreachableServerIsRetried) {
    // Takes a free port and gives it back when probe is destroyed at the return, which leaves an
    // address where nothing listens.
    const QUrl closedPort = [] {
        QWebSocketServer probe("probe", QWebSocketServer::NonSecureMode);
        probe.listen(QHostAddress::LocalHost, 0);
        return QUrl(QString("http://127.0.0.1:%1").arg(probe.serverPort()));
    }();
    SocketIOWebSocketClient client(closedPort, options(), clock);
    recorder.attach(client);
    client.connect(json::object());
    ASSERT_TRUE(spinUntil([&] { return recorder.count("reconnect") == 1; }));
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"error", "reconnect"}));
    // The text comes from the network layer and differs between systems, so it only has to be
    // there.
    EXPECT_FALSE(recorder.last("error")->items.at(0).get<std::string>().empty());
    EXPECT_EQ(client.status(), SocketIOStatus::connecting);

    client.disconnect();
    EXPECT_EQ(client.status(), SocketIOStatus::disconnected);
    // The first retry was due after 1 s, so disconnect() must have cancelled it.
    clock.advance(10s);
    settle();
    EXPECT_EQ(recorder.count("reconnectAttempt"), 0);
}

TEST(SocketIOClient, AnInvalidEndpointIsNotRetried) {
    ManualClock clock;
    SocketIOWebSocketClient client(QUrl("ftp://example.com"), options(), clock);
    Recorder recorder;
    recorder.attach(client);
    client.connect(json::object());
    ASSERT_TRUE(spinUntil([&] { return !recorder.events.empty(); }));
    // Waiting cannot mend an endpoint with an unusable scheme, so there is no "reconnect" and the
    // status ends at disconnected.
    EXPECT_EQ(recorder.names(), std::vector<std::string>{"error"});
    EXPECT_EQ(client.status(), SocketIOStatus::disconnected);
    // The auth value has to be a JSON object. Another kind is a mistake of the caller and is
    // thrown from the call itself, not raised as an event.
    EXPECT_THROW(client.connect(json::array()), std::invalid_argument);
}

// A handler may end the client; nothing queued for it runs afterwards.
TEST_F(SocketIOClientTest, AHandlerMayDestroyTheClient) {
    auto client = connectedClient();
    // A second handler next to the recorder's. It destroys the client while that client is still
    // delivering the event.
    client->on("update", [&](const SocketIOItems&) { client.reset(); });
    server.send(R"(42["update",1])");
    server.send(R"(42["update",2])");
    ASSERT_TRUE(spinUntil([&] { return client == nullptr; }));
    settle();
    // The first update reached the recorder. The second was sent before the client was gone and
    // must not be delivered any more.
    EXPECT_EQ(recorder.count("on:update"), 1);
}
