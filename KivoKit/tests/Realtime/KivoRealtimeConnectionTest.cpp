// The realtime client's connection, connection states, event streams and diagnostics, driven through the
// scripted Socket.IO fake.

#include "RealtimeClientTestSupport.h"

#include "../API/ApiTestSupport.h"

#include "KivoKit/Auth/AuthSession.h"
#include "KivoKit/Realtime/KivoRealtime_p.h"

using namespace RealtimeTest;
using VantorTest::runTask;
using SocketEvent = KivoKit::SocketIOClientEvent;

namespace {

// Forwards to another Socket.IO client and reports every plain emit as it happens.
class ObservedClient final : public SocketIOClient {
public:
    // The wrapped client is owned here and goes with the wrapper, while the callback is only a
    // copy, so whatever it captures by reference must outlive this object.
    ObservedClient(std::unique_ptr<SocketIOClient> inner, std::function<void(const QString&)> onEmit)
        : m_inner(std::move(inner)), m_onEmit(std::move(onEmit)) {}
    void on(SocketIOClientEvent event, SocketIOHandler handler) override {
        m_inner->on(event, std::move(handler));
    }
    void on(const QString& event, SocketIOHandler handler) override {
        m_inner->on(event, std::move(handler));
    }
    void connect(const json& auth) override { m_inner->connect(auth); }
    SocketIOStatus status() const override { return m_inner->status(); }
    void emitEvent(const QString& event, const json& item) override {
        // The report comes before the forward, so the callback sees the streams as they stood at
        // the moment of the emit, before the inner client has done anything with it.
        m_onEmit(event);
        m_inner->emitEvent(event, item);
    }
    void emitEventWithAck(const QString& event, const json& item, std::chrono::milliseconds timeout,
                          SocketIOAckCallback callback) override {
        // Emits that ask for an acknowledgement pass straight through and are not reported, so RPC
        // calls and metadata updates do not disturb an observer.
        m_inner->emitEventWithAck(event, item, timeout, std::move(callback));
    }
    void removeAllHandlers() override { m_inner->removeAllHandlers(); }
    void disconnect() override { m_inner->disconnect(); }

private:
    std::unique_ptr<SocketIOClient> m_inner;
    std::function<void(const QString&)> m_onEmit;
};

// Puts an ObservedClient around whatever the inner factory makes. The inner factory is shared with
// the test, so a fake passed in still keeps track of its connections and the fixture helpers go on
// working.
class ObservingFactory final : public SocketIOClientFactory {
public:
    ObservingFactory(std::shared_ptr<SocketIOClientFactory> inner, std::function<void(const QString&)> onEmit)
        : m_inner(std::move(inner)), m_onEmit(std::move(onEmit)) {}
    std::unique_ptr<SocketIOClient> makeClient(const QUrl& endpoint,
                                               const SocketIOOptions& options) override {
        // The callback is copied, not moved, because one factory may be asked for several clients,
        // one for each new transport.
        return std::make_unique<ObservedClient>(m_inner->makeClient(endpoint, options), m_onEmit);
    }

private:
    std::shared_ptr<SocketIOClientFactory> m_inner;
    std::function<void(const QString&)> m_onEmit;
};

// An empty subclass gives these tests a suite name of their own while they use the shared fixture
// unchanged.
class KivoRealtimeConnection : public RealtimeClientTest {};

} // namespace

TEST_F(KivoRealtimeConnection, ConnectStartsOneTransportWithTheChannelOptionsAndConnectPayload) {
    make();
    EXPECT_EQ(diagnostics.serverURL(), QUrl("https://relay.example.test"));
    // Subscribed before connect(), because the streams replay nothing and the first "connecting"
    // would otherwise be missed.
    auto states = client->connectionStates();
    runTask(client->connect());
    runTask(client->connect()); // still connecting: nothing more

    ASSERT_EQ(transports(), 1);
    EXPECT_EQ(connection().endpoint(), QUrl("https://relay.example.test"));
    const SocketIOOptions& options = connection().options();
    EXPECT_EQ(options.path, "/v1/updates");
    EXPECT_TRUE(options.reconnects);
    EXPECT_EQ(options.reconnectWait, std::chrono::seconds(1));
    EXPECT_EQ(options.reconnectWaitMax, std::chrono::seconds(5));
    EXPECT_EQ(options.reconnectAttempts, -1);
    // Comparing the whole list, not just its first entry, also shows that the second connect() did
    // not send the payload again.
    EXPECT_EQ(connection().connectPayloads(),
              std::vector<json>{json::parse(R"({"token":"config-token","clientType":"user-scoped",
                                  "kivoClient":"ios/1.0.0","appState":"active"})")});
    // drainStates() and recorded() hand over only what has arrived since their last call, so each
    // pair of expectations covers one phase: first the connecting, then the acceptance below.
    EXPECT_EQ(drainStates(states), QStringList{"connecting"});
    EXPECT_EQ(recorded(), QStringList{"realtime.connect"});

    connection().acceptConnection();
    settle();
    EXPECT_EQ(drainStates(states), QStringList{"connected"});
    EXPECT_EQ(recorded(), QStringList{"realtime.connected"});
    runTask(client->connect()); // connected: nothing more
    EXPECT_EQ(transports(), 1);
    EXPECT_TRUE(drainStates(states).isEmpty());
    EXPECT_TRUE(recorded().isEmpty());
}

TEST_F(KivoRealtimeConnection, AppStateReachesTheServerBeforeConnectedIsPublished) {
    // The callback has to be given to the factory before the client exists, yet it reads a
    // subscription that only the client can hand out. The shared optional starts empty and is
    // filled once the client is made.
    auto states = std::make_shared<std::optional<AsyncSubscription<RealtimeConnectionState>>>();
    QStringList seenAtAppState;
    auto observing = std::make_shared<ObservingFactory>(factory, [&](const QString& event) {
        // Draining at the moment of the emit takes a snapshot of what was published before it. Had
        // "connected" come first, it would turn up here and be gone from the later drain.
        if (event == "app-state")
            seenAtAppState = drainStates(**states);
    });
    client = std::make_unique<KivoRealtime>(configuration(nullptr, 5, "background"), observing, clock);
    // Must happen before connecting: the callback dereferences the optional without a check, and
    // the first emit comes as soon as the connection is accepted.
    states->emplace(client->connectionStates());
    connectAccepted();
    EXPECT_EQ(seenAtAppState, QStringList{"connecting"});
    EXPECT_EQ(drainStates(**states), QStringList{"connected"});
    // Exactly one emission, so app-state is not only the first thing the server hears but the only
    // one that accepting a connection causes.
    ASSERT_EQ(connection().emissions().size(), 1u);
    EXPECT_EQ(connection().emissions()[0].event, "app-state");
    EXPECT_EQ(connection().emissions()[0].item, json::parse(R"({"state":"background"})"));
    // No acknowledgement id means that the client does not wait for the server to confirm the app
    // state.
    EXPECT_FALSE(connection().emissions()[0].ackId.has_value());
}

TEST_F(KivoRealtimeConnection, AppStateGoesInThePayloadAndIsSentOnlyWhileConnected) {
    make();
    auto states = client->connectionStates();
    // Set before there is any transport, so the client can only remember it; the connect payload
    // then carries "background" in place of the configured value.
    runTask(client->setAppState(false));
    runTask(client->connect());
    EXPECT_EQ(connection().connectPayloads().at(0)["appState"], "background");
    // While connecting nothing is emitted, so no "not connected" error turns into a published disconnect.
    runTask(client->setAppState(true));
    settle();
    EXPECT_TRUE(connection().emissions().empty());
    // On acceptance the client sends the state it holds now, "active", not the "background" that
    // went out in the payload. A change made while connecting is therefore late but not lost.
    connection().acceptConnection();
    settle();
    runTask(client->setAppState(false));
    connection().loseTransport();
    settle();
    // After the loss the client is connecting again, so this change is held back just like the one
    // made before the acceptance.
    runTask(client->setAppState(true));
    settle();
    EXPECT_EQ(drainStates(states),
              (QStringList{"connecting", "connected", "disconnected(transport close)", "connecting"}));
    std::vector<json> sent;
    for (const auto& emission : connection().emissions("app-state"))
        sent.push_back(emission.item);
    // Four calls to setAppState() lead to two emissions: "active" on acceptance and "background"
    // from the call made while connected. The calls before connect(), while connecting and after
    // the loss emit nothing themselves.
    EXPECT_EQ(sent, (std::vector<json>{{{"state", "active"}}, {{"state", "background"}}}));
    EXPECT_EQ(recorded(), (QStringList{"realtime.connect", "realtime.connected",
                                       "realtime.disconnect(transport close)"}));
}

// Each subscriber has a queue of its own: draining one stream takes nothing from another, and a
// new subscriber starts with an empty one.
TEST_F(KivoRealtimeConnection, StreamsFanOutWithoutReplay) {
    make();
    auto first = client->connectionStates();
    auto second = client->connectionStates();
    auto events = client->eventStream();
    auto moreEvents = client->eventStream();
    connectAccepted();
    EXPECT_EQ(drainStates(first), (QStringList{"connecting", "connected"}));
    EXPECT_EQ(drainStates(second), (QStringList{"connecting", "connected"}));

    // A late subscriber sees nothing of the past, only the next transitions.
    auto late = client->connectionStates();
    settle();
    EXPECT_TRUE(drainStates(late).isEmpty());
    // The loss alone gives two states, "disconnected" and then "connecting", and each of the two
    // attempts adds one more "connecting". That makes the four states expected below.
    connection().loseTransport();
    connection().reconnectAttempt(1);
    connection().reconnectAttempt(2);
    settle();
    EXPECT_EQ(drainStates(late),
              (QStringList{"disconnected(transport close)", "connecting", "connecting", "connecting"}));

    connection().acceptConnection();
    // The fractional time is deliberate: 12.7 has to arrive as the whole number 12, neither
    // rounded up to 13 nor left out.
    connection().receive("ephemeral", {json::parse(R"({"type":"machine-activity","id":"m1","active":true,
                                                       "activeAt":12.7})")});
    // An update without any item cannot be decoded, but it is not dropped: it reaches subscribers
    // as an Unknown event whose raw value still names the Socket.IO event.
    connection().receive("update", {});
    settle();
    for (auto* subscription : {&events, &moreEvents}) {
        const auto received = drain(*subscription);
        ASSERT_EQ(received.size(), 2u);
        const auto* activity = received[0].as<RealtimeEvent::MachineActivity>();
        ASSERT_TRUE(activity);
        EXPECT_EQ(activity->machineId, "m1");
        EXPECT_EQ(activity->activeAt, 12);
        ASSERT_TRUE(received[1].as<RealtimeEvent::Unknown>());
        EXPECT_EQ(received[1].as<RealtimeEvent::Unknown>()->raw->raw().at("eventName"), JsonValue("update"));
    }
    // This subscriber was last drained after the first "connected", so it gets the same four
    // states as the late one, followed by the new connection.
    EXPECT_EQ(drainStates(first), (QStringList{"disconnected(transport close)", "connecting", "connecting",
                                               "connecting", "connected"}));
    // The connection kept its one connect payload through the reconnection.
    EXPECT_EQ(connection().connectPayloads().size(), 1u);
}

// Both numbers are valid JSON but fit no 64-bit integer. A converted value would be meaningless,
// so an optional field is left out, while an answer that depends on the number counts as failed.
TEST_F(KivoRealtimeConnection, OutOfRangeNumbersArriveAsAbsentOrError) {
    make();
    auto events = client->eventStream();
    connectAccepted();
    connection().receive("update", {json::parse(R"({"id":"u1","seq":1,"createdAt":5,
        "body":{"t":"update-machine","machineId":"m1","active":true,"activeAt":1e30}})")});
    // Started without waiting for the end, because the update can finish only after the
    // acknowledgement given further down.
    auto update = start(client->updateSessionMetadata("s1", 3, "bWV0YQ=="));
    settle();
    const auto received = drain(events);
    ASSERT_EQ(received.size(), 1u);
    const auto* machine = received[0].as<RealtimeEvent::UpdateMachine>();
    ASSERT_TRUE(machine);
    EXPECT_EQ(machine->active, true);
    // Only the unusable field is missing; the event still arrives as an UpdateMachine with its
    // other values, such as active, intact.
    EXPECT_FALSE(machine->activeAt.has_value());

    ASSERT_EQ(connection().pendingAckIds().size(), 1u);
    connection().acknowledge(connection().pendingAckIds()[0],
                             {json::parse(R"({"result":"success","version":1e300,"metadata":"bmV3"})")});
    settle();
    ASSERT_TRUE(update->done);
    // The server said "success", but without a usable version the caller could not build its next
    // update on the answer. The task returns the error value instead of throwing.
    EXPECT_EQ(*update->value, RealtimeMetadataUpdate::error());
}

TEST_F(KivoRealtimeConnection, DisconnectPublishesFinishesTheStreamsAndLaterStreamsWork) {
    make();
    auto states = client->connectionStates();
    auto events = client->eventStream();
    connectAccepted();
    // Called only to discard the entries from connecting, so that the check below sees just what
    // disconnect() recorded.
    recorded();
    runTask(client->disconnect());

    // A state published just before the stream finishes can still be read: finishing closes the
    // queue but does not empty it.
    EXPECT_EQ(drainStates(states),
              (QStringList{"connecting", "connected", "disconnected(disconnected by caller)"}));
    EXPECT_TRUE(states.isFinished());
    EXPECT_TRUE(events.isFinished());
    EXPECT_EQ(recorded(), QStringList{"realtime.disconnect(disconnected by caller)"});
    // Torn down: handlers first, so the transport's own disconnect is never handled.
    EXPECT_EQ(connection().removeAllHandlersCount(), 1);
    EXPECT_EQ(connection().disconnectCount(), 1);
    EXPECT_TRUE(connection().released());
    EXPECT_EQ(KivoRealtimePrivate::get(*client).connectionStateSubscriberCount(), 0);

    // Streams asked for after disconnect() are new and open. The finished ones stay finished, so a
    // caller that connects again has to subscribe again.
    auto later = client->connectionStates();
    auto laterEvents = client->eventStream();
    connectAccepted();
    // The item is not an object, yet it still yields one event, which is enough to show that the
    // new stream is joined to the new transport.
    connection().receive("update", {json::array()});
    settle();
    EXPECT_EQ(transports(), 2);
    EXPECT_EQ(drainStates(later), (QStringList{"connecting", "connected"}));
    EXPECT_EQ(drain(laterEvents).size(), 1u);
    EXPECT_FALSE(later.isFinished());
}

// A subscription leaves its stream when it is destroyed, with no call to unsubscribe. The inner
// block ends the lifetime of all three, and the counts are taken before and after it.
TEST_F(KivoRealtimeConnection, DroppedSubscriptionsLeaveTheStreams) {
    make();
    {
        auto states = client->connectionStates();
        auto events = client->eventStream();
        auto moreEvents = client->eventStream();
        EXPECT_EQ(KivoRealtimePrivate::get(*client).connectionStateSubscriberCount(), 1);
        EXPECT_EQ(KivoRealtimePrivate::get(*client).eventSubscriberCount(), 2);
    }
    EXPECT_EQ(KivoRealtimePrivate::get(*client).connectionStateSubscriberCount(), 0);
    EXPECT_EQ(KivoRealtimePrivate::get(*client).eventSubscriberCount(), 0);
    connectAccepted(); // publishing with nobody listening is fine
    auto kept = client->connectionStates();
    runTask(client->reconnectNow());
    // The subscription was made after "connected", so it begins with the end of that connection. A
    // manual reconnect publishes this end itself, with a reason of its own, before the new
    // "connecting".
    EXPECT_EQ(drainStates(kept), (QStringList{"disconnected(manual reconnect)", "connecting"}));
}

TEST_F(KivoRealtimeConnection, DisconnectAndErrorEventsPublishTheirReasons) {
    // How the reason is chosen: a disconnect uses its first item if that is a string and otherwise
    // says "connection lost". An error uses a string item or an object's "message" and otherwise
    // says "connection error", so {"code": 7} gives the fallback.
    const struct {
        SocketEvent event;
        SocketIOItems items;
        const char* state;
        const char* diagnostics;
    } cases[] = {
        {SocketEvent::disconnect,
         {"io server disconnect"},
         "disconnected(io server disconnect)",
         "realtime.disconnect(io server disconnect)"},
        {SocketEvent::disconnect,
         {42},
         "disconnected(connection lost)",
         "realtime.disconnect(connection lost)"},
        {SocketEvent::disconnect,
         {},
         "disconnected(connection lost)",
         "realtime.disconnect(connection lost)"},
        {SocketEvent::error, {}, "disconnected(connection error)", "realtime.error(connection error)"},
        {SocketEvent::error,
         {json{{"message", "refused"}}},
         "disconnected(refused)",
         "realtime.error(refused)"},
        {SocketEvent::error,
         {json{{"code", 7}}},
         "disconnected(connection error)",
         "realtime.error(connection error)"},
        {SocketEvent::error,
         {"Tried emitting when not connected"},
         "disconnected(Tried emitting when not connected)",
         "realtime.error(Tried emitting when not connected)"},
        {SocketEvent::error,
         {json::array({"x"})},
         "disconnected(connection error)",
         "realtime.error(connection error)"},
        // Only an object's exact message counts as a refused token.
        {SocketEvent::error,
         {"invalid authentication token"},
         "disconnected(invalid authentication token)",
         "realtime.error(invalid authentication token)"},
        {SocketEvent::error,
         {json{{"message", "Invalid authentication token, expired"}}},
         "disconnected(Invalid authentication token, expired)",
         "realtime.error(Invalid authentication token, expired)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        make();
        auto states = client->connectionStates();
        // Stops short of accepting the connection, because an ordinary error on a live connection
        // is recorded but not published, and the error rows expect a state.
        runTask(client->connect());
        recorded();
        connection().raise(c.event, c.items);
        settle();
        EXPECT_EQ(drainStates(states), (QStringList{"connecting", c.state}));
        EXPECT_EQ(recorded(), QStringList{c.diagnostics});
        // The transport stays: the Socket.IO client reconnects by itself.
        EXPECT_EQ(connection().removeAllHandlersCount(), 0);
        EXPECT_EQ(transports(), 1);
        // A new fake for the next row, so that transports() counts from zero again. make() at the
        // top of the loop then builds the client on it.
        factory = std::make_shared<FakeSocketIOClientFactory>(clock);
    }
}

// The Socket.IO client reconnects by itself; the client publishes the loss first, so that a subscriber knows
// it may have missed pushes, then each attempt, then the new connection. connect() meanwhile changes nothing.
TEST_F(KivoRealtimeConnection, ALostTransportIsPublishedAsDisconnectedUntilTheSocketReconnects) {
    for (const char* reason : {"transport close", "transport error", "ping timeout"}) {
        SCOPED_TRACE(reason);
        factory = std::make_shared<FakeSocketIOClientFactory>(clock);
        make(configuration(nullptr, 0));
        auto states = client->connectionStates();
        connectAccepted();
        drainStates(states);
        recorded();
        // A call that is on its way when the transport goes shows that the loss ends it at once
        // and does not leave it waiting for an answer that cannot come.
        auto waiting = start(client->rpcCall("s1:a", "cA=="));
        settle();
        connection().loseTransport(reason);
        connection().reconnectAttempt(1);
        settle();
        runTask(client->connect());
        // One "disconnected" and one "connecting" come from the loss, and the second "connecting"
        // from attempt 1. The connect() in between adds neither a state nor a transport.
        EXPECT_EQ(drainStates(states),
                  (QStringList{QString("disconnected(%1)").arg(reason), "connecting", "connecting"}));
        // Only the loss is recorded; the attempts that follow are visible in the state stream but
        // leave no diagnostics entry.
        EXPECT_EQ(recorded(), QStringList{QString("realtime.disconnect(%1)").arg(reason)});
        ASSERT_TRUE(waiting->done);
        // The call fails with the reason of the loss, the same text that the state and the
        // diagnostics carry.
        EXPECT_EQ(waiting->errorAs<KivoRealtimeError>(), rpcFailed(reason));
        EXPECT_EQ(transports(), 1);
        EXPECT_EQ(connection().removeAllHandlersCount(), 0);

        connection().acceptConnection();
        settle();
        EXPECT_EQ(drainStates(states), QStringList{"connected"});
        EXPECT_EQ(connection().emissions("app-state").size(), 2u); // told again on the new connection
    }
}

TEST_F(KivoRealtimeConnection, AnErrorOnALiveConnectionIsOnlyRecorded) {
    make();
    auto states = client->connectionStates();
    connectAccepted();
    recorded();
    // Errors come by two routes, the Socket.IO client's own error event here and a server event
    // that happens to be named "error" below. On a live connection both are recorded in the same
    // way and leave the state alone.
    connection().raise(SocketEvent::error, {json{{"message", "rate limited"}}});
    connection().receive("error", {json{{"message", "server hiccup"}}});
    settle();
    EXPECT_EQ(drainStates(states), (QStringList{"connecting", "connected"}));
    EXPECT_EQ(recorded(), (QStringList{"realtime.error(rate limited)", "realtime.error(server hiccup)"}));
    // The server's error event while not connected does publish.
    connection().loseTransport();
    // By now the client has published "connecting" for the reconnection, so the same server event
    // that was only recorded above now becomes a "disconnected" state.
    connection().receive("error", {json{{"message", "server hiccup"}}});
    settle();
    EXPECT_EQ(drainStates(states),
              (QStringList{"disconnected(transport close)", "connecting", "disconnected(server hiccup)"}));
}

// A refused token is the one connection error that tears the transport down, since trying again
// with the same token could only be refused again. Without a session there is nothing to renew it
// with, so the client stops there.
TEST_F(KivoRealtimeConnection, ARefusedTokenTearsDownWithoutAnAuthSession) {
    // The mixed capitals in the first message show that upper and lower case make no difference to
    // the match.
    const char* const refusals[] = {"Invalid Authentication Token", "missing authentication token"};
    for (const char* message : refusals) {
        SCOPED_TRACE(message);
        factory = std::make_shared<FakeSocketIOClientFactory>(clock);
        make();
        auto states = client->connectionStates();
        runTask(client->connect());
        connection().refuse({{"message", message}, {"data", {{"code", 401}}}});
        settle();
        EXPECT_EQ(drainStates(states), (QStringList{"connecting", QString("disconnected(%1)").arg(message)}));
        EXPECT_EQ(connection().removeAllHandlersCount(), 1);
        EXPECT_EQ(connection().disconnectCount(), 1);
        // A minute is far beyond the longest reconnection wait of five seconds, so any retry still
        // scheduled would have run by now.
        clock.advance(std::chrono::minutes(1));
        settle();
        EXPECT_EQ(transports(), 1);
        // Unlike disconnect(), a refusal leaves the streams open, and the same subscription sees
        // the next attempt below.
        EXPECT_FALSE(states.isFinished());
        // Only a new connect() tries again.
        runTask(client->connect());
        EXPECT_EQ(transports(), 2);
        EXPECT_EQ(drainStates(states), QStringList{"connecting"});
    }
}

TEST_F(KivoRealtimeConnection, ConnectAfterTheServerEndedTheConnectionStartsANewTransport) {
    make();
    auto states = client->connectionStates();
    connectAccepted();
    // The Socket.IO client does not reconnect after the server itself has ended the connection, so
    // no "connecting" follows as it does after a lost transport.
    connection().serverDisconnect();
    settle();
    clock.advance(std::chrono::minutes(1));
    settle();
    EXPECT_EQ(transports(), 1);
    // connect() does nothing while the socket is reconnecting by itself, but here nothing is under
    // way, so it has to build a second transport.
    runTask(client->connect());
    EXPECT_EQ(transports(), 2);
    EXPECT_EQ(drainStates(states),
              (QStringList{"connecting", "connected", "disconnected(io server disconnect)", "connecting"}));
    EXPECT_EQ(recorded(), (QStringList{"realtime.connect", "realtime.connected",
                                       "realtime.disconnect(io server disconnect)", "realtime.connect"}));
}

TEST_F(KivoRealtimeConnection, HandlersOfAReplacedTransportRecordButNeverPublish) {
    // The test's own handler runs right after the client's first step and replaces the transport before the
    // client's second step runs.
    const struct {
        const char* name;
        std::function<void(FakeSocketIOConnection&, std::function<void()>)> arm;
        std::function<void(FakeSocketIOConnection&)> trigger;
        QStringList diagnostics;
    } cases[] = {
        {"connect",
         [](FakeSocketIOConnection& c, std::function<void()> replace) {
             c.on(SocketEvent::connect, [replace](const SocketIOItems&) { replace(); });
         },
         [](FakeSocketIOConnection& c) { c.acceptConnection(); },
         {"realtime.connected", "realtime.connect"}},
        {"disconnect",
         [](FakeSocketIOConnection& c, std::function<void()> replace) {
             c.on(SocketEvent::disconnect, [replace](const SocketIOItems&) { replace(); });
         },
         [](FakeSocketIOConnection& c) { c.serverDisconnect(); },
         {"realtime.disconnect(io server disconnect)", "realtime.connect"}},
        {"error",
         [](FakeSocketIOConnection& c, std::function<void()> replace) {
             c.on(SocketEvent::error, [replace](const SocketIOItems&) { replace(); });
         },
         [](FakeSocketIOConnection& c) {
             c.refuse({{"message", "invalid authentication token"}});
         },
         {"realtime.error(invalid authentication token)", "realtime.connect"}},
        {"update",
         [](FakeSocketIOConnection& c, std::function<void()> replace) {
             c.on("update", [replace](const SocketIOItems&) { replace(); });
         },
         [](FakeSocketIOConnection& c) { c.receive("update", {json::object()}); },
         {"realtime.connect"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        factory = std::make_shared<FakeSocketIOClientFactory>(clock);
        make();
        auto states = client->connectionStates();
        auto events = client->eventStream();
        runTask(client->connect());
        // The "connect" row is triggered by the acceptance itself, so it must start while still
        // connecting. The other rows need a live connection first.
        if (std::string(c.name) != "connect") {
            connection().acceptConnection();
            settle();
        }
        drainStates(states);
        recorded();
        // Held by reference because connection() gives the newest connection, which is another one
        // as soon as the handler has run.
        FakeSocketIOConnection& first = connection();
        // Armed only now, after connect() has installed the client's handlers, so the test's
        // handler comes after the client's own for the same event.
        c.arm(first, [this] { runTask(client->reconnectNow()); });
        c.trigger(first);
        settle();
        EXPECT_EQ(transports(), 2);
        // The same two states in every row, both from reconnectNow(). In the "connect" row, for
        // example, "connected" is recorded but never published, because it belongs to the replaced
        // transport.
        EXPECT_EQ(drainStates(states), (QStringList{"disconnected(manual reconnect)", "connecting"}));
        // Matters for the "update" row: the event was received, but its transport was replaced
        // before it could be handed on.
        EXPECT_TRUE(drain(events).empty());
        EXPECT_EQ(recorded(), c.diagnostics);
    }
}

TEST_F(KivoRealtimeConnection, AnAuthSessionsTokenGoesInThePayload) {
    const auto session =
        AuthSession::create(ApiTest::credentialsFor(QUrl("http://127.0.0.1:9"), "session-token"), nullptr,
                            KivoAuth(ApiTest::loopbackSession()));
    make(configuration(session));
    runTask(client->connect());
    // The session's token takes the place of the configured "config-token"; the configured one is
    // used when there is no session.
    EXPECT_EQ(connection().connectPayloads().at(0)["token"], "session-token");
}

TEST_F(KivoRealtimeConnection, TheEndOfTheClientEndsEverythingPending) {
    make(configuration(nullptr, 0));
    auto states = client->connectionStates();
    auto events = client->eventStream();
    connectAccepted();
    drainStates(states);
    // Two calls for the same method, of which only the first is sent. The second is parked until
    // the first is finished, as the single emission below confirms.
    auto waiting = start(client->rpcCall("s1:abort", "cGFyYW1z"));
    auto parked = start(client->rpcCall("s1:abort", "cGFyYW1z"));
    auto metadata = start(client->updateSessionMetadata("s1", 1, "bWV0YQ=="));
    settle();
    ASSERT_EQ(connection().emissions("rpc-call").size(), 1u);
    // Noted before the client goes, so that the late answers use ids that really were waiting for
    // one.
    const std::vector<std::uint64_t> acks = connection().pendingAckIds();
    // Keeps hold of the connection, so that it can still be questioned after the client has
    // released it.
    auto keep = factory->latest();

    client.reset();
    // Answers that arrive now find nobody.
    for (const auto id : acks)
        keep->acknowledge(id, {json{{"ok", true}, {"result", "late"}}});
    settle();
    ASSERT_TRUE(waiting->done && parked->done && metadata->done);
    // Each kind of pending work ends differently: the call already sent fails with an error, the
    // parked one is cancelled, and the metadata update returns its error value.
    EXPECT_EQ(waiting->errorAs<KivoRealtimeError>(), rpcFailed("realtime client deallocated"));
    EXPECT_TRUE(parked->cancelled());
    EXPECT_EQ(*metadata->value, RealtimeMetadataUpdate::error());
    EXPECT_TRUE(states.isFinished());
    EXPECT_TRUE(events.isFinished());
    EXPECT_TRUE(drainStates(states).isEmpty()); // no final state
    EXPECT_TRUE(keep->released());
    EXPECT_EQ(keep->disconnectCount(), 1);
    // Ending the first call must not let the parked one through: the count of sent calls stays at
    // one.
    EXPECT_EQ(keep->emissions("rpc-call").size(), 1u);
}
