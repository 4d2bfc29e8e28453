// The scripted client that the realtime client's tests use keeps the contract of the real one.

#include "SocketIOTestSupport.h"

#include "FakeSocketIOClient.h"
#include "KivoKit/Support/Clock.h"

using namespace KivoKit;
using namespace SocketIOTest;
using namespace std::chrono_literals;
using VantorTest::FakeSocketIOClientFactory;

// Follows one connection through an early call, connecting, an answer, a timeout and a lost
// transport. The recorder keeps the callbacks in order, and that order is the main thing checked.
TEST(FakeSocketIOClient, RecordsWhatTheCodeDidAndPlaysTheServer) {
    // Time moves only through advance(), so the three-second timeout needs no real waiting.
    ManualClock clock;
    FakeSocketIOClientFactory factory(clock);
    SocketIOOptions options;
    options.path = "/v1/updates";
    auto client = factory.makeClient(QUrl("https://relay.example"), options);
    auto connection = factory.latest();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->options().path, "/v1/updates");
    Recorder recorder;
    recorder.attach(*client, {"update"});

    // Sent before connecting, this is not queued for later: the recorder gets an error and then
    // the acknowledgement, and the emission list is still empty after the connection is up.
    client->emitEventWithAck("rpc-call", json::object(), 0ms, recorder.ackInto("early"));
    client->connect(json{{"token", "t"}});
    client->connect(json{{"token", "ignored while connecting"}});
    EXPECT_EQ(connection->connectPayloads(), (std::vector<json>{json{{"token", "t"}}}));
    connection->acceptConnection();
    EXPECT_TRUE(recorder.events.empty()); // never inside a call
    ASSERT_TRUE(spinUntil([&] { return recorder.count("connect") == 1; }));
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"error", "ack:early", "connect"}));
    EXPECT_EQ(client->status(), SocketIOStatus::connected);
    EXPECT_TRUE(connection->emissions().empty());

    client->emitEvent("app-state", json{{"state", "active"}});
    // The three calls end in different ways: the first is answered, the second times out after 3s,
    // and the third, with 0ms, outlasts the clock's advance and ends only when the transport is
    // lost.
    client->emitEventWithAck("rpc-call", json{{"n", 1}}, 0ms, recorder.ackInto("answered"));
    client->emitEventWithAck("rpc-call", json{{"n", 2}}, 3s, recorder.ackInto("timed"));
    client->emitEventWithAck("rpc-call", json{{"n", 3}}, 0ms, recorder.ackInto("lost"));
    ASSERT_EQ(connection->emissions("rpc-call").size(), 3u);
    const auto ids = connection->pendingAckIds();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(connection->emissions().front().item, (json{{"state", "active"}}));
    EXPECT_FALSE(connection->emissions().front().ackId.has_value());

    EXPECT_TRUE(connection->acknowledge(ids[0], {json{{"ok", true}}}));
    // An acknowledgement id works once; a second answer is refused.
    EXPECT_FALSE(connection->acknowledge(ids[0], {json{{"ok", true}}}));
    connection->receive("update", {json{{"seq", 1}}});
    clock.advance(3s);
    // Waits for the timeout's callback before dropping the transport, so that its place before
    // "disconnect" in the list below is settled.
    ASSERT_TRUE(spinUntil([&] { return recorder.count("ack:timed") == 1; }));
    connection->loseTransport();
    ASSERT_TRUE(spinUntil([&] { return recorder.count("ack:lost") == 1; }));
    EXPECT_EQ(recorder.names(),
              (std::vector<std::string>{"error", "ack:early", "connect", "ack:answered", "on:update",
                                        "ack:timed", "disconnect", "reconnect", "ack:lost"}));
    EXPECT_EQ(recorder.last("ack:timed")->items, json::array({"NO ACK"}));
    // Losing the transport leads to a new attempt, so the status is connecting, not disconnected.
    EXPECT_EQ(client->status(), SocketIOStatus::connecting);
}

TEST(FakeSocketIOClient, RemovedHandlersAndReleasedClientsHearNothing) {
    FakeSocketIOClientFactory factory;
    auto client = factory.makeClient(QUrl("http://127.0.0.1:1"), {});
    auto connection = factory.latest();
    Recorder recorder;
    recorder.attach(*client);
    client->connect(json::object());
    connection->acceptConnection();
    // Nothing lets the queued callbacks run before the handlers are removed, so even the connect
    // event must be dropped.
    client->emitEventWithAck("rpc-call", json::object(), 0ms, recorder.ackInto("dropped"));
    const auto id = connection->pendingAckIds().at(0);
    client->removeAllHandlers();
    EXPECT_EQ(connection->removeAllHandlersCount(), 1);
    EXPECT_FALSE(connection->hasHandlers());
    // Removing the handlers also discards the pending acknowledgement, so a late answer finds no
    // taker.
    EXPECT_FALSE(connection->acknowledge(id, {json("late")}));
    client->disconnect();
    EXPECT_EQ(connection->disconnectCount(), 1);
    EXPECT_EQ(client->status(), SocketIOStatus::disconnected);
    settle();
    EXPECT_TRUE(recorder.events.empty());

    auto second = factory.makeClient(QUrl("http://127.0.0.1:1"), {});
    recorder.attach(*second);
    // The connection object from the factory stays usable after its client is destroyed, so the
    // test can still play the server.
    second.reset();
    EXPECT_TRUE(factory.latest()->released());
    factory.latest()->serverDisconnect();
    settle();
    EXPECT_TRUE(recorder.events.empty());
}
