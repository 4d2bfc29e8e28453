/*
 * Checks a key tree built on HMAC-SHA512 and the account keys taken from it. The expected values
 * come from a second derivation written here over OpenSSL, which is itself first held to a
 * published vector. Each step gives 64 bytes: the first 32 are the key, the last 32 the chain code
 * that feeds the next step. Further tests cover the Curve25519 pair made from a seed, the required
 * master length, and what copies of AccountKeys keep once the original is destroyed.
 */
#include "CryptoTestSupport.h"

#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Crypto/Box.h"
#include "KivoKit/Crypto/KeyDerivation.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QRegularExpression>

using namespace KivoKit;
using namespace CryptoTest;

namespace {

// HMAC-SHA512 through OpenSSL, an implementation independent of the one under test.
QByteArray opensslHmac512(const QByteArray& key, const QByteArray& message) {
    // 64 bytes is the full SHA-512 output; HMAC writes the digest here and its size to length.
    unsigned char out[64];
    unsigned int length = 0;
    HMAC(EVP_sha512(), key.constData(), int(key.size()),
         reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()), out, &length);
    return QByteArray(reinterpret_cast<const char*>(out), int(length));
}

// The tree spelled out from its definition: root over usage + " Master Seed", one 0x00-prefixed step per
// label.
QByteArray referenceDeriveKey(const QByteArray& master, const QString& usage, const QStringList& path) {
    // For the path {"content"}, the root's bytes 32 to 63 become the HMAC key for 0x00 "content",
    // and the first 32 bytes of that result are the answer. An empty path skips the loop and
    // returns the root's own key.
    QByteArray node = opensslHmac512(master, (usage + QStringLiteral(" Master Seed")).toUtf8());
    for (const QString& label : path)
        node = opensslHmac512(node.mid(32), QByteArray(1, '\0') + label.toUtf8());
    return node.left(32);
}

// The 32 bytes 00 to 1f, exactly the length a master secret must have.
const QByteArray kSecret = hex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");

} // namespace

TEST(KeyDerivation, RootIsHmacOverUsageAndMasterSeed) {
    // RFC 4231 test case 2 ("Jefe" / "what do ya want for nothing?") keeps the independent HMAC honest.
    EXPECT_EQ(opensslHmac512("Jefe", "what do ya want for nothing?").toHex(),
              "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6"
              "fdcaeab1a3"
              "4d4a6b4b636e070a38bce737");

    // An empty usage still hashes " Master Seed" with its leading blank. The last case needs
    // UTF-8, including a character outside the 16-bit range.
    const struct { QString usage; } cases[] = {{"Kivo EnCoder"}, {""}, {"ключ 鍵 🔑"}};
    for (const auto& c : cases) {
        const KeyTreeNode root = KeyDerivation::deriveSecretKeyTreeRoot(kSecret, c.usage);
        const QByteArray expected = opensslHmac512(kSecret, (c.usage + " Master Seed").toUtf8());
        EXPECT_EQ(root.key, expected.left(32)) << c.usage.toStdString();
        EXPECT_EQ(root.chainCode, expected.mid(32)) << c.usage.toStdString();
        // With an empty path deriveKey takes no child step, so it must return the root key.
        EXPECT_EQ(KeyDerivation::deriveKey(kSecret, c.usage, {}), expected.left(32));
    }
}

TEST(KeyDerivation, ChildStepUsesOnlyTheChainCode) {
    const QByteArray chainCode = filled(32, '\x42');
    // The message is a zero byte and then the label in UTF-8, so "é" becomes 00 c3 a9. The
    // explicit length 3 is needed there because the text starts with a zero byte, where a C string
    // would end.
    const struct {
        QString index;
        QByteArray message;
    } cases[] = {{"", QByteArray(1, '\0')},
                 {"content", QByteArray(1, '\0') + "content"},
                 {"é", QByteArray("\0\xc3\xa9", 3)}};
    for (const auto& c : cases) {
        const KeyTreeNode node = KeyDerivation::deriveSecretKeyTreeChild(chainCode, c.index);
        const QByteArray expected = opensslHmac512(chainCode, c.message);
        // Joining the halves compares all 64 bytes at once and also fixes their order.
        EXPECT_EQ(node.key + node.chainCode, expected) << c.index.toStdString();
    }
    // Any chain-code length is accepted, as HMAC accepts any key.
    EXPECT_EQ(KeyDerivation::deriveSecretKeyTreeChild(QByteArray(), "x").key.size(), 32);
}

TEST(KeyDerivation, DeriveKeyWalksThePath) {
    // In the last path the empty label is a step of its own, an HMAC over the single zero byte;
    // dropping it would give another key.
    const struct {
        QString usage;
        QStringList path;
    } cases[] = {
        {"Kivo EnCoder", {"content"}}, {"Kivo Coder", {"analytics", "id"}}, {"Kivo Blobs", {"master"}},
        {"Kivo Blobs", {"session"}},   {"u", {"a", "", "b", "c"}},
    };
    for (const auto& c : cases) {
        const QByteArray key = KeyDerivation::deriveKey(kSecret, c.usage, c.path);
        EXPECT_EQ(key, referenceDeriveKey(kSecret, c.usage, c.path)) << c.path.join('/').toStdString();
    }

    // Composing the public steps by hand gives the same key.
    const KeyTreeNode a = KeyDerivation::deriveSecretKeyTreeChild(
        KeyDerivation::deriveSecretKeyTreeRoot(kSecret, "u").chainCode, "a");
    // Only a's chain code is passed on. Its key plays no part in the next step, so knowing a
    // node's key does not give its children.
    EXPECT_EQ(KeyDerivation::deriveKey(kSecret, "u", {"a", "b"}),
              KeyDerivation::deriveSecretKeyTreeChild(a.chainCode, "b").key);
}

TEST(KeyDerivation, MasterMustBe32Bytes) {
    // 64 is included to show that a longer secret is refused, not cut down to its first 32 bytes.
    for (int size : {0, 31, 33, 64}) {
        const QByteArray master = filled(size, '\1');
        const std::string context = "size " + std::to_string(size);
        expectError<KeyDerivationError>([&] { KeyDerivation::deriveKey(master, "u", {"a"}); },
                                        KeyDerivationError::invalidMasterSecret, context);
        expectError<KeyDerivationError>([&] { KeyDerivation::deriveSecretKeyTreeRoot(master, ""); },
                                        KeyDerivationError::invalidMasterSecret, context);
        // The constructor derives keys at once, so a bad secret fails here and with the
        // derivation's own error type.
        expectError<KeyDerivationError>([&] { AccountKeys keys(master); },
                                        KeyDerivationError::invalidMasterSecret, context);
    }
}

TEST(AccountKeys, DerivesTheFixedKeySet) {
    const AccountKeys keys(kSecret);
    EXPECT_EQ(keys.masterSecret, kSecret);
    EXPECT_EQ(keys.contentDataKey, referenceDeriveKey(kSecret, "Kivo EnCoder", {"content"}));
    EXPECT_EQ(keys.legacyBlobKey, referenceDeriveKey(kSecret, "Kivo Blobs", {"master"}));
    // The first 8 bytes of the derived key, written as 16 lower-case hex digits.
    EXPECT_EQ(
        keys.analyticsID,
        QString::fromLatin1(referenceDeriveKey(kSecret, "Kivo Coder", {"analytics", "id"}).left(8).toHex()));
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{16}$").match(keys.analyticsID).hasMatch())
        << keys.analyticsID.toStdString();

    // The content pair is libsodium's seeded box pair: secret key = first half of SHA-512(seed).
    unsigned char digest[64];
    crypto_hash_sha512(digest, reinterpret_cast<const unsigned char*>(keys.contentDataKey.constData()), 32);
    // The whole digest is 64 bytes; the secret key is its first 32, stored as they are.
    EXPECT_EQ(keys.contentKeyPair.secretKey, QByteArray(reinterpret_cast<const char*>(digest), 32));
    unsigned char pub[32];
    // libsodium reads only the first 32 bytes of the digest and clamps the scalar itself, so the
    // raw half can be passed directly.
    ASSERT_EQ(crypto_scalarmult_curve25519_base(pub, digest), 0);
    EXPECT_EQ(keys.contentPublicKey(), QByteArray(reinterpret_cast<const char*>(pub), 32));
    EXPECT_EQ(keys.contentKeyPair, Box::keyPair(keys.contentDataKey));

    // A second object must match in every derived value: nothing random may enter, or an account
    // would lose its keys on the next start.
    const AccountKeys again(kSecret);
    EXPECT_EQ(again.contentDataKey, keys.contentDataKey);
    EXPECT_EQ(again.contentKeyPair, keys.contentKeyPair);
    EXPECT_EQ(again.analyticsID, keys.analyticsID);
    EXPECT_EQ(again.legacyBlobKey, keys.legacyBlobKey);

    // Distinct secrets, distinct keys.
    const AccountKeys other(filled(32, '\x07'));
    EXPECT_NE(other.contentDataKey, keys.contentDataKey);
    EXPECT_NE(other.analyticsID, keys.analyticsID);
}

TEST(AccountKeys, CopiesStayIntactWhenTheOriginalGoes) {
    // Key material is wiped when its last holder goes; a surviving copy must keep its bytes.
    std::optional<AccountKeys> original(std::in_place, kSecret);
    // Copied while the original is still alive, so the two may share buffers at this point.
    const AccountKeys copy = *original;
    const QByteArray expectedDataKey = referenceDeriveKey(kSecret, "Kivo EnCoder", {"content"});
    // Destroys the original. If its clean-up wiped shared bytes, the comparisons below would see
    // it in the copy.
    original.reset();
    EXPECT_EQ(copy.masterSecret, kSecret);
    EXPECT_EQ(copy.contentDataKey, expectedDataKey);
    EXPECT_EQ(copy.contentKeyPair, Box::keyPair(expectedDataKey));

    QByteArray secret = kSecret;
    // After the assignment secret shares its buffer with kSecret. Detaching gives it one of its
    // own, so a wipe of the caller's bytes shows as a difference instead of changing both sides of
    // the comparison.
    secret.detach();
    { const AccountKeys shared(secret); }
    EXPECT_EQ(secret, kSecret) << "the caller's secret must be left untouched";
}

TEST(Box, KeyPairFromSeed) {
    const QByteArray seed = randomBytes(32);
    const BoxKeyPair pair = Box::keyPair(seed);
    unsigned char pk[32], sk[32];
    // Calling libsodium directly ties the pair to its seeded box construction, so the same seed
    // gives the same pair in other programs that use it.
    ASSERT_EQ(crypto_box_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.constData())), 0);
    EXPECT_EQ(pair.publicKey, QByteArray(reinterpret_cast<const char*>(pk), 32));
    EXPECT_EQ(pair.secretKey, QByteArray(reinterpret_cast<const char*>(sk), 32));
    EXPECT_EQ(Box::keyPair(seed), pair);
    EXPECT_FALSE(Box::keyPair(randomBytes(32)) == pair);
    // A pair rebuilt from its two stored halves must equal the one made from the seed.
    EXPECT_EQ(BoxKeyPair(pair.publicKey, pair.secretKey), pair);

    // A seed of the wrong length is reported as invalidSecretKey; the seed has no error code of
    // its own here.
    for (int size : {0, 31, 33})
        expectError<BoxError>([&] { Box::keyPair(filled(size, 'x')); }, BoxError::invalidSecretKey);
}
