#pragma once

// Strict JSON reading for the relay server's records and the decrypted documents.
//
// The rules every record follows: a missing key and JSON null both mean "absent"; a present value of the
// wrong JSON type fails the whole record; keys a record does not list are ignored. An integer is a JSON
// number whose value is whole and fits a signed 64-bit integer (1.0 is read as 1; 1.5, "1" and 2^63 are
// refused). A boolean is only JSON true or false.

#include "KivoKit/Support/JsonValue.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace KivoKit {

using CodingPath = std::string;

// Why a JSON text did not decode into a record.
struct DecodingError : std::exception {
    enum class Kind {
        invalidJSON,   // the bytes are not a JSON document (parser error, or a bare scalar at top level)
        keyNotFound,   // a required key is missing
        valueNotFound, // a required key holds JSON null
        typeMismatch,  // a value has the wrong JSON type
        dataCorrupted, // a value has the right type but is not acceptable (an unknown enumeration text)
    };

    DecodingError(Kind kind, CodingPath path, std::string description);

    Kind kind;
    CodingPath codingPath; // "" for the top level, else like "sessions[2].content.t"
    std::string description;

    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

const char* kindName(DecodingError::Kind kind);

namespace Json {

// Nesting deeper than this is refused as not JSON, so that recursive readers cannot exhaust the stack.
constexpr int maxNestingDepth = JsonValue::maxNestingDepth;

// Parses a JSON document whose top level is an object or an array. Throws DecodingError(InvalidJSON).
nlohmann::json parseDocument(const QByteArray& bytes);
// Parses any JSON text, a bare scalar included. Throws DecodingError(InvalidJSON).
nlohmann::json parseFragment(const QByteArray& bytes);
// Compact UTF-8 JSON text. Throws std::domain_error for a non-finite number, which JSON cannot carry.
QByteArray dump(const nlohmann::json& json);

std::string appendKey(const CodingPath& path, std::string_view key);
std::string appendIndex(const CodingPath& path, std::size_t index);
// "a string", "an object", ... for error descriptions.
std::string describeType(const nlohmann::json& value);

// The strict scalar readers; each throws DecodingError(TypeMismatch) or (ValueNotFound for null).
QString readString(const nlohmann::json& value, const CodingPath& path);
std::int64_t readInt64(const nlohmann::json& value, const CodingPath& path);
bool readBool(const nlohmann::json& value, const CodingPath& path);
double readDouble(const nlohmann::json& value, const CodingPath& path);

nlohmann::json text(const QString& value);

template <typename F>
auto readArray(const nlohmann::json& value, const CodingPath& path, F&& element)
    -> std::vector<decltype(element(value, path))> {
    if (value.is_null())
        throw DecodingError(DecodingError::Kind::valueNotFound, path,
                            "Expected an array but found null instead.");
    if (!value.is_array())
        throw DecodingError(DecodingError::Kind::typeMismatch, path,
                            "Expected to decode an array but found " + describeType(value) + " instead.");
    std::vector<decltype(element(value, path))> result;
    result.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i)
        result.push_back(element(value[i], appendIndex(path, i)));
    return result;
}

template <typename F>
auto readMap(const nlohmann::json& value, const CodingPath& path, F&& element)
    -> std::map<QString, decltype(element(value, path))> {
    if (value.is_null())
        throw DecodingError(DecodingError::Kind::valueNotFound, path,
                            "Expected an object but found null instead.");
    if (!value.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch, path,
                            "Expected to decode an object but found " + describeType(value) + " instead.");
    std::map<QString, decltype(element(value, path))> result;
    for (auto it = value.begin(); it != value.end(); ++it)
        result.emplace(QString::fromStdString(it.key()), element(it.value(), appendKey(path, it.key())));
    return result;
}

QStringList readStringList(const nlohmann::json& value, const CodingPath& path);

// Reads the members of one JSON object by the rules above.
class ObjectReader {
public:
    // Throws DecodingError(TypeMismatch) when the value is not an object.
    ObjectReader(const nlohmann::json& value, CodingPath path);

    // The member's value, or nullptr when the key is missing or holds JSON null.
    const nlohmann::json* find(std::string_view key) const;
    const nlohmann::json& object() const { return m_object; }
    const CodingPath& path() const { return m_path; }
    CodingPath pathOf(std::string_view key) const { return appendKey(m_path, key); }

    QString requiredString(std::string_view key) const;
    std::optional<QString> optionalString(std::string_view key) const;
    std::int64_t requiredInt(std::string_view key) const;
    std::optional<std::int64_t> optionalInt(std::string_view key) const;
    bool requiredBool(std::string_view key) const;
    std::optional<bool> optionalBool(std::string_view key) const;
    std::optional<double> optionalDouble(std::string_view key) const;
    std::optional<QStringList> optionalStringList(std::string_view key) const;

    // Reads a required member with `read(value, path)`.
    template <typename F> auto required(std::string_view key, F&& read) const {
        return read(requiredMember(key), pathOf(key));
    }
    // Reads a member with `read(value, path)` only when present and not null.
    template <typename F> auto optional(std::string_view key, F&& read) const {
        using T = decltype(read(m_object, m_path));
        const nlohmann::json* value = find(key);
        return value ? std::optional<T>(read(*value, pathOf(key))) : std::optional<T>();
    }

private:
    const nlohmann::json& requiredMember(std::string_view key) const;

    const nlohmann::json& m_object;
    CodingPath m_path;
};

// Writes present optional fields; absent ones are left out.
class ObjectWriter {
public:
    ObjectWriter& set(const char* key, nlohmann::json value);
    ObjectWriter& set(const char* key, const QString& value) { return set(key, text(value)); }
    ObjectWriter& set(const char* key, const QStringList& value);
    template <typename T> ObjectWriter& setOptional(const char* key, const std::optional<T>& value) {
        if (value)
            set(key, *value);
        return *this;
    }
    template <typename T, typename F>
    ObjectWriter& setOptional(const char* key, const std::optional<T>& value, F&& encode) {
        if (value)
            set(key, encode(*value));
        return *this;
    }
    nlohmann::json take() { return std::move(m_object); }

private:
    nlohmann::json m_object = nlohmann::json::object();
};

} // namespace Json

// Decodes a record type T (one that has `static T fromJson(const nlohmann::json&, const CodingPath&)`) from a
// JSON document. Throws DecodingError.
template <typename T> T decodeDocument(const QByteArray& bytes) {
    return T::fromJson(Json::parseDocument(bytes), CodingPath());
}

// The compact JSON text of a record type T that has `nlohmann::json toJson() const`.
template <typename T> QByteArray encodeDocument(const T& value) {
    return Json::dump(value.toJson());
}

} // namespace KivoKit
