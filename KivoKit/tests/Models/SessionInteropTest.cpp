// SessionCrypto against an independent implementation: a Node script built on tweetnacl and Node's crypto
// seals sessions, legacy sessions and machines that the toolkit opens, and opens what the toolkit seals.

#include "ModelsTestSupport.h"
#include "NodePeer.h"

#include "KivoKit/Models/AgentState.h"
#include "KivoKit/Models/SessionCrypto.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <sodium.h>

using namespace KivoKit;
using nlohmann::json;

namespace {

// get throws when the value is not a string, so a wrong type in the script's reply fails the test
// instead of turning into empty text.
QString text(const json& value) {
    return QString::fromStdString(value.get<std::string>());
}
// Qt's default decoding skips invalid characters, so this does not test the Base64 form; the byte
// comparisons made with the result do the checking.
QByteArray unb64(const json& value) {
    return QByteArray::fromBase64(QByteArray::fromStdString(value.get<std::string>()));
}
json parse(const QByteArray& bytes) {
    return json::parse(bytes.toStdString());
}

// Each test gets its own random account secret and passes it to the script in the request, so both
// sides start from the same 32 bytes.
class SessionInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        m_node = env.value("VANTOR_NODE");
        m_source = env.value("VANTOR_SOURCE_DIR");
        // The skip must come before the assertion below: a missing peer skips the test, and an
        // unset source directory counts as a failure only when the peer is there.
        if (const auto missing = VantorTest::nodePeerMissing({QStringLiteral("tweetnacl")}))
            GTEST_SKIP() << *missing;
        ASSERT_FALSE(m_source.isEmpty()) << "VANTOR_SOURCE_DIR is not set";
    }

    // Starts a new process per call, sends one JSON request on its standard input and parses its
    // standard output as the reply. A process that does not start or finish gives null, and
    // unreadable output gives a discarded value. Neither is an object, so callers must check
    // is_object() before they read members.
    json runNode(const json& request) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Lets Node find tweetnacl in the source directory's node_modules. Only the child's
        // environment changes, as env is a copy.
        env.insert("NODE_PATH", m_source + "/node_modules");
        process.setProcessEnvironment(env);
        process.start(m_node, {m_source + "/tests/fixtures/session-interop/session-interop.js"});
        if (!process.waitForStarted(10000)) {
            ADD_FAILURE() << "node did not start";
            return {};
        }
        process.write(QByteArray::fromStdString(request.dump()));
        // Signals the end of the input. A script that reads to the end would otherwise wait until
        // the 30-second limit below.
        process.closeWriteChannel();
        if (!process.waitForFinished(30000)) {
            process.kill();
            // Waits for the killed process to end, so the QProcess is not destroyed while its
            // child still runs.
            process.waitForFinished();
            ADD_FAILURE() << "node did not finish";
            return {};
        }
        const QByteArray out = process.readAllStandardOutput();
        // Not fatal, so the output is still parsed; on failure the script's error text appears in
        // the test log.
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        // The false turns off exceptions, so bad output comes back as a discarded value for the
        // caller's is_object() check.
        return json::parse(out.toStdString(), nullptr, false);
    }

    // Must stay above keys, which is built from it. The raw secret is kept because the script
    // needs it too.
    QByteArray secret = randomBytes(32);
    AccountKeys keys{secret};

private:
    QString m_node;
    QString m_source;
};

// Goes through EncryptedEnvelope::fromJson, so the envelope written by the script is tested along
// with its sealed content.
SessionMessage messageFrom(const json& envelope) {
    SessionMessage message;
    message.content = EncryptedEnvelope::fromJson(envelope);
    return message;
}

} // namespace

TEST_F(SessionInteropTest, ToolkitOpensWhatNodeSealed) {
    // Only the account secret is sent. The sealed records, the data keys and the expected
    // plaintexts all come back from the script.
    const json sealed = runNode({{"op", "seal"}, {"accountSecret", b64(secret).toStdString()}});
    ASSERT_TRUE(sealed.is_object());

    for (const char* kind : {"session", "legacy", "machine"}) {
        SCOPED_TRACE(kind);
        const json& record = sealed.at(kind);
        const json& plain = record.at("plaintexts");
        const bool isMachine = std::string(kind) == "machine";

        // Stays empty when the record has no such member, which makes a session a legacy one.
        std::optional<QString> wrappedKey;
        if (record.contains("dataEncryptionKey"))
            wrappedKey = text(record["dataEncryptionKey"]);
        std::optional<SessionCrypto> crypto;
        if (isMachine) {
            Machine machine;
            machine.dataEncryptionKey = wrappedKey;
            crypto.emplace(SessionCrypto::machineCrypto(keys, machine));
        } else {
            Session session;
            session.dataEncryptionKey = wrappedKey;
            crypto.emplace(keys, session);
        }
        if (wrappedKey) {
            // Compares the unwrapped key itself, so a wrapping mismatch shows here as well as in
            // the decryption steps that follow.
            EXPECT_EQ(crypto->dataEncryptionKey(), unb64(record["dataKey"]));
        } else {
            EXPECT_FALSE(crypto->dataEncryptionKey().has_value());
        }

        // Machine metadata has a type of its own and goes through decryptJSON, which returns the
        // record directly; decryptMetadata returns an optional that must be checked before use.
        if (isMachine) {
            const auto metadata = crypto->decryptJSON<MachineMetadata>(text(record["metadata"]));
            EXPECT_EQ(metadata, MachineMetadata::fromJson(plain["metadata"]));
            EXPECT_EQ(metadata.kivoCliVersion, QString("1.2.5"));
        } else {
            const auto metadata = crypto->decryptMetadata(text(record["metadata"]));
            ASSERT_TRUE(metadata);
            EXPECT_EQ(metadata->toJson(), plain["metadata"]); // unknown keys survive
            EXPECT_EQ(metadata->summary->text, QString::fromUtf8("摘要"));
        }

        const auto agentState = crypto->decryptAgentState(text(record["agentState"]));
        ASSERT_TRUE(agentState);
        // decryptAgentState returns plain bytes, so they are first compared as JSON and then
        // decoded separately into an AgentState.
        EXPECT_EQ(parse(*agentState), plain["agentState"]);
        EXPECT_EQ(decodeDocument<AgentState>(*agentState).requests->at("r1").tool, QString("Bash"));

        // Fatal on a mismatch, because the loop uses one index for both lists.
        ASSERT_EQ(record["messages"].size(), plain["messages"].size());
        for (std::size_t i = 0; i < record["messages"].size(); ++i)
            EXPECT_EQ(parse(crypto->decryptMessage(messageFrom(record["messages"][i]))),
                      plain["messages"][i]);

        // Blobs use a key other than the message key, so this also checks that both sides arrive
        // at the same blob key.
        EXPECT_EQ(crypto->decryptBlob(unb64(record["blob"])), unb64(plain["blob"]));
    }
}

TEST_F(SessionInteropTest, NodeOpensWhatToolkitSealed) {
    // Session and machine get different keys, so an answer that mixed up the two would not match.
    const QByteArray dataKey = randomBytes(32);
    const QByteArray machineKey = randomBytes(32);
    Session session;
    session.dataEncryptionKey = b64(keys.wrap(dataKey));
    Machine machine;
    machine.dataEncryptionKey = b64(keys.wrap(machineKey));
    const SessionCrypto sessionCrypto(keys, session);
    // A default Session has no wrapped key, which selects the account secret.
    const SessionCrypto legacyCrypto(keys, Session());
    const SessionCrypto machineCrypto = SessionCrypto::machineCrypto(keys, machine);

    SessionMetadata sessionMetadata;
    sessionMetadata.name = QString::fromUtf8("会话 / one");
    sessionMetadata.flavor = QString("claude");
    sessionMetadata.bot = BotMetadata("b1", "Bot");
    MachineMetadata machineMetadata;
    machineMetadata.displayName = QString("Linux box");
    machineMetadata.cliAvailability = CLIAvailability(true, std::nullopt, 12);
    const json agentState =
        json::parse(R"({"completedRequests":{"r":{"status":"approved","allowTools":["Bash"]}}})");
    UserMessageMeta meta;
    meta.sentFrom = "ios";
    meta.permissionMode = MessagePermissionMode::safeYolo;
    // Random bytes instead of text, so a blob that passed through a text conversion on the way
    // would come back changed.
    const QByteArray blob = randomBytes(333);

    // crypto points at the local objects above, which outlive the table. An empty wrappedKey marks
    // the record as legacy, and metadata is kept as JSON for the comparison after the reply.
    struct Sealed {
        const char* name;
        const SessionCrypto* crypto;
        std::optional<QString> wrappedKey;
        json metadata;
    };
    const Sealed records[] = {
        {"session", &sessionCrypto, session.dataEncryptionKey, sessionMetadata.toJson()},
        {"legacy", &legacyCrypto, std::nullopt, sessionMetadata.toJson()},
        {"machine", &machineCrypto, machine.dataEncryptionKey, machineMetadata.toJson()},
    };
    json request = {
        {"op", "open"}, {"accountSecret", b64(secret).toStdString()}, {"records", json::object()}};
    for (const auto& r : records) {
        // Metadata and agent state are sealed with the encryptor directly, from JSON made here.
        // Messages and the blob go through SessionCrypto's own methods, so the script also sees
        // the message JSON that those build.
        json record = {
            {"metadata", b64(r.crypto->encryptor().encrypt(Json::dump(r.metadata))).toStdString()},
            {"agentState", b64(r.crypto->encryptor().encrypt(Json::dump(agentState))).toStdString()},
            {"messages",
             {r.crypto->encryptUserMessage(QString::fromUtf8("你好")).toJson(),
              r.crypto->encryptUserMessage("with meta", meta).toJson(),
              r.crypto->encryptAttachmentEvent("ref", "photo.jpg", 2048, 4000, 3000).toJson()}},
            {"blob", b64(r.crypto->encryptBlob(blob)).toStdString()},
        };
        // The member is left out for the legacy record, not set to null, so the script meets the
        // form that a session without a key has.
        if (r.wrappedKey)
            record["dataEncryptionKey"] = r.wrappedKey->toStdString();
        request["records"][r.name] = record;
    }

    const json opened = runNode(request);
    ASSERT_TRUE(opened.is_object());
    // The script must unwrap the same keys that were wrapped above, and report none for the legacy
    // record.
    EXPECT_EQ(unb64(opened["session"]["dataKey"]), dataKey);
    EXPECT_EQ(unb64(opened["machine"]["dataKey"]), machineKey);
    EXPECT_FALSE(opened["legacy"].contains("dataKey"));
    for (const auto& r : records) {
        SCOPED_TRACE(r.name);
        const json& answer = opened.at(r.name);
        // The script returns opened texts as strings. They are parsed before the comparison, so
        // member order and spacing do not matter.
        EXPECT_EQ(json::parse(answer["metadata"].get<std::string>()), r.metadata);
        EXPECT_EQ(json::parse(answer["agentState"].get<std::string>()), agentState);
        const json& messages = answer["messages"];
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(json::parse(messages[0].get<std::string>()),
                  json({{"role", "user"}, {"content", {{"type", "text"}, {"text", "你好"}}}}));
        // The safeYolo mode travels as "safe-yolo"; the script sees that text and not the
        // enumerator's name.
        EXPECT_EQ(json::parse(messages[1].get<std::string>())["meta"],
                  json({{"sentFrom", "ios"}, {"permissionMode", "safe-yolo"}}));
        EXPECT_EQ(json::parse(messages[2].get<std::string>())["content"]["data"]["ev"],
                  json({{"t", "file"},
                        {"ref", "ref"},
                        {"name", "photo.jpg"},
                        {"size", 2048},
                        {"image", {{"width", 4000}, {"height", 3000}}}}));
        EXPECT_EQ(unb64(answer["blob"]), blob);
    }
}
