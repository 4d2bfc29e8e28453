#include "KivoKit/Support/JsonValue.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace KivoKit {

namespace {

constexpr double twoTo63 = 9223372036854775808.0; // 2^63, exactly representable

bool isWholeInt64(double d) {
    return std::isfinite(d) && d >= -twoTo63 && d < twoTo63 && std::trunc(d) == d;
}

void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

} // namespace

std::optional<bool> JsonValue::boolValue() const {
    if (auto* b = std::get_if<bool>(&m_value))
        return *b;
    return std::nullopt;
}

std::optional<double> JsonValue::doubleValue() const {
    if (auto* d = std::get_if<double>(&m_value))
        return *d;
    return std::nullopt;
}

const std::string* JsonValue::stringValue() const {
    return std::get_if<std::string>(&m_value);
}
const JsonValue::Array* JsonValue::arrayValue() const {
    return std::get_if<Array>(&m_value);
}
const JsonValue::Object* JsonValue::objectValue() const {
    return std::get_if<Object>(&m_value);
}
JsonValue::Array* JsonValue::arrayValue() {
    return std::get_if<Array>(&m_value);
}
JsonValue::Object* JsonValue::objectValue() {
    return std::get_if<Object>(&m_value);
}

std::optional<std::int64_t> JsonValue::intValue() const {
    if (auto* i = std::get_if<std::int64_t>(&m_value))
        return *i;
    if (auto* d = std::get_if<double>(&m_value)) {
        if (std::isfinite(*d) && *d >= -twoTo63 && *d < twoTo63)
            return static_cast<std::int64_t>(*d); // truncates toward zero
    }
    return std::nullopt;
}

const JsonValue* JsonValue::find(const std::string& key) const {
    const Object* object = objectValue();
    if (!object)
        return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

JsonValue JsonValue::fromJson(const nlohmann::json& json) {
    return fromJson(json, 0);
}

JsonValue JsonValue::fromJson(const nlohmann::json& json, int depth) {
    using T = nlohmann::json::value_t;
    if (depth > maxNestingDepth)
        throw UnsupportedJsonValue();
    switch (json.type()) {
    case T::null:
        return JsonValue();
    case T::boolean:
        return JsonValue(json.get<bool>());
    case T::number_integer:
        return JsonValue(json.get<std::int64_t>());
    case T::number_unsigned: {
        const auto u = json.get<std::uint64_t>();
        if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return JsonValue(std::int64_t(u));
        return JsonValue(double(u));
    }
    case T::number_float: {
        const double d = json.get<double>();
        if (isWholeInt64(d))
            return JsonValue(static_cast<std::int64_t>(d));
        return JsonValue(d);
    }
    case T::string:
        return JsonValue(json.get_ref<const std::string&>());
    case T::array: {
        Array array;
        array.reserve(json.size());
        for (const auto& element : json)
            array.push_back(fromJson(element, depth + 1));
        return JsonValue(std::move(array));
    }
    case T::object: {
        Object object;
        for (auto it = json.begin(); it != json.end(); ++it)
            object.emplace(it.key(), fromJson(it.value(), depth + 1));
        return JsonValue(std::move(object));
    }
    case T::binary:
    case T::discarded:
        break;
    }
    throw UnsupportedJsonValue();
}

nlohmann::json JsonValue::toJson() const {
    switch (kind()) {
    case Kind::null:
        return nullptr;
    case Kind::boolean:
        return std::get<bool>(m_value);
    case Kind::integer:
        return std::get<std::int64_t>(m_value);
    case Kind::real:
        return std::get<double>(m_value);
    case Kind::string:
        return std::get<std::string>(m_value);
    case Kind::array: {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& element : std::get<Array>(m_value))
            array.push_back(element.toJson());
        return array;
    }
    case Kind::object: {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, value] : std::get<Object>(m_value))
            object[key] = value.toJson();
        return object;
    }
    }
    return nullptr;
}

namespace {
void checkFinite(const JsonValue& value) {
    if (auto d = value.doubleValue(); d && !std::isfinite(*d))
        throw std::domain_error("a non-finite number cannot be written as JSON");
    if (auto* array = value.arrayValue())
        for (const auto& element : *array)
            checkFinite(element);
    if (auto* object = value.objectValue())
        for (const auto& [key, element] : *object)
            checkFinite(element);
}
} // namespace

std::string JsonValue::dump() const {
    checkFinite(*this);
    return toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::size_t JsonValue::hash() const {
    std::size_t seed = std::size_t(kind()) * 0x100000001b3ULL;
    switch (kind()) {
    case Kind::null:
        break;
    case Kind::boolean:
        hashCombine(seed, std::get<bool>(m_value) ? 1 : 0);
        break;
    case Kind::integer:
        hashCombine(seed, std::hash<std::int64_t>()(std::get<std::int64_t>(m_value)));
        break;
    case Kind::real: {
        double d = std::get<double>(m_value);
        if (d == 0.0)
            d = 0.0; // both zeros hash alike
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        hashCombine(seed, std::hash<std::uint64_t>()(bits));
        break;
    }
    case Kind::string:
        hashCombine(seed, std::hash<std::string>()(std::get<std::string>(m_value)));
        break;
    case Kind::array:
        for (const auto& element : std::get<Array>(m_value))
            hashCombine(seed, element.hash());
        break;
    case Kind::object:
        for (const auto& [key, value] : std::get<Object>(m_value)) {
            hashCombine(seed, std::hash<std::string>()(key));
            hashCombine(seed, value.hash());
        }
        break;
    }
    return seed;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
    if (a.kind() != b.kind())
        return false;
    // std::variant's operator== compares doubles numerically (NaN != NaN, 0.0 == -0.0) and std::map compares
    // sorted entries, so key order plays no part.
    return a.m_value == b.m_value;
}

} // namespace KivoKit
