// The two sides of pairing meet through one loopback relay: the tray application's pairing client registers
// a request and shows a code and a QR link, the toolkit's phone side resolves the code (or parses the link)
// and approves, and the application opens the answer. What the phone sealed is what the application holds.

#include "KivoKit/tests/API/ApiTestSupport.h"

#include "KivoKit/Auth/PairingCodeClient.h"
#include "KivoKit/Auth/TerminalPairing.h"
#include "VantorMac/Pairing/TerminalPairingClient.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>

#include <sodium.h>

using namespace KivoKit;
using ApiTest::credentialsFor;
using ApiTest::errorAs;
using ApiTest::failureOf;
using ApiTest::loopbackSession;
using VantorTest::FakeRelay;
using VantorTest::runTask;

// Runs the pairing handshake in one process: each test registers a request with app.begin, carries
// its public key to the phone by code or by link, approves it there, then polls and opens the
// answer with the full key pair. That key pair, made anew for each test, ties the steps together,
// because the relay's answer and token are looked up by its public key. enablePairing has to come
// first, and appOutcome only after an approval. The tests cover both routes, and a relay that
// lacks version two.
static auto* const isolatedDataHome = ::testing::AddGlobalTestEnvironment(new ApiTest::IsolatedDataHome);

namespace {

class PairingHandshakeTest : public ::testing::Test {
protected:
    PairingHandshakeTest() {
        // Requests to the loopback relay must go there directly, whatever proxy the application is
        // set to use.
        manager.setProxy(QNetworkProxy::NoProxy);
        // The bytes start undefined, so the fill below must cover all 32 before the seed is used.
        QByteArray seed(32, Qt::Uninitialized);
        randombytes_buf(seed.data(), std::size_t(seed.size()));
        requestKeys = std::make_unique<BoxKeyPair>(Box::keyPair(seed));
    }

    // The signed-in phone: its account, its REST client and its code resolver.
    QTemporaryDir dir;
    KivoDiagnostics log{dir.filePath(QStringLiteral("diagnostics.json"))};
    // Members are built in declaration order: the relay must stand above the clients that take its
    // URL, as the log stands above codes and the manager above app.
    FakeRelay relay;
    // A fixed 32-byte secret, which the legacy test expects to get back unchanged.
    AccountKeys account{
        QByteArray::fromHex("9a1f2e3d4c5b6a7980112233445566778899aabbccddeeff0011223344556677")};
    KivoAPI phone{credentialsFor(relay.url(), QStringLiteral("phone-token")), loopbackSession()};
    PairingCodeClient codes{credentialsFor(relay.url(), QStringLiteral("phone-token")), loopbackSession(),
                            log};

    // The tray application's side, with the key pair of one pairing window.
    QNetworkAccessManager manager;
    VantorMac::TerminalPairingClient app{relay.url(), &manager};
    std::unique_ptr<BoxKeyPair> requestKeys;

    // The first 8 bytes as 16 uppercase hex digits, so a key starting 0a ff gives "0AFF...". It is
    // worked out here so that the application's own result is checked against a separate one.
    QString fingerprintOf(const QByteArray& contentPublicKey) const {
        return QString::fromLatin1(contentPublicKey.left(8).toHex().toUpper());
    }

    // The application's poll until the relay has the phone's answer, then the opened outcome.
    VantorMac::TerminalPairingOutcome appOutcome() {
        const VantorMac::TerminalAuthPollResponse reply = runTask(app.poll(requestKeys->publicKey));
        // ASSERT_EQ can't be used in a function that returns a value. A pending reply still ends
        // the test, since complete throws on it.
        EXPECT_EQ(reply.state, QStringLiteral("authorized"));
        return app.complete(reply, *requestKeys);
    }

    void expectStillPending() {
        const VantorMac::TerminalAuthPollResponse reply = runTask(app.poll(requestKeys->publicKey));
        EXPECT_EQ(reply.state, QStringLiteral("pending"));
        EXPECT_THROW(app.complete(reply, *requestKeys), VantorMac::TerminalPairingError);
    }
};

} // namespace

TEST_F(PairingHandshakeTest, ThePhoneResolvesTheShownCodeAndApprovesWithVersionTwo) {
    relay.enablePairing();
    const VantorMac::PairingCodeGrant grant = runTask(app.begin(requestKeys->publicKey));
    expectStillPending();

    // The added space and newline stand for a sloppily pasted code; the resolver must still return
    // the bare one.
    const PairingCodeResolution resolution = runTask(codes.resolve(QStringLiteral(" ") + grant.code + "\n"));
    EXPECT_EQ(resolution.code, grant.code);
    ASSERT_EQ(resolution.publicKey, requestKeys->publicKey);

    // The false refuses the legacy answer, so an approval here can only be a version two one.
    const TerminalPairing::ApprovalOutcome outcome = runTask(
        TerminalPairing::approve(TerminalPairingRequest{resolution.publicKey}, account, phone, false));
    EXPECT_EQ(outcome.kind, TerminalPairing::ApprovalOutcome::Kind::approved);
    EXPECT_EQ(outcome.response.success, true);

    const VantorMac::TerminalPairingOutcome paired = appOutcome();
    EXPECT_EQ(paired.token, QString::fromLatin1(*relay.terminalToken(requestKeys->publicKey)));
    const auto* dataKey = std::get_if<VantorMac::TerminalPairingOutcome::DataKey>(&paired.encryption);
    // get_if gives null for the other alternative, so the test must stop here before dataKey is
    // read.
    ASSERT_TRUE(dataKey);
    EXPECT_EQ(dataKey->publicKey, account.contentPublicKey());
    EXPECT_EQ(dataKey->machineKey.size(), 32);
    EXPECT_EQ(paired.accountFingerprint, fingerprintOf(account.contentPublicKey()));

    // Nothing is left to approve, and the code's second use finds the same terminal.
    EXPECT_EQ(runTask(TerminalPairing::approve(TerminalPairingRequest{resolution.publicKey}, account, phone,
                                               false)),
              TerminalPairing::ApprovalOutcome::alreadyAuthorized());
    // An approved request does not keep its code alive: once expired, the code fails to resolve.
    relay.expirePairingCodes();
    EXPECT_EQ(errorAs<PairingCodeError>(failureOf(codes.resolve(grant.code))),
              PairingCodeError(PairingCodeError::expired));
}

TEST_F(PairingHandshakeTest, ThePhoneScansTheQRLinkAndApprovesWithVersionTwo) {
    relay.enablePairing();
    // The grant is dropped because the link is built from the public key alone, but the request
    // must still be registered with the relay.
    runTask(app.begin(requestKeys->publicKey));

    const TerminalPairingRequest request =
        TerminalPairing::parse(VantorMac::pairingURL(requestKeys->publicKey));
    ASSERT_EQ(request.publicKey, requestKeys->publicKey);
    // Without the flag, approve returns the response itself rather than an outcome with a kind.
    EXPECT_EQ(runTask(TerminalPairing::approve(request, account, phone)).success, true);

    const VantorMac::TerminalPairingOutcome paired = appOutcome();
    EXPECT_EQ(paired.token, QString::fromLatin1(*relay.terminalToken(requestKeys->publicKey)));
    ASSERT_TRUE(std::holds_alternative<VantorMac::TerminalPairingOutcome::DataKey>(paired.encryption));
    EXPECT_EQ(std::get<VantorMac::TerminalPairingOutcome::DataKey>(paired.encryption).publicKey,
              account.contentPublicKey());
    EXPECT_EQ(paired.accountFingerprint, fingerprintOf(account.contentPublicKey()));
}

TEST_F(PairingHandshakeTest, ARelayWithoutVersionTwoPairsOnlyWhenTheLegacyAnswerIsAllowed) {
    relay.enablePairing({.supportsV2 = false});
    const VantorMac::PairingCodeGrant grant = runTask(app.begin(requestKeys->publicKey));
    const TerminalPairingRequest request{runTask(codes.resolve(grant.code)).publicKey};

    const auto v2Required = TerminalPairingError::makeUnsupportedStatus(QStringLiteral("v2_required"));
    // Leaving the flag out must refuse just as an explicit false does.
    EXPECT_EQ(errorAs<TerminalPairingError>(failureOf(TerminalPairing::approve(request, account, phone))),
              v2Required);
    EXPECT_EQ(
        errorAs<TerminalPairingError>(failureOf(TerminalPairing::approve(request, account, phone, false))),
        v2Required);
    // A refusal must leave nothing at the relay, so the same request stays pending and can be
    // approved below.
    EXPECT_FALSE(relay.pairingAnswer(requestKeys->publicKey));
    expectStillPending();

    EXPECT_EQ(runTask(TerminalPairing::approve(request, account, phone, true)).kind,
              TerminalPairing::ApprovalOutcome::Kind::approved);
    const VantorMac::TerminalPairingOutcome paired = appOutcome();
    EXPECT_EQ(paired.token, QString::fromLatin1(*relay.terminalToken(requestKeys->publicKey)));
    const auto* legacy = std::get_if<VantorMac::TerminalPairingOutcome::Legacy>(&paired.encryption);
    ASSERT_TRUE(legacy);
    // The legacy answer hands over the master secret itself, where version two gives a public key
    // and a machine key.
    EXPECT_EQ(legacy->secret, account.masterSecret);
    // Derived from the secret on the application's side: the same account fingerprint as version 2 gives.
    EXPECT_EQ(paired.accountFingerprint, fingerprintOf(account.contentPublicKey()));
}
