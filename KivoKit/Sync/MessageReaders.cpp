/*
 * Turns a decrypted session message into what a timeline shows: a role, a preview text and whether
 * a turn started or ended. The plaintext readers each parse their input afresh, while open()
 * decrypts, parses once and runs the same helpers on that one object. It fills the timeline line
 * and the raw chat message side by side, with fallback values where decryption or parsing fails.
 */
#include "KivoKit/Sync/MessageReaders.h"

#include "KivoKit/Support/JsonValue.h"

#include <string_view>

namespace KivoKit::MessageReaders {

namespace {

// Three stages of fallback: the first text stands for a message that could not be decrypted, the
// second for plaintext that is not a JSON object, the third for an object in which no preview text
// was found.
const QString placeholderText = QStringLiteral("无法解密");
const QString unparsableText = QStringLiteral("无法解析的消息");
const QString genericText = QStringLiteral("消息");

// Only an object is the JSON these readers want; a bare scalar at the top level counts as not JSON.
std::optional<JsonValue> parseObject(const QByteArray& bytes) {
    try {
        JsonValue value = JsonValue::parse(std::string_view(bytes.constData(), std::size_t(bytes.size())));
        if (value.isObject())
            return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The result points into `object` and is valid only while that object lives unchanged. A value
// that is not an object gives null, just as an absent key does, so lookups can be chained without
// a type check.
const JsonValue* member(const JsonValue& object, std::string_view key) {
    const JsonValue::Object* members = object.objectValue();
    if (!members)
        return nullptr;
    const auto it = members->find(key);
    return it == members->end() ? nullptr : &it->second;
}

const std::string* stringMember(const JsonValue& object, std::string_view key) {
    const JsonValue* value = member(object, key);
    return value ? value->stringValue() : nullptr;
}

const JsonValue* objectMember(const JsonValue& object, std::string_view key) {
    const JsonValue* value = member(object, key);
    return value && value->isObject() ? value : nullptr;
}

QString text(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

// A missing or non-string role counts as undecryptable, whereas a role string that
// timelineRoleFromRaw() does not know becomes session.
TimelineRole roleOf(const JsonValue& object) {
    const std::string* role = stringMember(object, "role");
    if (!role)
        return TimelineRole::undecryptable;
    return timelineRoleFromRaw(text(*role)).value_or(TimelineRole::session);
}

// Takes the first string found in content.text, data.message, data.output and data.ev.text, in
// that order. A member of another type is passed over, and an empty string still counts as found.
QString previewOf(const JsonValue& object) {
    const JsonValue* content = objectMember(object, "content");
    if (!content)
        return genericText;
    if (const std::string* found = stringMember(*content, "text"))
        return text(*found);
    const JsonValue* data = objectMember(*content, "data");
    if (!data)
        return genericText;
    for (const char* key : {"message", "output"}) {
        if (const std::string* found = stringMember(*data, key))
            return text(*found);
    }
    if (const JsonValue* event = objectMember(*data, "ev")) {
        if (const std::string* found = stringMember(*event, "text"))
            return text(*found);
    }
    return genericText;
}

std::optional<bool> thinkingOf(const JsonValue& object) {
    const JsonValue* content = objectMember(object, "content");
    if (!content)
        return std::nullopt;
    const std::string* type = stringMember(*content, "type");
    const JsonValue* data = member(*content, "data");
    const std::string* dataType = data ? stringMember(*data, "type") : nullptr;
    const JsonValue* event = data ? member(*data, "ev") : nullptr;
    const std::string* eventKind = event ? stringMember(*event, "t") : nullptr;

    // The data type counts only under these two content types: type "codex" with data type
    // "turn_aborted" gives false. The event kind further down is accepted whatever the content
    // type is, and is reached when this test decides nothing.
    if (type && (*type == "acp" || *type == "codex") && dataType) {
        if (*dataType == "task_started")
            return true;
        if (*dataType == "task_complete" || *dataType == "turn_aborted")
            return false;
    }
    if (eventKind && *eventKind == "turn-start")
        return true;
    if (eventKind && *eventKind == "turn-end")
        return false;
    return std::nullopt;
}

} // namespace

TimelineRole role(const QByteArray& plaintext) {
    const auto object = parseObject(plaintext);
    return object ? roleOf(*object) : TimelineRole::undecryptable;
}

QString preview(const QByteArray& plaintext) {
    const auto object = parseObject(plaintext);
    return object ? previewOf(*object) : unparsableText;
}

// An empty result means that the message says nothing about a turn, or could not be parsed; it
// must not be read as false.
std::optional<bool> lifecycleThinking(const QByteArray& plaintext) {
    const auto object = parseObject(plaintext);
    return object ? thinkingOf(*object) : std::nullopt;
}

OpenedMessage open(const SessionMessage& message, const SessionCrypto& crypto) {
    OpenedMessage opened;
    TimelineMessage& line = opened.line;
    line.id = message.id;
    line.seq = message.seq;
    line.localId = message.localId;
    line.createdAt = message.createdAt;
    line.deliveryState = MessageDeliveryState::delivered;
    RawChatMessage& chat = opened.chat;
    chat.id = message.id.toStdString();
    chat.seq = message.seq;
    if (message.localId)
        chat.localId = message.localId->toStdString();
    chat.createdAt = message.createdAt;
    // Stands until a role string is found in the opened object, so both early returns leave it in
    // place.
    chat.role = "undecryptable";

    std::optional<JsonValue> object;
    try {
        // parseObject() turns parse errors into an empty result itself, so the catch below is for
        // failures of decryptMessage().
        object = parseObject(crypto.decryptMessage(message));
    } catch (const std::exception&) {
        // Not encrypted, not Base64 or not opened.
        line.role = TimelineRole::undecryptable;
        line.text = placeholderText;
        line.isEncryptedPlaceholder = true;
        return opened;
    }
    // Decryption worked here, so the line gets the unparsable text and is not marked as an
    // encrypted placeholder.
    if (!object) {
        line.role = TimelineRole::undecryptable;
        line.text = unparsableText;
        return opened;
    }
    line.role = roleOf(*object);
    line.text = previewOf(*object);
    opened.thinking = thinkingOf(*object);
    // Last, since it takes the content out of the object.
    if (const std::string* role = stringMember(*object, "role")) {
        // Keeps the role as written, even one that line.role reduced to session. Without a role
        // string, chat keeps its default role and gets no content, although the line may still
        // show a preview.
        chat.role = *role;
        // objectValue() is not null here, because parseObject() returns nothing but objects.
        JsonValue::Object& members = *object->objectValue();
        if (const auto content = members.find("content"); content != members.end())
            chat.content = std::move(content->second);
    }
    return opened;
}

} // namespace KivoKit::MessageReaders
