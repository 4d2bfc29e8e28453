#include "KivoKit/Sync/MessageReaders.h"

#include "KivoKit/Support/JsonValue.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace KivoKit::MessageReaders {

namespace {

const QString placeholderText = QStringLiteral("无法解密");
const QString unparsableText = QStringLiteral("无法解析的消息");
const QString genericText = QStringLiteral("消息");

// Only an object is the JSON these readers want; a bare scalar at the top level counts as not JSON.
std::optional<nlohmann::json> parseObject(const QByteArray& bytes) {
    try {
        nlohmann::json json =
            parseJsonWithDepthLimit(std::string_view(bytes.constData(), size_t(bytes.size())));
        if (json.is_object())
            return json;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* stringMember(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const nlohmann::json* objectMember(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = member(object, key);
    return value && value->is_object() ? value : nullptr;
}

TimelineRole roleOf(const nlohmann::json& object) {
    const std::string* role = stringMember(object, "role");
    if (!role)
        return TimelineRole::undecryptable;
    return timelineRoleFromRaw(QString::fromStdString(*role)).value_or(TimelineRole::session);
}

QString previewOf(const nlohmann::json& object) {
    const nlohmann::json* content = objectMember(object, "content");
    if (!content)
        return genericText;
    if (const std::string* text = stringMember(*content, "text"))
        return QString::fromStdString(*text);
    const nlohmann::json* data = objectMember(*content, "data");
    if (!data)
        return genericText;
    for (const char* key : {"message", "output"}) {
        if (const std::string* text = stringMember(*data, key))
            return QString::fromStdString(*text);
    }
    if (const nlohmann::json* event = objectMember(*data, "ev")) {
        if (const std::string* text = stringMember(*event, "text"))
            return QString::fromStdString(*text);
    }
    return genericText;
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

std::optional<bool> lifecycleThinking(const QByteArray& plaintext) {
    const auto object = parseObject(plaintext);
    if (!object)
        return std::nullopt;
    const nlohmann::json* content = objectMember(*object, "content");
    if (!content)
        return std::nullopt;
    const std::string* type = stringMember(*content, "type");
    const nlohmann::json* data = member(*content, "data");
    const std::string* dataType = data ? stringMember(*data, "type") : nullptr;
    const nlohmann::json* event = data ? member(*data, "ev") : nullptr;
    const std::string* eventKind = event ? stringMember(*event, "t") : nullptr;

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

TimelineMessage timelineLine(const SessionMessage& message, const SessionCrypto& crypto) {
    TimelineMessage line;
    line.id = message.id;
    line.seq = message.seq;
    line.localId = message.localId;
    line.createdAt = message.createdAt;
    line.deliveryState = MessageDeliveryState::delivered;
    std::optional<nlohmann::json> object;
    try {
        const QByteArray plaintext = crypto.decryptMessage(message);
        // Read once for both fields: an open from the cache converts every message.
        object = parseObject(plaintext);
        if (!object) {
            line.role = TimelineRole::undecryptable;
            line.text = unparsableText;
            return line;
        }
    } catch (const std::exception&) {
        line.role = TimelineRole::undecryptable;
        line.text = placeholderText;
        line.isEncryptedPlaceholder = true;
        return line;
    }
    line.role = roleOf(*object);
    line.text = previewOf(*object);
    return line;
}

RawChatMessage rawChatMessage(const SessionMessage& message, const SessionCrypto& crypto) {
    RawChatMessage raw;
    raw.id = message.id.toStdString();
    raw.seq = message.seq;
    if (message.localId)
        raw.localId = message.localId->toStdString();
    raw.createdAt = message.createdAt;
    raw.role = "undecryptable";
    try {
        const QByteArray plaintext = crypto.decryptMessage(message);
        JsonValue value = JsonValue::parse(std::string_view(plaintext.constData(), size_t(plaintext.size())));
        JsonValue::Object* object = value.objectValue();
        if (!object)
            return raw;
        const auto role = object->find("role");
        if (role == object->end() || !role->second.isString())
            return raw;
        raw.role = *role->second.stringValue();
        if (const auto content = object->find("content"); content != object->end())
            raw.content = std::move(content->second);
    } catch (const std::exception&) {
        // Not encrypted, not Base64, not opened or not JSON: an undecryptable message.
    }
    return raw;
}

} // namespace KivoKit::MessageReaders
