// Session control: what each call sends to the session or machine, with which key, and how the answers are
// read.

#include "SyncTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace KivoKit;
using namespace SyncTest;
using Access = SyncCoordinatorTestAccess;
using VantorTest::FakeSyncTransport;
using VantorTest::runTask;

namespace {

// Parsing lets the tests compare request bodies as documents, independent of key order. A body
// that is not valid JSON throws here and fails the test.
json params(const FakeSyncTransport::RpcCall& call) {
    return json::parse(call.paramsJson.toStdString());
}

// QByteArray copies the text, so the answer does not depend on the lifetime of the argument.
QByteArray answer(const char* text) {
    return QByteArray(text);
}

// What a call ended with: its value, or the error it threw, as text.
template <typename T> QString outcome(QCoro::Task<T> task) {
    // Drops the value of the task and keeps how it ended. A SyncError keeps its description, since
    // the tests tell those apart by text, while a DecodingError is reduced to its name. Other
    // exceptions pass through and fail the test.
    try {
        runTask(std::move(task));
        return QStringLiteral("ok");
    } catch (const SyncError& error) {
        return QStringLiteral("SyncError: ") + error.description();
    } catch (const DecodingError&) {
        return QStringLiteral("DecodingError");
    }
}

// Fixture with one known session, s1, and one known machine, m1, each with its own data key. Ids
// such as "ghost" or "m9" in the tests stand for records the coordinator has not been given.
class SyncControl : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because the calls below go through the coordinator that h holds.
        h.make();
        Access::applySessions(coordinator(), {keyedSession("s1", sessionKey)});
        Access::applyMachines(coordinator(), {keyedMachine("m1", machineKey, json{{"host", "box"}})});
    }

    SyncCoordinator& coordinator() { return *h.coordinator; }
    FakeSyncTransport& transport() { return *h.transport; }

    // The key a call was sealed with must be the one of its session or machine.
    QByteArray keyOf(const FakeSyncTransport::RpcCall& call) const {
        // Gives null both for a call without an encryptor and for one sealed with another kind of
        // encryptor. The result is then an empty key, which shows up in the comparison as a
        // mismatch instead of a null dereference.
        const auto* encryptor = dynamic_cast<const DataKeySessionEncryptor*>(call.encryptor.get());
        return encryptor ? encryptor->key : QByteArray();
    }

    // Must stay declared before the two keys: members are initialised in declaration order, and
    // both keys read h.account.
    Harness h;
    DataKey sessionKey{h.account};
    DataKey machineKey{h.account};
};

TEST_F(SyncControl, MissingKeyMaterialRefusesEveryCallAndSendsNothing) {
    const SyncPermissionDecision decision{"r1", true, {}, {}, {}, {}, "approved"};
    // Each call is wrapped in a function so that it starts inside the loop, and the name tells in
    // a failure message which one it was.
    struct Case {
        const char* name;
        std::function<QString()> run;
        QString expected;
    };
    SyncCoordinator& c = coordinator();
    // The error names what the caller was dealing with. An approval for an unknown session reports
    // the approval as unavailable, while the other calls aimed at a session report the session.
    // Calls aimed at machine m9 report the machine, even stop and resume, which also name session
    // s1.
    const std::vector<Case> cases = {
        {"approve", [&] { return outcome(c.approve("ghost", "r1", decision)); },
         "SyncError: Approval is unavailable"},
        {"answer", [&] { return outcome(c.answerCommunication("ghost", "q1", {}, "question")); },
         "SyncError: Session is unavailable"},
        {"kill", [&] { return outcome(c.killSession("ghost")); }, "SyncError: Session is unavailable"},
        {"abort", [&] { return outcome(c.abort("ghost")); }, "SyncError: Session is unavailable"},
        {"spawn", [&] { return outcome(c.spawnSession("m9", "/tmp", SyncAgent::claude, {}, {}, {}, false)); },
         "SyncError: Machine is unavailable"},
        {"stop", [&] { return outcome(c.stopSession("m9", "s1")); }, "SyncError: Machine is unavailable"},
        {"resume", [&] { return outcome(c.resumeSession("m9", "s1", {})); },
         "SyncError: Machine is unavailable"},
        {"list", [&] { return outcome(c.listDirectory("m9", "/")); }, "SyncError: Machine is unavailable"},
    };
    for (const Case& testCase : cases)
        EXPECT_EQ(testCase.run(), testCase.expected) << testCase.name;
    // Checked once after all eight calls: the refusal has to come before anything reaches the
    // transport, not after a failed send.
    EXPECT_TRUE(transport().calls().isEmpty());
}

TEST_F(SyncControl, SessionCallsSendTheirBodiesSealedWithTheSessionKey) {
    // The answer has none of the fields that killSession looks for, yet the calls below must
    // succeed: approve, answerCommunication and abort do not depend on what comes back.
    transport().sessionAnswer = [](const FakeSyncTransport::RpcCall&) {
        return answer("{\"ignored\":1}");
    };

    // The decision names the request it answers; the request id argument does not enter the call.
    const SyncPermissionDecision decision{"req-A",
                                          false,
                                          QString("not now"),
                                          QString("acceptEdits"),
                                          QStringList{"Bash", "Read"},
                                          AgentStateValue::fromJson(json{{"command", "ls"}, {"n", 2}}),
                                          "denied"};
    // The two ids differ on purpose. The body checked below has "req-A" from the decision, which
    // shows that "req-B" was not used.
    runTask(coordinator().approve("s1", "req-B", decision));
    // One answer picks an option and the other is free text, so that both forms of an answer are
    // sent in a single call.
    std::map<QString, AgentQuestionAnswer> answers;
    answers.emplace("q1", AgentQuestionAnswer(QStringList{"Yes"}, std::nullopt));
    answers.emplace("q2", AgentQuestionAnswer(std::nullopt, QString("my own")));
    runTask(coordinator().answerCommunication("s1", "c7", answers, "question"));
    runTask(coordinator().abort("s1"));

    const auto& calls = transport().sessionCalls();
    ASSERT_EQ(calls.size(), 3u);
    // Holds for all three calls, whatever their method: addressed to the session and sealed with
    // its key, not with the key of machine m1.
    for (const auto& call : calls) {
        EXPECT_EQ(call.target, "s1");
        EXPECT_EQ(keyOf(call), sessionKey.key);
    }
    EXPECT_EQ(calls[0].method, "permission");
    EXPECT_EQ(params(calls[0]), json({{"id", "req-A"},
                                      {"approved", false},
                                      {"reason", "not now"},
                                      {"mode", "acceptEdits"},
                                      {"allowTools", {"Bash", "Read"}},
                                      {"updatedInput", {{"command", "ls"}, {"n", 2}}},
                                      {"decision", "denied"}}));
    EXPECT_EQ(calls[1].method, "communication");
    // The half of an answer that is not set leaves no key: q1 has just "options" and q2 just
    // "custom". The status "answered" is added by the coordinator, as no argument supplies it.
    EXPECT_EQ(params(calls[1]),
              json({{"id", "c7"},
                    {"kind", "question"},
                    {"status", "answered"},
                    {"answers", {{"q1", {{"options", {"Yes"}}}}, {"q2", {{"custom", "my own"}}}}}}));
    EXPECT_EQ(calls[2].method, "abort");
    // The abort reason is a long fixed text. Its length in bytes, its beginning and its end pin it
    // down without repeating it here, so a change in the wording will most likely need a new
    // number too.
    const std::string reason = params(calls[2]).at("reason").get<std::string>();
    EXPECT_EQ(reason.size(), 225u);
    EXPECT_TRUE(reason.starts_with("The user doesn't want to proceed with this tool use."));
    EXPECT_TRUE(reason.ends_with("wait for the user to tell you how to proceed."));

    // A decision without its optional fields leaves them out rather than sending nulls.
    runTask(
        coordinator().approve("s1", "r2", SyncPermissionDecision{"r2", true, {}, {}, {}, {}, "approved"}));
    // Looks at the latest call, the fourth one, because the three earlier ones are still recorded.
    EXPECT_EQ(params(transport().sessionCalls().back()),
              json({{"id", "r2"}, {"approved", true}, {"decision", "approved"}}));
}

TEST_F(SyncControl, KillReadsTheAgentsAnswer) {
    // Success needs a boolean "success" that is true; a null message does no harm. A false verdict
    // becomes the session error, and the agent's own message, "it keeps running", does not reach
    // the caller. A missing verdict, one of the wrong type, an array and text that is not JSON are
    // all decoding errors, so an unreadable answer is not taken for a refusal.
    const std::vector<std::pair<const char*, QString>> cases = {
        {R"({"success":true})", "ok"},
        {R"({"success":true,"message":null})", "ok"},
        {R"({"success":false,"message":"it keeps running"})", "SyncError: Session is unavailable"},
        {R"({"message":"no verdict"})", "DecodingError"},
        {R"({"success":"yes"})", "DecodingError"},
        {R"([true])", "DecodingError"},
        {"not json", "DecodingError"},
    };
    for (const auto& [text, expected] : cases) {
        // The lambda takes its own copy of the pointer and does not refer to the loop's binding.
        // The handler is replaced on each pass.
        transport().sessionAnswer = [text = text](const FakeSyncTransport::RpcCall&) {
            return answer(text);
        };
        EXPECT_EQ(outcome(coordinator().killSession("s1")), expected) << text;
        // The request is the same whatever the answer, and it is on record even when reading the
        // answer failed.
        EXPECT_EQ(transport().sessionCalls().back().method, "killSession");
        EXPECT_EQ(transport().sessionCalls().back().paramsJson, "{}");
    }
}

TEST_F(SyncControl, AFailedCallReachesTheCallerUnchanged) {
    // Throws a type that is neither SyncError nor DecodingError, so any translation on the way to
    // the caller would change the type or the text.
    transport().sessionAnswer = [](const FakeSyncTransport::RpcCall&) -> QByteArray {
        throw std::runtime_error("acknowledgement timed out");
    };
    // The same handler serves both sides, which lets one loop cover abort, a session call, and
    // stopSession, a machine call.
    transport().machineAnswer = transport().sessionAnswer;
    // The unary plus turns each lambda without captures into a plain function pointer. Without it
    // the two lambdas would have different types and could not share one list.
    for (auto* run : {+[](SyncCoordinator& c) { runTask(c.abort("s1")); },
                      +[](SyncCoordinator& c) {
                          runTask(c.stopSession("m1", "s1"));
                      }}) {
        try {
            run(coordinator());
            // Reached only when the call returned normally. The failure is recorded without
            // throwing, so the loop goes on to the next call.
            ADD_FAILURE() << "the call did not fail";
        } catch (const std::runtime_error& error) {
            // The text must match exactly; a prefix added by the coordinator would fail here.
            EXPECT_STREQ(error.what(), "acknowledgement timed out");
        }
    }
}

TEST_F(SyncControl, ListingAnswers) {
    struct Case {
        const char* answer;
        QString outcome;
        QStringList names;
    };
    // A listing needs both a true "success" and an "entries" array; an empty array is a valid,
    // empty listing. When the machine reports failure, its error text is passed on if there is
    // one, otherwise the fixed text is used, and entries sent along with a failure are dropped. A
    // missing "success" is a decoding error even with entries present. One entry without a type
    // fails the whole listing, not just that entry.
    const std::vector<Case> cases = {
        {R"({"success":true,"entries":[{"name":"src","type":"directory"},{"name":"a.txt","type":"file","size":12,"modified":1700}]})",
         "ok",
         {"src", "a.txt"}},
        {R"({"success":true,"entries":[]})", "ok", {}},
        {R"({"success":true})", "SyncError: Directory listing is unavailable", {}},
        {R"({"success":true,"entries":null,"error":null})",
         "SyncError: Directory listing is unavailable",
         {}},
        {R"({"success":false,"error":"Permission denied"})", "SyncError: Permission denied", {}},
        {R"({"success":false,"entries":[]})", "SyncError: Directory listing is unavailable", {}},
        {R"({"entries":[]})", "DecodingError", {}},
        {R"({"success":true,"entries":[{"name":"x"}]})", "DecodingError", {}},
        {"", "DecodingError", {}},
    };
    for (const Case& c : cases) {
        // Capturing by reference works because c is an element of cases, which outlives every call
        // made here.
        transport().machineAnswer = [&c](const FakeSyncTransport::RpcCall&) {
            return answer(c.answer);
        };
        // Declared outside the try block so that the names can be compared after a failure too;
        // the list then stays empty. The outcome helper does not fit here, because it drops the
        // value.
        QList<MachineDirectoryEntry> entries;
        QString result;
        try {
            entries = runTask(coordinator().listDirectory("m1", "/home/me"));
            result = "ok";
        } catch (const SyncError& error) {
            result = "SyncError: " + error.description();
        } catch (const DecodingError&) {
            result = "DecodingError";
        }
        EXPECT_EQ(result, c.outcome) << c.answer;
        QStringList names;
        for (const MachineDirectoryEntry& entry : entries)
            names << entry.name;
        EXPECT_EQ(names, c.names) << c.answer;
    }
    // The request does not depend on the answer, so checking the one from the last row is enough.
    const auto& call = transport().machineCalls().back();
    EXPECT_EQ(call.target, "m1");
    EXPECT_EQ(call.method, "listDirectory");
    EXPECT_EQ(params(call), json({{"path", "/home/me"}}));
    EXPECT_EQ(keyOf(call), machineKey.key);
}

TEST_F(SyncControl, SpawnAndStopSendTheirRequestsToTheMachine) {
    // The same answer also goes to stopSession below, which completes although the answer
    // describes a spawned session.
    transport().machineAnswer = [](const FakeSyncTransport::RpcCall&) {
        return answer(R"({"type":"success","sessionId":"new-1"})");
    };
    EXPECT_EQ(runTask(coordinator().spawnSession("m1", "/home/dev/app", SyncAgent::codex, {}, {}, {}, false)),
              SpawnResult{SpawnResult::Success{"new-1"}});
    // The three texts are permission, model and effort, in that order. The last argument approves
    // creating the directory and arrives as "approvedNewDirectoryCreation".
    runTask(coordinator().spawnSession("m1", "/home/dev/new", SyncAgent::claude, QString("plan"),
                                       QString("opus"), QString("high"), true));
    runTask(coordinator().stopSession("m1", "s1"));

    const auto& calls = transport().machineCalls();
    ASSERT_EQ(calls.size(), 3u);
    // Stopping names a session, but it is a machine call like the others: it goes to m1 and is
    // sealed with the key of m1, not with that of s1.
    for (const auto& call : calls) {
        EXPECT_EQ(call.target, "m1");
        EXPECT_EQ(keyOf(call), machineKey.key);
    }
    EXPECT_EQ(calls[0].method, "spawn-kivo-session");
    // Without modes exactly these four keys.
    EXPECT_EQ(params(calls[0]), json({{"type", "spawn-in-directory"},
                                      {"directory", "/home/dev/app"},
                                      {"approvedNewDirectoryCreation", false},
                                      {"agent", "codex"}}));
    EXPECT_EQ(params(calls[1]), json({{"type", "spawn-in-directory"},
                                      {"directory", "/home/dev/new"},
                                      {"approvedNewDirectoryCreation", true},
                                      {"agent", "claude"},
                                      {"permissionMode", "plan"},
                                      {"modelMode", "opus"},
                                      {"effortLevel", "high"}}));
    EXPECT_EQ(calls[2].method, "stop-session");
    // The session to stop is named in the body, since the target of the call is already taken by
    // the machine.
    EXPECT_EQ(params(calls[2]), json({{"sessionId", "s1"}}));
}

TEST_F(SyncControl, SpawnAnswersAreReadLeniently) {
    using R = SpawnResult;
    // Once the type is known, a bad detail does not throw. A success without a text session id
    // counts as failed, since there is no session to open, and an error message that is not text
    // is replaced by the fixed one. The retry delay is cut to whole milliseconds, so 2500.7 gives
    // 2500. It falls back to 1000 when it is missing, is text, or is too large for an integer,
    // like 1e300.
    const std::vector<std::pair<const char*, R>> results = {
        {R"({"type":"success","sessionId":"abc"})", R{R::Success{"abc"}}},
        {R"({"type":"success"})", R{R::Failed{"Unknown spawn failure"}}},
        {R"({"type":"success","sessionId":7})", R{R::Failed{"Unknown spawn failure"}}},
        {R"({"type":"pending"})", R{R::Pending{1000}}},
        {R"({"type":"pending","retryAfterMs":2500.7})", R{R::Pending{2500}}},
        {R"({"type":"pending","retryAfterMs":"soon"})", R{R::Pending{1000}}},
        {R"({"type":"pending","retryAfterMs":1e300})", R{R::Pending{1000}}},
        {R"({"type":"requestToApproveDirectoryCreation","directory":"/home/dev/new"})",
         R{R::DirectoryConfirmationRequired{"/home/dev/new"}}},
        {R"({"type":"requestToApproveDirectoryCreation"})", R{R::DirectoryConfirmationRequired{""}}},
        {R"({"type":"error","errorMessage":"No such agent"})", R{R::Failed{"No such agent"}}},
        {R"({"type":"error","errorMessage":404})", R{R::Failed{"Unknown spawn failure"}}},
    };
    for (const auto& [text, expected] : results) {
        transport().machineAnswer = [text = text](const FakeSyncTransport::RpcCall&) {
            return answer(text);
        };
        EXPECT_EQ(runTask(coordinator().spawnSession("m1", "/d", SyncAgent::claude, {}, {}, {}, false)),
                  expected)
            << text;
    }
    // Without a text "type" in an object there is nothing to fall back on, so the call throws.
    // Text that is not JSON also ends as a SyncError here, whereas killSession and listDirectory
    // report a DecodingError. This goes through resumeSession, which shows that resuming reads its
    // answers by the same strict rule.
    for (const char* text : {R"([{"type":"success"}])", R"("success")", "not json", R"({"type":1})", "{}"}) {
        transport().machineAnswer = [text](const FakeSyncTransport::RpcCall&) {
            return answer(text);
        };
        EXPECT_EQ(outcome(coordinator().resumeSession("m1", "s1", {})), "SyncError: Invalid spawn result")
            << text;
    }
}

// Resuming: which reason the request gives for carrying no fallback, and that the session's record and key
// travel only when everything checks out.
class SyncResume : public SyncControl {
protected:
    // Does not call the base version, so session s1 is not there by default: each test applies the
    // sessions it needs. Two machines are known, so that a session recorded on m1 can be resumed
    // on m2, which exists but does not match.
    void SetUp() override {
        h.make();
        const DataKey otherMachineKey(h.account);
        Access::applyMachines(coordinator(), {keyedMachine("m1", machineKey, json{{"host", "a"}}),
                                              keyedMachine("m2", otherMachineKey, json{{"host", "b"}})});
        // All resumes succeed, because these tests look at the request and not at the answer.
        transport().machineAnswer = [](const FakeSyncTransport::RpcCall&) {
            return answer(R"({"type":"success","sessionId":"s1"})");
        };
    }

    // Runs one resume and returns the body that was sent. Mind the order of the arguments: this
    // helper takes the session first, while resumeSession takes the machine first.
    json resume(const QString& sessionId, const QString& machineId, SessionAgentModes modes = {}) {
        EXPECT_EQ(runTask(coordinator().resumeSession(machineId, sessionId, modes)),
                  SpawnResult{SpawnResult::Success{"s1"}});
        const auto& call = transport().machineCalls().back();
        EXPECT_EQ(call.method, "resume-kivo-session");
        EXPECT_EQ(call.target, machineId);
        return params(call);
    }

    // Seals the sessions of these tests. The inherited sessionKey is not used here, since the base
    // setup that applies it does not run.
    DataKey key{h.account};
};

TEST_F(SyncResume, FallbackReasonLadder) {
    // Each session fails for one reason. A session without metadata is treated like an unknown
    // one. "nowhere" has metadata but names no machine, and "on-m1" names another machine than the
    // one asked. "legacy" names the right machine but has no data key to hand over.
    Access::applySessions(coordinator(),
                          {keyedSession("bare", key), // no metadata
                           keyedSession("nowhere", key, {.metadata = json{{"path", "/p"}}}),
                           keyedSession("on-m1", key, {.metadata = json{{"machineId", "m1"}}}),
                           legacySession("legacy", h.account, {.metadata = json{{"machineId", "m1"}}})});
    // All three modes are set, so an effort missing from the request is the coordinator's doing
    // and not due to a missing input. The model travels under the key "model" here, not
    // "modelMode" as it does when spawning.
    const SessionAgentModes modes{QString("plan"), QString("opus"), QString("high")};
    struct Case {
        const char* session;
        const char* machine;
        const char* reason;
    };
    // The vector is a temporary, but the range-based loop keeps it alive until the loop ends.
    for (const Case& c : std::vector<Case>{{"unknown", "m1", "client-has-no-session-row"},
                                           {"bare", "m1", "client-has-no-session-row"},
                                           {"nowhere", "m1", "client-session-machine-mismatch"},
                                           {"on-m1", "m2", "client-session-machine-mismatch"},
                                           {"legacy", "m1", "client-has-no-data-key"}}) {
        // Only these keys: no fallback, and the effort is never sent.
        EXPECT_EQ(resume(c.session, c.machine, modes), json({{"sessionId", c.session},
                                                             {"fallbackReason", c.reason},
                                                             {"model", "opus"},
                                                             {"permissionMode", "plan"}}))
            << c.session;
    }
    // Modes that are not set leave their keys out, so just the session id and the reason remain.
    EXPECT_EQ(resume("unknown", "m1"),
              json({{"sessionId", "unknown"}, {"fallbackReason", "client-has-no-session-row"}}));
}

TEST_F(SyncResume, OkCarriesTheOpenedRecordAndTheDataKey) {
    // Numbers as written: an unsigned 64-bit value and a double that is whole must arrive as they are.
    const std::string metadataText =
        R"({"machineId":"m1","path":"/w","counter":18446744073709551615,"ratio":1.0})";
    const json agentState = {{"requests", {{"r1", {{"tool", "Bash"}}}}}};
    Session session = keyedSession("s1", key, {.agentState = agentState});
    // Replaces the metadata with text sealed by hand. The numbers thus reach the coordinator
    // exactly as written above, without first passing through a json value in the test.
    session.metadata =
        base64(DataKeySessionEncryptor(key.key).encrypt(QByteArray::fromStdString(metadataText)));
    // Three different numbers, so that a mix-up between sequence, metadata version and agent state
    // version would show.
    session.seq = 42;
    session.metadataVersion = 7;
    session.agentStateVersion = 3;
    Access::applySessions(coordinator(), {session});

    // Only the model is set, so the request must carry "model" and have no "permissionMode".
    const json body = resume("s1", "m1", {std::nullopt, QString("sonnet"), std::nullopt});
    EXPECT_EQ(body.at("fallbackReason"), "ok");
    EXPECT_EQ(body.at("model"), "sonnet");
    EXPECT_FALSE(body.contains("permissionMode"));
    const json& fallback = body.at("fallback");
    // This comparison is by value and would also accept 1 in place of 1.0. That is why the kind of
    // number is checked separately for "ratio", and "counter" is read back as an unsigned 64-bit
    // value. The counter, 18446744073709551615, is the largest such value and fits neither a
    // signed 64-bit integer nor a double exactly.
    EXPECT_EQ(fallback.at("metadata"), json::parse(metadataText));
    EXPECT_EQ(fallback.at("metadata").at("counter").get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_TRUE(fallback.at("metadata").at("ratio").is_number_float());
    EXPECT_EQ(fallback.at("metadataVersion"), 7);
    EXPECT_EQ(fallback.at("agentState"), agentState);
    EXPECT_EQ(fallback.at("agentStateVersion"), 3);
    EXPECT_EQ(fallback.at("seq"), 42);
    // The session's own data key travels in the body as base64, so a resume that is not "ok" must
    // not contain a fallback; the ladder test above checks that for the other reasons.
    EXPECT_EQ(fallback.at("encryptionKey"), key.key.toBase64().toStdString());
    EXPECT_EQ(fallback.at("encryptionVariant"), "dataKey");
    // Seven keys, all of them checked above. A field added to the fallback has to be added here as
    // well.
    EXPECT_EQ(fallback.size(), 7u);
    // The raw text on the wire keeps the number forms too.
    const QString& wire = transport().machineCalls().back().paramsJson;
    // Searches the raw text, because parsing it could hide a number that was written in another
    // form.
    EXPECT_TRUE(wire.contains("18446744073709551615")) << wire.toStdString();
    EXPECT_TRUE(wire.contains("\"ratio\":1.0")) << wire.toStdString();

    // An agent state that does not open still resumes with the record, its state as null.
    Session garbled = session;
    // Valid base64, but its content was not sealed with the session key, so it cannot be opened.
    // The metadata is left intact.
    garbled.agentState = base64("not sealed");
    // Uses the same id, s1, so this record takes the place of the earlier one.
    Access::applySessions(coordinator(), {garbled});
    const json withoutState = resume("s1", "m1");
    EXPECT_EQ(withoutState.at("fallbackReason"), "ok");
    // The key must be present with null, not left out: at() throws when it is missing. An
    // unreadable state costs just the state, while the reason stays "ok" and the fallback is still
    // sent.
    EXPECT_TRUE(withoutState.at("fallback").at("agentState").is_null());
}

} // namespace
