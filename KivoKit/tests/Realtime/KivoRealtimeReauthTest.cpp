// Re-authentication after a refused token: a real AuthSession logging in at the loopback relay's "/v1/auth",
// the Socket.IO side scripted, the pauses between failed logins on a manual clock.

#include "RealtimeClientTestSupport.h"

#include "../API/ApiTestSupport.h"

#include "KivoKit/Auth/AuthSession.h"
#include "KivoKit/Auth/KivoAuth.h"

using namespace RealtimeTest;
using namespace std::chrono_literals;
using VantorTest::FakeRelay;
using VantorTest::HttpResponse;
using VantorTest::runTask;
using VantorTest::spinUntil;

namespace {

// Lets the scripted server refuse the client's token and follows what the client does next. It
// asks the AuthSession for a token, which may mean a login at the relay, and then opens another
// transport. Logins travel over a real loopback connection, so tests wait for them with
// spinUntil(), while retry pauses pass only when the manual clock is advanced. The relay numbers
// its tokens by login, so the token, the login count and the transport count together show which
// path was taken.
const json refusal = {{"message", "Invalid authentication token"}};

class KivoRealtimeReauth : public RealtimeClientTest {
public:
    // The session starts with "token-0", which the client sends in preference to the
    // "config-token" of its configuration. The default secret has 32 bytes; a shorter one is used
    // to make logging in impossible.
    std::shared_ptr<AuthSession> makeSession(QByteArray secret = QByteArray(32, '\x2a')) {
        return AuthSession::create(Credentials{"token-0", std::move(secret), relay.url()}, nullptr,
                                   KivoAuth(ApiTest::loopbackSession()));
    }

    // The session is also kept in the fixture, so a test can renew its token without the client
    // knowing.
    void makeWith(std::shared_ptr<AuthSession> authSession) {
        session = std::move(authSession);
        make(configuration(session));
    }

    QString tokenOf(const FakeSocketIOConnection& transport) const {
        return QString::fromStdString(transport.connectPayloads().at(0)["token"].get<std::string>());
    }

    // The server refuses the current transport's token.
    void refuse() { connection().refuse(refusal); }

    // The loop is asleep once the last login has failed and its pause is pending.
    bool asleepAfter(int logins) {
        // Both conditions are needed. The relay counts a login before the client has dealt with
        // the failed reply, and advancing the clock before the pause is pending would not wake it.
        return spinUntil([&] { return relay.loginCount() == logins && clock.pendingSleeps() == 1; }, 15s);
    }

    FakeRelay relay;
    std::shared_ptr<AuthSession> session;
};

} // namespace

TEST_F(KivoRealtimeReauth, ARefusedTokenIsRenewedAndTheClientReconnectsWithTheNewOne) {
    makeWith(makeSession());
    auto states = client->connectionStates();
    runTask(client->connect());
    EXPECT_EQ(tokenOf(connection()), "token-0");
    refuse();
    // settle() would not be enough here, because the login's reply has to come back over the
    // loopback connection first.
    ASSERT_TRUE(spinUntil([&] { return transports() == 2; }));
    EXPECT_EQ(relay.loginCount(), 1);
    EXPECT_EQ(tokenOf(connection()), "token-1");
    EXPECT_EQ(drainStates(states),
              (QStringList{"connecting", "disconnected(Invalid authentication token)", "connecting"}));
    // Re-authentication itself records nothing; the reconnect records its "connect".
    EXPECT_EQ(recorded(), (QStringList{"realtime.connect", "realtime.error(Invalid authentication token)",
                                       "realtime.connect"}));
    // The refused transport loses its handlers exactly once, so its later events cannot reach the
    // client.
    EXPECT_EQ(factory->connections()[0]->removeAllHandlersCount(), 1);
}

TEST_F(KivoRealtimeReauth, ATokenRenewedElsewhereIsUsedWithoutALogin) {
    makeWith(makeSession());
    runTask(client->connect());
    // The session now holds "token-1" while the open transport still uses "token-0". This is also
    // the one login counted at the end.
    EXPECT_EQ(runTask(session->refreshToken()), "token-1"); // say, by the REST client
    refuse();
    ASSERT_TRUE(spinUntil([&] { return transports() == 2; }));
    EXPECT_EQ(tokenOf(connection()), "token-1");
    EXPECT_EQ(relay.loginCount(), 1);
}

TEST_F(KivoRealtimeReauth, AtMostThreeReconnectsInARowUntilAConnectionSucceeds) {
    makeWith(makeSession());
    runTask(client->connect());
    for (int i = 1; i <= 2; ++i) {
        refuse();
        ASSERT_TRUE(spinUntil([&] { return transports() == 1 + i; })) << i;
    }
    // A successful connection resets the count: three more in a row are allowed.
    connection().acceptConnection();
    // The client must handle the accepted connection before the next refusal, or the count of
    // reconnects would not be reset.
    settle();
    // Three transports exist by now, the first and two reconnects, so these rounds bring the total
    // to 6.
    for (int i = 1; i <= 3; ++i) {
        refuse();
        ASSERT_TRUE(spinUntil([&] { return transports() == 3 + i; })) << i;
    }
    // Two logins before the successful connection and three after it.
    EXPECT_EQ(relay.loginCount(), 5);
    auto states = client->connectionStates();
    refuse();
    settle();
    // A minute is longer than the longest retry pause of 15 seconds, so a retry that was merely
    // waiting would show up here.
    clock.advance(1min);
    settle();
    EXPECT_EQ(transports(), 6);
    EXPECT_EQ(relay.loginCount(), 5);
    EXPECT_EQ(drainStates(states), QStringList{"disconnected(Invalid authentication token)"});
    // Something else may still connect.
    runTask(client->connect());
    EXPECT_EQ(transports(), 7);
    // The limit stops the automatic reconnects but leaves the session usable: its newest token,
    // from the fifth login, is sent without a sixth.
    EXPECT_EQ(tokenOf(connection()), "token-5");
}

TEST_F(KivoRealtimeReauth, FailingLoginsAreRetriedAfterGrowingPausesUntilTheClientStops) {
    const struct {
        const char* name;
        std::function<void(KivoRealtimeReauth&)> stop;
    } stops[] = {
        {"disconnect()",
         [](KivoRealtimeReauth& t) {
             runTask(t.client->disconnect());
         }},
        {"the client's end",
         [](KivoRealtimeReauth& t) {
             t.client.reset();
         }},
    };
    relay.loginReply = HttpResponse::json(500, R"({"error":"unavailable"})");
    for (const auto& s : stops) {
        SCOPED_TRACE(s.name);
        factory = std::make_shared<FakeSocketIOClientFactory>(clock);
        makeWith(makeSession());
        // The relay outlives the rows and keeps counting, so each row measures from its own
        // starting point.
        const int before = relay.loginCount();
        runTask(client->connect());
        refuse();
        // The first login follows the refusal without a pause; waiting begins only after it has
        // failed.
        ASSERT_TRUE(asleepAfter(before + 1));
        int logins = before + 1;
        // The pause doubles from 1 to 8 seconds and is then held at 15 instead of reaching 16.
        // Stopping 1 ms early and then adding the last one checks each length exactly.
        for (const auto pause : {1s, 2s, 4s, 8s, 15s, 15s, 15s}) {
            clock.advance(pause - 1ms);
            settle();
            ASSERT_EQ(relay.loginCount(), logins) << pause.count();
            clock.advance(1ms);
            ASSERT_TRUE(asleepAfter(++logins)) << pause.count();
        }
        s.stop(*this);
        settle();
        // The pending pause is withdrawn when the client stops, not left to run out and be
        // ignored.
        EXPECT_EQ(clock.pendingSleeps(), 0);
        clock.advance(10min);
        settle();
        EXPECT_EQ(relay.loginCount(), logins);
        EXPECT_EQ(transports(), 1);
    }
}

TEST_F(KivoRealtimeReauth, AMissingSecretOrAnInvalidatedSessionStopsAtOnce) {
    const struct {
        const char* name;
        std::function<std::shared_ptr<AuthSession>(KivoRealtimeReauth&)> session;
    } cases[] = {
        {"secret missing",
         [](KivoRealtimeReauth& t) {
             // One byte short of the 32 a secret needs, so it is treated as if there were none.
             return t.makeSession(QByteArray(31, 'x'));
         }},
        {"invalidated",
         [](KivoRealtimeReauth& t) {
             auto session = t.makeSession();
             session->invalidate();
             return session;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        factory = std::make_shared<FakeSocketIOClientFactory>(clock);
        makeWith(c.session(*this));
        auto states = client->connectionStates();
        runTask(client->connect());
        refuse();
        settle();
        // No pause is pending, so the loop has ended and is not waiting to try again. Compare the
        // failing logins, which are retried.
        EXPECT_EQ(clock.pendingSleeps(), 0);
        clock.advance(10min);
        settle();
        EXPECT_EQ(relay.loginCount(), 0);
        EXPECT_EQ(transports(), 1);
        EXPECT_EQ(drainStates(states),
                  (QStringList{"connecting", "disconnected(Invalid authentication token)"}));
        // Streams stay open; a later connect() still works.
        runTask(client->connect());
        EXPECT_EQ(transports(), 2);
    }
}

TEST_F(KivoRealtimeReauth, ARenewalThatEndsAfterANewerTransportStartedOnlyClearsTheTask) {
    makeWith(makeSession());
    runTask(client->connect());
    // Keeps the login unanswered, so that the renewal is still under way when reconnectNow() opens
    // the second transport, again with "token-0".
    relay.holdLogins = true;
    refuse();
    // The request must have arrived before reconnectNow() is called; otherwise the renewal might
    // not have begun.
    ASSERT_TRUE(spinUntil([&] { return relay.requestsTo("/v1/auth").size() == 1; }));
    runTask(client->reconnectNow());
    EXPECT_EQ(transports(), 2);
    relay.holdLogins = false;
    EXPECT_EQ(relay.releaseLogins(), 1);
    // Joins the renewal the loop is waiting for, so both have their token once this returns.
    EXPECT_EQ(runTask(session->refreshToken("token-0")), "token-1");
    settle();
    // The finished renewal must not replace the transport that was started in the meantime.
    EXPECT_EQ(transports(), 2);

    // The task was cleared: the next refusal is re-authenticated again, with the token renewed meanwhile.
    EXPECT_EQ(tokenOf(connection()), "token-0");
    refuse();
    ASSERT_TRUE(spinUntil([&] { return transports() == 3; }));
    // The session already held a token newer than the refused one, so the third transport needed
    // no second login.
    EXPECT_EQ(relay.loginCount(), 1);
    EXPECT_EQ(tokenOf(connection()), "token-1");
}
