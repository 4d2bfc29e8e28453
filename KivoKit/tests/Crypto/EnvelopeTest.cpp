/*
 * Exercises three sealed formats, Box, AESGCMEnvelope and SecretBox, and the layers that build on
 * them: data key wrapping in AccountKeys and the two session encryptors. Rules common to the
 * formats, such as fresh randomness and rejection of altered bytes, run over one table of seal and
 * open functions. Separate tests then fix each layout, the exact error codes and the order in
 * which key, length, version and tag are checked. That order is visible to callers, so inputs
 * wrong in two ways are used to pin it down. A last test runs the formats from several threads.
 */
#include "CryptoTestSupport.h"

#include "KivoKit/Crypto/AESGCMEnvelope.h"
#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Crypto/Box.h"
#include "KivoKit/Crypto/SecretBox.h"
#include "KivoKit/Crypto/SessionEncryptor.h"

#include <QList>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace KivoKit;
using namespace CryptoTest;

namespace {

// The single zero byte would come back empty if a length were ever taken from a terminating zero.
// randomBytes runs here during static initialisation, which works because it calls sodium_init
// itself.
const QList<QByteArray> kPlaintexts = {QByteArray(), QByteArray("{\"a\":1}"), QByteArray(1, '\0'),
                                       randomBytes(4096)};

// One sealed format with its opener, so the shared rules run over all three in one table.
struct Format {
    // More than a label: EveryAlteredByteFailsAuthentication compares it with "AESGCMEnvelope" to
    // leave out the version byte, so a rename must be made there too.
    const char* name;
    // Bytes that sealing adds to the plain text, whatever its length.
    int overhead;
    std::function<QByteArray(const QByteArray&)> seal;
    std::function<QByteArray(const QByteArray&)> open;
    // The error type differs by format and is a template argument of expectError, so each row
    // carries its own check with that type already filled in.
    std::function<void(const std::function<void()>&, const std::string&)> expectAuthenticationFailed;
};

// The closures capture by value, so the table stays valid after its arguments are gone; callers
// pass a temporary key. The overheads are sums: 72 is a 32-byte public key, a 24-byte nonce and a
// 16-byte tag; 29 is a version byte, a 12-byte nonce and the tag; 40 is a 24-byte nonce and the
// tag.
std::vector<Format> formats(const BoxKeyPair& recipient, const QByteArray& key) {
    return {
        {"Box", 72, [=](const QByteArray& p) { return Box::encrypt(p, recipient.publicKey); },
         [=](const QByteArray& b) { return Box::decrypt(b, recipient.secretKey); },
         [](const std::function<void()>& f, const std::string& c) {
             expectError<BoxError>(f, BoxError::authenticationFailed, c);
         }},
        {"AESGCMEnvelope", 29, [=](const QByteArray& p) { return AESGCMEnvelope::encrypt(p, key); },
         [=](const QByteArray& b) { return AESGCMEnvelope::decrypt(b, key); },
         [](const std::function<void()>& f, const std::string& c) {
             expectError<AESGCMEnvelopeError>(f, AESGCMEnvelopeError::authenticationFailed, c);
         }},
        {"SecretBox", 40, [=](const QByteArray& p) { return SecretBox::encrypt(p, key); },
         [=](const QByteArray& b) { return SecretBox::decrypt(b, key); },
         [](const std::function<void()>& f, const std::string& c) {
             expectError<SecretBoxError>(f, SecretBoxError::authenticationFailed, c);
         }},
    };
}

} // namespace

TEST(Envelopes, SealAndOpenWithFreshRandomness) {
    const BoxKeyPair recipient = Box::keyPair(randomBytes(32));
    for (const Format& format : formats(recipient, randomBytes(32))) {
        for (const QByteArray& plain : kPlaintexts) {
            // Sealing the same text twice with the same key must differ even for the empty text,
            // where the whole output is overhead.
            const QByteArray first = format.seal(plain);
            const QByteArray second = format.seal(plain);
            EXPECT_EQ(first.size(), plain.size() + format.overhead) << format.name;
            EXPECT_NE(first, second) << format.name << ": nonce or ephemeral key reused";
            EXPECT_EQ(format.open(first), plain) << format.name;
            EXPECT_EQ(format.open(second), plain) << format.name;
        }
    }
}

TEST(Envelopes, EveryAlteredByteFailsAuthentication) {
    const BoxKeyPair recipient = Box::keyPair(randomBytes(32));
    for (const Format& format : formats(recipient, randomBytes(32))) {
        // Fifteen characters leave room to cut: a Box bundle is 87 bytes, and one byte less is
        // still above the minimum of 72, so the tag and not the length check has to refuse it.
        const QByteArray sealed = format.seal("secret document");
        // The AES-GCM version byte has its own error (below); every other byte is covered by the tag.
        const int first = QByteArray(format.name) == "AESGCMEnvelope" ? 1 : 0;
        for (int i = first; i < sealed.size(); ++i) {
            QByteArray altered = sealed;
            // One flipped bit is the smallest change. The cast is needed because the XOR is
            // computed as int.
            altered[i] = char(altered[i] ^ 0x01);
            format.expectAuthenticationFailed([&] { format.open(altered); },
                                              std::string(format.name) + " byte " + std::to_string(i));
        }
        // Extended or cut (above the minimum) also fails.
        format.expectAuthenticationFailed([&] { format.open(sealed + 'x'); }, format.name);
        format.expectAuthenticationFailed([&] { format.open(sealed.chopped(1)); }, format.name);
    }
}

TEST(Box, LengthsAndKeyChecks) {
    const BoxKeyPair recipient = Box::keyPair(randomBytes(32));
    // 31 and 33 sit on either side of the one accepted length, 32.
    for (int size : {0, 31, 33})
        expectError<BoxError>([&] { Box::encrypt("x", filled(size, 'k')); }, BoxError::invalidPublicKey);

    // Empty text gives the shortest valid bundle, so left(71) below is exactly one byte too short.
    // The size is asserted because those cases depend on it.
    const QByteArray bundle = Box::encrypt("", recipient.publicKey);
    ASSERT_EQ(bundle.size(), 72);
    // The key is checked before the bundle.
    expectError<BoxError>([&] { Box::decrypt(bundle.left(71), filled(31, 'k')); },
                          BoxError::invalidSecretKey);
    expectError<BoxError>([&] { Box::decrypt(bundle, filled(33, 'k')); }, BoxError::invalidSecretKey);
    expectError<BoxError>([&] { Box::decrypt(bundle.left(71), recipient.secretKey); },
                          BoxError::invalidBundle);
    expectError<BoxError>([&] { Box::decrypt({}, recipient.secretKey); }, BoxError::invalidBundle);
    // Another recipient's key does not open it.
    expectError<BoxError>([&] { Box::decrypt(bundle, Box::keyPair(randomBytes(32)).secretKey); },
                          BoxError::authenticationFailed);
}

TEST(AccountKeys, WrapsAndUnwrapsDataKeys) {
    const AccountKeys account(randomBytes(32));
    const QByteArray dataKey = randomBytes(32);

    const QByteArray wrapped = account.wrap(dataKey);
    // 105 is one version byte, 72 bytes of Box overhead and the 32-byte data key.
    ASSERT_EQ(wrapped.size(), 105);
    EXPECT_EQ(wrapped.at(0), 0);
    EXPECT_EQ(account.unwrapDataEncryptionKey(wrapped), dataKey);
    // The static forms take the public or secret key as an argument and must agree with the
    // members, which use the account's own content pair.
    EXPECT_EQ(AccountKeys::unwrapDataEncryptionKey(AccountKeys::wrap(dataKey, account.contentPublicKey()),
                                                   account.contentKeyPair.secretKey),
              dataKey);

    // A wrapped key of another length is not refused here: the envelope checks the key when it is used.
    const QByteArray shortKeyWrapped =
        QByteArray(1, '\0') + Box::encrypt(filled(16, 'k'), account.contentPublicKey());
    // The bundle was put together by hand, version byte plus Box, because wrap itself refuses a
    // 16-byte key.
    EXPECT_EQ(account.unwrapDataEncryptionKey(shortKeyWrapped), filled(16, 'k'));

    QByteArray versioned = wrapped;
    versioned[0] = 1;
    QByteArray tampered = wrapped;
    // Offset 60 lies inside the Box part, which starts at 1. The version byte stays 0, so the
    // change gets past the envelope checks and Box has to find it.
    tampered[60] = char(tampered[60] ^ 0x80);
    // The shortest wrapped bundle is 1 + 72 = 73 bytes, so 72 is refused for its length. At 73
    // bytes with version 1 the length passes and the version is what fails, although the rest is
    // cut off too.
    const struct {
        QByteArray bundle;
        AESGCMEnvelopeError::Code code;
    } envelopeCases[] = {
        {wrapped.left(72), AESGCMEnvelopeError::invalidBundle},
        {QByteArray(), AESGCMEnvelopeError::invalidBundle},
        {versioned, AESGCMEnvelopeError::unsupportedVersion},
        {versioned.left(73), AESGCMEnvelopeError::unsupportedVersion},
    };
    for (const auto& c : envelopeCases)
        expectError<AESGCMEnvelopeError>([&] { account.unwrapDataEncryptionKey(c.bundle); }, c.code);
    // Past the envelope checks, Box's own errors pass through unchanged.
    expectError<BoxError>([&] { account.unwrapDataEncryptionKey(tampered); }, BoxError::authenticationFailed);
    // At 73 bytes Box receives exactly its minimum of 72, so the cut shows up as a failed tag and
    // not as invalidBundle.
    expectError<BoxError>([&] { account.unwrapDataEncryptionKey(wrapped.left(73)); },
                          BoxError::authenticationFailed);
    expectError<BoxError>([&] { AccountKeys::unwrapDataEncryptionKey(wrapped, filled(31, 's')); },
                          BoxError::invalidSecretKey);
    expectError<BoxError>([&] { AccountKeys(randomBytes(32)).unwrapDataEncryptionKey(wrapped); },
                          BoxError::authenticationFailed);

    // 16 bytes would be a legal AES key elsewhere, but a data key must have 32.
    for (int size : {0, 16, 31, 33})
        expectError<AESGCMEnvelopeError>([&] { account.wrap(filled(size, 'k')); },
                                         AESGCMEnvelopeError::invalidKey);
    // The data key is checked first, then Box checks the public key.
    expectError<AESGCMEnvelopeError>([&] { AccountKeys::wrap(filled(31, 'k'), filled(31, 'p')); },
                                     AESGCMEnvelopeError::invalidKey);
    // With a good data key the same short public key now reaches Box, whose own error comes out.
    expectError<BoxError>([&] { AccountKeys::wrap(dataKey, filled(31, 'p')); }, BoxError::invalidPublicKey);
}

TEST(AESGCMEnvelope, LayoutAndErrors) {
    const QByteArray key = randomBytes(32);
    // Empty text shows the bare overhead: the version byte, the nonce and the tag.
    const QByteArray sealed = AESGCMEnvelope::encrypt("", key);
    ASSERT_EQ(sealed.size(), 29);
    EXPECT_EQ(sealed.at(0), AESGCMEnvelope::version);

    const QByteArray plain("hello");
    const QByteArray env = AESGCMEnvelope::encrypt(plain, key);
    EXPECT_EQ(AESGCMEnvelope::decrypt(env, key), plain);

    QByteArray versioned = env;
    versioned[0] = 1;
    // The rows follow the order of the checks: key, length, version, tag. A row that is wrong in
    // two ways must report the earlier check. The 29 zero bytes have the minimum length and
    // version 0, so they get as far as the tag.
    const struct {
        QByteArray data;
        QByteArray key;
        AESGCMEnvelopeError::Code code;
    } cases[] = {
        {env, filled(16, 'k'), AESGCMEnvelopeError::invalidKey},
        {QByteArray(3, '\0'), filled(33, 'k'), AESGCMEnvelopeError::invalidKey}, // key before length
        {env.left(28), key, AESGCMEnvelopeError::invalidBundle},
        {QByteArray(28, '\1'), key, AESGCMEnvelopeError::invalidBundle}, // length before version
        {versioned, key, AESGCMEnvelopeError::unsupportedVersion},
        {env, randomBytes(32), AESGCMEnvelopeError::authenticationFailed},
        {QByteArray(29, '\0'), key, AESGCMEnvelopeError::authenticationFailed},
    };
    for (const auto& c : cases)
        expectError<AESGCMEnvelopeError>([&] { AESGCMEnvelope::decrypt(c.data, c.key); }, c.code);
    // The key length is enforced when sealing as well, so nothing can be sealed under a key that
    // decrypt would refuse.
    for (int size : {0, 16, 31, 33})
        expectError<AESGCMEnvelopeError>([&] { AESGCMEnvelope::encrypt("x", filled(size, 'k')); },
                                         AESGCMEnvelopeError::invalidKey);
}

TEST(AESGCMEnvelope, OpensAKnownAnswer) {
    // AES-256-GCM, test case 15 of the GCM submission (McGrew & Viega): no additional data.
    const QByteArray key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const QByteArray nonce = hex("cafebabefacedbaddecaf888");
    const QByteArray plain =
        hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e"
            "2449a6b525b16aedf5aa0de657ba637b391aafd255");
    const QByteArray cipher =
        hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b0"
            "8b1056828838c5f61e6393ba7a0abcc9f662898015ad");
    const QByteArray tag = hex("b094dac5d93471bdec1a502270e3cc6c");
    // Only opening can be compared with a published answer, since encrypt takes no nonce and its
    // output changes from call to call. The concatenation also fixes the layout: version, nonce,
    // cipher text, tag, here 1 + 12 + 64 + 16 = 93 bytes.
    EXPECT_EQ(AESGCMEnvelope::decrypt(QByteArray(1, '\0') + nonce + cipher + tag, key), plain);
}

TEST(SecretBox, LayoutAndErrors) {
    const QByteArray key = randomBytes(32);
    const QByteArray sealed = SecretBox::encrypt("", key);
    ASSERT_EQ(sealed.size(), 40);
    // The layout is libsodium's: nonce, then crypto_secretbox_easy output.
    unsigned char opened[1];
    // Opening with libsodium directly checks the layout without relying on SecretBox::decrypt. Of
    // the 40 bytes, 24 are the nonce, and the other 16 are the tag alone because the text is
    // empty. The one-byte buffer only provides a valid pointer; nothing is written to it.
    EXPECT_EQ(crypto_secretbox_open_easy(opened,
                                         reinterpret_cast<const unsigned char*>(sealed.constData()) + 24, 16,
                                         reinterpret_cast<const unsigned char*>(sealed.constData()),
                                         reinterpret_cast<const unsigned char*>(key.constData())),
              0);

    // The empty bundle appears twice: with a 33-byte key it reports the key, with a good key the
    // length. So the key is checked first.
    const struct {
        QByteArray data;
        QByteArray key;
        SecretBoxError::Code code;
    } cases[] = {
        {sealed, filled(31, 'k'), SecretBoxError::invalidKey},
        {QByteArray(), filled(33, 'k'), SecretBoxError::invalidKey},
        {sealed.left(39), key, SecretBoxError::invalidBundle},
        {QByteArray(), key, SecretBoxError::invalidBundle},
        {sealed, randomBytes(32), SecretBoxError::authenticationFailed},
    };
    for (const auto& c : cases)
        expectError<SecretBoxError>([&] { SecretBox::decrypt(c.data, c.key); }, c.code);
    expectError<SecretBoxError>([&] { SecretBox::encrypt("x", filled(16, 'k')); },
                                SecretBoxError::invalidKey);
}

TEST(SecretBox, SealsWhatTheCallersEncoderMakes) {
    const QByteArray key = randomBytes(32);
    const nlohmann::json value = {{"b", 1}, {"a", "/"}};
    const auto encoder = [](const nlohmann::json& v) {
        return QByteArray::fromStdString(v.dump());
    };
    // nlohmann::json keeps object keys sorted and dumps without blanks, so "a" comes first
    // although "b" was given first. The slash stays unescaped.
    EXPECT_EQ(SecretBox::decrypt(SecretBox::encrypt(value, key, encoder), key), R"({"a":"/","b":1})");

    // A type outside the crypto error families, so the test can tell that an encoder's exception
    // comes through unwrapped.
    struct EncodeFailure {};
    const auto failing = [](const nlohmann::json&) -> QByteArray {
        throw EncodeFailure{};
    };
    EXPECT_THROW(SecretBox::encrypt(value, key, failing), EncodeFailure);
    // The encoder runs before the key check.
    EXPECT_THROW(SecretBox::encrypt(value, filled(3, 'k'), failing), EncodeFailure);
    // The same short key with a working encoder: now the key check is reached and reports its own
    // error.
    expectError<SecretBoxError>([&] { SecretBox::encrypt(value, filled(3, 'k'), encoder); },
                                SecretBoxError::invalidKey);
}

TEST(SessionEncryptor, EachEncryptorKeepsItsFormat) {
    const QByteArray dataKey = randomBytes(32);
    const QByteArray secret = randomBytes(32);
    const DataKeySessionEncryptor dataKeyEncryptor(dataKey);
    const LegacySessionEncryptor legacyEncryptor(secret);
    // Calls go through the base type, so the format has to come from the object and not from the
    // type the caller names.
    const SessionEncryptor& modern = dataKeyEncryptor;
    const SessionEncryptor& legacy = legacyEncryptor;

    // The bytes are sealed as given, not re-serialised.
    const QByteArray json = R"({ "z" : 1,  "a":[ ] })";
    const QByteArray modernSealed = modern.encrypt(json);
    const QByteArray legacySealed = legacy.encrypt(json);
    // Opening with the plain format functions shows that the encryptors add no framing of their
    // own. The odd blanks in the JSON would be lost if it were parsed and dumped again.
    EXPECT_EQ(AESGCMEnvelope::decrypt(modernSealed, dataKey), json);
    EXPECT_EQ(SecretBox::decrypt(legacySealed, secret), json);
    EXPECT_EQ(modern.decrypt(modernSealed), json);
    EXPECT_EQ(legacy.decrypt(legacySealed), json);

    // The formats are not interchangeable, even with the same key.
    // (A secret box's first byte is random: usually not the envelope version, and when it is, no tag fits.)
    EXPECT_THROW(DataKeySessionEncryptor(secret).decrypt(legacySealed), AESGCMEnvelopeError);
    // Forcing the first byte to 0 makes it look like the envelope version, which removes the
    // chance from the case above: the result must now be a failed tag.
    QByteArray zeroFirst = legacySealed;
    zeroFirst[0] = 0;
    expectError<AESGCMEnvelopeError>([&] { DataKeySessionEncryptor(secret).decrypt(zeroFirst); },
                                     AESGCMEnvelopeError::authenticationFailed);
    // SecretBox has no version byte to compare. The 21-byte JSON sealed with 29 bytes of overhead
    // makes 50, above its minimum of 40, so the tag is what tells the formats apart.
    expectError<SecretBoxError>([&] { LegacySessionEncryptor(dataKey).decrypt(modernSealed); },
                                SecretBoxError::authenticationFailed);

    // Key lengths are checked on every call, not at construction.
    const DataKeySessionEncryptor shortKey(filled(16, 'k'));
    expectError<AESGCMEnvelopeError>([&] { shortKey.encrypt(json); }, AESGCMEnvelopeError::invalidKey);
    expectError<AESGCMEnvelopeError>([&] { shortKey.decrypt(modernSealed); },
                                     AESGCMEnvelopeError::invalidKey);
    // Construction with 31 bytes must succeed here; the error belongs to encrypt and decrypt.
    const LegacySessionEncryptor shortSecret(filled(31, 's'));
    expectError<SecretBoxError>([&] { shortSecret.encrypt(json); }, SecretBoxError::invalidKey);
    expectError<SecretBoxError>([&] { shortSecret.decrypt(legacySealed); }, SecretBoxError::invalidKey);
}

TEST(Envelopes, SafeFromManyThreadsAtOnce) {
    const QByteArray key = randomBytes(32);
    const BoxKeyPair recipient = Box::keyPair(randomBytes(32));
    // Atomic because eight threads may add to it at the same time.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and outlives them, since they are joined below.
        threads.emplace_back([&, t] {
            // Each thread has its own digit and length, 100 to 107 bytes, so state shared between
            // calls would show up as another thread's text.
            const QByteArray plain = QByteArray::number(t).repeated(100 + t);
            for (int i = 0; i < 200; ++i) {
                if (AESGCMEnvelope::decrypt(AESGCMEnvelope::encrypt(plain, key), key) != plain ||
                    SecretBox::decrypt(SecretBox::encrypt(plain, key), key) != plain ||
                    Box::decrypt(Box::encrypt(plain, recipient.publicKey), recipient.secretKey) != plain)
                    ++failures;
            }
        });
    }
    // Joining comes before the counter is read and before the keys captured by reference go out of
    // scope.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}
