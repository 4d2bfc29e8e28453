/*
 * Holds a JSON value as a variant and converts it to and from nlohmann's tree, to text and to a
 * hash. Object's constructors build a vector strictly ascending by key; lookups, inserts, equality
 * and hashing then depend on that order. fromJson settles whether a number is stored as an integer
 * or a double, and equality and hashing go by the stored kind. dump walks the whole value for
 * non-finite doubles before it serialises through toJson.
 */
#include "KivoKit/Support/JsonValue.h"

#include "KivoKit/Support/JsonNumbers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KivoKit {

namespace {

// The old seed takes part in both the sum and the shifts, so folding in the same values in another
// order normally gives another result.
void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Must order keys exactly as the Object constructor sorts them, or bisecting would miss members.
// Comparing views avoids building a std::string per lookup.
bool keyLess(const JsonValue::Object::value_type& member, std::string_view key) {
    return std::string_view(member.first) < key;
}

} // namespace

JsonValue::Object::Object(std::initializer_list<value_type> members) : Object(Members(members)) {}

JsonValue::Object::Object(Members members) : m_members(std::move(members)) {
    const auto byKey = [](const value_type& a, const value_type& b) {
        return a.first < b.first;
    };
    // Equal neighbours count as out of order too, so the early return is taken only by lists that
    // are both sorted and free of repeats.
    const auto outOfOrder = [](const value_type& a, const value_type& b) {
        return !(a.first < b.first);
    };
    // Converters mostly hand over members already in order: one pass tells.
    if (std::adjacent_find(m_members.begin(), m_members.end(), outOfOrder) == m_members.end())
        return;
    // Stable, so that of a repeated key the member given last is last among its equals.
    if (m_members.size() <= 16) {
        // Insertion sort: small objects are the common case, and std::stable_sort allocates a buffer.
        for (auto it = m_members.begin() + 1; it != m_members.end(); ++it) {
            if (!byKey(*it, *(it - 1)))
                continue;
            // With keys b, c, a, the member a is lifted out, c and then b shift right, and a lands
            // in the first slot. An equal key stops the shifting, which keeps the sort stable.
            value_type member = std::move(*it);
            auto hole = it;
            do {
                *hole = std::move(*(hole - 1));
                --hole;
            } while (hole != m_members.begin() && byKey(member, *(hole - 1)));
            *hole = std::move(member);
        }
    } else {
        std::stable_sort(m_members.begin(), m_members.end(), byKey);
    }
    // Of each run of equal keys, keep the last.
    auto out = m_members.begin();
    // For a=1, a=2, b=3 the first a is skipped, a=2 moves to slot 0 and b=3 to slot 1, and the
    // erase below drops the leftover slot. The write position never passes the read position, so
    // no unread member is overwritten.
    for (auto it = m_members.begin(); it != m_members.end(); ++it) {
        if (it + 1 != m_members.end() && (it + 1)->first == it->first)
            continue;
        // Until a repeat has been skipped both positions coincide, and moving a string onto itself
        // could lose its contents.
        if (out != it)
            *out = std::move(*it);
        ++out;
    }
    m_members.erase(out, m_members.end());
}

JsonValue::Object::iterator JsonValue::Object::lowerBound(std::string_view key) {
    return std::lower_bound(m_members.begin(), m_members.end(), key, keyLess);
}

JsonValue::Object::const_iterator JsonValue::Object::lowerBound(std::string_view key) const {
    return std::lower_bound(m_members.begin(), m_members.end(), key, keyLess);
}

JsonValue::Object::iterator JsonValue::Object::find(std::string_view key) {
    // A const_iterator does not convert back to an iterator, so the result is carried over as an
    // offset; end() maps to end().
    const const_iterator found = std::as_const(*this).find(key);
    return m_members.begin() + (found - m_members.cbegin());
}

JsonValue::Object::const_iterator JsonValue::Object::find(std::string_view key) const {
    // Most objects have a handful of members: comparing lengths first is cheaper than bisecting with
    // three-way comparisons.
    if (m_members.size() <= 8) {
        for (auto it = m_members.begin(); it != m_members.end(); ++it)
            if (it->first.size() == key.size() && std::string_view(it->first) == key)
                return it;
        return m_members.end();
    }
    // The bound is the first member whose key is not less than the one sought: looking for b among
    // a and c lands on c, hence the equality check.
    const auto at = lowerBound(key);
    return at != m_members.end() && at->first == key ? at : m_members.end();
}

JsonValue& JsonValue::Object::at(std::string_view key) {
    const auto it = find(key);
    if (it == m_members.end())
        throw std::out_of_range("no JSON object member \"" + std::string(key) + "\"");
    return it->second;
}

const JsonValue& JsonValue::Object::at(std::string_view key) const {
    const auto it = find(key);
    if (it == m_members.end())
        throw std::out_of_range("no JSON object member \"" + std::string(key) + "\"");
    return it->second;
}

// An existing member keeps its value and the passed one is dropped. Otherwise the bound is the
// very place where the key sorts, so inserting there keeps the order. Earlier iterators and
// pointers into the object may be invalid afterwards.
std::pair<JsonValue::Object::iterator, bool> JsonValue::Object::emplace(std::string key, JsonValue value) {
    const auto at = lowerBound(key);
    if (at != m_members.end() && at->first == key)
        return {at, false};
    return {m_members.emplace(at, std::move(key), std::move(value)), true};
}

std::pair<JsonValue::Object::iterator, bool> JsonValue::Object::insert_or_assign(std::string key,
                                                                                 JsonValue value) {
    const auto at = lowerBound(key);
    if (at != m_members.end() && at->first == key) {
        at->second = std::move(value);
        return {at, false};
    }
    return {m_members.emplace(at, std::move(key), std::move(value)), true};
}

JsonValue::Object::size_type JsonValue::Object::erase(std::string_view key) {
    const auto it = find(key);
    if (it == m_members.end())
        return 0;
    // Later members move down one place, which invalidates iterators and pointers from this
    // position on.
    m_members.erase(it);
    return 1;
}

bool operator==(const JsonValue::Object& a, const JsonValue::Object& b) {
    // Both sorted with unique keys, so equal objects hold equal members at equal positions.
    return a.m_members == b.m_members;
}

// get_if gives null when another alternative is held, so asking for the wrong kind yields an empty
// result rather than an exception.
std::optional<bool> JsonValue::boolValue() const {
    if (auto* b = std::get_if<bool>(&m_value))
        return *b;
    return std::nullopt;
}

// Integers are not widened: JsonValue(1).doubleValue() is empty.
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
        // The range test has to come before the cast, since converting an out-of-range double to
        // an integer is undefined behaviour. 2.9 gives 2 and -2.9 gives -2.
        if (JsonNumbers::fitsInt64(*d))
            return static_cast<std::int64_t>(*d); // truncates toward zero
    }
    return std::nullopt;
}

// Null means either that this is not an object or that the key is absent; a member holding JSON
// null still gives a valid pointer. The pointer lasts only until the object's members are
// inserted, erased or moved.
const JsonValue* JsonValue::find(std::string_view key) const {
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
    // The root has depth 0, so a value 512 levels below it is still read and one at 513 throws.
    if (depth > maxNestingDepth)
        throw UnsupportedJsonValue();
    switch (json.type()) {
    case T::null:
        return JsonValue();
    case T::boolean:
        return JsonValue(json.get<bool>());
    case T::number_integer:
        return JsonValue(json.get<std::int64_t>());
    // nlohmann's parser stores non-negative integers as unsigned, so ordinary positive numbers
    // arrive here. Those above 2^63-1 become doubles and may be rounded: 2^64-1 turns into 2^64.
    case T::number_unsigned: {
        const auto u = json.get<std::uint64_t>();
        if (JsonNumbers::fitsInt64(u))
            return JsonValue(std::int64_t(u));
        return JsonValue(double(u));
    }
    case T::number_float: {
        const double d = json.get<double>();
        if (JsonNumbers::isWholeInt64(d))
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
        // Gathered first and handed over whole: nlohmann's default object iterates in key order,
        // so the Object constructor needs just its checking pass, with no search or shifting per
        // member.
        Object::Members members;
        members.reserve(json.size());
        for (auto it = json.begin(); it != json.end(); ++it)
            members.emplace_back(it.key(), fromJson(it.value(), depth + 1));
        return JsonValue(Object(std::move(members)));
    }
    case T::binary:
    case T::discarded:
        break;
    }
    throw UnsupportedJsonValue();
}

// kind() is the variant's index, so the order of Kind must match the order of the variant's
// alternatives, or the std::get calls here and in hash would throw.
nlohmann::json JsonValue::toJson() const {
    switch (kind()) {
    case Kind::null:
        return nullptr;
    case Kind::boolean:
        return std::get<bool>(m_value);
    case Kind::integer:
        return std::get<std::int64_t>(m_value);
    // A whole double such as JsonValue(2.0) stays a float here, but fromJson reads it back as the
    // integer 2, so a round trip can change the kind and break equality.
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
// nlohmann writes NaN and infinities as null, so without this walk such a number would vanish
// silently from the text.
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
    // The -1 puts everything on one line, false leaves non-ASCII characters unescaped, and replace
    // turns invalid UTF-8 into U+FFFD where the default handler would throw.
    return toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::size_t JsonValue::hash() const {
    // Starting from the kind sets apart values that are unequal but alike in content, such as an
    // empty array and an empty object, which add nothing further.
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
        // The raw bits are hashed below, and -0.0 differs from 0.0 in its sign bit although the
        // two compare equal.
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
        // Members are visited in sorted order, so two objects built in different orders feed the
        // same sequence into the seed.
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
    // std::variant's operator== compares doubles numerically (NaN != NaN, 0.0 == -0.0) and objects compare
    // their sorted members, so key order plays no part.
    return a.m_value == b.m_value;
}

} // namespace KivoKit
