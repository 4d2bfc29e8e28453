/*
 * Pins how the sync records cross the JSON boundary: what fromJson accepts, what toJson writes,
 * and which DecodingError bad input raises. Three builder functions return a fresh document per
 * call, and the failure tests remove or overwrite a single key in such a document, so the error
 * can be put down to that key. Round trips compare the encoded result with the input document,
 * which also proves that absent optionals leave no key behind. The rest covers equality of
 * connection states, the exact spelling of raw text enumerations, and the texts of SyncError. The
 * tests share no mutable state and can run in any order.
 */
#include "KivoKit/Sync/SyncRecords.h"

#include <gtest/gtest.h>

using namespace KivoKit;
using nlohmann::json;

namespace {

// Holds all twenty keys, the eleven required ones and nine optional ones, with values of the right
// type. Tests that break one key start from here, so nothing else in the document can be the cause
// of the error.
json fullSessionSummary() {
    return json::parse(R"({"id":"s1","title":"Fix the build","path":"/home/u/p","host":"box","machineId":"m1",
        "agent":"claude","summaryText":"build fix","createdAt":1700000000000,"updatedAt":1700000000500,
        "active":false,"activeAt":1700000000400,"isThinking":true,"pendingApprovalCount":2,
        "pendingQuestionCount":1,"cliVersion":"1.2.5","permissionMode":"plan","modelMode":"opus",
        "effortLevel":"high","hasBackendResumeID":true,"resumeUnavailableReason":{"machineOffline":{}}})");
}

// Holds just the eleven required keys. It doubles as the expected output when no optional field is
// set.
json minimalSessionSummary() {
    return json::parse(R"({"id":"s2","title":"t","agent":"unknown","createdAt":1,"updatedAt":2,"active":true,
        "activeAt":3,"isThinking":false,"pendingApprovalCount":0,"pendingQuestionCount":0,
        "hasBackendResumeID":false})");
}

// The two availability flags differ on purpose here: a present false has to survive the round trip
// and not be mistaken for an absent value.
json fullMachineSummary() {
    return json::parse(R"({"id":"m1","host":"box","displayName":"Box","platform":"linux","isOnline":true,
        "activeAt":9,"resumeRPCAvailable":true,"cliVersion":"1.2.5","claudeAvailable":true,
        "codexAvailable":false})");
}

// Runs `decode` and returns the error it threw, or fails the test when it decoded.
template <typename F> std::optional<DecodingError> decodingErrorOf(F&& decode) {
    // Catches DecodingError alone. Any other exception leaves this helper and fails the test by
    // itself, so a wrong exception type cannot pass as a decoding error.
    try {
        decode();
    } catch (const DecodingError& error) {
        return error;
    }
    // ADD_FAILURE records the failure without returning, which a function with a return value
    // needs. The empty optional then lets the caller's ASSERT_TRUE stop before it is dereferenced.
    ADD_FAILURE() << "decoded";
    return std::nullopt;
}

} // namespace

TEST(SyncRecords, EmptySnapshotAndConnectionEquality) {
    const SyncSnapshot snapshot;
    // A default snapshot starts out as connecting with nothing loaded, the same state that a
    // default SyncConnectionState has in the table below.
    EXPECT_EQ(snapshot.connection, SyncConnectionState::connecting());
    EXPECT_TRUE(snapshot.sessions.isEmpty() && snapshot.machines.isEmpty() && snapshot.approvals.isEmpty());
    EXPECT_FALSE(snapshot.isRefreshing);

    struct Case {
        SyncConnectionState a;
        SyncConnectionState b;
        bool equal;
    };
    // Equality takes in the state and the reason: offline with "no-network" equals another offline
    // with "no-network" but not one with "timeout", and offline equals neither connecting nor
    // connected.
    const Case cases[] = {
        {SyncConnectionState::offline("no-network"), SyncConnectionState::offline("no-network"), true},
        {SyncConnectionState::offline("no-network"), SyncConnectionState::offline("timeout"), false},
        {SyncConnectionState::offline(""), SyncConnectionState::connecting(), false},
        {SyncConnectionState::offline(""), SyncConnectionState::connected(), false},
        {SyncConnectionState::connected(), SyncConnectionState::connected(), true},
        {SyncConnectionState(), SyncConnectionState::connecting(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.reason().toStdString() + " / " + c.b.reason().toStdString());
        // Compared in both directions, so an operator that looks at one side's state only would
        // show up.
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

TEST(SyncRecords, SessionSummaryRoundTripsEveryField) {
    const SessionSummary summary = SessionSummary::fromJson(fullSessionSummary());
    EXPECT_EQ(summary.id, "s1");
    EXPECT_EQ(summary.path, "/home/u/p");
    EXPECT_EQ(summary.agent, SyncAgent::claude);
    EXPECT_EQ(summary.createdAt, 1700000000000);
    EXPECT_TRUE(summary.isThinking);
    EXPECT_EQ(summary.pendingApprovalCount, 2);
    EXPECT_EQ(summary.effortLevel, "high");
    EXPECT_EQ(summary.resumeUnavailableReason, ResumeUnavailableReason::machineOffline);
    // Covers the fields not checked one by one above: a field that is dropped or written under
    // another key makes the documents differ. The single checks are still needed, because two
    // fields swapped in both directions would round trip unnoticed. Key order does not matter to
    // this comparison.
    EXPECT_EQ(summary.toJson(), fullSessionSummary());

    // With every optional field absent only the eleven required keys are written, and no null.
    const SessionSummary minimal = SessionSummary::fromJson(minimalSessionSummary());
    const json encoded = minimal.toJson();
    EXPECT_EQ(encoded, minimalSessionSummary());
    EXPECT_EQ(encoded.size(), 11u);
    // Decoding the encoded form again must give an equal record, so leaving out the absent keys
    // loses nothing.
    EXPECT_EQ(SessionSummary::fromJson(encoded), minimal);
}

TEST(SyncRecords, SessionSummaryIgnoresUnknownKeysAndAcceptsNullOptionals) {
    // An unknown key must not fail decoding, and null in any of the nine optional keys must mean
    // the same as leaving the key out. Comparing with the record from the untouched document
    // checks both at once.
    json input = minimalSessionSummary();
    input["somethingNew"] = json::array({1, 2});
    for (const char* key : {"path", "host", "machineId", "summaryText", "cliVersion", "permissionMode",
                            "modelMode", "effortLevel", "resumeUnavailableReason"})
        input[key] = nullptr;
    EXPECT_EQ(SessionSummary::fromJson(input), SessionSummary::fromJson(minimalSessionSummary()));
}

TEST(SyncRecords, SessionSummaryFailsOnMissingRequiredKeyOrWrongType) {
    for (const char* key :
         {"id", "title", "agent", "createdAt", "updatedAt", "active", "activeAt", "isThinking",
          "pendingApprovalCount", "pendingQuestionCount", "hasBackendResumeID"}) {
        SCOPED_TRACE(key);
        json input = fullSessionSummary();
        input.erase(key);
        const auto error = decodingErrorOf([&] { SessionSummary::fromJson(input); });
        // ASSERT rather than EXPECT, because the next statement dereferences the error. It ends
        // the whole test, so the keys after a failing one are not tried.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, DecodingError::Kind::keyNotFound);
    }

    // The path is the coding path expected in the error. For a plain field it equals the key; for
    // a value nested in the resume reason it goes one level deeper.
    struct Case {
        const char* key;
        json value;
        DecodingError::Kind kind;
        const char* path;
    };
    // Null in a required key is valueNotFound, unlike a missing key, which is keyNotFound. Numbers
    // are not converted: 1 is no boolean, "2" and 2.5 are no counts, and 9223372036854775808 is
    // one more than a signed 64-bit integer can hold. The resume reason must be an object with
    // exactly one known key. A string is a typeMismatch, while no key, two keys or an unknown key
    // are dataCorrupted. A payload that is not an object is reported at the inner path,
    // "resumeUnavailableReason.machineOffline".
    const Case cases[] = {
        {"title", nullptr, DecodingError::Kind::valueNotFound, "title"},
        {"agent", "Claude", DecodingError::Kind::dataCorrupted, "agent"}, // raw values are case-sensitive
        {"agent", "gemini", DecodingError::Kind::dataCorrupted, "agent"},
        {"active", 1, DecodingError::Kind::typeMismatch, "active"},
        {"pendingApprovalCount", "2", DecodingError::Kind::typeMismatch, "pendingApprovalCount"},
        {"pendingApprovalCount", 2.5, DecodingError::Kind::typeMismatch, "pendingApprovalCount"},
        {"createdAt", 9223372036854775808ULL, DecodingError::Kind::typeMismatch, "createdAt"},
        {"path", 5, DecodingError::Kind::typeMismatch, "path"},
        {"resumeUnavailableReason", "machineOffline", DecodingError::Kind::typeMismatch,
         "resumeUnavailableReason"},
        {"resumeUnavailableReason", json::parse(R"({"machineOffline":{},"missingBackendID":{}})"),
         DecodingError::Kind::dataCorrupted, "resumeUnavailableReason"},
        {"resumeUnavailableReason", json::parse(R"({"MachineOffline":{}})"),
         DecodingError::Kind::dataCorrupted, "resumeUnavailableReason"},
        {"resumeUnavailableReason", json::object(), DecodingError::Kind::dataCorrupted,
         "resumeUnavailableReason"},
        {"resumeUnavailableReason", json::parse(R"({"machineOffline":true})"),
         DecodingError::Kind::typeMismatch, "resumeUnavailableReason.machineOffline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        json input = fullSessionSummary();
        // Replaces a valid value in the full document, which also works for the optional keys
        // because the full document has them all.
        input[c.key] = c.value;
        const auto error = decodingErrorOf([&] { SessionSummary::fromJson(input); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, c.kind);
        EXPECT_EQ(error->codingPath, c.path);
    }
}

TEST(SyncRecords, ResumeUnavailableReasonIsAOneKeyObject) {
    // Walks the library's own list of reasons, so a case added to that list is tested without a
    // change here.
    for (ResumeUnavailableReason reason : allResumeUnavailableReasons) {
        const json encoded = toJson(reason);
        // Must hold before begin() is dereferenced below.
        ASSERT_EQ(encoded.size(), 1u);
        EXPECT_EQ(encoded.begin().key(), caseName(reason).toStdString());
        EXPECT_EQ(encoded.begin().value(), json::object());
        EXPECT_EQ(resumeUnavailableReasonFromJson(encoded), reason);
    }
    // Spells out the text for one case. The loop above compares the encoder with caseName, so a
    // wrong name used by both would go unnoticed there.
    EXPECT_EQ(toJson(ResumeUnavailableReason::missingMachineID), json::parse(R"({"missingMachineID":{}})"));
    // The payload object's content is not read.
    EXPECT_EQ(resumeUnavailableReasonFromJson(json::parse(R"({"missingBackendID":{"x":1}})")),
              ResumeUnavailableReason::missingBackendID);
}

TEST(SyncRecords, MachineSummaryRoundTripAndRequiredKeys) {
    const MachineSummary machine = MachineSummary::fromJson(fullMachineSummary());
    EXPECT_EQ(machine.displayName, "Box");
    EXPECT_EQ(machine.claudeAvailable, true);
    EXPECT_EQ(machine.codexAvailable, false);
    EXPECT_EQ(machine.toJson(), fullMachineSummary());

    // Null for claudeAvailable and the unknown "extra" both vanish on the way through: the encoded
    // form below has just the four required keys.
    json minimal = json::parse(R"({"id":"m2","isOnline":false,"activeAt":0,"resumeRPCAvailable":false,
        "claudeAvailable":null,"extra":"ignored"})");
    const MachineSummary sparse = MachineSummary::fromJson(minimal);
    EXPECT_FALSE(sparse.claudeAvailable.has_value()); // absent: the machine does not say
    EXPECT_EQ(sparse.toJson(), json::parse(R"({"id":"m2","isOnline":false,"activeAt":0,
        "resumeRPCAvailable":false})"));

    for (const char* key : {"id", "isOnline", "activeAt", "resumeRPCAvailable"}) {
        json input = fullMachineSummary();
        input.erase(key);
        EXPECT_THROW(MachineSummary::fromJson(input), DecodingError) << key;
    }
    json wrong = fullMachineSummary();
    // Being optional excuses a missing or null value, not one of the wrong type.
    wrong["codexAvailable"] = "yes";
    EXPECT_THROW(MachineSummary::fromJson(wrong), DecodingError);
}

TEST(SyncRecords, RawTextEnumerationsMatchExactly) {
    // The FromRaw functions return an empty optional for unknown text, while the FromJson function
    // throws DecodingError for it. Case and spelling count: "Agent" is refused although "agent" is
    // known, and "cancelled" although "canceled" is.
    EXPECT_EQ(timelineRoleFromRaw("undecryptable"), TimelineRole::undecryptable);
    EXPECT_EQ(timelineRoleFromRaw("agent"), TimelineRole::agent);
    EXPECT_EQ(timelineRoleFromRaw("Agent"), std::nullopt);
    EXPECT_EQ(timelineRoleFromJson(json("session")), TimelineRole::session);
    EXPECT_THROW(timelineRoleFromJson(json("assistant")), DecodingError);
    EXPECT_EQ(toJson(TimelineRole::user), json("user"));

    EXPECT_EQ(approvalSummaryStatusFromRaw("canceled"), ApprovalSummaryStatus::canceled);
    EXPECT_EQ(approvalSummaryStatusFromRaw("cancelled"), std::nullopt);
    EXPECT_EQ(approvalSummaryStatusFromRaw("Pending"), std::nullopt);
    EXPECT_EQ(rawValue(ApprovalSummaryStatus::expired), "expired");

    // One below the largest signed 64-bit value, 9223372036854775807.
    EXPECT_EQ(TimelineMessage::localSeq, 9223372036854775806LL);
}

TEST(SyncRecords, PermissionDecisionJson) {
    // The fields are positional: id, approved, reason, mode, allowTools, updatedInput, decision.
    // The reason is left unset, so the expected document below has no "reason" key.
    SyncPermissionDecision decision{"req-1",
                                    true,
                                    std::nullopt,
                                    "acceptEdits",
                                    QStringList{"Bash", "Edit"},
                                    AgentStateValue(JsonValue::Object{{"n", 1}, {"x", 1.5}}),
                                    "approved"};
    const json encoded = decision.toJson();
    EXPECT_EQ(encoded, json::parse(R"({"id":"req-1","approved":true,"mode":"acceptEdits",
        "allowTools":["Bash","Edit"],"updatedInput":{"n":1,"x":1.5},"decision":"approved"})"));
    EXPECT_EQ(SyncPermissionDecision::fromJson(encoded), decision);

    // Explicit nulls for reason and updatedInput read as unset. Encoding the result gives three
    // keys, not five, because unset fields are not written back as null.
    const auto minimal = SyncPermissionDecision::fromJson(
        json::parse(R"({"id":"r","approved":false,"decision":"denied","reason":null,"updatedInput":null})"));
    EXPECT_EQ(minimal, (SyncPermissionDecision{"r", false, {}, {}, {}, {}, "denied"}));
    EXPECT_EQ(minimal.toJson().size(), 3u);

    for (const char* key : {"id", "approved", "decision"}) {
        json input = encoded;
        input.erase(key);
        EXPECT_THROW(SyncPermissionDecision::fromJson(input), DecodingError) << key;
    }
}

TEST(SyncRecords, DirectoryEntries) {
    const auto entry = MachineDirectoryEntry::fromJson(
        json::parse(R"({"name":"src","type":"directory","size":null,"modified":1700000000000})"));
    // An entry is identified by its name. A null size reads as unset, just as a missing one would.
    EXPECT_EQ(entry.id(), "src");
    EXPECT_FALSE(entry.size.has_value());
    EXPECT_EQ(entry.modified, 1700000000000);

    struct Case {
        const char* type;
        bool isDirectory;
    };
    // Only the exact text "directory" counts as a directory. Other types are kept as plain text
    // and not refused.
    for (const Case& c : {Case{"directory", true}, Case{"Directory", false}, Case{"file", false},
                          Case{"symlink", false}, Case{"", false}})
        EXPECT_EQ((MachineDirectoryEntry{"n", c.type, {}, {}}).isDirectory(), c.isDirectory) << c.type;

    // Name and type are both required. Size may be missing, but a size given as text is still an
    // error.
    EXPECT_THROW(MachineDirectoryEntry::fromJson(json::parse(R"({"name":"a"})")), DecodingError);
    EXPECT_THROW(MachineDirectoryEntry::fromJson(json::parse(R"({"type":"file"})")), DecodingError);
    EXPECT_THROW(MachineDirectoryEntry::fromJson(json::parse(R"({"name":"a","type":"file","size":"1"})")),
                 DecodingError);
}

TEST(SyncRecords, SyncErrorDescriptions) {
    struct Case {
        SyncError error;
        const char* description;
    };
    const Case cases[] = {
        {SyncError::directoryListingUnavailable("Permission denied: /root"), "Permission denied: /root"},
        {SyncError::directoryListingUnavailable(""), ""},
        {SyncError::sessionUnavailable(), "Session is unavailable"},
        {SyncError::machineUnavailable(), "Machine is unavailable"},
        {SyncError::approvalUnavailable(), "Approval is unavailable"},
        {SyncError::invalidSpawnResult(), "Invalid spawn result"},
    };
    for (const auto& c : cases) {
        // The Qt string and the C string from what() must carry the same text. For a failed
        // directory listing that is the text given by the caller; the other errors have a fixed
        // one.
        EXPECT_EQ(c.error.description(), QString::fromUtf8(c.description));
        EXPECT_STREQ(c.error.what(), c.description);
    }
    // Equality covers the kind of error and its text, so two listing errors with different texts
    // are unequal.
    EXPECT_EQ(SyncError::directoryListingUnavailable("a"), SyncError::directoryListingUnavailable("a"));
    EXPECT_FALSE(SyncError::directoryListingUnavailable("a") == SyncError::directoryListingUnavailable("b"));
    EXPECT_FALSE(SyncError::sessionUnavailable() == SyncError::machineUnavailable());
}
