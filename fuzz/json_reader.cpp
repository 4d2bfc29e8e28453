// The toolkit's JSON reader on arbitrary bytes: JsonValue::parse and parseJsonWithDepthLimit give what
// nlohmann's own parser gives for the same text (the same value, or the same exception type), and refuse
// nesting beyond the limit.

#include "KivoKit/Support/JsonValue.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

// The compact text of the value, or "!" and the exception's kind.
template <typename Parse> std::string outcomeOf(Parse&& parse) {
    try {
        return parse();
    } catch (const nlohmann::json::parse_error&) {
        return "!parse_error";
    } catch (const nlohmann::json::out_of_range&) {
        return "!out_of_range";
    }
}

// The deepest nesting of arrays and objects outside strings; the reference parser reads only texts within
// the limit. Both parsers take a NUL byte for the end of the text, so nothing after one counts.
int nestingOf(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string value = outcomeOf([&] { return KivoKit::JsonValue::parse(text).dump(); });
    const std::string tree = outcomeOf([&] { return KivoKit::parseJsonWithDepthLimit(text).dump(); });
    if (nestingOf(text) > KivoKit::JsonValue::maxNestingDepth) {
        // Too deep, or not JSON at all: refused either way.
        check(value[0] == '!' && tree[0] == '!');
        return 0;
    }
    check(value ==
          outcomeOf([&] { return KivoKit::JsonValue::fromJson(nlohmann::json::parse(text)).dump(); }));
    check(tree == outcomeOf([&] { return nlohmann::json::parse(text).dump(); }));
    return 0;
}
