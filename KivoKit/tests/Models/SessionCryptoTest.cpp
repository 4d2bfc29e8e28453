/*
 * Checks how the wrapped key stored in a session or machine record becomes the cipher for its
 * metadata, agent state, messages and blobs, and which code each failure carries. The fixture
 * makes a new account and a data key wrapped for it; sessionWithKey and machineWithKey put a key
 * text into a record, and SessionCrypto is built from the account keys and that record. errorOf
 * turns a throw into a value that tables can compare. A session without a key falls back to the
 * account secret, while a machine without one is refused.
 */
#include "KivoKit/Models/SessionCrypto.h"
#include "ModelsTestSupport.h"

#include "KivoKit/Crypto/Box.h"
#include "KivoKit/Crypto/KeyDerivation.h"
#include "KivoKit/Crypto/SecretBox.h"

#include <gtest/gtest.h>

#include <sodium.h>

using namespace KivoKit;
using nlohmann::json;
using Code = SessionCryptoError::Code;

namespace {

Session sessionWithKey(std::optional<QString> key) {
    Session session;
    session.id = "s";
    session.dataEncryptionKey = std::move(key);
    return session;
}

Machine machineWithKey(std::optional<QString> key) {
    Machine machine;
    machine.id = "m";
    machine.dataEncryptionKey = std::move(key);
    return machine;
}

// A wrapped key whose content is not 32 bytes: 0x00 | Box bundle sealed to the content key.
QString wrappedOfLength(const AccountKeys& keys, int length) {
    // The version byte and the sealing are right, so the bundle opens and its length is the only
    // reason left to refuse the key.
    return b64(QByteArray(1, '\0') + Box::encrypt(randomBytes(length), keys.contentPublicKey()));
}

// Gives nullopt when f finishes, so success can stand in the same table column as the error codes.
// Other exception types are not caught here and make the test fail.
template <typename F> std::optional<Code> errorOf(F&& f) {
    try {
        f();
    } catch (const SessionCryptoError& error) {
        return error.code;
    }
    return std::nullopt;
}

class SessionCryptoTest : public ::testing::Test {
protected:
    // The order of these members matters: wrapped is computed from keys and dataKey, and members
    // are initialised in the order of declaration.
    AccountKeys keys{randomBytes(32)};
    QByteArray dataKey = randomBytes(32);
    QString wrapped = b64(keys.wrap(dataKey));
};

} // namespace

TEST_F(SessionCryptoTest, LegacySessionUsesTheAccountSecret) {
    const SessionCrypto crypto(keys, sessionWithKey(std::nullopt));
    EXPECT_FALSE(crypto.dataEncryptionKey().has_value());
    EXPECT_EQ(crypto.blobKey(), keys.legacyBlobKey);
    // Looks at the kind of encryptor chosen, since equal keys alone would not show that the legacy
    // cipher is in use.
    EXPECT_NE(dynamic_cast<const LegacySessionEncryptor*>(&crypto.encryptor()), nullptr);

    const EncryptedEnvelope envelope = crypto.encryptUserMessage("hello");
    // Opened with SecretBox and the master secret instead of crypto itself, so a mistake made
    // alike in sealing and opening would still show.
    const auto sealed = SessionCrypto::decodeBase64(envelope.c);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(json::parse(SecretBox::decrypt(*sealed, keys.masterSecret).toStdString()),
              json::parse(R"({"role":"user","content":{"type":"text","text":"hello"}})"));
}

TEST_F(SessionCryptoTest, DataKeySessionAndMachineShareTheDerivation) {
    const SessionCrypto session(keys, sessionWithKey(wrapped));
    const SessionCrypto machine = SessionCrypto::machineCrypto(keys, machineWithKey(wrapped));
    // The blob key is derived from the data key and is not the data key itself. The machine uses
    // the "session" path too, so one expected value serves both.
    const QByteArray expectedBlobKey = KeyDerivation::deriveKey(dataKey, "Kivo Blobs", {"session"});
    for (const SessionCrypto* crypto : {&session, &machine}) {
        EXPECT_EQ(crypto->dataEncryptionKey(), dataKey);
        EXPECT_EQ(crypto->blobKey(), expectedBlobKey);
        EXPECT_EQ(crypto->decryptBlob(crypto->encryptBlob("blob")), "blob");
    }
    // What one seals the other opens: both hold the same AES-GCM key.
    SessionMessage message;
    message.content = session.encryptUserMessage("hi");
    EXPECT_EQ(json::parse(machine.decryptMessage(message).toStdString())["content"]["text"], "hi");

    // Built from an encryptor alone, with no account keys or record, it still derives the blob key
    // from the encryptor's data key.
    const SessionCrypto fromEncryptor(std::make_shared<DataKeySessionEncryptor>(dataKey));
    EXPECT_EQ(fromEncryptor.blobKey(), expectedBlobKey);
    const SessionCrypto shortKey(std::make_shared<DataKeySessionEncryptor>(QByteArray(16, 'k')));
    EXPECT_EQ(shortKey.blobKey(), QByteArray(16, 'k')); // the key itself when nothing can be derived from it
}

TEST_F(SessionCryptoTest, BuildErrors) {
    // 105 bytes in all, a multiple of 3, so the Base64 text has 140 characters and no padding. The
    // "unpadded" row adds one byte to get 106, whose text ends in "==", and then strips the two
    // signs.
    const QByteArray junkBundle = QByteArray(1, '\0') + randomBytes(104);
    struct Case {
        const char* name;
        std::optional<QString> key;
        std::optional<Code> session; // none: builds
        std::optional<Code> machine;
    };
    // A session reports each bad key as invalidDataEncryptionKey, but a machine tells three stages
    // apart. Text that is not strict Base64 counts as missing, bytes that do not open give
    // decryptionFailed, and a key that opens with a length other than 32 is invalid. The line
    // break sits after 40 characters, between whole groups of four, so a decoder that skips white
    // space would accept it.
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt, Code::missingDataEncryptionKey},
        {"not base64", QString("not base64!"), Code::invalidDataEncryptionKey,
         Code::missingDataEncryptionKey},
        {"line break", wrapped.left(40) + "\n" + wrapped.mid(40), Code::invalidDataEncryptionKey,
         Code::missingDataEncryptionKey},
        {"unpadded", b64(junkBundle + "x").remove('='), Code::invalidDataEncryptionKey,
         Code::missingDataEncryptionKey},
        {"does not open", b64(junkBundle), Code::invalidDataEncryptionKey, Code::decryptionFailed},
        {"too short", b64(QByteArray(40, '\0')), Code::invalidDataEncryptionKey, Code::decryptionFailed},
        {"wrong version", b64(QByteArray(1, '\1') + junkBundle.mid(1)), Code::invalidDataEncryptionKey,
         Code::decryptionFailed},
        {"16-byte key", wrappedOfLength(keys, 16), Code::invalidDataEncryptionKey,
         Code::invalidDataEncryptionKey},
        {"33-byte key", wrappedOfLength(keys, 33), Code::invalidDataEncryptionKey,
         Code::invalidDataEncryptionKey},
        {"valid", wrapped, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing is decrypted here beyond the key: a bad key must show up while the object is
        // being built, not at its first use.
        EXPECT_EQ(errorOf([&] { SessionCrypto(keys, sessionWithKey(c.key)); }), c.session);
        EXPECT_EQ(errorOf([&] { SessionCrypto::machineCrypto(keys, machineWithKey(c.key)); }), c.machine);
    }
    // Another account's content key cannot open the key.
    AccountKeys other(randomBytes(32));
    EXPECT_EQ(errorOf([&] { SessionCrypto(other, sessionWithKey(wrapped)); }),
              Code::invalidDataEncryptionKey);
}

TEST_F(SessionCryptoTest, OpeningErrors) {
    const SessionCrypto crypto(keys, sessionWithKey(wrapped));
    // Seals with the session's own encryptor, so these texts get past decryption and what happens
    // next depends on their content.
    const auto seal = [&](const char* plaintext) {
        return b64(crypto.encryptor().encrypt(plaintext));
    };

    // An absent text is no error and gives an empty optional. An empty text is another matter and
    // fails in the table below.
    EXPECT_FALSE(crypto.decryptMetadata(std::nullopt).has_value());
    EXPECT_FALSE(crypto.decryptAgentState(std::nullopt).has_value());
    EXPECT_EQ(crypto.decryptMetadata(seal(R"({"name":"n","extra":1})"))->name, QString("n"));
    EXPECT_EQ(crypto.decryptAgentState(seal("{\"requests\":{}}")), QByteArray("{\"requests\":{}}"));

    struct Case {
        const char* name;
        QString text;
        Code metadata;
        std::optional<Code> agentState;
    };
    // Where agentState has no code, the text opens but is not usable metadata; decryptAgentState
    // returns the opened bytes without checking their JSON. Bad Base64, even one trailing space,
    // is unsupportedEnvelope. Empty text is valid Base64 for zero bytes, so it passes that step
    // and fails in decryption.
    const Case cases[] = {
        {"not base64", "%%%%", Code::unsupportedEnvelope, Code::unsupportedEnvelope},
        {"white space", seal("{}") + " ", Code::unsupportedEnvelope, Code::unsupportedEnvelope},
        {"does not open", b64(randomBytes(64)), Code::decryptionFailed, Code::decryptionFailed},
        {"empty", "", Code::decryptionFailed, Code::decryptionFailed},
        {"not a document", seal("[1]"), Code::decryptionFailed, std::nullopt},
        {"wrong type", seal(R"({"host":5})"), Code::decryptionFailed, std::nullopt},
        {"not json", seal("garbage"), Code::decryptionFailed, std::nullopt},
        {"bare scalar", seal("\"text\""), Code::decryptionFailed, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { crypto.decryptMetadata(c.text); }), c.metadata);
        EXPECT_EQ(errorOf([&] { crypto.decryptJSON<MachineMetadata>(c.text); }), c.metadata);
        EXPECT_EQ(errorOf([&] { crypto.decryptAgentState(c.text); }), c.agentState);
    }

    SessionMessage message;
    // The kind must be exactly "encrypted". A capital letter or an empty kind is refused even
    // though the sealed text would open.
    for (const char* kind : {"plain", "Encrypted", ""}) {
        message.content = {kind, seal("{}")};
        EXPECT_EQ(errorOf([&] { crypto.decryptMessage(message); }), Code::unsupportedEnvelope) << kind;
    }
    message.content = {"encrypted", "!!"};
    EXPECT_EQ(errorOf([&] { crypto.decryptMessage(message); }), Code::unsupportedEnvelope);
    // Valid Base64 this time, so the envelope is accepted and the random bytes fail at decryption
    // instead.
    message.content = {"encrypted", b64(randomBytes(40))};
    EXPECT_EQ(errorOf([&] { crypto.decryptMessage(message); }), Code::decryptionFailed);
    // The crypto stays usable after failures.
    message.content = {"encrypted", seal("{\"ok\":true}")};
    EXPECT_EQ(crypto.decryptMessage(message), "{\"ok\":true}");
}

TEST_F(SessionCryptoTest, UserMessagePlaintext) {
    const SessionCrypto crypto(keys, sessionWithKey(wrapped));
    SessionMessage message;
    // Mixes non-ASCII text, quotes and a slash, which must survive both the JSON escaping and the
    // sealing.
    message.content = crypto.encryptUserMessage(QString::fromUtf8("你好 \"/\""));
    EXPECT_EQ(message.content.t, "encrypted");
    EXPECT_EQ(json::parse(crypto.decryptMessage(message).toStdString()),
              json({{"role", "user"}, {"content", {{"type", "text"}, {"text", "你好 \"/\""}}}}));

    UserMessageMeta meta;
    meta.sentFrom = "ios";
    meta.permissionMode = MessagePermissionMode::plan;
    message.content = crypto.encryptUserMessage("go", meta);
    const json plaintext = json::parse(crypto.decryptMessage(message).toStdString());
    // role, content and meta make three. Without a meta argument there are only two, as the
    // comparison above shows.
    EXPECT_EQ(plaintext.size(), 3u);
    EXPECT_EQ(plaintext["meta"], json::parse(R"({"sentFrom":"ios","permissionMode":"plan"})"));
}

TEST_F(SessionCryptoTest, AttachmentEventPlaintext) {
    const SessionCrypto crypto(keys, sessionWithKey(std::nullopt));
    // decryptMessage takes a whole message, so the envelope is put into an otherwise empty one.
    const auto open = [&](const EncryptedEnvelope& envelope) {
        SessionMessage message;
        message.content = envelope;
        return json::parse(crypto.decryptMessage(message).toStdString());
    };
    const json withImage = open(crypto.encryptAttachmentEvent("ref-1", "a.png", 1234, 640, 480));
    EXPECT_EQ(withImage, json::parse(R"({"role":"session","content":{"type":"session","data":{"role":"user",
        "ev":{"t":"file","ref":"ref-1","name":"a.png","size":1234,"image":{"width":640,"height":480}}}}})"));
    // A width without a height drops the whole image object instead of sending half of it; size is
    // still written.
    const json widthOnly = open(crypto.encryptAttachmentEvent("ref-2", "b.bin", 9, 640, std::nullopt));
    EXPECT_FALSE(widthOnly["content"]["data"]["ev"].contains("image"));
    EXPECT_EQ(widthOnly["content"]["data"]["ev"]["size"], 9);
}

TEST_F(SessionCryptoTest, LegacyEncryptorAloneHasNoBlobKey) {
    // With only an encryptor there are no AccountKeys to supply legacyBlobKey, so the blob key
    // stays empty although the secret is the same.
    const SessionCrypto crypto(std::make_shared<LegacySessionEncryptor>(keys.masterSecret));
    EXPECT_TRUE(crypto.blobKey().isEmpty());
    EXPECT_FALSE(crypto.dataEncryptionKey().has_value());
    try {
        // Construction succeeds and the empty key is refused once a blob is sealed. The exception
        // is a SecretBoxError, which errorOf would not catch.
        crypto.encryptBlob("x");
        ADD_FAILURE();
    } catch (const SecretBoxError& error) {
        EXPECT_EQ(error.code, SecretBoxError::invalidKey);
    }
}

TEST(SessionCryptoBase64, StrictStandardAlphabet) {
    // Two characters carry 12 bits, enough for one byte, so "AA" needs exactly two signs to fill
    // its group of four. Fewer, more, leading or repeated padding gives nullopt, as do white space
    // and the URL alphabet's "-" and "_". Empty text decodes to an empty array, which differs from
    // nullopt.
    const std::pair<const char*, std::optional<QByteArray>> cases[] = {
        {"", QByteArray()},
        {"AA==", QByteArray(1, '\0')},
        {"AAE=", QByteArray("\0\1", 2)},
        {"+/+/", QByteArray::fromBase64("+/+/")},
        {"AA", std::nullopt},
        {"AA=", std::nullopt},
        {"AA===", std::nullopt},
        {"A===", std::nullopt},
        {"=AAA", std::nullopt},
        {"AA==AA==", std::nullopt},
        {"-_-_", std::nullopt},
        {"AA ==", std::nullopt},
        {"AAAA\n", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(SessionCrypto::decodeBase64(text), expected) << text;
}
