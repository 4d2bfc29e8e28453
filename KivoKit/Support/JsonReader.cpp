// The toolkit's JSON reader: JsonValue::parse and parseJsonWithDepthLimit.
//
// simdjson validates the text and lays it out on its tape; one walk over the tape then builds the caller's
// tree (a JsonValue, or nlohmann's value where the caller needs nlohmann's API), with no per-token callback
// and no intermediate tree. simdjson refuses a few texts that nlohmann reads (integers beyond 64 bits, which
// nlohmann reads as doubles) and reports errors without nlohmann's exception types, so every text simdjson
// refuses is read again by nlohmann's own parser: the rare path then gives exactly nlohmann's value or its
// exception (parse_error, or out_of_range for a number beyond the double range such as 1e999).
#include "KivoKit/Support/JsonValue.h"

#include "KivoKit/Support/JsonNumbers.h"

#include <simdjson.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace KivoKit {

namespace {

constexpr std::string_view utf8Bom = "\xEF\xBB\xBF";
// Texts up to this size reuse the thread's parser. Its buffers grow to the largest text it has read (about 15
// bytes per byte of text), so a rare large file gets a parser of its own that is freed afterwards.
constexpr std::size_t reusedParserLimit = std::size_t(256) << 10;

[[noreturn]] void throwTooDeep(int maxDepth) {
    throw nlohmann::json::parse_error::create(
        101, 0, "JSON nests deeper than " + std::to_string(maxDepth) + " levels", nullptr);
}

// The JsonValue of a JSON number: a whole number within the signed 64-bit range is an integer.
JsonValue numberValue(double d) {
    if (JsonNumbers::isWholeInt64(d))
        return JsonValue(static_cast<std::int64_t>(d));
    return JsonValue(d);
}

JsonValue numberValue(std::uint64_t u) {
    if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return JsonValue(std::int64_t(u));
    return JsonValue(double(u));
}

// Builds a JsonValue from simdjson's tape.
struct ValueSink {
    using Value = JsonValue;

    static void setNull(JsonValue& out) { out = JsonValue(); }
    static void setBool(JsonValue& out, bool b) { out = JsonValue(b); }
    static void setInt(JsonValue& out, std::int64_t i) { out = JsonValue(i); }
    static void setUnsigned(JsonValue& out, std::uint64_t u) { out = numberValue(u); }
    static void setDouble(JsonValue& out, double d) { out = numberValue(d); }
    static void setString(JsonValue& out, std::string_view s) { out = JsonValue(std::string(s)); }

    template <typename Fill> static void setArray(JsonValue& out, std::size_t sizeHint, Fill&& fill) {
        JsonValue::Array array;
        array.reserve(sizeHint);
        fill([&array]() -> JsonValue& { return array.emplace_back(); });
        out = JsonValue(std::move(array));
    }
    // The members are laid out in key order as they are built: the keys are sorted first, in the thread's
    // scratch list of the open objects' members, and each value is then built in its place, so no member is
    // moved afterwards. The sort is stable, so that of a repeated key the last value is kept, as nlohmann's
    // parser does.
    template <typename BuildChild>
    static void setObject(JsonValue& out, simdjson::dom::object object, BuildChild&& buildChild) {
        std::vector<PendingMember>& pending = pendingMembers();
        const std::size_t first = pending.size();
        for (const simdjson::dom::key_value_pair member : object)
            pending.push_back(PendingMember{member.key, member.value});
        const std::size_t last = pending.size();
        sortByKey(pending.begin() + std::ptrdiff_t(first), pending.end());
        JsonValue::Object::Members members;
        members.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) {
            if (i + 1 < last && pending[i + 1].key == pending[i].key)
                continue; // a later member has the same key
            // A copy: building the value may grow the list.
            const PendingMember member = pending[i];
            buildChild(member.value, members.emplace_back(std::string(member.key), JsonValue()).second);
        }
        pending.resize(first);
        out = JsonValue(JsonValue::Object(std::move(members)));
    }

    struct PendingMember {
        std::string_view key;
        simdjson::dom::element value;
    };

    static std::vector<PendingMember>& pendingMembers() {
        thread_local std::vector<PendingMember> pending;
        return pending;
    }

    // Empties the list before and after each read (a read that throws leaves members behind); the list of a
    // rare huge object is freed rather than kept for the thread's life.
    static void resetScratch() {
        std::vector<PendingMember>& pending = pendingMembers();
        if (pending.capacity() > 4096)
            std::vector<PendingMember>().swap(pending);
        else
            pending.clear();
    }

    static void sortByKey(std::vector<PendingMember>::iterator begin,
                          std::vector<PendingMember>::iterator end) {
        const auto byKey = [](const PendingMember& a, const PendingMember& b) {
            return a.key < b.key;
        };
        if (end - begin > 16) {
            std::stable_sort(begin, end, byKey);
            return;
        }
        // Insertion sort: most objects are small, and std::stable_sort allocates a buffer.
        for (auto it = begin + (begin != end); it < end; ++it) {
            const PendingMember member = *it;
            auto hole = it;
            for (; hole != begin && byKey(member, *(hole - 1)); --hole)
                *hole = *(hole - 1);
            *hole = member;
        }
    }
};

// Builds nlohmann's value from simdjson's tape, with nlohmann's number cases: a number without fraction or
// exponent is unsigned when it has no sign, integer when negative.
struct NlohmannSink {
    using Value = nlohmann::json;

    static void resetScratch() {}
    static void setNull(nlohmann::json& out) { out = nullptr; }
    static void setBool(nlohmann::json& out, bool b) { out = b; }
    static void setInt(nlohmann::json& out, std::int64_t i) {
        if (i >= 0)
            out = std::uint64_t(i);
        else
            out = i;
    }
    static void setUnsigned(nlohmann::json& out, std::uint64_t u) { out = u; }
    static void setDouble(nlohmann::json& out, double d) { out = d; }
    static void setString(nlohmann::json& out, std::string_view s) { out = std::string(s); }

    template <typename Fill> static void setArray(nlohmann::json& out, std::size_t sizeHint, Fill&& fill) {
        out = nlohmann::json::array();
        auto& array = out.get_ref<nlohmann::json::array_t&>();
        array.reserve(sizeHint);
        fill([&array]() -> nlohmann::json& { return array.emplace_back(); });
    }
    template <typename BuildChild>
    static void setObject(nlohmann::json& out, simdjson::dom::object object, BuildChild&& buildChild) {
        out = nlohmann::json::object();
        auto& members = out.get_ref<nlohmann::json::object_t&>();
        // A repeated key keeps its last value, as nlohmann's parser does: the walk overwrites the slot.
        for (const simdjson::dom::key_value_pair member : object)
            buildChild(member.value, members[std::string(member.key)]);
    }
};

template <typename Sink>
void build(simdjson::dom::element element, typename Sink::Value& out, int depth, int maxDepth) {
    using Type = simdjson::dom::element_type;
    switch (element.type()) {
    case Type::ARRAY: {
        if (depth >= maxDepth)
            throwTooDeep(maxDepth);
        const simdjson::dom::array array = element.get_array().value_unsafe();
        Sink::setArray(out, array.size(), [&](auto&& next) {
            for (simdjson::dom::element child : array)
                build<Sink>(child, next(), depth + 1, maxDepth);
        });
        return;
    }
    case Type::OBJECT: {
        if (depth >= maxDepth)
            throwTooDeep(maxDepth);
        Sink::setObject(out, element.get_object().value_unsafe(),
                        [&](simdjson::dom::element child, typename Sink::Value& slot) {
                            build<Sink>(child, slot, depth + 1, maxDepth);
                        });
        return;
    }
    case Type::INT64:
        Sink::setInt(out, element.get_int64().value_unsafe());
        return;
    case Type::UINT64:
        Sink::setUnsigned(out, element.get_uint64().value_unsafe());
        return;
    case Type::DOUBLE:
        Sink::setDouble(out, element.get_double().value_unsafe());
        return;
    case Type::STRING:
        Sink::setString(out, element.get_string().value_unsafe());
        return;
    case Type::BOOL:
        Sink::setBool(out, element.get_bool().value_unsafe());
        return;
    case Type::NULL_VALUE:
        Sink::setNull(out);
        return;
    }
}

// Parses with simdjson and builds the caller's tree; false when simdjson refuses the text.
template <typename Sink>
bool readWithSimdjson(std::string_view text, typename Sink::Value& out, int maxDepth) {
    // nlohmann skips one byte order mark at the start; simdjson leaves that to the caller.
    if (text.substr(0, utf8Bom.size()) == utf8Bom)
        text.remove_prefix(utf8Bom.size());
    thread_local simdjson::dom::parser reused;
    std::unique_ptr<simdjson::dom::parser> own;
    simdjson::dom::parser* parser = &reused;
    if (text.size() > reusedParserLimit) {
        own = std::make_unique<simdjson::dom::parser>();
        parser = own.get();
    }
    simdjson::dom::element root;
    // The text is copied into the parser's padded buffer (simdjson reads past the end in blocks).
    if (parser->parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS)
        return false;
    Sink::resetScratch();
    build<Sink>(root, out, 0, maxDepth);
    Sink::resetScratch();
    return true;
}

// nlohmann's parser building a JsonValue directly: the reference for texts simdjson refuses.
class JsonValueSaxBuilder {
public:
    explicit JsonValueSaxBuilder(int maxDepth) : m_maxDepth(maxDepth) {}

    bool null() { return place(JsonValue()); }
    bool boolean(bool b) { return place(JsonValue(b)); }
    bool number_integer(std::int64_t i) { return place(JsonValue(i)); }
    bool number_unsigned(std::uint64_t u) { return place(numberValue(u)); }
    bool number_float(double d, const std::string&) { return place(numberValue(d)); }
    bool string(std::string& s) { return place(JsonValue(std::move(s))); }
    bool binary(std::vector<std::uint8_t>&) { return false; } // not produced by the JSON text parser
    bool start_object(std::size_t) { return open(false); }
    bool key(std::string& key) {
        m_frames.back().key = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }
    template <typename Exception> bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

    JsonValue take() { return std::move(m_result); }

private:
    struct Frame {
        bool isArray = false;
        JsonValue::Array array;
        JsonValue::Object::Members members; // sorted once, when the object closes
        std::string key;
    };

    bool open(bool isArray) {
        if (int(m_frames.size()) >= m_maxDepth)
            return false;
        m_frames.push_back(Frame{isArray, {}, {}, {}});
        return true;
    }
    bool close() {
        Frame frame = std::move(m_frames.back());
        m_frames.pop_back();
        return place(frame.isArray ? JsonValue(std::move(frame.array))
                                   : JsonValue(JsonValue::Object(std::move(frame.members))));
    }
    bool place(JsonValue value) {
        if (m_frames.empty()) {
            m_result = std::move(value);
            return true;
        }
        Frame& frame = m_frames.back();
        if (frame.isArray)
            frame.array.push_back(std::move(value));
        else
            frame.members.emplace_back(std::move(frame.key), std::move(value));
        return true;
    }

    int m_maxDepth;
    std::vector<Frame> m_frames;
    JsonValue m_result;
};

nlohmann::json parseWithNlohmann(std::string_view text, int maxDepth) {
    struct TooDeep {};
    const nlohmann::json::parser_callback_t limitDepth =
        [maxDepth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            // `depth` counts the arrays and objects around the one that starts.
            if (depth >= maxDepth && (event == nlohmann::json::parse_event_t::object_start ||
                                      event == nlohmann::json::parse_event_t::array_start))
                throw TooDeep();
            return true;
        };
    try {
        return nlohmann::json::parse(text, limitDepth);
    } catch (const TooDeep&) {
        throwTooDeep(maxDepth);
    }
}

} // namespace

JsonValue JsonValue::parse(std::string_view text) {
    JsonValue value;
    if (readWithSimdjson<ValueSink>(text, value, maxNestingDepth))
        return value;
    JsonValueSaxBuilder builder(maxNestingDepth);
    // The builder stops the parse only for nesting; syntax errors are thrown from its parse_error.
    if (!nlohmann::json::sax_parse(text, &builder))
        throwTooDeep(maxNestingDepth);
    return builder.take();
}

nlohmann::json parseJsonWithDepthLimit(std::string_view text, int maxDepth) {
    nlohmann::json value;
    if (readWithSimdjson<NlohmannSink>(text, value, maxDepth))
        return value;
    return parseWithNlohmann(text, maxDepth);
}

} // namespace KivoKit
