/*
 * Checks the text shown for tool calls: clipping and trimming of strings, then titles, summaries,
 * result previews and approval outcomes worked out from JSON values. Most tests walk a table of
 * cases, parse the JSON text of a row, call one function and compare its result with the expected
 * text. Where a value may be absent, the row holds an empty text and the function receives a null
 * pointer. The clipping, trimming and path rules pinned on their own in some tests show up again
 * in the expected titles and summaries of others.
 */
#include "ChatItemJson.h"

#include "KivoKit/Messages/MessageText.h"
#include "KivoKit/Messages/ToolPresentation.h"

#include <gtest/gtest.h>

using namespace KivoKit;
using namespace KivoKit::ToolPresentation;
using KivoKitTest::jsonValue;

namespace {

// The text must hold a JSON object, because the result of objectValue() is dereferenced without a
// check. The map is returned by value, so it outlives the value parsed here.
ArgumentMap args(const char* text) {
    return *jsonValue(text).objectValue();
}

// Counts units, not bytes: three copies of the 18-byte family emoji below make 54 bytes but three
// characters.
std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += unit;
    return out;
}

TEST(MessageTextTest, ClipsByUserPerceivedCharacters) {
    // Three 4-byte emoji held together by two 3-byte zero-width joiners: five code points that
    // must count as one character and never be cut apart.
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // 1 emoji
    const std::string eAcute = "e\xCC\x81";                                         // e + U+0301
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // The limit does not include the dots: 97 letters with limit 96 give 96 letters plus "...",
    // while a text of exactly 96 comes back unchanged. In the last row the nine bytes form six
    // characters, since a valid two-byte letter and a stray byte count one each. Limit 5 therefore
    // keeps 2+1+2+1+2 = 8 bytes.
    const Case cases[] = {
        {repeated("a", 96), 96, repeated("a", 96)},
        {repeated("a", 97), 96, repeated("a", 96) + "..."},
        {repeated(family, 3), 3, repeated(family, 3)},
        {repeated(family, 4), 3, repeated(family, 3) + "..."},
        {repeated(eAcute, 5), 5, repeated(eAcute, 5)},
        {repeated(eAcute, 6), 5, repeated(eAcute, 5) + "..."},
        {repeated("中", 400), 400, repeated("中", 400)},
        {repeated("中", 401), 400, repeated("中", 400) + "..."},
        {repeated("\r\n", 3), 3, repeated("\r\n", 3)}, // CR LF is one character
        {repeated("x", 3) + repeated("\r\n", 1), 3, "xxx..."},
        {repeated(eAcute, 5000), 2, repeated(eAcute, 2) + "..."},
        // Invalid bytes count one character each and are cut at their own positions.
        {std::string(500, '\xFF'), 400, std::string(400, '\xFF') + "..."},
        {repeated("\xC3\xA9\xFF", 3), 5, "\xC3\xA9\xFF\xC3\xA9\xFF\xC3\xA9..."},
    };
    // The label is cut to 40 bytes because some inputs run to thousands; the cut may fall inside a
    // character, which matters only for the printed message.
    for (const Case& c : cases)
        EXPECT_EQ(MessageText::clipped(c.text, c.limit), c.expected) << c.text.substr(0, 40);
}

TEST(MessageTextTest, TrimsUnicodeWhiteSpaceAndSplitsLinesWithoutBreakingCrLf) {
    // The wide, no-break and line-separator spaces go from both ends, but the plain space between
    // x and y stays.
    EXPECT_EQ(MessageText::trimmed("\u3000\u00A0 \t\n x y \u2028\r\n\u2003"), "x y");
    EXPECT_EQ(MessageText::trimmed("\u00A0\u00A0"), "");
    // The accent belongs to the x, so trimming stops after it and takes just the space.
    EXPECT_EQ(MessageText::trimmed("x\xCC\x81 "), "x\xCC\x81");
    // This variant knows just space and tab. The final carriage return stops it at once from the
    // right, so the spaces before that are kept too.
    EXPECT_EQ(MessageText::trimmedSpacesAndTabs("\t b/a.c \u3000\r"), "b/a.c \u3000\r");
    // An inner line break becomes a space, while the leading space and the final break leave
    // nothing behind.
    EXPECT_EQ(MessageText::flattened(" a\nb\n"), "a b");

    using Lines = std::vector<std::string_view>;
    // An empty text has no lines at all, yet a text ending in a line feed has an empty last line,
    // as two rows below show.
    EXPECT_EQ(MessageText::lines(""), Lines{});
    EXPECT_EQ(MessageText::lines("a"), Lines{"a"});
    EXPECT_EQ(MessageText::lines("a\n"), (Lines{"a", ""}));
    EXPECT_EQ(MessageText::lines("a\n\nb"), (Lines{"a", "", "b"}));
    // CR LF is a single character and not a line feed, so it does not split. In the next check the
    // lone line feed is the one place where the text is divided.
    EXPECT_EQ(MessageText::lines("a\r\nb\r\n"), Lines{"a\r\nb\r\n"});
    EXPECT_EQ(MessageText::lines("a\r\nb\nc"), (Lines{"a\r\nb", "c"}));
}

// Names are matched with their case: "Bash" gets the run title, "bash" falls through to the
// generic one that quotes the name. A command that is missing or not a string gives the
// placeholder word, but an empty string is used as it is, which leaves the title ending in a
// space.
TEST(ToolPresentationTest, TitlesByTool) {
    struct Case {
        const char* name;
        const char* args;
        const char* title;
    };
    // For Read, a list of two or more paths is shown as a count and wins over file_path; a list of
    // one is passed over, so file_path or the placeholder is used. Read shows the full path, while
    // LS and the editing tools show its last component. For {"z.txt","b/y.txt"} the smallest key
    // is "b/y.txt", which is shown as "y.txt".
    const Case cases[] = {
        {"Bash", R"({"command":"ls -la\npwd"})", "运行 ls -la\npwd"},
        {"Bash", R"({})", "运行 命令"},
        {"Bash", R"({"command":5})", "运行 命令"},
        {"Bash", R"({"command":""})", "运行 "},
        {"shell", R"({"command":"make"})", "运行 make"},
        {"CodexBash", R"({})", "运行 命令"},
        {"bash", R"({"command":"ls"})", "调用 bash"},
        {"Read", R"({"paths":["a","b","c"]})", "读取 3 个文件"},
        {"Read", R"({"paths":["a"]})", "读取 文件"},
        {"Read", R"({"paths":["a"],"file_path":"/src/x/main.cpp"})", "读取 /src/x/main.cpp"},
        {"Read", R"({"paths":["a",""],"file_path":"/x"})", "读取 2 个文件"},
        {"LS", R"({"path":"/home/u/project/"})", "列出 project"},
        {"ls", R"({})", "列出 目录"},
        {"Grep", R"({"pattern":"TODO"})", "搜索 TODO"},
        {"Grep", R"({})", "搜索 内容"},
        {"Glob", R"({"pattern":"**/*.h"})", "查找 **/*.h"},
        {"Glob", R"({})", "查找 文件"},
        {"WebFetch", R"({"url":"https://example.org"})", "打开 https://example.org"},
        {"WebSearch", R"({})", "搜索 网页"},
        {"Edit", R"({"file_path":"/src/a/main.cpp"})", "修改 main.cpp"},
        {"Edit", R"({"file_path":""})", "修改文件"},
        {"Write", R"({"changes":{"z.txt":{},"b/y.txt":{}}})", "修改 y.txt"},
        {"apply_patch", R"({"changes":{}, "fileChanges":{"q.c":{}}})", "修改 q.c"},
        {"CodexDiff", R"({})", "修改文件"},
        {"TodoWrite", R"({"todos":[]})", "更新任务列表"},
        {"Task", R"({"prompt":"x"})", "启动子任务"},
        {"file", R"({})", "上传文件"},
        {"MultiEdit", R"({"file_path":"/a"})", "调用 MultiEdit"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toolTitle(c.name, args(c.args)), c.title) << c.name << " " << c.args;
}

TEST(ToolPresentationTest, FirstPathAndDisplayName) {
    // file_path is preferred to path wherever it stands in the object.
    EXPECT_EQ(firstPath(args(R"({"path":"p","file_path":"f"})")), "f");
    // An empty string does not count as a path, so the search goes on to the next key.
    EXPECT_EQ(firstPath(args(R"({"file_path":"","filePathOrUrl":"u"})")), "u");
    // Among the keys of changes the smallest by code point is taken: Z is 5A, z is 7A and é is E9,
    // so "Z.txt" wins.
    EXPECT_EQ(firstPath(args(R"({"changes":{"\u00e9.txt":1,"z.txt":1,"Z.txt":1}})")), "Z.txt");
    // U+1F600 is above U+FFFF as a code point, but its first UTF-16 unit, D83D, is below FFFF.
    // Comparing UTF-16 units would pick the emoji instead.
    EXPECT_EQ(firstPath(args(R"({"changes":{"\ud83d\ude00":1,"\uffff":1}})")), "\uffff"); // code-point order
    // Values of the wrong type are passed over rather than reported, which leaves no path here.
    EXPECT_EQ(firstPath(args(R"({"changes":[],"path":7})")), std::nullopt);
    // Surrounding white space is removed before the last component is taken.
    EXPECT_EQ(displayName(" /a/b/c.txt \n"), "c.txt");
    EXPECT_EQ(displayName("/a/dir/"), "dir");
    // The root has no last component, so it is shown as itself.
    EXPECT_EQ(displayName("/"), "/");
    EXPECT_EQ(displayName(""), "");
    // Non-strings are dropped but empty strings are kept, which is why Read with ["a",""] is
    // titled as two files.
    EXPECT_EQ(pathList(args(R"({"paths":["a",1,""]})")), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(pathList(args(R"({"paths":"a"})")), std::nullopt);
}

TEST(ToolPresentationTest, SummaryTextByCase) {
    const std::string long97 = repeated("x", 97);
    const std::string exact96 = repeated("y", 96);
    struct Case {
        std::string value; // JSON text; empty for an absent value
        std::string expected;
    };
    // An empty string gives the fallback, but a blank one is trimmed after that choice and yields
    // an empty summary. In a list, empty strings are left out: ["a","b",""] counts two files, and
    // ["", " only "] has one left, which is shown trimmed instead of counted. The limit for long
    // strings is 96 characters.
    const Case cases[] = {
        {"", "fb"},
        {"null", "fb"},
        {"true", "true"},
        {"-42", "-42"},
        {"1.5", "1.5"},
        {"1e20", "1e+20"},
        {"\"\"", "fb"},
        {"\"   \"", ""},
        {"\"a\\nb\"", "a b"},
        {"\"" + long97 + "\"", repeated("x", 96) + "..."},
        {"\"" + exact96 + "\"", exact96},
        {R"(["a","b",""])", "2 个文件"},
        {R"(["", " only "])", "only"},
        {R"([1,2])", "fb"},
        {R"({"file_path":"/x/y"})", "/x/y"},
        {R"({"other":1})", "fb"},
    };
    for (const Case& c : cases) {
        // The optional owns the parsed value while its address is passed on; an empty one becomes
        // the null pointer that stands for an absent value.
        const auto value = c.value.empty() ? std::nullopt : std::optional(jsonValue(c.value.c_str()));
        EXPECT_EQ(summaryText(value ? &*value : nullptr, "fb"), c.expected) << c.value;
    }
    // A double with a whole value keeps its ".0", whereas the integer row above prints "-42"
    // without one.
    const MessageJSONValue two(2.0);
    EXPECT_EQ(summaryText(&two, ""), "2.0");
}

TEST(ToolPresentationTest, ArgumentSummaryFollowsKeyOrder) {
    // The command wins although the description stands first in the text.
    EXPECT_EQ(argumentSummary("Bash", args(R"({"description":"list files","command":"ls"})")), "ls");
    // With no arguments the tool name is the summary; with an argument that gives no text, as in
    // the next two checks, it is the key name.
    EXPECT_EQ(argumentSummary("Bash", args(R"({})")), "Bash");
    EXPECT_EQ(argumentSummary("Bash", args(R"({"command":null})")), "command");
    EXPECT_EQ(argumentSummary("Bash", args(R"({"command":[]})")), "command");
    // A blank command does not end the search, so the query is used.
    EXPECT_EQ(argumentSummary("X", args(R"({"command":"  ","query":"q"})")), "q");
    // Keys without a special meaning are tried too: the empty list and the blank string give no
    // text, which leaves c.
    EXPECT_EQ(argumentSummary("X", args(R"({"a":[],"b":"  ","c":"third"})")), "third");
}

TEST(ToolPresentationTest, ResultPreviewByCase) {
    const std::string long401 = repeated("z", 401);
    struct Case {
        std::string value;
        std::optional<std::string> expected;
    };
    // A plain string is trimmed at the ends, keeps its inner line breaks and is clipped at 400
    // characters. From a list, just the text members are joined, so "c" and {"x":1} vanish. In an
    // object an empty content still wins over error, while an empty error is passed over for
    // status. If no member serves, the whole object is written as JSON with sorted keys and
    // escaped slashes.
    const Case cases[] = {
        {"", std::nullopt},
        {"null", std::nullopt},
        {"false", "false"},
        {"12", "12"},
        {"\"  line1\\nline2  \"", "line1\nline2"},
        {"\"   \"", std::nullopt},
        {"\"" + long401 + "\"", repeated("z", 400) + "..."},
        {R"([{"text":"a"},{"text":"b"},"c",{"x":1}])", "a\nb"},
        {R"([{"text":" "}])", std::nullopt},
        {R"({"content":"","error":"e"})", ""},
        {R"({"text":"t1\nt2","content":"c"})", "t1 t2"},
        {R"({"error":"","status":"ok"})", "ok"},
        {R"({"error":""})", R"({"error":""})"},
        {R"({"b":1,"a":"x/y"})", R"({"a":"x\/y","b":1})"},
    };
    for (const Case& c : cases) {
        const auto value = c.value.empty() ? std::nullopt : std::optional(jsonValue(c.value.c_str()));
        EXPECT_EQ(resultPreview(value ? &*value : nullptr), c.expected) << c.value;
    }
    // Infinity has no JSON form, so writing the object out as a last resort fails and there is no
    // preview.
    const MessageJSONValue notFinite(
        MessageJSONValue::Object{{"n", std::numeric_limits<double>::infinity()}});
    EXPECT_EQ(resultPreview(&notFinite), std::nullopt);
}

TEST(ToolPresentationTest, ApprovalOutcomeFromDecision) {
    struct Case {
        const char* value;
        std::optional<ApprovalOutcome> expected;
    };
    // The result is preferred to the decision, as the denied/approved row shows, but a result that
    // is not a string is passed over: 7 with "abort" gives canceled. Approval for the session
    // counts as plain approval. A reason that is not a string is dropped without losing the
    // outcome, and texts must match in case.
    const Case cases[] = {
        {R"({"result":"approved_for_session","reason":"ok"})",
         ApprovalOutcome{ApprovalState::approved, "ok"}},
        {R"({"result":"approved"})", ApprovalOutcome{ApprovalState::approved, std::nullopt}},
        {R"({"result":7,"decision":"abort"})", ApprovalOutcome{ApprovalState::canceled, std::nullopt}},
        {R"({"decision":"denied","reason":3})", ApprovalOutcome{ApprovalState::denied, std::nullopt}},
        {R"({"result":"denied","decision":"approved"})",
         ApprovalOutcome{ApprovalState::denied, std::nullopt}},
        {R"({"decision":"Denied"})", std::nullopt},
        {R"({"result":"maybe"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"("approved")", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto value = jsonValue(c.value);
        EXPECT_EQ(approvalOutcome(&value), c.expected) << c.value;
    }
    EXPECT_EQ(approvalOutcome(nullptr), std::nullopt);
}

} // namespace
