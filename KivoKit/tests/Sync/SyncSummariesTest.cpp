/*
 * Checks how stored session, machine and agent-state records become the summaries shown in lists.
 * JSON documents are parsed into metadata or agent state, passed with a plain record to the
 * summarizing functions, and the resulting fields are compared with expected ones. Most rules are
 * laid out as tables of cases, so a new rule usually means a new row. Smaller functions that the
 * session summary relates to, such as the resume check and the pending rule for communications,
 * are also tested on their own, and the last test covers list order.
 */
#include "KivoKit/Sync/SyncSummaries.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace KivoKit;
using namespace KivoKit::SyncSummaries;
using nlohmann::json;

namespace {

SessionMetadata metadataOf(const json& document) {
    return SessionMetadata::fromJson(document);
}

AgentState stateOf(const json& document) {
    return AgentState::fromJson(document);
}

// The three times differ (10, 20, 30), so a summary that mixes up two of them fails. The session
// is inactive unless asked otherwise, which matters because activity changes both the resume
// reason and the state of pending requests.
Session record(bool active = false) {
    Session session;
    session.id = "s1";
    session.createdAt = 10;
    session.updatedAt = 20;
    session.active = active;
    session.activeAt = 30;
    return session;
}

// Bundles the returned summary with the approvals, which summarizeSession delivers through an
// output argument.
struct Summarized {
    SessionSummary summary;
    QList<ApprovalSummary> approvals;
};

// Null pointers stand for inputs that are not there. Nothing about the session's machine is filled
// in, so an inactive session that has both a machine id and a backend id ends at machineOffline
// here.
Summarized summarize(const Session& session, const SessionMetadata* metadata,
                     const AgentState* state = nullptr, const SessionActivity* activity = nullptr) {
    Summarized out;
    const QString id = session.id;
    SessionInputs inputs{id, session};
    inputs.metadata = metadata;
    inputs.agentState = state;
    inputs.activity = activity;
    out.summary = summarizeSession(inputs, out.approvals);
    return out;
}

TEST(SessionSummaries, WithoutMetadataEverythingFallsBack) {
    // Run for both states because only the resume reason differs: an active record gives none, an
    // inactive one stops at the missing machine id.
    for (const bool active : {false, true}) {
        const Summarized s = summarize(record(active), nullptr);
        EXPECT_EQ(s.summary.title, "新会话");
        EXPECT_EQ(s.summary.agent, SyncAgent::unknown);
        // These are tested for holding a value, not for their content, so a field set to an empty
        // string would fail too.
        EXPECT_FALSE(s.summary.path || s.summary.host || s.summary.machineId || s.summary.summaryText ||
                     s.summary.cliVersion || s.summary.permissionMode || s.summary.modelMode ||
                     s.summary.effortLevel);
        EXPECT_FALSE(s.summary.hasBackendResumeID);
        EXPECT_EQ(s.summary.resumeUnavailableReason,
                  active ? std::nullopt : std::optional(ResumeUnavailableReason::missingMachineID));
        EXPECT_EQ(s.summary.createdAt, 10);
        EXPECT_EQ(s.summary.updatedAt, 20);
        EXPECT_EQ(s.summary.activeAt, 30);
        EXPECT_TRUE(s.approvals.isEmpty());
    }
}

TEST(SessionSummaries, TitleAndAgentFromTheMetadata) {
    struct Case {
        const char* name;
        json metadata;
        QString title;
        SyncAgent agent;
    };
    // The title comes from the bot's name, then the summary text, then the default title. Only a
    // missing text falls through: {"text": ""} gives an empty title, while a summary object
    // without text gives the default. The agent comes from the flavor regardless of case, so
    // "CLAUDE" matches, and a name outside the known agents gives unknown.
    const Case cases[] = {
        {"bot wins over summary",
         {{"bot", {{"id", "b"}, {"name", "Helper"}}}, {"summary", {{"text", "Fix"}}}, {"flavor", "claude"}},
         "Helper",
         SyncAgent::claude},
        {"summary text",
         {{"summary", {{"text", "Fix the build"}}}, {"flavor", "codex"}},
         "Fix the build",
         SyncAgent::codex},
        {"empty summary text stays empty", {{"summary", {{"text", ""}}}}, "", SyncAgent::unknown},
        {"summary without text", {{"summary", json::object()}}, "新会话", SyncAgent::unknown},
        {"flavor in capitals", {{"flavor", "CLAUDE"}}, "新会话", SyncAgent::claude},
        {"flavor naming no agent", {{"flavor", "gemini"}}, "新会话", SyncAgent::unknown},
    };
    for (const Case& c : cases) {
        // Adds the row's name to a failure message, since all rows share the same assertions.
        SCOPED_TRACE(c.name);
        const SessionMetadata metadata = metadataOf(c.metadata);
        const Summarized s = summarize(record(), &metadata);
        EXPECT_EQ(s.summary.title, c.title);
        EXPECT_EQ(s.summary.agent, c.agent);
    }
}

TEST(SessionSummaries, FieldsCopiedFromTheMetadata) {
    const SessionMetadata metadata = metadataOf({{"path", "/repo"},
                                                 {"host", "box"},
                                                 {"machineId", "m1"},
                                                 {"summary", {{"text", "t"}}},
                                                 {"version", "1.2.5"},
                                                 {"permissionMode", "plan"},
                                                 {"modelMode", "opus"},
                                                 {"effortLevel", "high"},
                                                 {"codexThreadId", ""}});
    const Summarized s = summarize(record(true), &metadata);
    EXPECT_EQ(s.summary.path, "/repo");
    EXPECT_EQ(s.summary.host, "box");
    EXPECT_EQ(s.summary.machineId, "m1");
    EXPECT_EQ(s.summary.summaryText, "t");
    // The metadata key is "version", although the summary calls the field cliVersion.
    EXPECT_EQ(s.summary.cliVersion, "1.2.5");
    EXPECT_EQ(s.summary.permissionMode, "plan");
    EXPECT_EQ(s.summary.modelMode, "opus");
    EXPECT_EQ(s.summary.effortLevel, "high");
    EXPECT_TRUE(s.summary.hasBackendResumeID); // an empty id is still an id
}

// The checks run in a fixed order and the first one that fails names the reason: active record,
// machine id, backend id, machine online, machine support. Reordering them changes which reason a
// session with several problems reports.
TEST(SessionSummaries, ResumeReasonLadder) {
    const json resumable = {{"machineId", "m1"}, {"claudeSessionId", "c1"}};
    struct Case {
        const char* name;
        bool recordActive;
        // No value here means a null metadata pointer is passed, which is not the same as an empty
        // document.
        std::optional<json> metadata;
        bool machineKnown;
        bool machineOnline;
        // Has three states, because a machine may not say whether it supports resuming. Silence
        // counts as no.
        std::optional<bool> resumeRPC;
        std::optional<ResumeUnavailableReason> reason;
    };
    using R = ResumeUnavailableReason;
    // Each row isolates one step. The "no backend id" row has a known, online, supporting machine,
    // so only the missing id can explain its reason. The first row has nothing in place except an
    // active record, yet expects no reason, so that check must come before the others. Either a
    // Claude session id or a Codex thread id is enough as backend id.
    const Case cases[] = {
        {"active record needs no resume", true, std::nullopt, false, false, std::nullopt, std::nullopt},
        {"no metadata", false, std::nullopt, true, true, true, R::missingMachineID},
        {"no machine id", false, json{{"claudeSessionId", "c1"}}, true, true, true, R::missingMachineID},
        {"no backend id", false, json{{"machineId", "m1"}}, true, true, true, R::missingBackendID},
        {"codex thread counts", false, json{{"machineId", "m1"}, {"codexThreadId", "t"}}, true, true, true,
         std::nullopt},
        {"machine not held", false, resumable, false, false, true, R::machineOffline},
        {"machine not active", false, resumable, true, false, true, R::machineOffline},
        {"machine says no", false, resumable, true, true, false, R::machineUnsupported},
        {"machine does not say", false, resumable, true, true, std::nullopt, R::machineUnsupported},
        {"resumable", false, resumable, true, true, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<SessionMetadata> metadata;
        if (c.metadata)
            metadata = metadataOf(*c.metadata);
        // The pointer refers to the local optional, which lives until the call has returned.
        EXPECT_EQ(resumeAvailability(record(c.recordActive), metadata ? &*metadata : nullptr, c.machineKnown,
                                     c.machineOnline, c.resumeRPC),
                  c.reason);
    }
}

// The activity replaces the record's active flag and time, but the resume check still reads the
// record. With the record inactive and both ids present, the ladder goes on to the machine and
// reports machineOffline. Had the activity's flag been used there, no reason would be given.
TEST(SessionSummaries, ActivityDecidesActiveButTheRecordDecidesResume) {
    const SessionMetadata metadata = metadataOf({{"machineId", "m1"}, {"claudeSessionId", "c1"}});
    const AgentState state = stateOf({{"requests", {{"r1", {{"tool", "Bash"}, {"createdAt", 5}}}}}});
    // 777 differs from the record's 30, so the check on activeAt shows which source was used.
    const SessionActivity activity{true, 777, true};
    const Summarized s = summarize(record(false), &metadata, &state, &activity);
    EXPECT_TRUE(s.summary.active);
    EXPECT_EQ(s.summary.activeAt, 777);
    EXPECT_TRUE(s.summary.isThinking);
    EXPECT_EQ(s.summary.pendingApprovalCount, 1);
    ASSERT_EQ(s.approvals.size(), 1);
    EXPECT_EQ(s.approvals[0].status, ApprovalSummaryStatus::pending);
    EXPECT_EQ(s.summary.resumeUnavailableReason, ResumeUnavailableReason::machineOffline);
}

// Ending a session does not remove its open requests from the approvals. Both stay listed but turn
// from pending to expired with a fixed reason, and the pending counts for approvals and questions
// drop to zero.
TEST(SessionSummaries, PendingRequestsExpireWithTheSession) {
    const AgentState state = stateOf({
        {"requests",
         {{"r1", {{"tool", "Bash"}, {"arguments", {{"command", "ls"}}}, {"createdAt", 5}}},
          {"r2", json::object()}}},
        {"communications", {{"q1", {{"kind", "question"}}}}},
    });
    for (const bool active : {true, false}) {
        SCOPED_TRACE(active ? "active" : "inactive");
        const Summarized s = summarize(record(active), nullptr, &state);
        EXPECT_EQ(s.summary.pendingApprovalCount, active ? 2 : 0);
        EXPECT_EQ(s.summary.pendingQuestionCount, active ? 1 : 0);
        ASSERT_EQ(s.approvals.size(), 2);
        // Holds for r1 and r2 alike, so the expiry does not depend on how complete a request is.
        for (const ApprovalSummary& approval : s.approvals) {
            EXPECT_EQ(approval.sessionId, "s1");
            EXPECT_EQ(approval.status,
                      active ? ApprovalSummaryStatus::pending : ApprovalSummaryStatus::expired);
            EXPECT_EQ(approval.reason, active ? std::nullopt : std::optional<QString>("会话已结束"));
            EXPECT_FALSE(approval.mode || approval.allowTools || approval.decision);
        }
        // Found by id so that the test does not rely on the order of the approvals. r2 is an empty
        // object and shows the defaults: tool "unknown", time 0 and arguments "{}".
        const auto r2 = std::find_if(s.approvals.begin(), s.approvals.end(),
                                     [](const ApprovalSummary& a) { return a.id == "r2"; });
        // Must stop the test on failure, because the lines below dereference the iterator.
        ASSERT_NE(r2, s.approvals.end());
        EXPECT_EQ(r2->tool, "unknown");
        EXPECT_EQ(r2->createdAt, 0);
        EXPECT_EQ(r2->argumentsSummary, "{}");
    }
}

// A request that is in both lists is reported once, from its completed entry. That makes seven
// approvals: six completed ones, r1 among them, plus r2, which is still open. Status words are
// matched exactly, so "canceled" is recognized, while "cancelled", "Approved" and a missing status
// all become expired.
TEST(SessionSummaries, CompletedRequests) {
    const AgentState state = stateOf({
        {"requests", {{"r1", {{"tool", "Bash"}}}, {"r2", {{"tool", "Edit"}}}}},
        {"completedRequests",
         {
             {"r1",
              {{"tool", "Bash"},
               {"status", "approved"},
               {"createdAt", 3},
               {"completedAt", 9},
               {"allowTools", {"Bash"}},
               {"allowedTools", {"Other"}},
               {"mode", "default"},
               {"decision", "approved_for_session"},
               {"reason", "ok"}}},
             {"c2", {{"status", "denied"}, {"allowedTools", {"Read"}}}},
             {"c3", {{"status", "canceled"}}},
             {"c4", {{"status", "cancelled"}}},
             {"c5", {{"status", "Approved"}}},
             {"c6", json::object()},
         }},
    });
    const Summarized s = summarize(record(false), nullptr, &state);
    // emplace ignores an id that is already there, so the map counts distinct ids. The separate
    // check on the list's size is what would catch the same request listed twice.
    std::map<QString, ApprovalSummary> byId;
    for (const ApprovalSummary& approval : s.approvals)
        byId.emplace(approval.id, approval);
    ASSERT_EQ(byId.size(), 7u); // r1 once, as completed
    EXPECT_EQ(s.approvals.size(), 7);
    EXPECT_EQ(s.summary.pendingApprovalCount, 0);

    const ApprovalSummary& r1 = byId.at("r1");
    EXPECT_EQ(r1.status, ApprovalSummaryStatus::approved);
    EXPECT_EQ(r1.createdAt, 3); // the request's time, not its completion
    // r1 carries both allowTools and allowedTools, and allowTools wins. c2 has only allowedTools,
    // which is then used in its place.
    EXPECT_EQ(r1.allowTools, QStringList{"Bash"});
    EXPECT_EQ(r1.mode, "default");
    EXPECT_EQ(r1.decision, "approved_for_session");
    EXPECT_EQ(r1.reason, "ok");
    EXPECT_EQ(byId.at("c2").allowTools, QStringList{"Read"});
    EXPECT_EQ(byId.at("c2").status, ApprovalSummaryStatus::denied);
    EXPECT_EQ(byId.at("c2").tool, "unknown");
    EXPECT_EQ(byId.at("c3").status, ApprovalSummaryStatus::canceled);
    EXPECT_EQ(byId.at("c4").status, ApprovalSummaryStatus::expired);
    EXPECT_EQ(byId.at("c5").status, ApprovalSummaryStatus::expired);
    EXPECT_EQ(byId.at("c6").status, ApprovalSummaryStatus::expired);
    EXPECT_EQ(byId.at("r2").status, ApprovalSummaryStatus::expired); // pending, session inactive
    EXPECT_EQ(byId.at("r2").reason, "会话已结束");
}

// The summary is the arguments written as JSON text, limited to 160 characters. Longer text keeps
// its first 157 characters and gets "..." so that the result is again 160 long. Arguments that are
// absent or cannot be written as JSON, such as infinity, give "{}".
TEST(SessionSummaries, ArgumentsSummary) {
    const auto text = [](int length) {
        // The parentheses matter: with braces the two values would be taken as a list of
        // characters instead of a count and a letter.
        return std::string(std::size_t(length), 'a');
    };
    struct Case {
        const char* name;
        std::optional<AgentStateValue> arguments;
        QString summary;
    };
    // The quotes count towards the limit: 159 letters and two quotes make 161, one too many. After
    // the cut, the opening quote and 156 letters remain, followed by the dots, and the closing
    // quote is gone. With 158 letters the text is exactly 160 and stays whole.
    const QString long161 = QString::fromStdString("\"" + text(159) + "\"");
    const Case cases[] = {
        {"absent", std::nullopt, "{}"},
        {"text keeps its quotes", AgentStateValue("ls"), "\"ls\""},
        {"slash escaped", AgentStateValue(JsonValue::Object{{"path", "/tmp/a"}}),
         "{\"path\":\"\\/tmp\\/a\"}"},
        {"160 characters kept", AgentStateValue(text(158)), QString::fromStdString("\"" + text(158) + "\"")},
        {"161 characters cut", AgentStateValue(text(159)), long161.left(157) + "..."},
        {"not writable", AgentStateValue(std::numeric_limits<double>::infinity()), "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(argumentsSummary(c.arguments), c.summary);
    }
}

TEST(SessionSummaries, ArgumentsSummaryCountsUserPerceivedCharacters) {
    // 170 family emoji: each one character of several code points; the cut keeps whole characters.
    const QString family =
        QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
    // Each emoji takes 8 QString units, so cutting by units would go wrong: 157 units are the
    // quote and 156 more, or 19 and a half emoji.
    QString many;
    for (int i = 0; i < 170; ++i)
        many += family;
    const QString summary = argumentsSummary(AgentStateValue(many.toStdString()));
    // The opening quote, 156 emoji and three dots add up to 160 characters.
    EXPECT_EQ(summary, "\"" + family.repeated(156) + "...");

    // 158 emoji and two quotes are exactly 160 characters, so nothing is cut, although the string
    // is far longer in units.
    QString fits;
    for (int i = 0; i < 158; ++i)
        fits += family;
    EXPECT_EQ(argumentsSummary(AgentStateValue(fits.toStdString())), "\"" + fits + "\"");
}

// A completed communication is not pending, whatever its kind. Otherwise only the exact kind
// "form" is looked into: it needs at least one question that can be answered, by offered options
// or by custom text. Other kinds, "Form" in capitals among them, are pending without looking at
// their content.
TEST(SessionSummaries, PendingCommunicationRule) {
    // An argument without a value leaves its key out of the JSON. For allowCustom this differs
    // from false, since a missing key means custom text is allowed.
    const auto question = [](std::optional<json> options, std::optional<bool> allowCustom) {
        json q = json::object();
        if (options)
            q["options"] = *options;
        if (allowCustom)
            q["allowCustom"] = *allowCustom;
        return q;
    };
    struct Case {
        const char* name;
        json communication;
        bool completed;
        bool pending;
    };
    // A missing kind is pending here even without a form, although the summary of such a
    // communication reports its kind as "form". The two rules must not be merged.
    const Case cases[] = {
        {"completed is never pending", {{"kind", "question"}}, true, false},
        {"no kind", json::object(), false, true},
        {"other kind", {{"kind", "question"}}, false, true},
        {"form without form", {{"kind", "form"}}, false, false},
        {"form without questions", {{"kind", "form"}, {"form", json::object()}}, false, false},
        {"form with empty questions",
         {{"kind", "form"}, {"form", {{"questions", json::array()}}}},
         false,
         false},
        {"only question closed",
         {{"kind", "form"}, {"form", {{"questions", {question(json::array(), false)}}}}},
         false,
         false},
        {"custom allowed by default",
         {{"kind", "form"}, {"form", {{"questions", {question(std::nullopt, std::nullopt)}}}}},
         false,
         true},
        {"options offered",
         {{"kind", "form"}, {"form", {{"questions", {question(json::array({{{"label", "A"}}}), false)}}}}},
         false,
         true},
        {"one answerable among closed",
         {{"kind", "form"},
          {"form", {{"questions", {question(std::nullopt, false), question(std::nullopt, true)}}}}},
         false,
         true},
        {"kind compared exactly", {{"kind", "Form"}, {"form", {{"questions", json::array()}}}}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isPendingCommunication(AgentCommunication::fromJson(c.communication), c.completed),
                  c.pending);
    }
}

// Two of the four communications are left out: "done" because its id is among the completed ones,
// and "closed" because its form has no questions. "early", created at 10, is expected before
// "late", created at 30.
TEST(SessionSummaries, PendingCommunicationsOfASession) {
    const AgentState state = stateOf({
        {"communications",
         {
             {"late", {{"kind", "question"}, {"createdAt", 30}}},
             {"early", {{"createdAt", 10}, {"title", "Which?"}}},
             {"done", {{"kind", "question"}, {"createdAt", 20}}},
             {"closed", {{"kind", "form"}, {"form", {{"questions", json::array()}}}}},
         }},
        {"completedCommunications", {{"done", {{"status", "answered"}}}}},
    });
    const QList<AgentCommunicationSummary> pending = pendingCommunications("s1", state, true);
    ASSERT_EQ(pending.size(), 2);
    EXPECT_EQ(pending[0].id, "early");
    EXPECT_EQ(pending[0].kind, "form"); // no kind reads as a form
    EXPECT_EQ(pending[0].createdAt, 10);
    EXPECT_EQ(pending[0].communication.title, "Which?");
    EXPECT_EQ(pending[0].sessionId, "s1");
    EXPECT_EQ(pending[1].id, "late");
    // The same state gives nothing once the last argument says the session is inactive, just as
    // open requests expire.
    EXPECT_TRUE(pendingCommunications("s1", state, false).isEmpty());
}

TEST(MachineSummaries, FromRecordAndMetadata) {
    // The record supplies the online state and the last active time, and the metadata supplies the
    // rest.
    Machine machine;
    machine.id = "m1";
    machine.active = true;
    machine.activeAt = 42;
    const MachineMetadata full = MachineMetadata::fromJson({{"host", "box"},
                                                            {"platform", "linux"},
                                                            {"kivoCliVersion", "1.2.5"},
                                                            {"resumeSupportRPCAvailable", true},
                                                            {"cliAvailability", {{"claude", true}}}});
    const MachineSummary summary = summarizeMachine(machine, &full);
    EXPECT_EQ(summary.displayName, "box"); // no display name: the host
    EXPECT_EQ(summary.platform, "linux");
    EXPECT_EQ(summary.cliVersion, "1.2.5");
    EXPECT_TRUE(summary.resumeRPCAvailable);
    // Availability is kept apart from a plain yes or no: claude is reported as true, while codex,
    // which the metadata does not mention, stays without a value instead of becoming false.
    EXPECT_EQ(summary.claudeAvailable, true);
    EXPECT_EQ(summary.codexAvailable, std::nullopt);
    EXPECT_TRUE(summary.isOnline);
    EXPECT_EQ(summary.activeAt, 42);

    // A display name takes precedence over the host. This document also leaves out the resume
    // support key, which reads as not available.
    const MachineMetadata named = MachineMetadata::fromJson({{"host", "box"}, {"displayName", "Work"}});
    EXPECT_EQ(summarizeMachine(machine, &named).displayName, "Work");
    EXPECT_FALSE(summarizeMachine(machine, &named).resumeRPCAvailable);

    // Without metadata there is no host to fall back on, so the display name stays unset and is
    // not replaced by the machine's id.
    const MachineSummary bare = summarizeMachine(machine, nullptr);
    EXPECT_FALSE(bare.host || bare.displayName || bare.platform || bare.cliVersion || bare.claudeAvailable ||
                 bare.codexAvailable);
    EXPECT_FALSE(bare.resumeRPCAvailable);
}

TEST(SyncListOrders, StableSortsByTheirKeys) {
    const auto session = [](const char* id, std::int64_t approvals, std::int64_t updatedAt) {
        SessionSummary s;
        s.id = id;
        s.pendingApprovalCount = approvals;
        s.updatedAt = updatedAt;
        return s;
    };
    // More pending approvals come first, then the later update. "two" leads with 2 approvals
    // despite the oldest update, 5; "new-1" (50) precedes "old-1" (10) at one approval each. The
    // last two are equal in both keys and must keep their given order.
    QList<SessionSummary> sessions = {session("old-1", 1, 10), session("new-1", 1, 50), session("two", 2, 5),
                                      session("tie-a", 0, 7), session("tie-b", 0, 7)};
    sortSessions(sessions);
    QStringList order;
    for (const auto& s : sessions)
        order << s.id;
    EXPECT_EQ(order, QStringList({"two", "new-1", "old-1", "tie-a", "tie-b"}));

    // Newest first: "b" with time 3 moves to the front, while "a" and "c" share time 1 and keep
    // their order.
    QList<ApprovalSummary> approvals(3);
    approvals[0].id = "a";
    approvals[0].createdAt = 1;
    approvals[1].id = "b";
    approvals[1].createdAt = 3;
    approvals[2].id = "c";
    approvals[2].createdAt = 1;
    sortApprovals(approvals);
    EXPECT_EQ(approvals[0].id, "b");
    EXPECT_EQ(approvals[1].id, "a");
    EXPECT_EQ(approvals[2].id, "c");

    // The most recently active machine comes first, so 9 goes before 1.
    QList<MachineSummary> machines(2);
    machines[0].id = "idle";
    machines[0].activeAt = 1;
    machines[1].id = "busy";
    machines[1].activeAt = 9;
    sortMachines(machines);
    EXPECT_EQ(machines[0].id, "busy");
}

} // namespace
