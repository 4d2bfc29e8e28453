/*
 * Checks the crypto code against a separate implementation running in Node. The test seals data,
 * signs a challenge and packs the results with the needed keys into one JSON request; runPeer
 * sends it through standard input and parses the reply from standard output. The reply holds what
 * the peer derived, opened, sealed and signed, and it is compared by index with the local values.
 * Lists in the request and the reply must therefore keep the same order. Binary values travel as
 * Base64 because JSON strings cannot hold arbitrary bytes.
 */
#include "CryptoTestSupport.h"
#include "NodePeer.h"

#include "KivoKit/Crypto/AESGCMEnvelope.h"
#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Crypto/AuthChallenge.h"
#include "KivoKit/Crypto/Base64Coding.h"
#include "KivoKit/Crypto/Box.h"
#include "KivoKit/Crypto/KeyDerivation.h"
#include "KivoKit/Crypto/SecretBox.h"
#include "KivoKit/Crypto/TerminalAuthAnswer.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <nlohmann/json.hpp>

using namespace KivoKit;
using namespace CryptoTest;
using json = nlohmann::json;

namespace {

// Transport encoding of the exchange, Qt's own codec so that our codec is tested, not trusted.
std::string b64(const QByteArray& bytes) {
    return bytes.toBase64().toStdString();
}
// With the abort option, malformed text gives an empty array instead of having its bad characters
// skipped. A value that is missing or not a string makes get throw, which fails the test.
QByteArray unb64(const json& text) {
    return QByteArray::fromBase64(QByteArray::fromStdString(text.get<std::string>()),
                                  QByteArray::AbortOnBase64DecodingErrors);
}

// Runs the Node peer (tweetnacl and Node's crypto) with one request; fails the test on any problem.
std::optional<json> runPeer(const json& request) {
    // An unset variable reads as an empty string.
    const QString node = qEnvironmentVariable("VANTOR_NODE");
    const QString source = qEnvironmentVariable("VANTOR_SOURCE_DIR");
    const QString script = source + "/tests/fixtures/crypto-interop/interop.js";
    // Checked before the start, so that a wrong source directory is reported as such and not as an
    // obscure Node error.
    if (!QFileInfo(script).isFile()) {
        ADD_FAILURE() << "peer script missing: " << script.toStdString();
        return std::nullopt;
    }
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Lets the script's require calls find packages in the source tree's node_modules. An
    // inherited NODE_PATH is replaced; the other variables are passed on.
    env.insert("NODE_PATH", source + "/node_modules");
    process.setProcessEnvironment(env);
    process.start(node, {script});
    if (!process.waitForStarted(10000)) {
        ADD_FAILURE() << "node did not start: " << process.errorString().toStdString();
        return std::nullopt;
    }
    process.write(QByteArray::fromStdString(request.dump()));
    // Closing the channel signals end of input once the pending data is written; a peer that reads
    // to the end would otherwise wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        // The second wait lets the killed process finish before the QProcess object is destroyed.
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "node peer timed out";
        return std::nullopt;
    }
    const QByteArray err = process.readAllStandardError();
    // Both are needed: the exit status reveals a crash, the exit code an error the script reported
    // itself.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << "node peer failed: " << err.toStdString();
        return std::nullopt;
    }
    // Output that is not valid JSON makes parse throw, which also fails the test.
    return json::parse(process.readAllStandardOutput().toStdString());
}

} // namespace

TEST(CryptoInterop, IndependentPeerOpensWhatWeSealAndWeOpenWhatItSeals) {
    // A machine without the peer skips the test. Once past this point, a problem in runPeer counts
    // as a failure.
    if (const auto missing = VantorTest::nodePeerMissing({QStringLiteral("tweetnacl")}))
        GTEST_SKIP() << *missing;

    const QByteArray secret = randomBytes(32);
    const AccountKeys account(secret);
    const BoxKeyPair recipient = Box::keyPair(randomBytes(32));
    const BoxKeyPair terminal = Box::keyPair(randomBytes(32));
    const QByteArray secretBoxKey = randomBytes(32);
    const QByteArray gcmKey = randomBytes(32);
    // Empty, non-ASCII and arbitrary binary content; the random bytes will hardly ever be valid
    // UTF-8.
    const QList<QByteArray> messages = {QByteArray(), QByteArray("{\"text\":\"你好\"}"), randomBytes(1000)};
    const QList<QByteArray> dataKeys = {randomBytes(32), randomBytes(32)};
    const QList<QByteArray> boxSeeds = {randomBytes(32), filled(32, '\0')};
    const QByteArray loginChallenge = randomBytes(32);
    // This response is for the peer to verify. loginChallenge is separate: both sides sign it and
    // the signatures are compared.
    const AuthChallengeResponse login = AuthChallenge::make(secret);

    struct TreeCase {
        QByteArray master;
        QString usage;
        QStringList path;
    };
    // The edge cases are an empty usage with an empty path, which stops at the root, an empty
    // label, non-ASCII names, and "a/b", which must remain one label and not become two steps. One
    // row starts from a data key instead of the account secret.
    const QList<TreeCase> tree = {
        {secret, "Kivo EnCoder", {"content"}},    {secret, "Kivo Coder", {"analytics", "id"}},
        {dataKeys[0], "Kivo Blobs", {"session"}}, {secret, "", {}},
        {secret, "用途 ✓", {"", "ünï", "a/b"}},
    };

    json request;
    request["accountSecret"] = b64(secret);
    request["keyTree"] = json::array();
    for (const TreeCase& c : tree) {
        // A default json value is null, so the array is made explicitly; an empty path then goes
        // out as [] and not as null.
        json path = json::array();
        for (const QString& label : c.path)
            path.push_back(label.toStdString());
        request["keyTree"].push_back(
            {{"master", b64(c.master)}, {"usage", c.usage.toStdString()}, {"path", path}});
    }
    request["boxSeeds"] = json::array();
    for (const QByteArray& s : boxSeeds)
        request["boxSeeds"].push_back(b64(s));
    request["messages"] = json::array();
    for (const QByteArray& m : messages)
        request["messages"].push_back(b64(m));
    request["dataKeys"] = json::array();
    for (const QByteArray& k : dataKeys)
        request["dataKeys"].push_back(b64(k));

    json boxSealed = json::array(), secretBoxSealed = json::array(), gcmSealed = json::array(),
         wrapped = json::array();
    for (const QByteArray& m : messages) {
        boxSealed.push_back(b64(Box::encrypt(m, recipient.publicKey)));
        secretBoxSealed.push_back(b64(SecretBox::encrypt(m, secretBoxKey)));
        gcmSealed.push_back(b64(AESGCMEnvelope::encrypt(m, gcmKey)));
    }
    for (const QByteArray& k : dataKeys)
        wrapped.push_back(b64(account.wrap(k)));
    // The peer gets the secret key to open our bundles and the public key to seal its own for us.
    request["box"] = {{"recipientPublicKey", b64(recipient.publicKey)},
                      {"recipientSecretKey", b64(recipient.secretKey)},
                      {"sealed", boxSealed}};
    request["wrapped"] = wrapped;
    request["secretBox"] = {{"key", b64(secretBoxKey)}, {"sealed", secretBoxSealed}};
    request["gcm"] = {{"key", b64(gcmKey)}, {"sealed", gcmSealed}};
    request["login"] = {{"response", login.toJson()}, {"challenge", b64(loginChallenge)}};
    request["answers"] = {
        {"terminalSecretKey", b64(terminal.secretKey)},
        {"v1", b64(TerminalAuthAnswer::v1(secret, terminal.publicKey))},
        {"v2", b64(TerminalAuthAnswer::v2(account.contentPublicKey(), terminal.publicKey))}};
    request["base64"] = json::array();
    // The lengths give all remainders modulo 3, so both one and two padding signs occur, as well
    // as none. The bytes are not kept here; the comparison below takes them back from the request.
    for (int n : {0, 1, 2, 3, 31, 32, 33, 64})
        request["base64"].push_back(b64(randomBytes(n)));

    const std::optional<json> reply = runPeer(request);
    // Fatal, because the next line dereferences the reply.
    ASSERT_TRUE(reply.has_value());
    const json& r = *reply;

    // Key tree and account keys, derived by the peer from the account secret alone.
    for (int i = 0; i < tree.size(); ++i)
        EXPECT_EQ(unb64(r["keyTree"]["derived"][i]),
                  KeyDerivation::deriveKey(tree[i].master, tree[i].usage, tree[i].path))
            << "key tree case " << i;
    EXPECT_EQ(unb64(r["keyTree"]["contentDataKey"]), account.contentDataKey);
    EXPECT_EQ(r["keyTree"]["analyticsID"].get<std::string>(), account.analyticsID.toStdString());
    // The named keys are compared one by one, so a wrong usage or label in AccountKeys shows up
    // even when the derivation itself is right.
    EXPECT_EQ(unb64(r["keyTree"]["legacyBlobKey"]), account.legacyBlobKey);
    EXPECT_EQ(unb64(r["keyTree"]["contentPublicKey"]), account.contentPublicKey());
    EXPECT_EQ(unb64(r["keyTree"]["contentSecretKey"]), account.contentKeyPair.secretKey);
    for (int i = 0; i < boxSeeds.size(); ++i) {
        // Both halves are compared, since the seed alone must fix the whole pair.
        const BoxKeyPair pair = Box::keyPair(boxSeeds[i]);
        EXPECT_EQ(unb64(r["keyTree"]["seededPair"][i]["publicKey"]), pair.publicKey);
        EXPECT_EQ(unb64(r["keyTree"]["seededPair"][i]["secretKey"]), pair.secretKey);
    }

    // Each envelope, both directions.
    for (int i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(unb64(r["box"]["opened"][i]), messages[i]) << "box " << i;
        // Sealed bytes differ from run to run, so the sides cannot be compared directly. Each one
        // opens what the other sealed.
        EXPECT_EQ(Box::decrypt(unb64(r["box"]["sealed"][i]), recipient.secretKey), messages[i])
            << "box " << i;
        EXPECT_EQ(unb64(r["secretBox"]["opened"][i]), messages[i]) << "secret box " << i;
        EXPECT_EQ(SecretBox::decrypt(unb64(r["secretBox"]["sealed"][i]), secretBoxKey), messages[i]) << i;
        EXPECT_EQ(unb64(r["gcm"]["opened"][i]), messages[i]) << "gcm " << i;
        EXPECT_EQ(AESGCMEnvelope::decrypt(unb64(r["gcm"]["sealed"][i]), gcmKey), messages[i]) << "gcm " << i;
    }
    for (int i = 0; i < dataKeys.size(); ++i) {
        EXPECT_EQ(unb64(r["wrapped"]["unwrapped"][i]), dataKeys[i]) << "wrapped " << i;
        // The peer's bundle goes through the full unwrap, so its version byte and layout are
        // checked along with the Box inside.
        EXPECT_EQ(account.unwrapDataEncryptionKey(unb64(r["wrapped"]["wrapped"][i])), dataKeys[i]) << i;
    }

    // Login signature: the peer verifies ours, and its signature over another challenge equals ours.
    EXPECT_TRUE(r["login"]["verified"].get<bool>());
    EXPECT_EQ(r["login"]["publicKey"].get<std::string>(), login.publicKey.toStdString());
    // Comparing text works because the same secret and challenge must give the same signature on
    // both sides.
    const AuthChallengeResponse ours = AuthChallenge::sign(secret, loginChallenge);
    EXPECT_EQ(r["login"]["signature"].get<std::string>(), ours.signature.toStdString());

    // After opening, v1 holds the account secret itself. v2 holds only a zero byte and the content
    // public key, 33 bytes in all.
    EXPECT_EQ(unb64(r["answers"]["v1"]), secret);
    EXPECT_EQ(unb64(r["answers"]["v2"]), QByteArray(1, '\0') + account.contentPublicKey());

    // Base64 spellings of the peer decode with ours, and ours equal the peer's.
    for (size_t i = 0; i < r["base64"].size(); ++i) {
        // Decoded with Qt's codec, so the expected bytes do not depend on the codec under test.
        const QByteArray bytes = unb64(request["base64"][i]);
        const QString standard = QString::fromStdString(r["base64"][i]["standard"].get<std::string>());
        const QString url = QString::fromStdString(r["base64"][i]["url"].get<std::string>());
        EXPECT_EQ(Base64Coding::encode(bytes, Base64Variant::base64), standard);
        EXPECT_EQ(Base64Coding::encode(bytes, Base64Variant::base64url), url);
        EXPECT_EQ(Base64Coding::decode(standard, Base64Variant::base64), bytes);
        EXPECT_EQ(Base64Coding::decode(url, Base64Variant::base64url), bytes);
    }
}
