// The realtime client's RPC gate, acknowledged calls, encrypted session and machine RPCs and metadata
// updates, driven through the scripted Socket.IO fake on a manual clock.

#include "RealtimeClientTestSupport.h"

#include "KivoKit/Crypto/Base64Coding.h"
#include "KivoKit/Crypto/SessionEncryptor.h"
#include "KivoKit/Models/SessionCrypto.h"

using namespace RealtimeTest;
using namespace std::chrono_literals;
using VantorTest::runTask;

namespace {

// Drives one client through calls that have been started but not yet finished. start() returns a
// shared record at once, and settle() spins the event loop so that the request reaches the fake
// transport. The test then answers it, advances the clock, cancels it or breaks the connection,
// and reads done, value or error from the record. Because connection() means the newest transport,
// emissions and pending acknowledgements are counted afresh after a reconnect. Tables that need a
// clean start replace the factory and build the client again.
class KivoRealtimeRPC : public RealtimeClientTest {
protected:
    // Builds the client with the default configuration, which has no AuthSession and a 5 second
    // acknowledgement time-out. It is not connected yet, so a test must call connectAccepted()
    // before its calls can go out.
    void SetUp() override { make(); }

    // Filters by event name, so metadata updates, which go out as "update-metadata", do not
    // disturb the counts of RPC calls.
    std::vector<FakeSocketIOConnection::Emission> calls() { return connection().emissions("rpc-call"); }

    // Answers the newest emission still waiting for an acknowledgement.
    void answerLatest(SocketIOItems items) {
        // The last id belongs to the newest emission. Older ids can still be in the list, for
        // example that of a held call while a metadata update is being answered.
        const auto pending = connection().pendingAckIds();
        // A failed ASSERT leaves this helper but not the calling test, which then goes on with
        // nothing acknowledged.
        ASSERT_FALSE(pending.empty());
        connection().acknowledge(pending.back(), std::move(items));
        settle();
    }
};

} // namespace

TEST_F(KivoRealtimeRPC, AcknowledgementsDecodeIntoAResultOrAFailure) {
    connectAccepted();
    // Each row sets either result or error, and the loop picks its check by which one is present.
    // When the server gives no usable error text, the expected failure quotes the whole reply, as
    // in {"ok":true}; a reply whose first item is not an object becomes "invalid RPC ack".
    const struct {
        const char* name;
        SocketIOItems ack;
        std::optional<QString> result;
        std::optional<KivoRealtimeError> error;
    } cases[] = {
        {"result", {json{{"ok", true}, {"result", "UkVTVUxU"}}}, "UkVTVUxU", {}},
        {"result with more items", {json{{"ok", true}, {"result", "UjI="}}, "extra", 3}, "UjI=", {}},
        {"refused", {json{{"ok", false}, {"error", "no such method"}}}, {}, rpcFailed("no such method")},
        {"error wins over a non-text result",
         {json{{"ok", true}, {"result", 5}, {"error", "bad"}}},
         {},
         rpcFailed("bad")},
        {"ok without result", {json{{"ok", true}}}, {}, rpcFailed(R"(RPC call failed: {"ok":true})")},
        {"ok is not a boolean",
         {json{{"ok", "yes"}, {"result", "x"}}},
         {},
         rpcFailed(R"(RPC call failed: {"ok":"yes","result":"x"})")},
        {"no items", {}, {}, rpcFailed("invalid RPC ack")},
        {"a text first", {"fine", json{{"ok", true}, {"result", "x"}}}, {}, rpcFailed("invalid RPC ack")},
        {"the server's own NO ACK", {"NO ACK"}, {}, KivoRealtimeError(KivoRealtimeError::rpcAckTimeout)},
    };
    // The rows share one connection and therefore one gate. A row whose call did not end would
    // keep the next row's call from being sent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = start(client->rpcCall("s1:abort", "cGFyYW1z"));
        settle();
        // Shows that the call really waits for the acknowledgement, so the outcome below comes
        // from the row's reply.
        ASSERT_FALSE(call->done);
        answerLatest(c.ack);
        ASSERT_TRUE(call->done);
        if (c.result)
            EXPECT_EQ(call->value, c.result);
        else
            EXPECT_EQ(call->errorAs<KivoRealtimeError>(), c.error)
                << (call->value ? "returned" : "other error");
    }
    const auto sent = calls();
    // One emission per row: a failed call is not sent a second time.
    ASSERT_EQ(sent.size(), std::size(cases));
    // The parameters travel exactly as the caller passed them; rpcCall neither encodes nor seals
    // them.
    EXPECT_EQ(sent[0].item, json::parse(R"({"method":"s1:abort","params":"cGFyYW1z"})"));
    // The configured time-out is in seconds and the emission's is in milliseconds, so 5 becomes
    // 5000.
    EXPECT_EQ(sent[0].timeout, 5000ms);
}

TEST_F(KivoRealtimeRPC, TheGateLetsOneCallOutAtATimeInArrivalOrder) {
    connectAccepted();
    // Each call ends differently; the next one leaves only once the previous one has ended.
    CancellationSource cancelThird;
    std::vector<std::shared_ptr<Started<QString>>> started;
    // All five are started before any answer, and the order of the loop is the order in which they
    // must leave. Only the call with i == 2 gets a token that the test can cancel.
    for (int i = 0; i < 5; ++i)
        started.push_back(start(client->rpcCall(QString("s1:m%1").arg(i),
                                                "cA==", i == 2 ? cancelThird.token() : CancellationToken())));
    settle();
    const auto methods = [&] {
        QStringList names;
        for (const auto& e : calls())
            names << QString::fromStdString(e.item["method"]);
        return names;
    };
    // Five calls are waiting but a single one is on the wire, because the first holds the gate
    // until it ends.
    EXPECT_EQ(methods(), QStringList{"s1:m0"});

    answerLatest({json{{"ok", true}, {"result", "r0"}}}); // answered
    EXPECT_EQ(methods(), (QStringList{"s1:m0", "s1:m1"}));
    // s1:m1 was sent with the clock still at its start, so these 5 seconds use up its whole
    // time-out. s1:m2 leaves only afterwards and has its own time still ahead.
    clock.advance(5s); // timed out
    settle();
    EXPECT_EQ(started[1]->errorAs<KivoRealtimeError>(), KivoRealtimeError(KivoRealtimeError::rpcAckTimeout));
    EXPECT_EQ(methods(), (QStringList{"s1:m0", "s1:m1", "s1:m2"}));
    // s1:m2 is already on the wire here. Cancelling it must free the gate without an answer from
    // the server, or s1:m3 would stay parked.
    cancelThird.cancel(); // cancelled while waiting
    settle();
    EXPECT_TRUE(started[2]->cancelled());
    EXPECT_EQ(methods(), (QStringList{"s1:m0", "s1:m1", "s1:m2", "s1:m3"}));
    answerLatest({"NO ACK"}); // the server's own NO ACK
    EXPECT_EQ(started[3]->errorAs<KivoRealtimeError>(), KivoRealtimeError(KivoRealtimeError::rpcAckTimeout));
    answerLatest({json{{"ok", true}, {"result", "r4"}}});
    EXPECT_EQ(methods(), (QStringList{"s1:m0", "s1:m1", "s1:m2", "s1:m3", "s1:m4"}));
    EXPECT_EQ(started[0]->value, "r0");
    EXPECT_EQ(started[4]->value, "r4");
}

TEST_F(KivoRealtimeRPC, ALateAcknowledgementIsIgnored) {
    connectAccepted();
    CancellationSource cancel;
    auto first = start(client->rpcCall("s1:a", "cA==", cancel.token()));
    settle();
    // The id is saved while the first call is the only one pending, so that its answer can be
    // delivered later, after the second call has gone out.
    const std::uint64_t firstAck = connection().pendingAckIds().at(0);
    cancel.cancel();
    settle();
    ASSERT_TRUE(first->cancelled());
    // The second call is out; the first one's answer arrives late and must not be taken for it.
    auto second = start(client->rpcCall("s1:b", "cA=="));
    settle();
    ASSERT_EQ(calls().size(), 2u);
    // The fake has to accept the old id. Otherwise the stale answer would not be delivered at all
    // and the check on the second call would prove nothing.
    EXPECT_TRUE(connection().acknowledge(firstAck, {json{{"ok", true}, {"result", "stale"}}}));
    settle();
    // The second call still waits, so an answer is matched to its own emission and not to
    // whichever call holds the gate.
    EXPECT_FALSE(second->done);
    answerLatest({json{{"ok", true}, {"result", "fresh"}}});
    EXPECT_EQ(second->value, "fresh");
}

TEST_F(KivoRealtimeRPC, CallsFindingTheSocketNotConnectedSendNothing) {
    // Not connected at all, and still connecting.
    auto never = start(client->rpcCall("s1:a", "cA=="));
    settle();
    EXPECT_EQ(never->errorAs<KivoRealtimeError>(), KivoRealtimeError(KivoRealtimeError::notConnected));
    // connect() finishes before the server has accepted the namespace. Without acceptConnection()
    // the client stays in the connecting state, which counts as not connected for a call.
    runTask(client->connect());
    auto connecting = start(client->rpcCall("s1:a", "cA=="));
    settle();
    EXPECT_EQ(connecting->errorAs<KivoRealtimeError>(), KivoRealtimeError(KivoRealtimeError::notConnected));
    // An update that cannot be sent throws. One that was sent and then lost its transport ends
    // with the value error() instead.
    EXPECT_THROW(runTask(client->updateSessionMetadata("s1", 1, "bQ==")), KivoRealtimeError);
    // Asked without an event name, so this covers the calls and the metadata update alike.
    EXPECT_TRUE(connection().emissions().empty());
}

TEST_F(KivoRealtimeRPC, ACallerCancelledWhileParkedWaitsForItsTurnThenSendsNothing) {
    connectAccepted();
    auto holder = start(client->rpcCall("s1:hold", "cA=="));
    CancellationSource cancelParked;
    auto parked = start(client->rpcCall("s1:parked", "cA==", cancelParked.token()));
    auto afterIt = start(client->rpcCall("s1:after", "cA=="));
    settle();
    // Cancelling does not take a parked call out of the queue. The cancellation is noticed when
    // its turn comes, which is why the call is still not done after settle().
    cancelParked.cancel();
    settle();
    EXPECT_FALSE(parked->done); // still parked behind the holder
    answerLatest({json{{"ok", true}, {"result", "x"}}});
    EXPECT_TRUE(parked->cancelled());
    // The two emissions are s1:hold and s1:after. The cancelled call took its turn without sending
    // anything and passed the gate on.
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1].item["method"], "s1:after");
    answerLatest({json{{"ok", true}, {"result", "y"}}});
    EXPECT_EQ(afterIt->value, "y");

    // When the socket is gone by the time its turn comes, the answer is notConnected.
    auto holding = start(client->rpcCall("s1:hold", "cA=="));
    CancellationSource cancelLater;
    auto parkedAgain = start(client->rpcCall("s1:parked", "cA==", cancelLater.token()));
    settle();
    // The parked call is now both cancelled and without a socket when its turn comes. The expected
    // notConnected shows that the connection is checked before the cancellation.
    cancelLater.cancel();
    connection().serverDisconnect();
    settle();
    EXPECT_EQ(holding->errorAs<KivoRealtimeError>(), rpcFailed("io server disconnect"));
    EXPECT_EQ(parkedAgain->errorAs<KivoRealtimeError>(), KivoRealtimeError(KivoRealtimeError::notConnected));
}

TEST_F(KivoRealtimeRPC, ALostConnectionEndsTheWaitingCallAndTheParkedOneFindsItGone) {
    const struct {
        const char* name;
        // Receives the fixture so that the lambda acts on the client and the transport of the
        // current row, which are rebuilt each time round the loop.
        std::function<void(KivoRealtimeRPC&)> lose;
        KivoRealtimeError waiting;
    } cases[] = {
        {"disconnect event", [](KivoRealtimeRPC& t) { t.connection().serverDisconnect(); },
         rpcFailed("io server disconnect")},
        {"refused token",
         [](KivoRealtimeRPC& t) {
             t.connection().refuse({{"message", "Invalid authentication token"}});
         },
         rpcFailed("Invalid authentication token")},
        {"disconnect()", [](KivoRealtimeRPC& t) { runTask(t.client->disconnect()); },
         rpcFailed("disconnected by caller")},
        {"transport lost", [](KivoRealtimeRPC& t) { t.connection().loseTransport(); },
         rpcFailed("transport close")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new factory per row starts with no connections, so the count of one call below belongs
        // to this row alone.
        factory = std::make_shared<FakeSocketIOClientFactory>(clock);
        make(configuration(nullptr, 0)); // no time-out: only the loss can end the wait
        connectAccepted();
        auto waiting = start(client->rpcCall("s1:a", "cA=="));
        auto parked = start(client->rpcCall("s1:b", "cA=="));
        settle();
        ASSERT_EQ(calls().size(), 1u);
        // A time-out of 0 reaches the emission unchanged and stands for no time-out.
        EXPECT_EQ(calls()[0].timeout, 0ms);
        c.lose(*this);
        settle();
        ASSERT_TRUE(waiting->done);
        // The call that was sent fails with the reason for the loss. The parked one sent nothing,
        // so it reports notConnected instead.
        EXPECT_EQ(waiting->errorAs<KivoRealtimeError>(), c.waiting);
        ASSERT_TRUE(parked->done);
        EXPECT_EQ(parked->errorAs<KivoRealtimeError>(), KivoRealtimeError(KivoRealtimeError::notConnected));
    }
}

TEST_F(KivoRealtimeRPC, ReconnectNowFailsTheWaitingCallAndTheNextOneUsesTheNewTransport) {
    connectAccepted();
    auto waiting = start(client->rpcCall("s1:a", "cA=="));
    settle();
    // The waiting call must end here, since its acknowledgement belonged to the transport that is
    // being replaced.
    runTask(client->reconnectNow());
    settle();
    EXPECT_EQ(waiting->errorAs<KivoRealtimeError>(), rpcFailed("manual reconnect"));
    connection().acceptConnection();
    settle();
    auto next = start(client->rpcCall("s1:b", "cA=="));
    settle();
    // connection() is now the second transport, so the count leaves out s1:a, which went out on
    // the first.
    ASSERT_EQ(calls().size(), 1u);
    answerLatest({json{{"ok", true}, {"result", "ok"}}});
    EXPECT_EQ(next->value, "ok");
}

TEST_F(KivoRealtimeRPC, CallsOnAnEndedTransportEndWhenConnectReplacesIt) {
    // The server ends the connection and connect() replaces the transport before the end was handled: the
    // old transport's answers and its disconnect event can no longer arrive.
    make(configuration(nullptr, 0));
    connectAccepted();
    auto call = start(client->rpcCall("s1:a", "cA=="));
    auto update = start(client->updateSessionMetadata("s1", 3, "ZW5j"));
    settle();
    // No settle() may come between these two steps. It would let the client handle the disconnect
    // first, and the call would then fail with "io server disconnect" and not with "connection
    // lost".
    connection().serverDisconnect();
    runTask(client->connect());
    settle();
    EXPECT_EQ(transports(), 2);
    ASSERT_TRUE(call->done);
    EXPECT_EQ(call->errorAs<KivoRealtimeError>(), rpcFailed("connection lost"));
    ASSERT_TRUE(update->done);
    EXPECT_EQ(*update->value, RealtimeMetadataUpdate::error());
}

TEST_F(KivoRealtimeRPC, EncryptedRPCsAddressTheSessionOrMachineAndOpenTheResult) {
    connectAccepted();
    // The test uses the same encryptor as the client, so it can open what was sent and seal the
    // reply as the other side would.
    const auto encryptor = std::make_shared<DataKeySessionEncryptor>(QByteArray(32, '\x11'));
    const struct {
        const char* name;
        // Holds a function and not a task, so each call starts in its own row, after the previous
        // one has been answered and has released the gate.
        std::function<QCoro::Task<QByteArray>()> call;
        const char* method;
    } cases[] = {
        {"session",
         [&] {
             return client->sessionRPC("sess-1", "permission", R"({"id":"r1","approved":true})", encryptor);
         },
         "sess-1:permission"},
        {"machine",
         [&] {
             return client->machineRPC("mach-9", "listDirectory", R"({"id":"r1","approved":true})",
                                       encryptor);
         },
         "mach-9:listDirectory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = start(c.call());
        settle();
        const json sent = calls().back().item;
        EXPECT_EQ(sent["method"], c.method);
        // Decoding and decrypting params shows that the JSON text was sealed first, then written
        // as Base64, and came through unchanged.
        const QByteArray sealed = Base64Coding::decode(
            QString::fromStdString(sent["params"].get<std::string>()), Base64Variant::base64);
        EXPECT_EQ(encryptor->decrypt(sealed), R"({"id":"r1","approved":true})");
        const QString result =
            Base64Coding::encode(encryptor->encrypt("{\"entries\":[]}"), Base64Variant::base64);
        answerLatest({json{{"ok", true}, {"result", result.toStdString()}}});
        ASSERT_TRUE(call->done);
        EXPECT_EQ(call->value, "{\"entries\":[]}");
    }

    // A result that is not Base64, one that does not open, and parameters without a UTF-8 form.
    auto notBase64 = start(client->sessionRPC("sess-1", "abort", "{}", encryptor));
    settle();
    answerLatest({json{{"ok", true}, {"result", "not base64!"}}});
    // Text that cannot be decoded fails as an envelope error, before any decryption is tried.
    EXPECT_EQ(notBase64->errorAs<SessionCryptoError>(),
              SessionCryptoError(SessionCryptoError::unsupportedEnvelope));
    auto wrongKey = start(client->sessionRPC("sess-1", "abort", "{}", encryptor));
    settle();
    // This is valid Base64, so it passes the decoding step and fails later, when the AES-GCM
    // envelope is opened.
    answerLatest({json{{"ok", true}, {"result", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}});
    EXPECT_TRUE(wrongKey->errorAs<AESGCMEnvelopeError>().has_value());
    // 0xD800 is the first half of a surrogate pair. Without its second half it is no character, so
    // the text cannot be turned into UTF-8 for sealing.
    const QString loneSurrogate = QString("{\"t\":\"") + QChar(0xD800) + "\"}";
    auto invalid = start(client->sessionRPC("sess-1", "abort", loneSurrogate, encryptor));
    settle();
    EXPECT_EQ(invalid->errorAs<KivoRealtimeError>(), KivoRealtimeError(KivoRealtimeError::invalidParamsJSON));
    // Two calls from the table and two with bad results make four. The call with the invalid
    // parameters failed before anything was sent.
    EXPECT_EQ(calls().size(), 4u);
}

TEST_F(KivoRealtimeRPC, MetadataUpdatesAnswerWithoutTheGate) {
    connectAccepted();
    auto held = start(client->rpcCall("s1:a", "cA==")); // the gate is taken; updates go out anyway
    // The mismatch row sends version 7.9 and expects 7: a fractional version is cut off, not
    // rounded to 8. A success without metadata counts as an error.
    const struct {
        const char* name;
        std::optional<SocketIOItems> ack; // none: let it time out
        RealtimeMetadataUpdate expected;
    } cases[] = {
        {"success", SocketIOItems{json{{"result", "success"}, {"version", 4}, {"metadata", "bmV3"}}},
         RealtimeMetadataUpdate::success(4, "bmV3")},
        {"mismatch",
         SocketIOItems{json{{"result", "version-mismatch"}, {"version", 7.9}, {"metadata", "b2xk"}}},
         RealtimeMetadataUpdate::versionMismatch(7, "b2xk")},
        {"no metadata", SocketIOItems{json{{"result", "success"}, {"version", 4}}},
         RealtimeMetadataUpdate::error()},
        {"time-out", std::nullopt, RealtimeMetadataUpdate::error()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto update = start(client->updateSessionMetadata("s1", 3, "ZW5j"));
        settle();
        const auto sent = connection().emissions("update-metadata").back();
        EXPECT_EQ(sent.item, json::parse(R"({"sid":"s1","expectedVersion":3,"metadata":"ZW5j"})"));
        EXPECT_EQ(sent.timeout, 5000ms);
        // The held call is pending too, but the update was sent later, so answerLatest() reaches
        // the update. In the last row the 5 seconds run out for both at once.
        if (c.ack)
            answerLatest(*c.ack);
        else
            clock.advance(5s);
        settle();
        ASSERT_TRUE(update->done);
        EXPECT_EQ(*update->value, c.expected);
    }
    // The call that held the gate all along timed out only with the last case.
    EXPECT_EQ(held->errorAs<KivoRealtimeError>(), KivoRealtimeError(KivoRealtimeError::rpcAckTimeout));
    // The single "rpc-call" is the held one; the updates neither waited for it nor used its event.
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(KivoRealtimeRPC, AWaitingMetadataUpdateEndsAsErrorWhenItsTransportGoes) {
    const struct {
        const char* name;
        std::function<void(KivoRealtimeRPC&)> end;
    } cases[] = {
        {"disconnect()",
         [](KivoRealtimeRPC& t) {
             runTask(t.client->disconnect());
         }},
        {"reconnectNow()",
         [](KivoRealtimeRPC& t) {
             runTask(t.client->reconnectNow());
         }},
        {"refused token",
         [](KivoRealtimeRPC& t) {
             t.connection().refuse({{"message", "missing authentication token"}});
         }},
        {"server disconnect",
         [](KivoRealtimeRPC& t) {
             t.connection().serverDisconnect();
         }},
        {"transport lost",
         [](KivoRealtimeRPC& t) {
             t.connection().loseTransport();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        factory = std::make_shared<FakeSocketIOClientFactory>(clock);
        // With no time-out, an update that ends can have been ended by nothing but the loss of its
        // transport.
        make(configuration(nullptr, 0));
        connectAccepted();
        auto update = start(client->updateSessionMetadata("s1", 3, "ZW5j"));
        settle();
        c.end(*this);
        settle();
        ASSERT_TRUE(update->done);
        // Every kind of loss gives the same error() value. Unlike rpcCall(), an update does not
        // pass on the reason.
        EXPECT_EQ(*update->value, RealtimeMetadataUpdate::error());
    }
}
