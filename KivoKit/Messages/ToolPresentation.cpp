/*
 * Turns the name, arguments and result of a tool call into short display texts, and reads a
 * permission decision out of a result. Arguments and results are dynamic JSON values, so a member
 * of the wrong type is handled like an absent one. Titles and summaries share firstPath for
 * finding a file, and summaryText formats single values for both argumentSummary and the scalar
 * branch of resultPreview. Key lists are in order of priority and the first usable match wins, so
 * reordering one changes what the user sees.
 */
#include "KivoKit/Messages/ToolPresentation.h"

#include "KivoKit/Messages/MessageText.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <stdexcept>

namespace KivoKit::ToolPresentation {

namespace {

// The longest result text a tool call shows.
constexpr std::size_t resultClipLength = 400;

// Points into args rather than copying, so the result lives only as long as the map. A missing key
// and a member that is not a string both give nullptr.
const std::string* stringMember(const ArgumentMap& args, std::string_view key) {
    auto it = args.find(key);
    return it == args.end() ? nullptr : it->second.stringValue();
}

bool isAnyOf(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view candidate : names)
        if (candidate == name)
            return true;
    return false;
}

// Only nullptr selects the fallback. A present but empty argument is appended as it is, which
// leaves just the prefix.
std::string prefixed(std::string_view prefix, const std::string* argument, std::string_view fallback) {
    std::string result(prefix);
    result.append(argument ? std::string_view(*argument) : fallback);
    return result;
}

// Flattens before clipping, so the limit applies to the text that is shown and not to the raw
// input.
std::string clippedFlat(std::string_view text, std::size_t limit) {
    return MessageText::clipped(MessageText::flattened(text), limit);
}

// Compact JSON as the platform writer gives it: members in map order and "/" escaped as "\/". A "/" only ever
// occurs inside strings in JSON text, so escaping every one of them is exact.
std::optional<std::string> compactJson(const MessageJSONValue& value) {
    std::string text;
    try {
        text = value.dump();
    } catch (const std::exception&) {
        // A failed dump becomes an absent value, so resultPreview shows nothing instead of passing
        // the exception on to its caller.
        return std::nullopt;
    }
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '/')
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

} // namespace

// Path members are tried in the order of the list, not in map order, and an empty one is passed
// over: {"file_path": "", "path": "a.txt"} gives "a.txt". The change maps are consulted only when
// no path member has text.
std::optional<std::string> firstPath(const ArgumentMap& args) {
    static const std::array<std::string, 5> pathKeys{"file_path", "filePath", "path", "notebook_path",
                                                     "filePathOrUrl"};
    for (const std::string& key : pathKeys)
        if (const std::string* path = stringMember(args, key); path && !path->empty())
            return *path;
    static const std::array<std::string, 2> changeKeys{"changes", "fileChanges"};
    for (const std::string& key : changeKeys) {
        auto it = args.find(key);
        if (it == args.end())
            continue;
        // Object keys are kept in code-point order, so the first is the smallest.
        if (const auto* changes = it->second.objectValue(); changes && !changes->empty())
            return changes->begin()->first;
    }
    return std::nullopt;
}

// Elements that are not strings are dropped, so the size counts texts and not array entries: ["a",
// 1, "b"] gives two. An array without texts gives an empty list, which is distinct from nullopt.
std::optional<std::vector<std::string>> pathList(const ArgumentMap& args) {
    auto it = args.find("paths");
    if (it == args.end())
        return std::nullopt;
    const auto* array = it->second.arrayValue();
    if (!array)
        return std::nullopt;
    std::vector<std::string> paths;
    for (const auto& element : *array)
        if (const std::string* text = element.stringValue())
            paths.push_back(*text);
    return paths;
}

// Remembers the last non-empty piece between slashes, so trailing and doubled slashes do not
// matter: "src/app/" gives "app". A path made only of slashes has no such piece and is returned
// trimmed but otherwise whole.
std::string displayName(std::string_view path) {
    const std::string_view trimmedPath = MessageText::trimmed(path);
    std::string_view last;
    std::size_t start = 0;
    // After a trailing slash, start equals the size. The search then finds nothing, slash becomes
    // the size, and start moves one past it, which ends the loop.
    while (start <= trimmedPath.size()) {
        std::size_t slash = trimmedPath.find('/', start);
        if (slash == std::string_view::npos)
            slash = trimmedPath.size();
        if (slash > start)
            last = trimmedPath.substr(start, slash - start);
        start = slash + 1;
    }
    return std::string(last.empty() ? trimmedPath : last);
}

// Tool names are matched exactly, including case. When the wanted argument is missing, the title
// ends in a generic noun, and a name that matches nothing is shown itself. Commands, patterns,
// queries and URLs go in whole, without clipping.
std::string toolTitle(std::string_view name, const ArgumentMap& args) {
    if (isAnyOf(name, {"Bash", "shell", "CodexBash"}))
        return prefixed("运行 ", stringMember(args, "command"), "命令");
    if (name == "Read") {
        const auto paths = pathList(args);
        // A list with fewer than two texts falls through to the single-path title, which looks at
        // the keys of firstPath.
        if (paths && paths->size() >= 2)
            return "读取 " + std::to_string(paths->size()) + " 个文件";
        const auto path = firstPath(args);
        // The full path is shown here, while the list and edit titles shorten it with displayName.
        // The pointer refers to the local optional, and prefixed copies the text before that goes
        // out of scope.
        return prefixed("读取 ", path ? &*path : nullptr, "文件");
    }
    if (isAnyOf(name, {"LS", "ls", "List"})) {
        const auto path = firstPath(args);
        return "列出 " + (path ? displayName(*path) : std::string("目录"));
    }
    if (name == "Grep")
        return prefixed("搜索 ", stringMember(args, "pattern"), "内容");
    if (name == "Glob")
        return prefixed("查找 ", stringMember(args, "pattern"), "文件");
    if (name == "WebFetch")
        return prefixed("打开 ", stringMember(args, "url"), "网页");
    if (name == "WebSearch")
        return prefixed("搜索 ", stringMember(args, "query"), "网页");
    if (isAnyOf(name, {"Edit", "Write", "apply_patch", "CodexPatch", "CodexDiff"})) {
        const auto path = firstPath(args);
        return path ? "修改 " + displayName(*path) : std::string("修改文件");
    }
    if (name == "TodoWrite")
        return "更新任务列表";
    if (name == "Task")
        return "启动子任务";
    if (name == "file")
        return "上传文件";
    return "调用 " + std::string(name);
}

// to_chars without a format or precision writes the shortest text that reads back as the same
// value. So 2.0 first comes out as "2" and gets its ".0" below, while 0.5 and 1e+30 stay as they
// are.
std::string formatDouble(double value) {
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (error != std::errc())
        return {};
    std::string text(buffer.data(), end);
    if (text.find_first_of(".eEn") == std::string::npos) // not fractional, exponent, inf or nan
        text += ".0";
    return text;
}

// The fallback stands in for an absent or null value, an empty text, a list without texts and an
// object without a path. With an empty fallback, an empty return therefore tells argumentSummary
// to go on looking.
std::string summaryText(const MessageJSONValue* value, std::string_view fallback) {
    if (!value)
        return std::string(fallback);
    switch (value->kind()) {
    case MessageJSONValue::Kind::null:
        return std::string(fallback);
    case MessageJSONValue::Kind::boolean:
        return *value->boolValue() ? "true" : "false";
    case MessageJSONValue::Kind::integer:
        return std::to_string(*value->intValue());
    case MessageJSONValue::Kind::real:
        return formatDouble(*value->doubleValue());
    case MessageJSONValue::Kind::string: {
        const std::string& text = *value->stringValue();
        return clippedFlat(text.empty() ? fallback : std::string_view(text), 96);
    }
    case MessageJSONValue::Kind::array: {
        const std::string* only = nullptr;
        std::size_t count = 0;
        // Only non-empty texts count, and only the first is remembered. ["a.txt", "", 3] has a
        // count of one and shows "a.txt", while two texts or more are shown as a number of files.
        for (const auto& element : *value->arrayValue()) {
            const std::string* text = element.stringValue();
            if (text && !text->empty()) {
                if (count == 0)
                    only = text;
                ++count;
            }
        }
        if (count >= 2)
            return std::to_string(count) + " 个文件";
        if (count == 1)
            return clippedFlat(*only, 96);
        return std::string(fallback);
    }
    case MessageJSONValue::Kind::object: {
        // The nested object is searched with the same keys as top-level arguments, and the path is
        // shown in full, not as its last component.
        const auto path = firstPath(*value->objectValue());
        return path ? clippedFlat(*path, 96) : std::string(fallback);
    }
    }
    return std::string(fallback);
}

// Makes two passes: the known keys by priority, then every member in map order. In the first pass
// the key is its own fallback, so a known key with a null value ends the search with its name:
// {"command": null} gives "command". The tool name is the last resort.
std::string argumentSummary(std::string_view name, const ArgumentMap& args) {
    static const std::array<std::string, 14> keys{
        "command", "file_path", "filePath",    "path", "paths",        "pattern", "query",
        "url",     "prompt",    "description", "diff", "unified_diff", "changes", "fileChanges"};
    for (const std::string& key : keys) {
        auto it = args.find(key);
        if (it == args.end())
            continue;
        std::string summary = summaryText(&it->second, key);
        if (!summary.empty())
            return summary;
    }
    // The empty fallback makes members with nothing to show drop out here, so the first one with a
    // usable value decides.
    for (const auto& [key, value] : args) {
        std::string summary = summaryText(&value, {});
        if (!summary.empty())
            return summary;
    }
    return std::string(name);
}

// Plain strings and arrays of text blocks are trimmed and clipped but not flattened, whereas
// scalars and objects are flattened. Absent means there is nothing worth showing.
std::optional<std::string> resultPreview(const MessageJSONValue* result) {
    if (!result)
        return std::nullopt;
    switch (result->kind()) {
    case MessageJSONValue::Kind::null:
        return std::nullopt;
    case MessageJSONValue::Kind::boolean:
    case MessageJSONValue::Kind::integer:
    case MessageJSONValue::Kind::real:
        return clippedFlat(summaryText(result, {}), 96);
    case MessageJSONValue::Kind::string: {
        const std::string_view text = MessageText::trimmed(*result->stringValue());
        if (text.empty())
            return std::nullopt;
        return MessageText::clipped(text, resultClipLength);
    }
    case MessageJSONValue::Kind::array: {
        std::string joined;
        bool first = true;
        // Elements that are not objects with a string "text" are skipped and leave no separator
        // behind. The flag decides on the line break, so an empty block still takes a line: "a",
        // "" and "b" join with two breaks between a and b.
        for (const auto& element : *result->arrayValue()) {
            const auto* object = element.objectValue();
            const std::string* text = object ? stringMember(*object, "text") : nullptr;
            if (!text)
                continue;
            if (!first)
                joined.push_back('\n');
            joined.append(*text);
            first = false;
        }
        const std::string_view text = MessageText::trimmed(joined);
        if (text.empty())
            return std::nullopt;
        return MessageText::clipped(text, resultClipLength);
    }
    case MessageJSONValue::Kind::object: {
        const auto& object = *result->objectValue();
        // The first of these two that is a string is taken even when empty, which ends the search.
        // The keys in the next loop must have text, so an empty "error" passes on to "message".
        for (const char* key : {"text", "content"})
            if (const std::string* text = stringMember(object, key))
                return clippedFlat(*text, resultClipLength);
        for (const char* key : {"error", "message", "status"})
            if (const std::string* text = stringMember(object, key); text && !text->empty())
                return clippedFlat(*text, resultClipLength);
        const auto json = compactJson(*result);
        if (!json)
            return std::nullopt;
        return clippedFlat(*json, resultClipLength);
    }
    }
    return std::nullopt;
}

// "decision" is read only when "result" is missing or not a string. An unknown decision text gives
// no outcome, and approval for a session is reported as a plain approval.
std::optional<ApprovalOutcome> approvalOutcome(const MessageJSONValue* value) {
    const auto* object = value ? value->objectValue() : nullptr;
    if (!object || object->empty())
        return std::nullopt;
    const std::string* decision = stringMember(*object, "result");
    if (!decision)
        decision = stringMember(*object, "decision");
    if (!decision)
        return std::nullopt;
    std::optional<ApprovalState> state;
    if (*decision == "approved" || *decision == "approved_for_session")
        state = ApprovalState::approved;
    else if (*decision == "denied")
        state = ApprovalState::denied;
    else if (*decision == "abort")
        state = ApprovalState::canceled;
    if (!state)
        return std::nullopt;
    // A missing reason stays absent, while an empty one is kept as present.
    const std::string* reason = stringMember(*object, "reason");
    return ApprovalOutcome{*state, reason ? std::optional<std::string>(*reason) : std::nullopt};
}

} // namespace KivoKit::ToolPresentation
