/*
 * Pins the JSON form of session and machine metadata and the mapping of texts to agents. Documents
 * are decoded through the two helpers, changed or compared, and encoded again. The two records
 * differ in one important way: a session keeps keys it does not list and writes them back, while a
 * machine document drops them. The agent tests set strict parsing of raw texts against the lenient
 * reading of a session's flavor.
 */
#include "KivoKit/Models/AgentModes.h"
#include "KivoKit/Models/Metadata.h"
#include "KivoKit/Models/SyncAgent.h"

#include <gtest/gtest.h>

using namespace KivoKit;
using nlohmann::json;

namespace {
SessionMetadata session(const char* text) {
    return decodeDocument<SessionMetadata>(QByteArray(text));
}
MachineMetadata machine(const char* text) {
    return decodeDocument<MachineMetadata>(QByteArray(text));
}
} // namespace

TEST(SessionMetadata, EmptyDocumentsAndPresentEmptyRecords) {
    EXPECT_EQ(session("{}"), SessionMetadata());
    EXPECT_EQ(SessionMetadata().toJson(), json::object());
    EXPECT_EQ(machine("{}"), MachineMetadata());
    EXPECT_EQ(MachineMetadata().toJson(), json::object());

    // A summary without fields is still a summary: it is written back as {} and makes the record
    // differ from an empty one.
    const SessionMetadata withSummary = session(R"({"summary":{}})");
    ASSERT_TRUE(withSummary.summary.has_value());
    EXPECT_NE(withSummary, SessionMetadata());
    EXPECT_EQ(withSummary.toJson(), json::parse(R"({"summary":{}})"));

    const MachineMetadata withAvailability = machine(R"({"cliAvailability":{}})");
    EXPECT_NE(withAvailability, MachineMetadata());
}

TEST(SessionMetadata, WrongTypesFailTheWholeDocument) {
    // A bot needs both id and name, so a missing or null name fails here, whereas a null in place
    // of the whole bot is accepted below. Other rows hold a fraction for a time and a text for a
    // record.
    const char* badSessions[] = {
        R"({"name":5})",
        R"({"summary":{"updatedAt":1.5}})",
        R"({"summary":"text"})",
        R"({"bot":{"id":"b"}})",
        R"({"bot":{"id":"b","name":null}})",
        R"({"bot":{"id":3,"name":"n"}})",
        R"({"permissionMode":true})",
    };
    for (const char* text : badSessions)
        EXPECT_THROW(session(text), DecodingError) << text;
    // Values are not converted: 1 is not taken as a boolean, nor 1.2 as a version text.
    const char* badMachines[] = {
        R"({"resumeSupportRPCAvailable":1})",
        R"({"cliAvailability":{"claude":"yes"}})",
        R"({"cliAvailability":{"detectedAt":"now"}})",
        R"({"kivoCliVersion":1.2})",
    };
    for (const char* text : badMachines)
        EXPECT_THROW(machine(text), DecodingError) << text;

    EXPECT_FALSE(session(R"({"bot":null})").bot.has_value());
    const SessionMetadata withBot = session(R"({"bot":{"id":"b","name":"Bot"}})");
    EXPECT_EQ(withBot.bot, BotMetadata("b", "Bot"));
}

TEST(SessionMetadata, KeepsUnknownKeysAcrossARoundTrip) {
    // A client that changes the modes must not delete what the agent side wrote under keys this toolkit does
    // not know; the fields it does know win over anything else.
    const char* text = R"({"path":"/work","flavor":"claude","permissionMode":"default",
        "cliFeature":{"nested":[1,2.5,null]},"tags":["a"],"hostPid":4242})";
    SessionMetadata metadata = session(text);
    // The three unlisted keys are cliFeature, tags and hostPid; path, flavor and permissionMode go
    // to their own fields.
    EXPECT_EQ(metadata.otherFields.size(), 3u);
    metadata.permissionMode = QString("plan");
    metadata.effortLevel = QString("high");

    // Starts from the original text and changes two keys, so the comparison fails if any other
    // entry is lost or altered.
    json expected = json::parse(text);
    expected["permissionMode"] = "plan";
    expected["effortLevel"] = "high";
    EXPECT_EQ(metadata.toJson(), expected);
    EXPECT_EQ(session(encodeDocument(metadata).constData()), metadata);

    // An entry put aside under a listed key never overrides the field.
    metadata.otherFields["path"] = JsonValue("/elsewhere");
    // With the field cleared and an entry of the same name put aside, neither "/work" nor
    // "/elsewhere" may be written.
    metadata.path.reset();
    EXPECT_FALSE(metadata.toJson().contains("path"));

    // An unknown key is written back whole, even one that holds "\u0000" right after a listed key's name.
    const SessionMetadata nulKey = session(R"({"path\u0000x":5,"name\u0000":{"a":1}})");
    EXPECT_EQ(nulKey.otherFields.size(), 2u);
    EXPECT_EQ(nulKey.toJson(), json::parse(R"({"path\u0000x":5,"name\u0000":{"a":1}})"));
    EXPECT_EQ(session(encodeDocument(nulKey).constData()), nulKey);

    // Documents that differ only in an unknown key are different documents.
    EXPECT_NE(session(R"({"x":1})"), session(R"({"x":2})"));
}

TEST(SessionMetadata, FullDocumentRoundTripAndCanonicalTextEquality) {
    const char* text =
        R"({"path":"/p","host":"h","summary":{"text":"s","updatedAt":7},"flavor":"codex","version":"1",
        "name":"n","os":"linux","machineId":"m","startedBy":"daemon","lifecycleState":"running",
        "bot":{"id":"b","name":"B"},"permissionMode":"auto","modelMode":"gpt-5.6-sol","effortLevel":"max",
        "claudeSessionId":"c","codexThreadId":"t"})";
    const SessionMetadata metadata = session(text);
    // Shows that all the keys in this text are listed ones, since an unlisted key would have been
    // put aside here.
    EXPECT_TRUE(metadata.otherFields.empty());
    EXPECT_EQ(metadata.toJson(), json::parse(text));

    // The two names are five and six bytes long in UTF-8 but canonically equivalent, so the
    // records must compare equal even though their code points differ.
    SessionMetadata composed;
    composed.name = QString::fromUtf8("caf\xc3\xa9"); // precomposed é
    SessionMetadata decomposed;
    decomposed.name = QString::fromUtf8("cafe\xcc\x81"); // e + combining acute
    EXPECT_EQ(composed, decomposed);
}

TEST(MachineMetadata, KeysAndRoundTrip) {
    const char* text =
        R"({"host":"h","displayName":"Mac","platform":"linux","kivoCliVersion":"1.2.5","homeDir":"/home/u",
        "kivoHomeDir":"/home/u/.kivo","resumeSupportRPCAvailable":false,
        "cliAvailability":{"claude":true,"codex":false,"detectedAt":99}})";
    const MachineMetadata metadata = machine(text);
    EXPECT_EQ(metadata.kivoCliVersion, QString("1.2.5"));
    EXPECT_EQ(metadata.resumeSupportRPCAvailable, false);
    // A value of false is present and differs from an absent one, so it must be written back too.
    EXPECT_EQ(metadata.cliAvailability->codex(), false);
    EXPECT_EQ(metadata.toJson(), json::parse(text));

    // "cliVersion" is not the listed key and does not fill kivoCliVersion; it is dropped like any
    // unlisted key.
    const MachineMetadata other = machine(R"({"cliVersion":"1.2.5","unknown":true})");
    EXPECT_FALSE(other.kivoCliVersion.has_value());
    EXPECT_EQ(other.toJson(), json::object()); // machine documents keep only what they list
}

TEST(SyncAgent, RawTextsAndFlavor) {
    EXPECT_EQ(syncAgentFromRaw("codex"), SyncAgent::codex);
    // "unknown" is a raw text in its own right, and it is not what unrecognized texts turn into:
    // "Claude" gives no agent, and "gemini" throws when read from JSON.
    EXPECT_EQ(syncAgentFromRaw("unknown"), SyncAgent::unknown);
    EXPECT_FALSE(syncAgentFromRaw("Claude").has_value());
    for (SyncAgent agent : allSyncAgents)
        EXPECT_EQ(syncAgentFromJson(toJson(agent)), agent);
    EXPECT_THROW(syncAgentFromJson(json("gemini")), DecodingError);

    // A flavor is matched without regard to case, and whatever is left over, including an empty or
    // absent one, becomes unknown instead of failing.
    const std::pair<std::optional<QString>, SyncAgent> flavors[] = {
        {QString("claude"), SyncAgent::claude}, {QString("ClAuDe"), SyncAgent::claude},
        {QString("CODEX"), SyncAgent::codex},   {QString("gemini"), SyncAgent::unknown},
        {QString(""), SyncAgent::unknown},      {std::nullopt, SyncAgent::unknown},
    };
    for (const auto& [flavor, agent] : flavors)
        EXPECT_EQ(syncAgentForFlavor(flavor), agent) << flavor.value_or("<none>").toStdString();
}
