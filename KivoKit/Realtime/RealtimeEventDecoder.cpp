/*
 * Sorts a push by its discriminator text and builds the event case that text names. The two entry
 * points at the end check the payload's shape first, then hand over to decodeUpdate or
 * decodeEphemeral, which read the case's members and signal a failure by throwing DecodingError or
 * Unrecognised. The entry points catch both and fall back to `unknown`, which copies the untouched
 * payload. An update is told apart by "t" inside its "body", an ephemeral by "type" at the top
 * level.
 */
#include "KivoKit/Realtime/RealtimeEventDecoder.h"

#include "KivoKit/Support/JsonNumbers.h"

#include <string_view>

namespace KivoKit::RealtimeEventDecoder {

namespace {

using json = nlohmann::json;

// A member of an object, or nullptr when it is missing (JSON null is returned as a value).
const json* member(const json& object, std::string_view key) {
    // A value that is not an object gives end() here too, hence nullptr. The pointer leads into
    // `object`, so it must not outlive the payload.
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The type is tested before get_ref, which throws on a mismatch; missing, null and non-text
// members all give nullptr.
const std::string* stringMember(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// No conversion from numbers or text: 1 and "true" count as absent, just like a missing key.
std::optional<bool> boolMember(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (value && value->is_boolean())
        return value->get<bool>();
    return std::nullopt;
}

// A fraction is cut toward zero, so 12.7 gives 12; a missing member and a value without a 64-bit
// integer form both give nullopt.
std::optional<std::int64_t> int64Member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value ? JsonNumbers::truncatedInt64(*value) : std::nullopt;
}

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// A record that a malformed value leaves absent instead of failing the event.
std::optional<RealtimeEncryptedValue> encryptedValueIfPresent(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (!value || value->is_null())
        return std::nullopt;
    // {"value": null, "version": 4} still gives a record, one without a value; that differs from
    // the nullopt of a missing or malformed member. A receiver cannot tell those last two apart.
    try {
        return RealtimeEncryptedValue::fromJson(*value);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

// Copies the payload into a JsonValue object, so the event does not depend on the JSON it was read
// from. A null `payload` is kept as a default JsonValue under "value".
RealtimeEvent unknown(const char* eventName, const json* payload) {
    JsonValue::Object raw;
    try {
        if (payload && payload->is_object()) {
            for (auto it = payload->begin(); it != payload->end(); ++it)
                raw.emplace(it.key(), JsonValue::fromJson(it.value()));
        } else {
            raw.emplace("value", payload ? JsonValue::fromJson(*payload) : JsonValue());
        }
    } catch (const UnsupportedJsonValue&) {
        // Only a value built by hand can be deeper than the parser allows; keep the name at least.
        raw.clear();
        // The failure can come after some members were already copied, so the map is cleared first
        // and the event never holds half a payload.
        raw.emplace("value", JsonValue());
    }
    // Done last and with overwriting: a payload that has its own "eventName" member loses it to
    // the real name, where emplace would have kept the payload's.
    raw.insert_or_assign("eventName", JsonValue(eventName));
    return RealtimeEvent::Unknown{std::make_shared<const RealtimeUnknownPayload>(std::move(raw))};
}

// Thrown inside the decoder when a required key is missing or mistyped; it only decides `Unknown`.
struct Unrecognised {};

// An empty text passes, as the check covers presence and type. The reference points into `object`,
// so callers copy it with `text` for the event.
const std::string& requiredString(const json& object, std::string_view key) {
    if (const std::string* value = stringMember(object, key))
        return *value;
    throw Unrecognised();
}

// Expects `payload` and `body` to be objects and `t` to come from `body`; `update` has checked
// this.
RealtimeEvent decodeUpdate(const json& payload, const json& body, const std::string& t) {
    // The envelope is read before `t` is looked at, so a bad "id", "seq" or "createdAt" at the top
    // level makes the push `Unknown` however good its body is.
    RealtimeUpdateEnvelope envelope = RealtimeUpdateEnvelope::fromJson(payload);
    if (t == "new-message") {
        QString sessionId = text(requiredString(body, "sid"));
        const json* message = member(body, "message");
        if (!message)
            throw Unrecognised();
        // SessionMessage::fromJson may throw after the envelope was moved from; nothing is lost,
        // since `unknown` works from the payload itself.
        return RealtimeEvent::NewMessage{std::move(envelope), std::move(sessionId),
                                         SessionMessage::fromJson(*message)};
    }
    if (t == "new-session")
        return RealtimeEvent::NewSession{std::move(envelope), RealtimeSessionSnapshot::fromJson(body)};
    // "id" alone is enough: {"t": "update-session", "id": "s1"} gives an event with both values
    // absent, and one malformed value does not cost the other.
    if (t == "update-session")
        return RealtimeEvent::UpdateSession{std::move(envelope), text(requiredString(body, "id")),
                                            encryptedValueIfPresent(body, "metadata"),
                                            encryptedValueIfPresent(body, "agentState")};
    if (t == "delete-session")
        return RealtimeEvent::DeleteSession{std::move(envelope), text(requiredString(body, "sid"))};
    if (t == "new-machine")
        return RealtimeEvent::NewMachine{std::move(envelope), RealtimeMachineSnapshot::fromJson(body)};
    // All but "machineId" is optional, so "active": 1 leaves `active` absent and keeps the rest of
    // the update, unlike the activity pushes below, which are rejected for it.
    if (t == "update-machine")
        return RealtimeEvent::UpdateMachine{std::move(envelope),
                                            text(requiredString(body, "machineId")),
                                            encryptedValueIfPresent(body, "metadata"),
                                            encryptedValueIfPresent(body, "daemonState"),
                                            boolMember(body, "active"),
                                            int64Member(body, "activeAt")};
    if (t == "delete-machine")
        return RealtimeEvent::DeleteMachine{std::move(envelope), text(requiredString(body, "machineId"))};
    if (t == "update-account")
        return RealtimeEvent::UpdateAccount{std::move(envelope), RealtimeAccountUpdate::fromJson(body)};
    throw Unrecognised();
}

// These pushes have no envelope; the members are read straight from the payload's top level.
RealtimeEvent decodeEphemeral(const json& payload, const std::string& type) {
    if (type == "activity") {
        const std::string& id = requiredString(payload, "id");
        const auto active = boolMember(payload, "active");
        const auto activeAt = int64Member(payload, "activeAt");
        const auto thinking = boolMember(payload, "thinking");
        // Tests that the members were present and well typed, not what they say: "active": false
        // passes, a missing "active" does not.
        if (!active || !activeAt || !thinking)
            throw Unrecognised();
        return RealtimeEvent::Activity{text(id), *active, *activeAt, *thinking};
    }
    if (type == "usage")
        return RealtimeEvent::Usage{RealtimeUsage::fromJson(payload)};
    // As for "activity", but about a machine and without "thinking", which is neither needed nor
    // read.
    if (type == "machine-activity") {
        const std::string& id = requiredString(payload, "id");
        const auto active = boolMember(payload, "active");
        const auto activeAt = int64Member(payload, "activeAt");
        if (!active || !activeAt)
            throw Unrecognised();
        return RealtimeEvent::MachineActivity{text(id), *active, *activeAt};
    }
    if (type == "session-event")
        return RealtimeEvent::SessionEvent{RealtimeSessionEvent::fromJson(payload)};
    throw Unrecognised();
}

} // namespace

// The shape checks run in order, each making the next lookup meaningful: payload, then "body",
// then the text "t".
RealtimeEvent update(const json* payload) {
    constexpr const char* name = "update";
    if (!payload || !payload->is_object())
        return unknown(name, payload);
    const json* body = member(*payload, "body");
    if (!body || !body->is_object())
        return unknown(name, payload);
    const std::string* t = stringMember(*body, "t");
    if (!t)
        return unknown(name, payload);
    // Both handlers are empty on purpose of control flow: a caught failure drops through to the
    // return below, which still has the full payload.
    try {
        return decodeUpdate(*payload, *body, *t);
    } catch (const DecodingError&) {
    } catch (const Unrecognised&) {
    }
    return unknown(name, payload);
}

// Same path as `update`, with one level less: "type" sits beside the data.
RealtimeEvent ephemeral(const json* payload) {
    constexpr const char* name = "ephemeral";
    if (!payload || !payload->is_object())
        return unknown(name, payload);
    const std::string* type = stringMember(*payload, "type");
    if (!type)
        return unknown(name, payload);
    try {
        return decodeEphemeral(*payload, *type);
    } catch (const DecodingError&) {
    } catch (const Unrecognised&) {
    }
    return unknown(name, payload);
}

} // namespace KivoKit::RealtimeEventDecoder
