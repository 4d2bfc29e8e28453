/*
 * Tests the realtime records on their own: decoding from JSON, encoding back, equality, the text
 * of event kinds and the reading of a metadata acknowledgement. Valid sample objects come from
 * builder functions, and the tests alter copies of them to make one field absent, null, mistyped
 * or out of range. Decoding errors are checked for both their kind and the path they report. The
 * tests share no changing state and can run in any order.
 */
#include "KivoKit/Realtime/RealtimeRecords.h"

#include <gtest/gtest.h>

#include <functional>

using namespace KivoKit;
using nlohmann::json;

namespace {

// Holds the optional agentState, dataEncryptionKey and projectId, so that tests can remove them or
// set them to null. It also holds "t", which decoding ignores and encoding does not write.
json sessionSnapshot() {
    return json::parse(R"({"t":"new-session","id":"s1","seq":3,"metadata":"bWV0YQ==","metadataVersion":2,
        "agentState":"c3RhdGU=","agentStateVersion":1,"dataEncryptionKey":"a2V5","projectId":"p1","active":true,
        "activeAt":1700000000003,"createdAt":1700000000001,"updatedAt":1700000000002})");
}

// The encoding test expects this object back unchanged. A key added here that the record does not
// write would break that test.
json machineSnapshot() {
    return json::parse(R"({"machineId":"m1","seq":7,"metadata":"bWV0YQ==","metadataVersion":4,
        "daemonState":"ZGFlbW9u","daemonStateVersion":2,"dataEncryptionKey":"a2V5","active":false,"activeAt":5,
        "createdAt":1,"updatedAt":2})");
}

// The counts 10.5 and 19.5 have fractions on purpose: token counts are read as floating-point
// numbers, unlike the timestamp, which rejects a fraction.
json usage() {
    return json::parse(R"({"type":"usage","id":"u1","key":"claude","timestamp":1700000000000,
        "tokens":{"total":30,"input":10.5,"output":19.5,"cache_creation":0,"cache_read":2},
        "cost":{"total":0.25,"input":0.1,"output":0.15}})");
}

json sessionEvent() {
    return json::parse(R"({"type":"session-event","sessionId":"s1","kind":"question","title":"Question",
        "body":"Which file?","timestamp":1700000000000})");
}

// Works on a copy, and creates the member if the path does not exist yet. Together with the
// removal helper it renames a key, as in the rows that move cache_creation to cacheCreation and
// machineId to id.
json with(json value, const json::json_pointer& at, const json& replacement) {
    value[at] = replacement;
    return value;
}

// Erases the last part of the pointer from the object that the rest of it names, so "/cost/total"
// would lose "total" inside "cost". That object must exist.
json without(json value, const json::json_pointer& at) {
    value[at.parent_pointer()].erase(at.back());
    return value;
}

using Decode = std::function<void(const json&)>;
// Hides the record type behind one function signature, so a single table can hold rows for
// different records. The decoded value is dropped, since only the presence or absence of an
// exception matters to that table.
template <typename T> Decode decoder() {
    return [](const json& value) {
        T::fromJson(value);
    };
}

} // namespace

// Which inputs decode, and for those that do not, which key the error names.
TEST(RealtimeRecords, DecodingFailsOnTheOffendingKeyOnly) {
    // The path is written with dots and includes the offending key even when that key is missing;
    // the loop below splits it where needed. The error kind has no effect on rows that are
    // expected to decode.
    struct Case {
        const char* name;
        Decode decode;
        json input;
        const char* failingPath; // the offending key's path; nullptr: decodes
        DecodingError::Kind kind = DecodingError::Kind::keyNotFound;
    };
    using K = DecodingError::Kind;
    // The rows separate four failures of a field: absent gives keyNotFound, null in a required
    // field valueNotFound, a wrong type or a number that does not fit typeMismatch, and text
    // outside the known kinds dataCorrupted. For an optional field, absent and null both decode,
    // but a wrong type still fails, as projectId 5 shows.
    const Case cases[] = {
        {"tokens under the wire keys", decoder<RealtimeUsage>(), usage(), nullptr},
        {"tokens with camel-case cache key", decoder<RealtimeUsage>(),
         with(without(usage(), "/tokens/cache_creation"_json_pointer), "/tokens/cacheCreation"_json_pointer,
              1),
         "tokens.cache_creation"},
        {"tokens without cache_read", decoder<RealtimeUsage>(),
         without(usage(), "/tokens/cache_read"_json_pointer), "tokens.cache_read"},
        {"cost total as text", decoder<RealtimeUsage>(), with(usage(), "/cost/total"_json_pointer, "1"),
         "cost.total", K::typeMismatch},
        {"usage timestamp with a fraction", decoder<RealtimeUsage>(),
         with(usage(), "/timestamp"_json_pointer, 1.5), "timestamp", K::typeMismatch},
        {"session snapshot without optional fields", decoder<RealtimeSessionSnapshot>(),
         without(without(without(sessionSnapshot(), "/agentState"_json_pointer),
                         "/dataEncryptionKey"_json_pointer),
                 "/projectId"_json_pointer),
         nullptr},
        {"session snapshot with null optional", decoder<RealtimeSessionSnapshot>(),
         with(sessionSnapshot(), "/agentState"_json_pointer, nullptr), nullptr},
        {"session snapshot without metadata", decoder<RealtimeSessionSnapshot>(),
         without(sessionSnapshot(), "/metadata"_json_pointer), "metadata"},
        {"session snapshot with null metadata", decoder<RealtimeSessionSnapshot>(),
         with(sessionSnapshot(), "/metadata"_json_pointer, nullptr), "metadata", K::valueNotFound},
        {"session snapshot with projectId of wrong type", decoder<RealtimeSessionSnapshot>(),
         with(sessionSnapshot(), "/projectId"_json_pointer, 5), "projectId", K::typeMismatch},
        {"createdAt as a string of digits", decoder<RealtimeSessionSnapshot>(),
         with(sessionSnapshot(), "/createdAt"_json_pointer, "1700000000001"), "createdAt", K::typeMismatch},
        {"activeAt far out of range", decoder<RealtimeSessionSnapshot>(),
         with(sessionSnapshot(), "/activeAt"_json_pointer, 1e30), "activeAt", K::typeMismatch},
        {"active as a number", decoder<RealtimeSessionSnapshot>(),
         with(sessionSnapshot(), "/active"_json_pointer, 1), "active", K::typeMismatch},
        {"machine snapshot", decoder<RealtimeMachineSnapshot>(), machineSnapshot(), nullptr},
        {"machine snapshot with id instead of machineId", decoder<RealtimeMachineSnapshot>(),
         with(without(machineSnapshot(), "/machineId"_json_pointer), "/id"_json_pointer, "m1"), "machineId"},
        {"encrypted value with null value", decoder<RealtimeEncryptedValue>(),
         json{{"value", nullptr}, {"version", 3}}, nullptr},
        {"encrypted value without version", decoder<RealtimeEncryptedValue>(), json{{"value", "c2Vj"}},
         "version"},
        {"account update with id alone", decoder<RealtimeAccountUpdate>(), json{{"id", "a1"}}, nullptr},
        {"account update with settings lacking version", decoder<RealtimeAccountUpdate>(),
         json{{"id", "a1"}, {"settings", {{"value", "x"}}}}, "settings.version"},
        {"account update with settings of wrong type", decoder<RealtimeAccountUpdate>(),
         json{{"id", "a1"}, {"settings", "x"}}, "settings", K::typeMismatch},
        {"session event of kind question", decoder<RealtimeSessionEvent>(), sessionEvent(), nullptr},
        {"session event of kind Done", decoder<RealtimeSessionEvent>(),
         with(sessionEvent(), "/kind"_json_pointer, "Done"), "kind", K::dataCorrupted},
        {"envelope with seq as text", decoder<RealtimeUpdateEnvelope>(),
         json{{"id", "u"}, {"seq", "1"}, {"createdAt", 1}}, "seq", K::typeMismatch},
        {"envelope that is not an object", decoder<RealtimeUpdateEnvelope>(), json::array(), "",
         K::typeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The test is for a null pointer, not for empty text, because an empty path is a real
        // expectation: it means the error lies at the root, as for the envelope that is an array.
        if (!c.failingPath) {
            EXPECT_NO_THROW(c.decode(c.input));
            continue;
        }
        try {
            c.decode(c.input);
            // Reached only when decoding did not throw. An exception of another type is not caught
            // here; it would fail the whole test and leave the remaining rows unrun.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind, c.kind) << error.what();
            // A missing key is reported on its container, naming the key; any other failure at the key
            // itself.
            std::string path = c.failingPath;
            if (c.kind == K::keyNotFound) {
                // For "tokens.cache_read" the key is "cache_read" and the reported path "tokens".
                // For "metadata" there is no dot, so the key is the whole text and the path
                // becomes empty.
                const auto dot = path.rfind('.');
                const std::string key = dot == std::string::npos ? path : path.substr(dot + 1);
                path = dot == std::string::npos ? "" : path.substr(0, dot);
                // Since the coding path stops at the container, the message is the only place that
                // names the missing key. Searching with the quotes avoids a match on a longer name
                // that merely contains the key.
                EXPECT_NE(std::string(error.what()).find("\"" + key + "\""), std::string::npos)
                    << error.what();
            }
            EXPECT_EQ(error.codingPath, path) << error.what();
        }
    }
}

TEST(RealtimeRecords, DecodedValuesAndAbsentOptionals) {
    // Removes one optional field and keeps agentState, so the checks below see both a filled and
    // an empty optional in the same record.
    const auto snapshot =
        RealtimeSessionSnapshot::fromJson(without(sessionSnapshot(), "/dataEncryptionKey"_json_pointer));
    EXPECT_EQ(snapshot.session().id, "s1");
    EXPECT_EQ(snapshot.session().activeAt, 1700000000003);
    EXPECT_EQ(snapshot.session().agentState, "c3RhdGU=");
    EXPECT_FALSE(snapshot.session().dataEncryptionKey.has_value());

    // A null value is accepted and reads as absent, while the version beside it is kept.
    const auto value = RealtimeEncryptedValue::fromJson(json{{"value", nullptr}, {"version", 3}});
    EXPECT_EQ(value, RealtimeEncryptedValue(std::nullopt, 3));

    const auto account = RealtimeAccountUpdate::fromJson(json{{"id", "a1"}});
    EXPECT_FALSE(account.settings() || account.firstName() || account.lastName());

    // A token count sent as an integer reads as that number.
    const auto tokens = RealtimeUsage::fromJson(with(usage(), "/tokens/total"_json_pointer, 12)).tokens();
    EXPECT_EQ(tokens.total(), 12.0);
    EXPECT_EQ(tokens.cacheRead(), 2.0);

    EXPECT_EQ(RealtimeSessionEvent::fromJson(sessionEvent()).kind(), RealtimeSessionEventKind::question);
}

// Encoding writes the keys and types that decoding reads, and leaves absent optionals out.
TEST(RealtimeRecords, EncodingWritesTheWireForm) {
    // Starts without a first name. Comparing whole objects also proves that the absent names are
    // not written as null, since an extra key would make the objects differ.
    json account = {{"id", "a1"}, {"settings", {{"value", "c2V0"}, {"version", 9}}}};
    EXPECT_EQ(RealtimeAccountUpdate::fromJson(account).toJson(), account);
    account["firstName"] = "Ada";
    EXPECT_EQ(RealtimeAccountUpdate::fromJson(account).toJson(), account);

    json machine = machineSnapshot();
    EXPECT_EQ(RealtimeMachineSnapshot::fromJson(machine).toJson(), machine);
    json session = without(sessionSnapshot(), "/t"_json_pointer); // "t" is not a field of the snapshot
    EXPECT_EQ(RealtimeSessionSnapshot::fromJson(session).toJson(), session);
    // The agentStateVersion stays in the object, so this also shows that the version is written
    // when the state itself is absent.
    session.erase("agentState");
    EXPECT_EQ(RealtimeSessionSnapshot::fromJson(session).toJson(), session);

    const json encodedUsage = RealtimeUsage::fromJson(usage()).toJson();
    // The "type" key belongs to the event around the record. Decoding tolerates it, and encoding
    // leaves it out.
    EXPECT_EQ(encodedUsage, without(usage(), "/type"_json_pointer));
    // The comparison above cannot catch this, because the JSON library treats 30 and 30.0 as
    // equal. The stored number type has to be checked separately.
    EXPECT_TRUE(encodedUsage["tokens"]["total"].is_number_float()); // numbers stay numbers, not integers
    EXPECT_TRUE(encodedUsage["tokens"].contains("cache_creation"));

    EXPECT_EQ(RealtimeSessionEvent::fromJson(sessionEvent()).toJson(),
              without(sessionEvent(), "/type"_json_pointer));
    // An absent value is left out instead of being written as null, although decoding accepts both
    // forms. The extra parentheses are needed because the macro would otherwise split the braces
    // at their commas.
    EXPECT_EQ(RealtimeEncryptedValue(std::nullopt, 3).toJson(), (json{{"version", 3}}));
    EXPECT_EQ(RealtimeUpdateEnvelope("u1", 5, 6).toJson(),
              (json{{"id", "u1"}, {"seq", 5}, {"createdAt", 6}}));
}

TEST(RealtimeRecords, EqualityIsMemberwise) {
    EXPECT_EQ(RealtimeSessionSnapshot::fromJson(sessionSnapshot()),
              RealtimeSessionSnapshot::fromJson(sessionSnapshot()));
    // The null projectId reads as absent and so differs from "p1". A difference in one optional
    // field is enough to make two snapshots unequal.
    EXPECT_NE(RealtimeSessionSnapshot::fromJson(sessionSnapshot()),
              RealtimeSessionSnapshot::fromJson(with(sessionSnapshot(), "/projectId"_json_pointer, nullptr)));
    // Numbers compare numerically: 12 and 12.0 are the same count.
    EXPECT_EQ(RealtimeUsage::fromJson(with(usage(), "/tokens/total"_json_pointer, 12)),
              RealtimeUsage::fromJson(with(usage(), "/tokens/total"_json_pointer, 12.0)));
    // An absent value and a present string differ even when the versions agree.
    EXPECT_NE(RealtimeEncryptedValue(std::nullopt, 3), RealtimeEncryptedValue(QString(""), 3));

    EXPECT_EQ(RealtimeConnectionState::connecting(), RealtimeConnectionState::connecting());
    // The reason text takes part in the comparison, so two disconnected states with different
    // reasons are not equal.
    EXPECT_NE(RealtimeConnectionState::disconnected("a"), RealtimeConnectionState::disconnected("b"));
    EXPECT_NE(RealtimeConnectionState::disconnected(""), RealtimeConnectionState::connected());
}

TEST(RealtimeRecords, SessionEventKindText) {
    // Converts each kind to text and back, so the two functions must agree on the spelling of all
    // three.
    for (auto kind : {RealtimeSessionEventKind::done, RealtimeSessionEventKind::permission,
                      RealtimeSessionEventKind::question})
        EXPECT_EQ(realtimeSessionEventKindFromString(toString(kind)), kind);
    EXPECT_EQ(toString(RealtimeSessionEventKind::permission), "permission");
    // The match is exact: a capital letter, a trailing space or a plural yields no kind instead of
    // the nearest one.
    for (const char* other : {"Done", "", "done ", "questions"})
        EXPECT_FALSE(realtimeSessionEventKindFromString(other).has_value()) << other;
}

// Only the first item counts, and it must be an object with a known result, a numeric version that
// fits and a metadata string. Failing any of these gives the plain error value and no exception.
TEST(RealtimeRecords, MetadataUpdateFromAcknowledgement) {
    using U = RealtimeMetadataUpdate;
    // The items are written as the JSON text of the whole acknowledgement list, which also serves
    // as the trace label of the row.
    struct Case {
        const char* items;
        U expected;
    };
    // Fractions are cut toward zero, so 7.9 gives 7 and -7.9 gives -7. The largest signed 64-bit
    // integer, 9223372036854775807, must come through exactly. Converting it to a double first
    // would round it up to 2^63, which no longer fits, so whole numbers cannot take that route.
    const Case cases[] = {
        {R"([{"result":"version-mismatch","version":7,"metadata":"bQ=="}])", U::versionMismatch(7, "bQ==")},
        {R"([{"result":"success","version":4,"metadata":"bQ=="}, "ignored"])", U::success(4, "bQ==")},
        {R"([{"result":"success","version":7.9,"metadata":"m"}])", U::success(7, "m")},
        {R"([{"result":"success","version":-7.9,"metadata":"m"}])", U::success(-7, "m")},
        {R"([{"result":"success","version":4}])", U::error()},
        {R"([{"result":"success","version":"4","metadata":"m"}])", U::error()},
        {R"([{"result":"success","metadata":"m"}])", U::error()},
        {R"([{"result":"success","version":4,"metadata":5}])", U::error()},
        {R"([{"result":"Success","version":4,"metadata":"m"}])", U::error()},
        {R"([{"result":"error","version":4,"metadata":"m"}])", U::error()},
        // Never cast out of range.
        {R"([{"result":"success","version":1e300,"metadata":"m"}])", U::error()},
        {R"([{"result":"success","version":18446744073709551615,"metadata":"m"}])", U::error()},
        {R"([{"result":"success","version":9223372036854775807,"metadata":"m"}])",
         U::success(9223372036854775807LL, "m")},
        {R"(["NO ACK"])", U::error()},
        {R"([])", U::error()},
        {R"([[{"result":"success","version":4,"metadata":"m"}]])", U::error()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        const json items = json::parse(c.items);
        // Strips the outer array, so each of its elements becomes one item. The doubly nested last
        // row therefore yields a single item that is itself an array, and the result is an error.
        const U update = U::fromAcknowledgement(std::vector<json>(items.begin(), items.end()));
        EXPECT_EQ(update, c.expected);
    }
}
