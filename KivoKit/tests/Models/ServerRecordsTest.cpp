/*
 * Checks how JSON replies from the server decode into records such as sessions, machines, messages
 * and receipts, and how records encode back. Two builders return a new valid object on each call;
 * tests alter or strip that object before decoding it, so a failure points at the altered member.
 * Failed decoding is told apart by the kind and coding path of the DecodingError. The tests share
 * no state and can run in any order.
 */
#include "KivoKit/Models/ServerRecords.h"

#include <gtest/gtest.h>

using namespace KivoKit;
using nlohmann::json;

namespace {

// Holds the required members and the optional ones together, with agentState as null, so tests can
// change one member and leave the rest valid.
json validSession() {
    return json::parse(
        R"({"id":"s1","seq":4,"createdAt":1700000000000,"updatedAt":1700000000001,"active":true,
        "activeAt":1700000000002,"metadata":"bWV0YQ==","metadataVersion":2,"agentState":null,"agentStateVersion":0,
        "dataEncryptionKey":"a2V5","projectId":"p"})");
}

// Has no seq on purpose: the missing-key test relies on that to show that a machine decodes
// without one.
json validMachine() {
    return json::parse(R"({"id":"m1","metadataVersion":1,"daemonStateVersion":0,"active":false,"activeAt":5,
        "createdAt":1,"updatedAt":2})");
}

} // namespace

// Integers are whole JSON numbers within int64; booleans only true/false; texts only strings.
TEST(ServerRecords, StrictScalarTyping) {
    // kind is read only when decodes is false. Its default fits the wrong-type and out-of-range
    // rows; the null rows name valueNotFound themselves.
    struct Case {
        const char* key;
        json value;
        bool decodes;
        DecodingError::Kind kind = DecodingError::Kind::typeMismatch;
    };
    // Both ends of the int64 range decode; the lower one is written as -9223372036854775807 - 1
    // because 9223372036854775808 does not fit a long long literal. 1e3 counts as 1000, while 1.5
    // fails for its fraction and 1e300 for its size. Null is an error for the required seq and
    // active, but fine for the optional metadata.
    const Case cases[] = {
        {"seq", 9, true},
        {"seq", 9.0, true}, // a whole number written with a fraction is still that integer
        {"seq", json::parse("1e3"), true},
        {"seq", -9223372036854775807LL - 1, true},
        {"seq", 9223372036854775807LL, true},
        {"seq", 9223372036854775808ULL, false}, // 2^63 does not fit
        {"seq", json::parse("9223372036854775808.0"), false},
        {"seq", 1.5, false},
        {"seq", "1", false},
        {"seq", true, false},
        {"seq", json(), false, DecodingError::Kind::valueNotFound},
        {"createdAt", json::parse("1e300"), false},
        {"active", true, true},
        {"active", 1, false},
        {"active", "true", false},
        {"active", json(), false, DecodingError::Kind::valueNotFound},
        {"id", 5, false},
        {"metadata", 5, false},
        {"metadata", json(), true},
        {"projectId", json::array(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        // Built anew for each row, so a bad value from one row cannot spill into the next.
        json session = validSession();
        session[c.key] = c.value;
        if (c.decodes) {
            EXPECT_NO_THROW(Session::fromJson(session));
            continue;
        }
        try {
            Session::fromJson(session);
            // Reached only when nothing was thrown. Without it a row that wrongly decodes would
            // pass, because the checks sit in the catch block.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind, c.kind);
            EXPECT_EQ(error.codingPath, c.key);
        }
    }
    // The table only shows that 9.0 is accepted; this shows that it is stored as 9.
    json one = validSession();
    one["seq"] = 9.0;
    EXPECT_EQ(Session::fromJson(one).seq, 9);
}

TEST(ServerRecords, MissingRequiredKeysFail) {
    // metadata, agentState, dataEncryptionKey and projectId are not listed because a session may
    // lack them.
    for (const char* key : {"id", "seq", "createdAt", "updatedAt", "active", "activeAt", "metadataVersion",
                            "agentStateVersion"}) {
        json session = validSession();
        // An erased key must give keyNotFound, while a null under a required key gives
        // valueNotFound in the table above.
        session.erase(key);
        try {
            Session::fromJson(session);
            ADD_FAILURE() << key;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind, DecodingError::Kind::keyNotFound) << key;
        }
    }
    json machine = validMachine();
    EXPECT_FALSE(Machine::fromJson(machine).seq.has_value()); // optional for a machine, unlike a session
    machine.erase("active");
    EXPECT_THROW(Machine::fromJson(machine), DecodingError);
}

TEST(ServerRecords, SessionRoundTripLeavesAbsentFieldsOutAndIgnoresUnknownKeys) {
    json input = validSession();
    input["unknownKey"] = "dropped";
    // A null and an absent optional member both become an empty optional, and toJson writes
    // neither.
    input["dataEncryptionKey"] = nullptr;
    const Session session = Session::fromJson(input);
    EXPECT_EQ(session.id, "s1");
    EXPECT_EQ(session.seq, 4);
    EXPECT_EQ(session.createdAt, 1700000000000);
    EXPECT_EQ(session.metadata, QString("bWV0YQ=="));
    EXPECT_FALSE(session.agentState.has_value());
    EXPECT_FALSE(session.dataEncryptionKey.has_value());

    const json encoded = session.toJson();
    EXPECT_FALSE(encoded.contains("dataEncryptionKey"));
    EXPECT_FALSE(encoded.contains("agentState"));
    EXPECT_FALSE(encoded.contains("unknownKey"));
    // validSession has 12 members. The null agentState and dataEncryptionKey drop out, which
    // leaves 10, and unknownKey was never stored.
    EXPECT_EQ(encoded.size(), 10u);
    EXPECT_EQ(Session::fromJson(encoded), session);

    const Machine machine = Machine::fromJson(validMachine());
    EXPECT_EQ(Machine::fromJson(machine.toJson()), machine);
}

TEST(ServerRecords, MessagesAndEnvelopes) {
    const json message = json::parse(R"({"id":"m","seq":3,"localId":null,"content":{"t":"plain","c":"x"},
        "createdAt":1,"updatedAt":2})");
    const SessionMessage decoded = SessionMessage::fromJson(message);
    EXPECT_EQ(decoded.content.t, "plain"); // any kind decodes; only opening it fails
    EXPECT_FALSE(decoded.localId.has_value());
    EXPECT_FALSE(decoded.toJson().contains("localId"));
    EXPECT_EQ(SessionMessage::fromJson(decoded.toJson()), decoded);

    json noContent = message;
    noContent["content"] = nullptr;
    EXPECT_THROW(SessionMessage::fromJson(noContent), DecodingError);
    json badContent = message;
    // The envelope has t but lacks c. The path stops at the enclosing "content"; the name of the
    // missing key is not part of it.
    badContent["content"] = {{"t", "encrypted"}};
    try {
        SessionMessage::fromJson(badContent);
        ADD_FAILURE();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.codingPath, "content");
        EXPECT_EQ(error.kind, DecodingError::Kind::keyNotFound);
    }

    json envelope = {{"session", validSession()}};
    EXPECT_EQ(SessionEnvelope::fromJson(envelope).session.id, "s1");
    EXPECT_EQ(MachineEnvelope::fromJson({{"machine", validMachine()}}).machine.id, "m1");
    EXPECT_THROW(SessionEnvelope::fromJson(json::object()), DecodingError);
}

TEST(ServerRecords, ReceiptsFailAsAWholeOnOneBadElement) {
    const json good = {{"id", "r1"}, {"seq", 1}, {"createdAt", 1}, {"updatedAt", 2}};
    json bad = good;
    bad["seq"] = "2";
    // nlohmann builds an object from braces only if each element is a two-element list starting
    // with a string, so {good, good} becomes an array of two objects.
    EXPECT_EQ(SendMessagesResponse::fromJson({{"messages", {good, good}}}).messages.size(), 2u);
    try {
        // Receipts are all or nothing, unlike the tolerant page decoding. The path carries the
        // zero-based index, so the second receipt is messages[1].
        SendMessagesResponse::fromJson({{"messages", {good, bad}}});
        ADD_FAILURE();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.codingPath, "messages[1].seq");
    }
    EXPECT_THROW(PushTokenPage::fromJson({{"tokens", {{{"id", "t"}}}}}), DecodingError);
}

TEST(ServerRecords, SmallReplies) {
    // An empty object is a valid reply. It encodes back to an empty object, so an unset success is
    // not written out as false.
    EXPECT_EQ(SuccessResponse::fromJson(json::object()), SuccessResponse::empty());
    EXPECT_EQ(SuccessResponse::fromJson({{"success", true}}).success, true);
    EXPECT_THROW(SuccessResponse::fromJson({{"success", "true"}}), DecodingError);
    EXPECT_EQ(SuccessResponse::empty().toJson(), json::object());

    const AuthTokenResponse token = AuthTokenResponse::fromJson({{"success", true}, {"token", "tok"}});
    EXPECT_EQ(token.token, QString("tok"));
    EXPECT_FALSE(token.error.has_value());

    const auto status =
        TerminalAuthStatusResponse::fromJson({{"status", "authorized"}, {"supportsV2", false}});
    EXPECT_EQ(status.status, "authorized");
    EXPECT_FALSE(status.supportsV2);
    // supportsV2 is required whatever the status is, so a pending reply without it does not
    // decode.
    EXPECT_THROW(TerminalAuthStatusResponse::fromJson({{"status", "pending"}}), DecodingError);
}

TEST(ServerRecords, DocumentsMustBeObjects) {
    // 5 and [] are valid JSON but not objects, and an empty body is not JSON at all. All three end
    // in DecodingError, so one catch covers them.
    EXPECT_THROW(decodeDocument<Session>("5"), DecodingError);
    EXPECT_THROW(decodeDocument<Session>("[]"), DecodingError);
    EXPECT_THROW(decodeDocument<Session>(""), DecodingError);
    EXPECT_EQ(decodeDocument<Session>(QByteArray::fromStdString(validSession().dump())).id, "s1");
}
