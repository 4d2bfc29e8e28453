#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace KivoKit {

// Thrown when a JSON value cannot be read as a JsonValue; what() is "Unsupported JSON value".
struct UnsupportedJsonValue : std::runtime_error {
    UnsupportedJsonValue() : std::runtime_error("Unsupported JSON value") {}
};

// One JSON value with integers kept apart from doubles: a number that is a whole number within the signed
// 64-bit range is an integer (also when written as 1.0 or 2e3), any other number a double. Texts and object
// keys are UTF-8; objects are ordered by key bytes, which is Unicode code-point order. Equality is by case
// and payload: int 1 differs from double 1.0, 0.0 equals -0.0, NaN equals nothing, object key order plays no
// part.
class JsonValue {
public:
    enum class Kind { boolean, integer, real, string, array, object, null };
    using Array = std::vector<JsonValue>;

    // A JSON object: a map from key to value with std::map's interface, kept as one vector of members sorted
    // by key bytes, each key once. A whole document's objects then cost one allocation each rather than one
    // per member, and iteration walks memory in order. Lookups take any string_view and bisect; inserting or
    // erasing a member moves the ones after it, which suits JSON objects, whose members are few. Iteration
    // runs in key order. A member's value may be changed in place; its key must not be (erase and insert).
    class Object {
    public:
        using key_type = std::string;
        using mapped_type = JsonValue;
        using value_type = std::pair<std::string, JsonValue>;
        using Members = std::vector<value_type>;
        using iterator = Members::iterator;
        using const_iterator = Members::const_iterator;
        using size_type = std::size_t;

        Object() = default;
        // Members in any order; of a repeated key the last value is kept (as when reading a JSON text).
        Object(std::initializer_list<value_type> members);
        explicit Object(Members members);

        iterator begin() { return m_members.begin(); }
        iterator end() { return m_members.end(); }
        const_iterator begin() const { return m_members.begin(); }
        const_iterator end() const { return m_members.end(); }
        const_iterator cbegin() const { return m_members.cbegin(); }
        const_iterator cend() const { return m_members.cend(); }
        size_type size() const { return m_members.size(); }
        bool empty() const { return m_members.empty(); }
        void reserve(size_type count) { m_members.reserve(count); }
        void clear() { m_members.clear(); }

        // The member with this key, else end().
        iterator find(std::string_view key);
        const_iterator find(std::string_view key) const;
        bool contains(std::string_view key) const { return find(key) != end(); }
        size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
        // The value of the member with this key; throws std::out_of_range when there is none.
        JsonValue& at(std::string_view key);
        const JsonValue& at(std::string_view key) const;
        // The value of the member with this key, inserted as null when there is none.
        JsonValue& operator[](std::string_view key) { return try_emplace(key).first->second; }

        // Inserts a member made from `args` unless the key is there; the member and whether it was inserted.
        template <typename... Args>
        std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args);
        // Inserts the member unless the key is there, as std::map::emplace(key, value) does.
        std::pair<iterator, bool> emplace(std::string key, JsonValue value);
        std::pair<iterator, bool> insert(value_type member) {
            return emplace(std::move(member.first), std::move(member.second));
        }
        // Inserts the member, or replaces the value of the one with this key.
        std::pair<iterator, bool> insert_or_assign(std::string key, JsonValue value);
        // Removes the member with this key; how many were removed (0 or 1).
        size_type erase(std::string_view key);
        iterator erase(const_iterator position) { return m_members.erase(position); }

        friend bool operator==(const Object& a, const Object& b);

    private:
        iterator lowerBound(std::string_view key);
        const_iterator lowerBound(std::string_view key) const;

        Members m_members;
    };

    JsonValue() = default; // null
    JsonValue(std::nullptr_t) {}
    JsonValue(bool b) : m_value(b) {}
    JsonValue(int i) : m_value(std::int64_t(i)) {}
    JsonValue(std::int64_t i) : m_value(i) {}
    JsonValue(double d) : m_value(d) {}
    JsonValue(std::string s) : m_value(std::move(s)) {}
    JsonValue(const char* s) : m_value(std::string(s)) {}
    JsonValue(Array a) : m_value(std::move(a)) {}
    JsonValue(Object o) : m_value(std::move(o)) {}

    Kind kind() const { return Kind(m_value.index()); }
    bool isNull() const { return kind() == Kind::null; }
    bool isBool() const { return kind() == Kind::boolean; }
    bool isInt() const { return kind() == Kind::integer; }
    bool isDouble() const { return kind() == Kind::real; }
    bool isString() const { return kind() == Kind::string; }
    bool isArray() const { return kind() == Kind::array; }
    bool isObject() const { return kind() == Kind::object; }

    // Accessors give a value only for their own case; nothing is converted...
    std::optional<bool> boolValue() const;
    std::optional<double> doubleValue() const; // the payload of a double only
    const std::string* stringValue() const;
    const Array* arrayValue() const;
    const Object* objectValue() const;
    // The same for a value the caller owns, so that parts can be moved out rather than copied.
    Array* arrayValue();
    Object* objectValue();
    // ...except intValue: an int, or a finite double in [-2^63, 2^63) truncated toward zero.
    std::optional<std::int64_t> intValue() const;

    // The member `key` of an object, else nullptr.
    const JsonValue* find(std::string_view key) const;

    // Deeper documents are refused: the conversion recurses, and hostile input must not exhaust the stack.
    static constexpr int maxNestingDepth = 512;

    // Reads any nlohmann value; throws UnsupportedJsonValue for a discarded or binary value and for nesting
    // deeper than maxNestingDepth.
    static JsonValue fromJson(const nlohmann::json& json);
    // The toolkit's JSON reader: parses UTF-8 JSON text straight into a JsonValue (a bare scalar at top level
    // is accepted). It reads every text as nlohmann::json::parse does (a repeated key keeps its last value, a
    // leading byte order mark is skipped) and throws nlohmann::json::exception: parse_error, also for nesting
    // deeper than maxNestingDepth, or out_of_range for a number beyond the double range such as 1e999.
    // Safe to call from any thread.
    static JsonValue parse(std::string_view text);

    nlohmann::json toJson() const;
    // Compact JSON text. Throws std::domain_error for a non-finite double, which JSON cannot carry.
    std::string dump() const;

    // Hash that ignores object key order; equal values hash alike.
    std::size_t hash() const;

    friend bool operator==(const JsonValue& a, const JsonValue& b);

private:
    static JsonValue fromJson(const nlohmann::json& json, int depth);

    std::variant<bool, std::int64_t, double, std::string, Array, Object, std::monostate> m_value{
        std::monostate{}};
};

// The same reader for code that needs nlohmann's API: the value nlohmann::json::parse gives, with arrays and
// objects nested deeper than `maxDepth` refused with a parse_error, so that the recursive readers of the
// parsed value cannot exhaust the stack. Where a JsonValue is wanted, JsonValue::parse reads the text without
// building this tree first.
nlohmann::json parseJsonWithDepthLimit(std::string_view text, int maxDepth = JsonValue::maxNestingDepth);

template <typename... Args>
std::pair<JsonValue::Object::iterator, bool> JsonValue::Object::try_emplace(std::string_view key,
                                                                            Args&&... args) {
    const auto at = lowerBound(key);
    if (at != m_members.end() && at->first == key)
        return {at, false};
    return {m_members.emplace(at, std::piecewise_construct, std::forward_as_tuple(key),
                              std::forward_as_tuple(std::forward<Args>(args)...)),
            true};
}

} // namespace KivoKit

template <> struct std::hash<KivoKit::JsonValue> {
    std::size_t operator()(const KivoKit::JsonValue& v) const noexcept { return v.hash(); }
};
