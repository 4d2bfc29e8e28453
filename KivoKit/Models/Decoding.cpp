/*
 * Parses JSON bytes into nlohmann values, reads those strictly into Qt and standard types, and
 * writes them back as bytes. ObjectReader looks a key up and hands the value with its extended
 * path to a free reader function, which returns the typed value or throws a DecodingError naming
 * that path. Optional members drop out before the reader runs when they are missing or null;
 * required ones let null through, so the reader reports it. In the other direction ObjectWriter
 * gathers members and dump turns the finished value into text.
 */
#include "KivoKit/Models/Decoding.h"

#include "KivoKit/Support/JsonNumbers.h"

#include <cmath>

namespace KivoKit {

namespace {

// Gives "typeMismatch at a.b: text" for the path "a.b", and "typeMismatch: text" for the empty
// path of the top level.
std::string composeMessage(DecodingError::Kind kind, const CodingPath& path, const std::string& description) {
    std::string message = kindName(kind);
    if (!path.empty())
        message += " at " + path;
    message += ": " + description;
    return message;
}

nlohmann::json parse(const QByteArray& bytes) {
    try {
        // Deep nesting is refused here, so the recursive readers below stay safe.
        return parseJsonWithDepthLimit(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                                       Json::maxNestingDepth);
    } catch (const nlohmann::json::exception& error) {
        // parse_error (too deep included), and out_of_range for a number beyond a double's range such as
        // 1e999.
        throw DecodingError(DecodingError::Kind::invalidJSON, {},
                            std::string("The given data was not valid JSON. ") + error.what());
    }
}

// Null is tested before the type, so a null where a value is needed reports valueNotFound and
// every other wrong type reports typeMismatch.
[[noreturn]] void mismatch(const CodingPath& path, const char* expected, const nlohmann::json& value) {
    if (value.is_null())
        throw DecodingError(DecodingError::Kind::valueNotFound, path,
                            std::string("Expected ") + expected + " value but found null instead.");
    throw DecodingError(DecodingError::Kind::typeMismatch, path,
                        std::string("Expected to decode ") + expected + " but found " +
                            Json::describeType(value) + " instead.");
}

} // namespace

// The message is built from the members because the parameters have been moved from by then. This
// relies on m_message being declared after the other three, since members are initialised in
// declaration order.
DecodingError::DecodingError(Kind kind_, CodingPath path, std::string description_)
    : kind(kind_), codingPath(std::move(path)), description(std::move(description_)),
      m_message(composeMessage(kind, codingPath, description)) {}

const char* kindName(DecodingError::Kind kind) {
    switch (kind) {
    case DecodingError::Kind::invalidJSON:
        return "invalidJSON";
    case DecodingError::Kind::keyNotFound:
        return "keyNotFound";
    case DecodingError::Kind::valueNotFound:
        return "valueNotFound";
    case DecodingError::Kind::typeMismatch:
        return "typeMismatch";
    case DecodingError::Kind::dataCorrupted:
        return "dataCorrupted";
    }
    return "unknown";
}

namespace Json {

nlohmann::json parseDocument(const QByteArray& bytes) {
    nlohmann::json json = parse(bytes);
    // A bare 42 or null parses without error, so the top level needs its own test; parseFragment
    // leaves it out.
    if (!json.is_object() && !json.is_array())
        throw DecodingError(DecodingError::Kind::invalidJSON, {},
                            "The given data was not valid JSON. The top level is not an object or an array.");
    return json;
}

nlohmann::json parseFragment(const QByteArray& bytes) {
    return parse(bytes);
}

QByteArray dump(const nlohmann::json& json) {
    // nlohmann writes a non-finite double as null without a word; refuse it instead.
    std::vector<const nlohmann::json*> pending{&json};
    // Visits every nested value with an explicit list instead of recursion. The pointers refer
    // into the caller's value, which stays unchanged during the walk.
    while (!pending.empty()) {
        const nlohmann::json* value = pending.back();
        pending.pop_back();
        if (value->is_number_float() && !std::isfinite(value->get<double>()))
            throw std::domain_error("a non-finite number cannot be written as JSON");
        if (value->is_structured())
            for (const auto& element : *value)
                pending.push_back(&element);
    }
    return QByteArray::fromStdString(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// At the top level the key stands alone, without a leading dot; "sessions[2]" and "content" give
// "sessions[2].content".
std::string appendKey(const CodingPath& path, std::string_view key) {
    if (path.empty())
        return std::string(key);
    std::string result = path;
    result += '.';
    result += key;
    return result;
}

std::string appendIndex(const CodingPath& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

std::string describeType(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
    case T::null:
        return "null";
    case T::boolean:
        return "a boolean";
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
        return "a number";
    case T::string:
        return "a string";
    case T::array:
        return "an array";
    case T::object:
        return "an object";
    case T::binary:
    case T::discarded:
        break;
    }
    return "an unsupported value";
}

QString readString(const nlohmann::json& value, const CodingPath& path) {
    if (!value.is_string())
        mismatch(path, "a string", value);
    return QString::fromStdString(value.get_ref<const std::string&>());
}

// Two different failures end as typeMismatch: a value that is no number, such as "1", and a number
// without an exact 64-bit value, such as 1.5, which the second message quotes.
std::int64_t readInt64(const nlohmann::json& value, const CodingPath& path) {
    if (!value.is_number())
        mismatch(path, "a 64-bit integer", value);
    if (auto integer = JsonNumbers::exactInt64(value))
        return *integer;
    throw DecodingError(DecodingError::Kind::typeMismatch, path,
                        "Parsed JSON number <" + value.dump() + "> does not fit in a 64-bit integer.");
}

bool readBool(const nlohmann::json& value, const CodingPath& path) {
    if (!value.is_boolean())
        mismatch(path, "a boolean", value);
    return value.get<bool>();
}

// Integers are accepted too, so 3 reads as 3.0; beyond 2^53 an integer may be rounded.
double readDouble(const nlohmann::json& value, const CodingPath& path) {
    if (!value.is_number())
        mismatch(path, "a double", value);
    return value.get<double>();
}

QStringList readStringList(const nlohmann::json& value, const CodingPath& path) {
    QStringList list;
    // readArray adds the index to the path, so a bad second element of "allowTools" is reported at
    // "allowTools[1]". A null element fails the whole list. The temporary vector lives until the
    // loop ends, so its strings can be moved out.
    for (auto& element : readArray(value, path, readString))
        list.push_back(std::move(element));
    return list;
}

nlohmann::json text(const QString& value) {
    return value.toStdString();
}

// Only a reference to the value is kept, so the JSON must outlive the reader. The check uses
// m_path because path has already been moved from.
ObjectReader::ObjectReader(const nlohmann::json& value, CodingPath path)
    : m_object(value), m_path(std::move(path)) {
    if (!value.is_object())
        mismatch(m_path, "an object", value);
}

// The returned pointer refers into the object being read and is valid only as long as that object
// is.
const nlohmann::json* ObjectReader::find(std::string_view key) const {
    auto it = m_object.find(key);
    if (it == m_object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Unlike find, this returns a null member as it is. With the path "a" and the key "b", a missing
// key fails with keyNotFound at "a", while a null fails later in the reader with valueNotFound at
// "a.b".
const nlohmann::json& ObjectReader::requiredMember(std::string_view key) const {
    auto it = m_object.find(key);
    if (it == m_object.end())
        throw DecodingError(DecodingError::Kind::keyNotFound, m_path,
                            "No value associated with key \"" + std::string(key) + "\".");
    return *it;
}

QString ObjectReader::requiredString(std::string_view key) const {
    return readString(requiredMember(key), pathOf(key));
}

// Absence gives an empty optional, but a present value of the wrong type still throws, as in the
// other optional readers.
std::optional<QString> ObjectReader::optionalString(std::string_view key) const {
    return optional(key, readString);
}

std::int64_t ObjectReader::requiredInt(std::string_view key) const {
    return readInt64(requiredMember(key), pathOf(key));
}

std::optional<std::int64_t> ObjectReader::optionalInt(std::string_view key) const {
    return optional(key, readInt64);
}

bool ObjectReader::requiredBool(std::string_view key) const {
    return readBool(requiredMember(key), pathOf(key));
}

std::optional<bool> ObjectReader::optionalBool(std::string_view key) const {
    return optional(key, readBool);
}

std::optional<double> ObjectReader::optionalDouble(std::string_view key) const {
    return optional(key, readDouble);
}

std::optional<QStringList> ObjectReader::optionalStringList(std::string_view key) const {
    return optional(key, readStringList);
}

// Setting a key again replaces its earlier value.
ObjectWriter& ObjectWriter::set(const char* key, nlohmann::json value) {
    m_object[key] = std::move(value);
    return *this;
}

ObjectWriter& ObjectWriter::set(const char* key, const QStringList& value) {
    // Starting from an explicit array makes an empty list come out as [] rather than null, which a
    // reader would take as absent.
    nlohmann::json array = nlohmann::json::array();
    for (const auto& element : value)
        array.push_back(text(element));
    return set(key, std::move(array));
}

} // namespace Json
} // namespace KivoKit
