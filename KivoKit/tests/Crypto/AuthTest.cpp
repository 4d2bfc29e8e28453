/*
 * Checks how an account secret signs a challenge and how the answer to a terminal is sealed, on
 * bytes alone and without a server. Signed challenges are decoded from their Base64 fields and
 * verified by calling libsodium directly, so the check does not rely on the signing code's own
 * view of the result. Sealed answers are opened with the secret key of a terminal pair made for
 * the test. The remaining tests pin the JSON keys and which error type each wrong length raises,
 * since callers tell failures apart by type.
 */
#include "CryptoTestSupport.h"

#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Crypto/AuthChallenge.h"
#include "KivoKit/Crypto/Base64Coding.h"
#include "KivoKit/Crypto/Box.h"
#include "KivoKit/Crypto/TerminalAuthAnswer.h"

using namespace KivoKit;
using namespace CryptoTest;

namespace {

// Strict decoding turns a malformed text into an empty array instead of skipping the bad
// characters, so a wrong alphabet shows up as a wrong size.
QByteArray fromB64(const QString& text) {
    return QByteArray::fromBase64(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
}

// Uses only the three fields of the response, as a receiver would, with no access to the seed.
bool verifies(const AuthChallengeResponse& r) {
    const QByteArray publicKey = fromB64(r.publicKey);
    const QByteArray challenge = fromB64(r.challenge);
    const QByteArray signature = fromB64(r.signature);
    // The libsodium call takes the key and the signature as bare pointers and reads 32 and 64
    // bytes from them, so shorter arrays must be turned away first.
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(challenge.constData()),
                                       quint64(challenge.size()),
                                       reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

} // namespace

TEST(AuthChallenge, SignsWithTheKeySeededByTheAccountSecret) {
    // RFC 8032 test 1: this seed has this Ed25519 public key.
    const QByteArray seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const QByteArray publicKey = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const QByteArray challenge = randomBytes(32);

    const AuthChallengeResponse signed1 = AuthChallenge::sign(seed, challenge);
    EXPECT_EQ(signed1.publicKey, QString::fromLatin1(publicKey.toBase64()));
    EXPECT_EQ(signed1.challenge, QString::fromLatin1(challenge.toBase64()));
    EXPECT_TRUE(verifies(signed1));
    // Ed25519 is deterministic.
    EXPECT_EQ(AuthChallenge::sign(seed, challenge), signed1);

    for (const QString& text : {signed1.publicKey, signed1.challenge, signed1.signature})
        EXPECT_TRUE(text.endsWith('='));
    // 32 bytes fill ten groups of three with two bytes left over, giving 44 characters with one
    // "=". The 64-byte signature leaves one byte over and gives 88 characters.
    EXPECT_EQ(signed1.publicKey.size(), 44);
    EXPECT_EQ(signed1.challenge.size(), 44);
    EXPECT_EQ(signed1.signature.size(), 88);

    // A signature over another challenge does not verify this one.
    AuthChallengeResponse forged = signed1;
    // The new challenge is well formed and of the right size, so the refusal comes from the
    // signature and not from a length check.
    forged.challenge = QString::fromLatin1(randomBytes(32).toBase64());
    EXPECT_FALSE(verifies(forged));
}

TEST(AuthChallenge, MakeDrawsAFreshChallenge) {
    const QByteArray seed = randomBytes(32);
    const AuthChallengeResponse a = AuthChallenge::make(seed);
    const AuthChallengeResponse b = AuthChallenge::make(seed);
    // The public key depends on the seed alone, so it stays the same while the challenge changes.
    EXPECT_EQ(a.publicKey, b.publicKey);
    EXPECT_NE(a.challenge, b.challenge);
    EXPECT_EQ(fromB64(a.challenge).size(), 32);
    EXPECT_TRUE(verifies(a));
    EXPECT_TRUE(verifies(b));
}

TEST(AuthChallenge, EveryLengthErrorIsAuthenticationFailed) {
    // Each pair has exactly one wrong length, either the seed or the challenge, including empty
    // ones and those one byte off 32.
    const struct {
        int seed;
        int challenge;
    } cases[] = {{31, 32}, {33, 32}, {0, 32}, {32, 16}, {32, 33}, {32, 0}};
    for (const auto& c : cases) {
        const std::string context = std::to_string(c.seed) + "/" + std::to_string(c.challenge);
        expectError<BoxError>([&] { AuthChallenge::sign(filled(c.seed, 's'), filled(c.challenge, 'c')); },
                              BoxError::authenticationFailed, context);
    }
    expectError<BoxError>([&] { AuthChallenge::make(filled(31, 's')); }, BoxError::authenticationFailed);
}

TEST(AuthChallengeResponse, JsonUnderItsWireKeys) {
    const AuthChallengeResponse r{"cGs=", "Y2g=", "c2ln"};
    const nlohmann::json json = r.toJson();
    EXPECT_EQ(json, nlohmann::json::parse(R"({"publicKey":"cGs=","challenge":"Y2g=","signature":"c2ln"})"));
    EXPECT_EQ(AuthChallengeResponse::fromJson(json), r);

    // A missing key, a number, a null and an array in place of the object must all raise an
    // exception rather than give a half-filled response.
    for (const char* bad :
         {R"({"publicKey":"a","challenge":"b"})", R"({"publicKey":"a","challenge":"b","signature":1})",
          R"({"publicKey":null,"challenge":"b","signature":"c"})", R"([])"}) {
        EXPECT_THROW(AuthChallengeResponse::fromJson(nlohmann::json::parse(bad)), nlohmann::json::exception)
            << bad;
    }
}

TEST(TerminalAuthAnswer, BothVersionsOpenWithTheTerminalKey) {
    const BoxKeyPair terminal = Box::keyPair(randomBytes(32));
    const QByteArray secret = randomBytes(32);
    const AccountKeys account(secret);

    const QByteArray v1 = TerminalAuthAnswer::v1(secret, terminal.publicKey);
    // Sealing adds 72 bytes: the 32-byte secret becomes 104, and the 33-byte version 2 plaintext
    // becomes 105.
    ASSERT_EQ(v1.size(), 104);
    EXPECT_EQ(Box::decrypt(v1, terminal.secretKey), secret);

    const QByteArray v2 = TerminalAuthAnswer::v2(account.contentPublicKey(), terminal.publicKey);
    ASSERT_EQ(v2.size(), 105);
    const QByteArray opened = Box::decrypt(v2, terminal.secretKey);
    ASSERT_EQ(opened.size(), 33);
    // The leading zero byte sets the version 2 plaintext apart from the version 1 one, which is
    // the bare 32-byte secret.
    EXPECT_EQ(opened.at(0), 0);
    EXPECT_EQ(opened.mid(1), account.contentPublicKey());
}

TEST(TerminalAuthAnswer, ErrorsInTheirOwnFamilies) {
    const QByteArray terminalKey = Box::keyPair(randomBytes(32)).publicKey;
    // One byte below and one above 32 show that the length must match exactly. A wrong terminal
    // key gives the same BoxError in both versions, while the answer's own input has a different
    // error type in each.
    for (int size : {31, 33}) {
        expectError<KeyDerivationError>([&] { TerminalAuthAnswer::v1(filled(size, 's'), terminalKey); },
                                        KeyDerivationError::invalidMasterSecret);
        expectError<AESGCMEnvelopeError>([&] { TerminalAuthAnswer::v2(filled(size, 'p'), terminalKey); },
                                         AESGCMEnvelopeError::invalidKey);
        expectError<BoxError>([&] { TerminalAuthAnswer::v1(filled(32, 's'), filled(size, 't')); },
                              BoxError::invalidPublicKey);
        expectError<BoxError>([&] { TerminalAuthAnswer::v2(filled(32, 'p'), filled(size, 't')); },
                              BoxError::invalidPublicKey);
    }
    // The answer's own input is checked before the terminal key.
    expectError<KeyDerivationError>([&] { TerminalAuthAnswer::v1(filled(1, 's'), filled(1, 't')); },
                                    KeyDerivationError::invalidMasterSecret);
    // Both inputs are wrong here, so the error type reveals which one was checked first.
    expectError<AESGCMEnvelopeError>([&] { TerminalAuthAnswer::v2(filled(1, 'p'), filled(1, 't')); },
                                     AESGCMEnvelopeError::invalidKey);
}
