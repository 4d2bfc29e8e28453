// The signed login and the single-flight renewal of the auth session, against the loopback relay.

#include "../API/ApiTestSupport.h"

#include "KivoKit/Auth/AuthSession.h"
#include "KivoKit/Auth/KivoAuth.h"
#include "KivoKit/Support/Wakeup.h"

using namespace KivoKit;
using namespace ApiTest;
using VantorTest::FakeRelay;
using VantorTest::HttpRequest;
using VantorTest::HttpResponse;
using VantorTest::runTask;
using VantorTest::spinUntil;

// Logs in through KivoAuth and renews tokens through AuthSession, with a fake relay that numbers
// its tokens token-1, token-2 and so on. A renewal is a login, then a save to the store, then the
// adoption of the new token. The tests stop it at the login with holdLogins or at the save with
// ScriptedStore, and then cancel, invalidate, fail or release the session at that point. What they
// check afterwards is the token, the refresh count, the number of saves and the requests the relay
// saw.
static auto* const isolatedDataHome = ::testing::AddGlobalTestEnvironment(new IsolatedDataHome);

namespace {

// The shared log outlives a single test, so callers note its size first and pass it as the start
// index. Other events, such as "http", are left out.
QStringList pairingKinds(std::size_t since) {
    QStringList kinds;
    const auto events = KivoDiagnostics::shared().events();
    for (std::size_t i = since; i < events.size(); ++i)
        if (events[i].kind.startsWith(QLatin1String("pairing.")))
            kinds << events[i].kind;
    return kinds;
}

// A store that counts saves, can fail them, and can hold them until the test lets go.
class ScriptedStore final : public CredentialStore {
public:
    int saves = 0;
    bool fail = false;
    bool hold = false;
    std::optional<Credentials> saved;
    // Signalled by the test to let a held save go on; it has no effect unless hold is set.
    std::shared_ptr<detail::WakeSignal> release = detail::WakeSignal::create();

    // The call is counted before it waits, so a test can spin until saves is 1 and know that the
    // renewal has reached the store. A failing save leaves the earlier value of saved in place.
    QCoro::Task<void> save(Credentials credentials) override {
        ++saves;
        if (hold)
            co_await release->wait();
        if (fail)
            throw CredentialStoreError::makeUnavailable(-25291);
        saved = credentials;
    }
    QCoro::Task<std::optional<Credentials>> load() override { co_return saved; }
    QCoro::Task<void> remove() override {
        saved.reset();
        co_return;
    }
};

class LoginTest : public ::testing::Test {
protected:
    FakeRelay relay;
    KivoAuth auth{loopbackSession()};
    // 32 bytes is the length createOrLogin() accepts and newSecret() returns; 31 bytes are refused
    // below.
    QByteArray secret = QByteArray(32, '\x2a');
};

} // namespace

TEST_F(LoginTest, SignedChallengeYieldsCredentials) {
    const auto start = KivoDiagnostics::shared().events().size();
    const Credentials credentials = runTask(auth.createOrLogin(secret, relay.url()));
    EXPECT_EQ(credentials, (Credentials{QStringLiteral("token-1"), secret, relay.url()}));
    // The whole login is this one POST; the challenge is not fetched by a request of its own.
    ASSERT_EQ(relay.requests().size(), 1u);
    const HttpRequest& request = relay.requests()[0];
    EXPECT_EQ(request.requestLine, "POST /v1/auth HTTP/1.1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // A login has no token yet, so it must not send a bearer header.
    EXPECT_FALSE(request.hasHeader("Authorization"));
    EXPECT_FALSE(request.hasHeader("X-Kivo-Client"));
    EXPECT_EQ(pairingKinds(start), (QStringList{"pairing.auth.started", "pairing.auth.succeeded"}));
    EXPECT_EQ(KivoDiagnostics::shared().serverURL(), relay.url());
    // Nothing of the secret or the token reaches the log.
    const QString text = KivoDiagnostics::shared().text();
    EXPECT_FALSE(text.contains(QStringLiteral("token-1")));
    EXPECT_EQ(KivoAuth::newSecret().size(), 32);
    EXPECT_NE(KivoAuth::newSecret(), KivoAuth::newSecret());
}

TEST_F(LoginTest, RepliesAndSecretsThatDoNotYieldAToken) {
    // Without a reply the relay is not expected to be asked at all: the 31-byte secret fails after
    // the started event and before any request. The other cases use a valid length, so that only
    // the reply decides the outcome.
    const struct {
        std::optional<HttpResponse> reply;
        QByteArray secret;
        QStringList kinds;
        std::function<bool(std::exception_ptr)> expected;
    } cases[] = {
        {std::nullopt,
         QByteArray(31, 'x'),
         {"pairing.auth.started"},
         [](std::exception_ptr e) {
             return errorAs<KivoAuthError>(e) == KivoAuthError(KivoAuthError::invalidSecret);
         }},
        {HttpResponse::json(200, R"({"success":true})"),
         QByteArray(32, 'x'),
         {"pairing.auth.started", "pairing.auth.invalid-response"},
         [](std::exception_ptr e) {
             return errorAs<KivoAuthError>(e) == KivoAuthError(KivoAuthError::invalidResponse);
         }},
        {HttpResponse::json(401, "{}"),
         QByteArray(32, 'x'),
         {"pairing.auth.started", "pairing.auth.failed"},
         [](std::exception_ptr e) {
             return errorAs<KivoAPIError>(e) == KivoAPIError(KivoAPIError::unauthorized);
         }},
        {HttpResponse::json(200, "[]"),
         QByteArray(32, 'x'),
         {"pairing.auth.started", "pairing.auth.failed"},
         [](std::exception_ptr e) {
             // "[]" is valid JSON of the wrong shape and counts as a decoding error, while an
             // object without a token above is an invalid response. Only the kind is compared,
             // which leaves the decoder's message free.
             return errorAs<KivoAPIError>(e)->kind == KivoAPIError::decoding;
         }},
    };
    for (const auto& c : cases) {
        relay.loginReply = c.reply;
        // Cleared for each case, so the count below covers this login alone.
        relay.server().clearRequests();
        const auto start = KivoDiagnostics::shared().events().size();
        const std::exception_ptr failure = failureOf(auth.createOrLogin(c.secret, relay.url()));
        EXPECT_TRUE(c.expected(failure));
        EXPECT_EQ(pairingKinds(start), c.kinds);
        // One request where a reply was scripted, none for the short secret.
        EXPECT_EQ(relay.requests().size(), c.reply ? 1u : 0u);
    }
    // "success": false with a token is still a login.
    relay.loginReply = HttpResponse::json(200, R"({"success":false,"token":"t"})");
    EXPECT_EQ(runTask(auth.createOrLogin(secret, relay.url())).token, QStringLiteral("t"));
}

class SessionTest : public LoginTest {
protected:
    // The test and the session hold the same store, so flags set here act on a renewal that is
    // already running. It is declared before session because session's initialiser uses it.
    std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
    std::shared_ptr<AuthSession> session =
        AuthSession::create(Credentials{QStringLiteral("old"), secret, relay.url()}, store, auth);
};

TEST_F(SessionTest, TenConcurrentCallersShareOneLogin) {
    relay.holdLogins = true;
    std::vector<QCoro::Task<QString>> callers;
    // A QCoro task starts running when it is called, so all ten callers have asked for a renewal
    // before the login is let go.
    for (int i = 0; i < 10; ++i)
        callers.push_back(session->refreshToken(QStringLiteral("old")));
    // One held request for ten callers is the point of the test; releaseLogins() then returns how
    // many it let go.
    ASSERT_TRUE(spinUntil([&] { return relay.server().heldCount() == 1; }));
    EXPECT_EQ(relay.releaseLogins(), 1);
    for (auto& caller : callers)
        EXPECT_EQ(runTask(std::move(caller)), QStringLiteral("token-1"));
    EXPECT_EQ(relay.loginCount(), 1);
    EXPECT_EQ(store->saves, 1);
    EXPECT_EQ(store->saved->token, QStringLiteral("token-1"));
    EXPECT_EQ(session->refreshCount(), 1);
    EXPECT_EQ(session->token(), QStringLiteral("token-1"));

    // A caller whose token was already replaced gets the current one without any request.
    const auto requests = relay.requests().size();
    // "old" no longer matches the current "token-1", so the session answers from memory.
    // holdLogins is still on, so a login started here would be held instead of passing unnoticed.
    EXPECT_EQ(runTask(session->refreshToken(QStringLiteral("old"))), QStringLiteral("token-1"));
    EXPECT_EQ(relay.requests().size(), requests);
    EXPECT_EQ(session->refreshCount(), 1);

    // Without a token it always renews.
    relay.holdLogins = false;
    // With no token to compare, the session cannot tell that the caller is out of date, so it logs
    // in again and gets "token-2".
    EXPECT_EQ(runTask(session->refreshToken()), QStringLiteral("token-2"));
    EXPECT_EQ(session->refreshCount(), 2);
}

TEST_F(SessionTest, AWaitersCancellationLeavesTheSharedRenewalRunning) {
    relay.holdLogins = true;
    CancellationSource impatient;
    auto leaving = session->refreshToken(QStringLiteral("old"), impatient.token());
    auto staying = session->refreshToken(QStringLiteral("old"));
    ASSERT_TRUE(spinUntil([&] { return relay.server().heldCount() == 1; }));
    impatient.cancel();
    // The login is still held here, so the cancelled caller has to end without waiting for the
    // relay.
    EXPECT_THROW(runTask(std::move(leaving)), CancelledError);
    relay.releaseLogins();
    EXPECT_EQ(runTask(std::move(staying)), QStringLiteral("token-1"));
    EXPECT_EQ(session->refreshCount(), 1);
}

TEST_F(SessionTest, InvalidateDuringTheLoginAdoptsNothing) {
    relay.holdLogins = true;
    auto waiting = session->refreshToken(QStringLiteral("old"));
    ASSERT_TRUE(spinUntil([&] { return relay.server().heldCount() == 1; }));
    // The login is on its way and its answer arrives after this. The token in it must be dropped
    // before the save, so saves stays 0.
    session->invalidate();
    relay.releaseLogins();
    EXPECT_EQ(errorAs<AuthSessionError>(failureOf(std::move(waiting))),
              AuthSessionError(AuthSessionError::invalidated));
    EXPECT_EQ(store->saves, 0);
    EXPECT_EQ(session->token(), QStringLiteral("old"));
    const auto requests = relay.requests().size();
    // "whatever" differs from the current "old", so a live session would simply return "old". The
    // invalidated state has to be checked before that comparison.
    EXPECT_EQ(errorAs<AuthSessionError>(failureOf(session->refreshToken(QStringLiteral("whatever")))),
              AuthSessionError(AuthSessionError::invalidated));
    EXPECT_EQ(relay.requests().size(), requests);
}

TEST_F(SessionTest, InvalidateDuringTheSaveAdoptsNothing) {
    store->hold = true;
    auto waiting = session->refreshToken();
    // saves is raised before the store waits, so 1 means that the login is done and the renewal is
    // waiting in save().
    ASSERT_TRUE(spinUntil([&] { return store->saves == 1; }));
    session->invalidate();
    store->release->signal();
    EXPECT_EQ(errorAs<AuthSessionError>(failureOf(std::move(waiting))),
              AuthSessionError(AuthSessionError::invalidated));
    // The session has to look at its state again after the save; the check after the login came
    // too early to see this invalidation.
    EXPECT_EQ(session->token(), QStringLiteral("old"));
    EXPECT_EQ(session->refreshCount(), 0);
}

TEST_F(SessionTest, AFailedSaveKeepsTheOldTokenAndTheNextCallLogsInAgain) {
    store->fail = true;
    EXPECT_EQ(errorAs<CredentialStoreError>(failureOf(session->refreshToken(QStringLiteral("old")))),
              CredentialStoreError::makeUnavailable(-25291));
    EXPECT_EQ(session->token(), QStringLiteral("old"));
    EXPECT_EQ(session->refreshCount(), 0);
    store->fail = false;
    // "old" is still current, so the same argument starts a new login. The first login used up
    // "token-1", whose save failed, so this one returns "token-2".
    EXPECT_EQ(runTask(session->refreshToken(QStringLiteral("old"))), QStringLiteral("token-2"));
    EXPECT_EQ(relay.loginCount(), 2);
}

TEST_F(SessionTest, LoginErrorsReachEveryCallerAndShortSecretsSendNothing) {
    relay.loginReply = HttpResponse::json(401, "{}");
    EXPECT_EQ(errorAs<KivoAPIError>(failureOf(session->refreshToken())),
              KivoAPIError(KivoAPIError::unauthorized));
    EXPECT_EQ(session->refreshCount(), 0);

    // The session checks the secret itself: 16 bytes give its own secretMissing, not the
    // invalidSecret that KivoAuth reports for a wrong length.
    const auto shortSecret =
        AuthSession::create(Credentials{QStringLiteral("t"), QByteArray(16, 'x'), relay.url()}, store, auth);
    const auto requests = relay.requests().size();
    EXPECT_EQ(errorAs<AuthSessionError>(failureOf(shortSecret->refreshToken())),
              AuthSessionError(AuthSessionError::secretMissing));
    EXPECT_EQ(relay.requests().size(), requests);
}

TEST_F(SessionTest, AReleasedSessionEndsItsRenewalAsInvalidated) {
    relay.holdLogins = true;
    auto waiting = session->refreshToken();
    ASSERT_TRUE(spinUntil([&] { return relay.server().heldCount() == 1; }));
    // Drops the fixture's reference while the login is held. The waiting caller must still get an
    // answer, the same one as after invalidate(), and nothing may be saved.
    session.reset();
    relay.releaseLogins();
    EXPECT_EQ(errorAs<AuthSessionError>(failureOf(std::move(waiting))),
              AuthSessionError(AuthSessionError::invalidated));
    EXPECT_EQ(store->saves, 0);
}
