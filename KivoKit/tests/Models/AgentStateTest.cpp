/*
 * Pins how the agent state document is read, compared and written. The tests decode JSON text into
 * the state record, look at its optional maps of requests and communications, and encode it again
 * to see that nothing listed is lost. Absent and empty are kept apart throughout, and a single
 * wrong type rejects the whole document. What is still pending is derived by matching the ids of
 * open entries with those of completed ones.
 */
#include "KivoKit/Models/AgentState.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace KivoKit;
using nlohmann::json;

namespace {
// A value of the wrong type makes this throw DecodingError, which the test of bad documents relies
// on.
AgentState decode(const char* text) {
    return decodeDocument<AgentState>(QByteArray(text));
}
} // namespace

TEST(AgentState, EmptyDocumentAndPresentEmptyMaps) {
    const AgentState empty = decode("{}");
    EXPECT_EQ(empty, AgentState());
    EXPECT_EQ(empty.toJson(), json::object());

    // An empty map is present and is written back, so this state differs from the empty one; a
    // null flag is read as absent and disappears.
    const AgentState withRequests = decode(R"({"requests":{},"controlledByUser":null})");
    // Asserted rather than expected, because the next line dereferences the map.
    ASSERT_TRUE(withRequests.requests.has_value());
    EXPECT_TRUE(withRequests.requests->empty());
    EXPECT_FALSE(withRequests.controlledByUser.has_value());
    EXPECT_NE(withRequests, empty);
    EXPECT_EQ(withRequests.toJson(), json::parse(R"({"requests":{}})"));
}

TEST(AgentState, NullArgumentsIsAbsentButNullInsideIsAValue) {
    // The number in "big" is 2^64 - 1, about twice the int64 maximum of 2^63 - 1, so it can be
    // held just as a double.
    const AgentState state = decode(R"({"requests":{
        "r1":{"tool":"Bash","arguments":null,"createdAt":5},
        "r2":{"tool":"Edit","arguments":{"list":[1,null,1.5,"true",true],"big":18446744073709551615}}}})");
    // Refers into state, as do the pointers and references taken from it below, so state must stay
    // alive and unchanged.
    const auto& requests = *state.requests;
    EXPECT_FALSE(requests.at("r1").arguments.has_value());
    EXPECT_EQ(requests.at("r1").createdAt, 5);

    const AgentStateValue& args = *requests.at("r2").arguments;
    // arrayValue() gives a pointer that is checked before use; the size is asserted next because
    // the checks after it index the list up to 4.
    const auto* list = args.find("list")->arrayValue();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 5u);
    // Integers, doubles, texts and booleans stay separate kinds: 1 is compared as an int64, and
    // "true" in quotes remains a text beside the real true.
    EXPECT_EQ((*list)[0], AgentStateValue(std::int64_t(1)));
    EXPECT_TRUE((*list)[1].isNull());
    EXPECT_EQ((*list)[2], AgentStateValue(1.5));
    EXPECT_EQ((*list)[3], AgentStateValue("true"));
    EXPECT_EQ((*list)[4], AgentStateValue(true));
    EXPECT_TRUE(args.find("big")->isDouble()); // too large for int64

    // An arguments field holding the null case is written as null and reads back as absent.
    AgentPermissionRequest request;
    request.arguments = AgentStateValue();
    EXPECT_EQ(request.toJson(), json::parse(R"({"arguments":null})"));
    EXPECT_FALSE(AgentPermissionRequest::fromJson(request.toJson()).arguments.has_value());
}

TEST(AgentState, ValueEqualityAndHashing) {
    // The two objects differ just in key order, which must affect neither equality nor the hash;
    // the order inside an array does count.
    const auto a = AgentStateValue::fromJson(json::parse(R"({"x":1,"y":[1,2]})"));
    const auto b = AgentStateValue::fromJson(json::parse(R"({"y":[1,2],"x":1})"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<AgentStateValue>()(a), std::hash<AgentStateValue>()(b));
    EXPECT_NE(AgentStateValue::fromJson(json::parse("[1,2]")),
              AgentStateValue::fromJson(json::parse("[2,1]")));
    // The kind is part of equality, so the integer 1 and the double 1.0 differ although they are
    // numerically the same.
    EXPECT_NE(AgentStateValue(std::int64_t(1)), AgentStateValue(1.0));
    // The two zeros have different bits but compare equal, so a hash over doubles has to treat
    // them alike.
    EXPECT_EQ(AgentStateValue(0.0), AgentStateValue(-0.0));
}

TEST(AgentState, BothToolListsAreKeptApart) {
    // The two keys differ by two letters and are separate fields. Both are written back under
    // their own names, so neither may be folded into the other on reading.
    const char* text = R"({"completedRequests":{"r":{"tool":"Bash","status":"approved","allowedTools":["a"],
        "allowTools":["b","c"],"decision":"approved_for_session","completedAt":9}}})";
    const AgentState state = decode(text);
    const auto& done = state.completedRequests->at("r");
    EXPECT_EQ(done.allowedTools, QStringList{"a"});
    EXPECT_EQ(done.allowTools, (QStringList{"b", "c"}));
    // With both lists present, allowTools is the one that takes effect; allowedTools serves when
    // the other is absent, as checked at the end.
    EXPECT_EQ(done.effectiveAllowTools(), (QStringList{"b", "c"}));
    EXPECT_EQ(state.toJson(), json::parse(text));

    CompletedAgentPermissionRequest onlyOld;
    onlyOld.allowedTools = QStringList{"a"};
    EXPECT_EQ(onlyOld.effectiveAllowTools(), QStringList{"a"});
}

TEST(AgentState, StatusSets) {
    using Outcome = CompletedAgentPermissionRequest::Outcome;
    // Three exact texts have an outcome of their own. Another case, an unknown text and a missing
    // status all end up as expired.
    const std::pair<std::optional<QString>, Outcome> cases[] = {
        {QString("approved"), Outcome::approved}, {QString("denied"), Outcome::denied},
        {QString("canceled"), Outcome::canceled}, {QString("Approved"), Outcome::expired},
        {QString("timeout"), Outcome::expired},   {std::nullopt, Outcome::expired},
    };
    for (const auto& [status, outcome] : cases) {
        CompletedAgentPermissionRequest request;
        request.status = status;
        EXPECT_EQ(request.outcome(), outcome) << status.value_or("<none>").toStdString();
    }
}

TEST(AgentState, PendingIsWhatHasNoCompletedEntry) {
    // An entry is settled as soon as its id appears in the completed map, whatever the status: "a"
    // was denied and is still no longer pending. That leaves "b" and "q1".
    const AgentState state = decode(R"({
        "requests":{"a":{"tool":"Bash"},"b":{"tool":"Edit"}},
        "completedRequests":{"a":{"status":"denied"}},
        "communications":{"q1":{"title":"Which?","form":{"questions":[{"id":"x","options":[{"label":"L"}],
            "allowCustom":true}]}},"q2":{"kind":"form"}},
        "completedCommunications":{"q2":{"status":"answered","answers":{"x":{"options":["L"],"custom":"c"}}}}})");
    const auto pending = state.pendingRequests();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.begin()->first, "b");
    const auto questions = state.pendingCommunications();
    ASSERT_EQ(questions.size(), 1u);
    const AgentCommunication& q1 = questions.at("q1");
    // The kind is optional, and its absence does not keep q1 from being pending.
    EXPECT_FALSE(q1.kind.has_value());
    EXPECT_EQ(q1.form->questions->at(0).options->at(0).label, QString("L"));
    EXPECT_EQ(q1.form->questions->at(0).allowCustom, true);
    const auto& answers = *state.completedCommunications->at("q2").answers;
    // The first argument is the chosen options, the second the custom text.
    EXPECT_EQ(answers.at("x"), AgentQuestionAnswer(QStringList{"L"}, QString("c")));
    // When the maps themselves are absent, the result is an empty map and not an error.
    EXPECT_TRUE(decode("{}").pendingRequests().empty());
}

TEST(AgentState, OneBadValueFailsTheWholeDocument) {
    // The wrong value sits at various depths, down to a field of a question inside a form. In the
    // first row the valid request "a" is lost along with "b". Nothing is converted: 0 is no
    // boolean, 1.5 is no capture time, and a number in a list of texts is refused.
    const char* bad[] = {
        R"({"requests":{"a":{"tool":"Bash"},"b":{"tool":5}}})",
        R"({"requests":[]})",
        R"({"controlledByUser":"yes"})",
        R"({"usageLimits":{"windows":[{"id":"w","utilization":"half"}]}})",
        R"({"usageLimits":{"capturedAt":1.5}})",
        R"({"completedRequests":{"r":{"allowTools":["a",1]}}})",
        R"({"communications":{"c":{"form":{"questions":[{"multiSelect":0}]}}}})",
        R"({"completedCommunications":{"c":{"answers":{"q":{"custom":false}}}}})",
    };
    for (const char* text : bad)
        EXPECT_THROW(decode(text), DecodingError) << text;

    // Utilization is a double; an integer is accepted for it. Keys the document does not list are dropped.
    const AgentState state = decode(R"({"usageLimits":{"windows":[{"utilization":1}]},"extra":1})");
    EXPECT_EQ(state.usageLimits->windows->at(0).utilization, 1.0);
    EXPECT_FALSE(state.toJson().contains("extra"));
}

TEST(AgentState, RoundTripKeepsEveryListedFieldAndGoalStatusAsIs) {
    // The text may hold listed keys alone, since others are dropped on decoding and would make the
    // comparison fail. The goal status is carried through unchanged, including its inner fields.
    // Key order does not matter, because JSON objects are compared by content.
    const char* text = R"({"controlledByUser":true,
        "usageLimits":{"capturedAt":1,"windows":[{"id":"5h","label":"5 hours","status":"ok","utilization":0.25,"resetsAt":2}]},
        "communications":{"c":{"kind":"form","createdAt":3,"toolUseId":"t","title":"T","form":{"questions":[
            {"id":"q","header":"H","question":"Q?","options":[{"label":"a","description":"d"}],"multiSelect":false,
             "allowCustom":true,"required":true}]}}},
        "completedCommunications":{"c":{"kind":"form","createdAt":3,"completedAt":4,"status":"answered",
            "answers":{"q":{"options":["a"]}}}},
        "requests":{"r":{"tool":"Bash","arguments":{"command":"ls"},"createdAt":5,"toolUseId":"u"}},
        "completedRequests":{"r":{"tool":"Bash","arguments":[1],"createdAt":5,"completedAt":6,"status":"denied",
            "reason":"no","mode":"default","decision":"denied","toolUseId":"u"}},
        "agentGoalStatus":{"state":"working","progress":0.5}})";
    const AgentState state = decode(text);
    EXPECT_EQ(state.toJson(), json::parse(text));
    // Goes through the encoded bytes as well, so the written text itself must be readable and give
    // an equal state.
    EXPECT_EQ(decodeDocument<AgentState>(encodeDocument(state)), state);
}

TEST(AgentState, QuestionRecordsHashByValue) {
    // The arguments are positional: id, header, question, options, multiSelect, allowCustom,
    // required. Here the header and the last two are absent.
    const AgentQuestion a(QString("q"), std::nullopt, QString("Q?"),
                          std::vector{AgentQuestionOption(QString("x"), {})}, true, std::nullopt,
                          std::nullopt);
    const AgentQuestion b = AgentQuestion::fromJson(a.toJson());
    EXPECT_EQ(a, b);
    // Needs the hash and the equality to agree: if equal questions hashed differently, the set
    // could keep both.
    std::unordered_set<AgentQuestion> set{a, b};
    EXPECT_EQ(set.size(), 1u);
    AgentQuestion c = a;
    // Absent is not the same as a set value, so clearing this one field makes the questions
    // unequal.
    c.multiSelect = std::nullopt;
    EXPECT_NE(a, c);
}
