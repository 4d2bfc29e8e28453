/*
 * Feeds hand-built JSON payloads to the decoder's update and ephemeral entry points and checks
 * which event kind comes out and what values it carries. Builder functions return one valid
 * payload each, and two small helpers change or remove a single spot in a copy, so a failing case
 * points at that spot. Both table tests go through one shared loop, which checks the kind first,
 * then that an unknown event kept its payload, and then runs the case's own check. The last test
 * covers the overload that takes a list of items.
 */
#include "KivoKit/Realtime/RealtimeEventDecoder.h"

#include <gtest/gtest.h>

#include <functional>

using namespace KivoKit;
using nlohmann::json;
using Kind = RealtimeEvent::Kind;

namespace {

// A complete message, parsed afresh on each call. One case removes its content to show that a
// broken inner message turns the whole new-message event into an unknown one.
json message() {
    return json::parse(R"({"id":"msg1","seq":8,"localId":"l1","content":{"t":"encrypted","c":"Y2lwaGVy"},
        "createdAt":1700000000010,"updatedAt":1700000000011})");
}

// Gives agentStateVersion 0 but no agentState, so the new-session case can also check that the
// missing optional field stays empty.
json sessionBody() {
    return json::parse(R"({"t":"new-session","id":"s1","seq":3,"metadata":"bWV0YQ==","metadataVersion":2,
        "agentStateVersion":0,"active":true,"activeAt":5,"createdAt":1,"updatedAt":2})");
}

// The machine's id travels under machineId here, and the new-machine case expects to find it as
// the id of the decoded machine.
json machineBody() {
    return json::parse(
        R"({"t":"new-machine","machineId":"m1","seq":7,"metadata":"bWV0YQ==","metadataVersion":4,
        "daemonStateVersion":2,"active":false,"activeAt":5,"createdAt":1,"updatedAt":2})");
}

// Wraps a body in the outer object of an update. The id, seq and createdAt must stay equal to
// those in expectedEnvelope, or the envelope checks fail. The body may be any JSON value, which
// lets one case pass a plain string.
json update(json body) {
    return json{{"id", "u1"}, {"seq", 42}, {"createdAt", 1700000000000}, {"body", std::move(body)}};
}

// A complete usage payload. Its nested tokens object lets a case remove a key one level down and
// check that the failure reaches the whole event.
json usage() {
    return json::parse(R"({"type":"usage","id":"u1","key":"claude","timestamp":1700000000000,
        "tokens":{"total":30,"input":10,"output":20,"cache_creation":0,"cache_read":2},
        "cost":{"total":0.25,"input":0.1,"output":0.15}})");
}

// Takes the value by copy, so the caller's payload stays intact for the next case. Assigning
// through a JSON pointer replaces an existing member or creates a missing one; the machine case
// uses the latter to add "/id".
json with(json value, const char* pointer, const json& replacement) {
    value[json::json_pointer(pointer)] = replacement;
    return value;
}

// Splits the pointer into container and key: "/tokens/cache_read" erases "cache_read" from the
// object at "/tokens", and "/type" erases from the root. The container must be an object, because
// erasing by key throws on other JSON types. Erasing a key that is not there changes nothing.
json without(json value, const char* pointer) {
    const json::json_pointer at(pointer);
    value[at.parent_pointer()].erase(at.back());
    return value;
}

const RealtimeUpdateEnvelope expectedEnvelope("u1", 42, 1700000000000);

// The raw object of an Unknown event.
const JsonValue::Object& rawOf(const RealtimeEvent& event) {
    // Other kinds get a static empty object, because a reference to a local one would dangle. A
    // caller then sees missing keys instead of dereferencing null.
    static const JsonValue::Object none;
    const auto* unknown = event.as<RealtimeEvent::Unknown>();
    return unknown ? unknown->raw->raw() : none;
}

// One row of a table. An empty payload and a payload holding JSON null are different inputs: the
// first reaches the decoder as a null pointer, the second as a pointer to a null value. A row
// without a check leaves the function empty, and the loop skips it.
struct Case {
    const char* name;
    std::optional<json> payload; // none: the event carried no data item
    Kind kind;
    std::function<void(const RealtimeEvent&)> check = {};
};

// Runs each row through one decoder function. The eventName argument is the text that the decoder
// is expected to write into unknown events, so it must match the function passed in.
void runCases(const std::vector<Case>& cases, RealtimeEvent (*decode)(const json*), const char* eventName) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RealtimeEvent event = decode(c.payload ? &*c.payload : nullptr);
        // The checks dereference the result of as() without testing it, so a wrong kind has to
        // stop here. The assertion returns from this function, which means the rows after a
        // mismatch do not run. The casts to int make a failure print numbers.
        ASSERT_EQ(int(event.kind()), int(c.kind));
        if (c.kind == Kind::unknown) {
            // An unknown event keeps the payload whole, plus its event name.
            const JsonValue::Object& raw = rawOf(event);
            ASSERT_TRUE(raw.count("eventName"));
            EXPECT_EQ(raw.at("eventName"), JsonValue(eventName));
            if (c.payload && c.payload->is_object()) {
                JsonValue::Object expected = *JsonValue::fromJson(*c.payload).objectValue();
                // The decoder's name wins over a key of the same name in the payload: the row that
                // sends "eventName":"mine" must come back with "update". A plain insert would keep
                // "mine" and make the expectation wrong.
                expected.insert_or_assign("eventName", JsonValue(eventName));
                EXPECT_EQ(JsonValue(raw), JsonValue(expected));
            } else {
                // A payload that is not an object has no keys to merge with, so it is stored whole
                // under "value" beside "eventName", which makes two entries. A missing data item
                // is stored as null, the same as an explicit null.
                EXPECT_EQ(raw.size(), 2u);
                EXPECT_EQ(raw.at("value"), c.payload ? JsonValue::fromJson(*c.payload) : JsonValue());
            }
        }
        if (c.check)
            c.check(event);
    }
}

} // namespace

// The text in "t" selects the event, and it must match exactly, capitals included. A missing or
// mistyped required field makes the event unknown instead of raising an error. The optional parts
// of update-session and update-machine are more lenient: a bad part reads as absent and the event
// keeps its kind.
TEST(RealtimeEventDecoder, UpdatePayloads) {
    const std::vector<Case> cases = {
        {"new-message", update(json{{"t", "new-message"}, {"sid", "s1"}, {"message", message()}}),
         Kind::newMessage,
         [](const RealtimeEvent& e) {
             const auto* m = e.as<RealtimeEvent::NewMessage>();
             EXPECT_EQ(m->envelope, expectedEnvelope);
             EXPECT_EQ(m->sessionId, "s1");
             // Compares with what SessionMessage::fromJson makes of the same JSON, so this row
             // proves that the message is passed on, not how its single fields are read.
             EXPECT_EQ(m->message, SessionMessage::fromJson(message()));
         }},
        {"new-message without sid", update(json{{"t", "new-message"}, {"message", message()}}),
         Kind::unknown},
        {"new-message with a numeric sid",
         update(json{{"t", "new-message"}, {"sid", 1}, {"message", message()}}), Kind::unknown},
        {"new-message whose message lacks content",
         update(json{{"t", "new-message"}, {"sid", "s1"}, {"message", without(message(), "/content")}}),
         Kind::unknown},
        {"new-message without message", update(json{{"t", "new-message"}, {"sid", "s1"}}), Kind::unknown},
        {"New-Message in capitals", update(json{{"t", "New-Message"}, {"sid", "s1"}, {"message", message()}}),
         Kind::unknown},
        {"new-session", update(sessionBody()), Kind::newSession,
         [](const RealtimeEvent& e) {
             const auto* s = e.as<RealtimeEvent::NewSession>();
             EXPECT_EQ(s->envelope, expectedEnvelope);
             EXPECT_EQ(s->snapshot.session().id, "s1");
             EXPECT_FALSE(s->snapshot.session().agentState.has_value());
         }},
        {"new-session without top-level createdAt", without(update(sessionBody()), "/createdAt"),
         Kind::unknown},
        {"new-session with a fractional envelope seq", with(update(sessionBody()), "/seq", 1.5),
         Kind::unknown},
        {"new-session body lacking metadata", update(without(sessionBody(), "/metadata")), Kind::unknown},
        {"update-session with a malformed metadata value",
         update(json{{"t", "update-session"},
                     {"id", "s1"},
                     {"metadata", {{"value", "bQ=="}}},
                     {"agentState", {{"value", "YQ=="}, {"version", 3}}}}),
         Kind::updateSession,
         [](const RealtimeEvent& e) {
             // The metadata object has no version and is dropped, while the complete agentState
             // beside it is still read. One bad part must not take the other with it.
             const auto* u = e.as<RealtimeEvent::UpdateSession>();
             EXPECT_EQ(u->id, "s1");
             EXPECT_FALSE(u->metadata.has_value());
             EXPECT_EQ(u->agentState, RealtimeEncryptedValue(QString("YQ=="), 3));
         }},
        {"update-session with non-object parts",
         update(json{{"t", "update-session"}, {"id", "s1"}, {"metadata", "bQ=="}, {"agentState", nullptr}}),
         Kind::updateSession,
         [](const RealtimeEvent& e) {
             // A bare string and a null both count as absent. The session id is found under "id"
             // in this event, but under "sid" in new-message and delete-session; the neighbouring
             // rows swap the two keys and expect unknown.
             const auto* u = e.as<RealtimeEvent::UpdateSession>();
             EXPECT_FALSE(u->metadata || u->agentState);
         }},
        {"update-session with the id under sid", update(json{{"t", "update-session"}, {"sid", "s1"}}),
         Kind::unknown},
        {"delete-session", update(json{{"t", "delete-session"}, {"sid", "s1"}}), Kind::deleteSession,
         [](const RealtimeEvent& e) {
             EXPECT_EQ(e.as<RealtimeEvent::DeleteSession>()->sessionId, "s1");
         }},
        {"delete-session with the id under id", update(json{{"t", "delete-session"}, {"id", "s1"}}),
         Kind::unknown},
        {"new-machine", update(machineBody()), Kind::newMachine,
         [](const RealtimeEvent& e) {
             EXPECT_EQ(e.as<RealtimeEvent::NewMachine>()->snapshot.machine().id, "m1");
         }},
        {"new-machine with id instead of machineId",
         update(with(without(machineBody(), "/machineId"), "/id", "m1")), Kind::unknown},
        {"update-machine with loose optional parts",
         update(json{{"t", "update-machine"},
                     {"machineId", "m1"},
                     {"daemonState", {{"value", "ZA=="}, {"version", 2}}},
                     {"metadata", {{"version", "2"}}},
                     {"active", "yes"},
                     {"activeAt", 12.7}}),
         Kind::updateMachine,
         [](const RealtimeEvent& e) {
             // Each loose part is judged alone. The version "2" is text, so metadata is dropped,
             // and "yes" is no boolean, so active is dropped. The fraction in activeAt 12.7 is cut
             // off, giving 12.
             const auto* u = e.as<RealtimeEvent::UpdateMachine>();
             EXPECT_EQ(u->machineId, "m1");
             EXPECT_FALSE(u->metadata.has_value());
             EXPECT_EQ(u->daemonState, RealtimeEncryptedValue(QString("ZA=="), 2));
             EXPECT_FALSE(u->active.has_value());
             EXPECT_EQ(u->activeAt, 12);
         }},
        {"update-machine with activeAt out of range",
         update(json{{"t", "update-machine"}, {"machineId", "m1"}, {"active", true}, {"activeAt", 1e30}}),
         Kind::updateMachine,
         [](const RealtimeEvent& e) {
             // 1e30 is far above the largest 64-bit integer, about 9.2e18, so activeAt reads as
             // absent instead of being cast. The valid active flag survives.
             const auto* u = e.as<RealtimeEvent::UpdateMachine>();
             EXPECT_EQ(u->active, true);
             EXPECT_FALSE(u->activeAt.has_value());
         }},
        {"update-machine without machineId", update(json{{"t", "update-machine"}, {"id", "m1"}}),
         Kind::unknown},
        {"delete-machine", update(json{{"t", "delete-machine"}, {"machineId", "m1"}}), Kind::deleteMachine,
         [](const RealtimeEvent& e) {
             EXPECT_EQ(e.as<RealtimeEvent::DeleteMachine>()->machineId, "m1");
         }},
        {"update-account", update(json{{"t", "update-account"}, {"id", "a1"}, {"firstName", "Ada"}}),
         Kind::updateAccount,
         [](const RealtimeEvent& e) {
             // Account updates are stricter than session updates: in the next row, settings
             // without a version make the whole event unknown instead of just dropping the
             // settings.
             EXPECT_EQ(e.as<RealtimeEvent::UpdateAccount>()->update.firstName(), "Ada");
         }},
        {"update-account with broken settings",
         update(json{{"t", "update-account"}, {"id", "a1"}, {"settings", {{"value", "x"}}}}), Kind::unknown},
        {"unknown t", update(json{{"t", "new-artifact"}, {"id", "x"}}), Kind::unknown},
        {"t that is not a string", update(json{{"t", 1}}), Kind::unknown},
        {"body that is not an object", update(json("new-message")), Kind::unknown},
        {"no body", json{{"id", "u1"}, {"seq", 1}, {"createdAt", 1}}, Kind::unknown},
        {"payload with its own eventName",
         json{{"eventName", "mine"}, {"body", {{"t", "nope"}}}, {"extra", {1, 2.5, nullptr}}}, Kind::unknown},
        {"no data item", std::nullopt, Kind::unknown},
        {"an array", json{1, "two", nullptr}, Kind::unknown},
        {"a string", json("update"), Kind::unknown},
        {"null", json(), Kind::unknown},
        {"a number beyond int64 kept raw", json{{"big", 18446744073709551615ULL}}, Kind::unknown},
    };
    // The function also has an overload for a list of items. The parameter type of runCases picks
    // the one that takes a pointer.
    runCases(cases, &RealtimeEventDecoder::update, "update");
}

// These payloads have no envelope and name their event under "type" instead of "t". Here activeAt
// is required, so text or a value out of range makes the event unknown, where update-machine would
// only drop the field.
TEST(RealtimeEventDecoder, EphemeralPayloads) {
    const json activity = {
        {"type", "activity"}, {"id", "s1"}, {"active", true}, {"activeAt", 99}, {"thinking", false}};
    const json machineActivity = {
        {"type", "machine-activity"}, {"id", "m1"}, {"active", false}, {"activeAt", 7.9}};
    const std::vector<Case> cases = {
        {"activity", activity, Kind::activity,
         [](const RealtimeEvent& e) {
             const auto* a = e.as<RealtimeEvent::Activity>();
             EXPECT_EQ(a->sessionId, "s1");
             EXPECT_TRUE(a->active);
             EXPECT_EQ(a->activeAt, 99);
             EXPECT_FALSE(a->thinking);
         }},
        {"activity without thinking", without(activity, "/thinking"), Kind::unknown},
        {"activity with activeAt as text", with(activity, "/activeAt", "99"), Kind::unknown},
        {"activity with activeAt out of range", with(activity, "/activeAt", 1e30), Kind::unknown},
        {"activity with a numeric id", with(activity, "/id", 1), Kind::unknown},
        {"activity with active as a number", with(activity, "/active", 1), Kind::unknown},
        {"machine-activity", machineActivity, Kind::machineActivity,
         [](const RealtimeEvent& e) {
             // A fraction is accepted for activeAt and cut off, 7.9 giving 7. The seq of an update
             // envelope is stricter: 1.5 there makes the event unknown.
             const auto* a = e.as<RealtimeEvent::MachineActivity>();
             EXPECT_EQ(a->machineId, "m1");
             EXPECT_EQ(a->activeAt, 7);
         }},
        {"machine-activity without active", without(machineActivity, "/active"), Kind::unknown},
        {"usage", usage(), Kind::usage,
         [](const RealtimeEvent& e) {
             EXPECT_EQ(e.as<RealtimeEvent::Usage>()->usage.key(), "claude");
         }},
        {"usage whose tokens lack cache_read", without(usage(), "/tokens/cache_read"), Kind::unknown},
        {"session-event",
         json::parse(R"({"type":"session-event","sessionId":"s1","kind":"question","title":"t",
            "body":"b","timestamp":1})"),
         Kind::sessionEvent,
         [](const RealtimeEvent& e) {
             // The kind text must be one the enum knows. The next row sends "idle" and expects the
             // whole event to become unknown.
             EXPECT_EQ(e.as<RealtimeEvent::SessionEvent>()->event.kind(), RealtimeSessionEventKind::question);
         }},
        {"session-event of an unknown kind",
         json::parse(R"({"type":"session-event","sessionId":"s1","kind":"idle",
            "title":"t","body":"b","timestamp":1})"),
         Kind::unknown},
        {"Activity in capitals", with(activity, "/type", "Activity"), Kind::unknown},
        {"no type", without(activity, "/type"), Kind::unknown},
        {"no data item", std::nullopt, Kind::unknown},
        {"an array", json::array({activity}), Kind::unknown},
    };
    // The last row wraps a valid activity in an array. This form does not unwrap it, so the array
    // ends up under "value" of an unknown event.
    runCases(cases, &RealtimeEventDecoder::ephemeral, "ephemeral");
}

// The item-list form decodes the first item, or reads an empty list as no item.
TEST(RealtimeEventDecoder, DecodesTheFirstItemOfAnEvent) {
    // The second item is a plain string that would decode as unknown, so the expected kind can
    // only come from the first.
    const std::vector<json> items = {update(json{{"t", "delete-session"}, {"sid", "s1"}}), json("ignored")};
    EXPECT_EQ(RealtimeEventDecoder::update(items).kind(), Kind::deleteSession);
    const RealtimeEvent none = RealtimeEventDecoder::ephemeral(std::vector<json>{});
    // For another kind rawOf returns an empty object, and the lookups below would then fail on
    // missing keys, so the test stops here first.
    ASSERT_EQ(none.kind(), Kind::unknown);
    EXPECT_EQ(rawOf(none).at("eventName"), JsonValue("ephemeral"));
    EXPECT_TRUE(rawOf(none).at("value").isNull());
}
