/*
 * Pins down how file changes made by tools become line diffs and edit lists. The first tests call
 * EditDiffBuilder directly with old and new texts, and the later ones go through FileEdits, which
 * reads a unified diff or a tool's name and JSON arguments. An expected FileEdit is written as
 * file name, added lines, removed lines and an optional diff text. The tests share no state, so
 * their order does not matter.
 */
#include "ChatItemJson.h"

#include "KivoKit/Messages/EditDiffBuilder.h"

#include <gtest/gtest.h>

using namespace KivoKit;
using KivoKitTest::jsonValue;

namespace {

// The args text must be a JSON object, because the result of objectValue() is dereferenced
// unchecked. Malformed cases are therefore malformed inside the object.
std::vector<FileEdit> editsOf(const char* name, const char* args) {
    return FileEdits::edits(name, *jsonValue(args).objectValue());
}

// Equal lines at the start and end become context, and what lies between is written as removals,
// then additions. An empty text has no lines, so "" against "one" gives just +one, while "x\n" has
// two lines, the second empty and written as a lone space.
TEST(EditDiffBuilderTest, DiffOfPairKeepsWholeContext) {
    struct Case {
        const char* oldText;
        const char* newText;
        const char* expected;
    };
    const Case cases[] = {
        {"a\nb\nc", "a\nx\nc", " a\n-b\n+x\n c"},
        {"a\nb", "a\nb", " a\n b"},
        {"", "", ""},
        {"", "one", "+one"},
        {"a\nb", "b", "-a\n b"},
        {"a\na", "a", " a\n-a"}, // prefix and suffix never overlap
        {"x\n", "x\ny\n", " x\n+y\n "},
        {"a\r\nb", "a\r\nc", "-a\r\nb\n+a\r\nc"}, // CR LF does not split
        {"--a\nkeep", "keep", "---a\n keep"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EditDiffBuilder::diff(EditDiffBuilder::EditPair{c.oldText, c.newText}), c.expected)
            << c.oldText << " -> " << c.newText;

    EXPECT_EQ(EditDiffBuilder::diff(std::vector<EditDiffBuilder::EditPair>{}), "");
    // The pair of two empty texts has an empty diff but still takes its place in the join, which
    // is where the blank line comes from.
    EXPECT_EQ(EditDiffBuilder::diff(std::vector<EditDiffBuilder::EditPair>{{"a", "b"}, {"", ""}, {"c", "c"}}),
              "-a\n+b\n\n c");
}

TEST(EditDiffBuilderTest, FullNewFileWritesAddedLines) {
    EXPECT_EQ(EditDiffBuilder::fullNewFile("a\nb\n"), "+a\n+b");
    EXPECT_EQ(EditDiffBuilder::fullNewFile("a\n\nb"), "+a\n+\n+b");
    EXPECT_EQ(EditDiffBuilder::fullNewFile(""), "");
    EXPECT_EQ(EditDiffBuilder::fullNewFile("\n\n\n"), "");
    EXPECT_EQ(EditDiffBuilder::fullNewFile("++x\ny"), "+++x\n+y");
}

TEST(EditDiffBuilderTest, CountingSkipsTripleMarkers) {
    // The two additions are +y and the bare +, and the one removal is -w. Lines starting with +++
    // or --- count for neither side.
    const std::string diff = "+++x\n+y\n---z\n-w\n ctx\n+";
    EXPECT_EQ(FileEdits::addedLines(&diff), 2);
    EXPECT_EQ(FileEdits::removedLines(&diff), 1);
    EXPECT_EQ(FileEdits::addedLines(nullptr), 0);
}

TEST(UnifiedDiffTest, SplitsSectionsByFileAndStripsPrefix) {
    // src/a.c appears in two sections that must merge into one edit at the place where it first
    // appeared. The context line and the @@ lines are absent from the expected texts, and the tab
    // after src/b.c is not part of its name.
    const std::string diff = "diff --git a/src/a.c b/src/a.c\n"
                             "--- a/src/a.c\n"
                             "+++ b/src/a.c\n"
                             "@@ -1,2 +1,2 @@\n"
                             " keep\n"
                             "-old a\n"
                             "+new a\n"
                             "--- a/src/b.c\n"
                             "+++ b/src/b.c\t\n"
                             "@@ -0,0 +1 @@\n"
                             "+b1\n"
                             "+b2\n"
                             "--- a/gone.c\n"
                             "+++ /dev/null\n"
                             "-gone\n"
                             "--- a/src/a.c\n"
                             "+++ b/src/a.c\n"
                             "+again\n";
    const std::vector<FileEdit> expected{
        {"src/a.c", 2, 1, "-old a\n+new a\n+again"},
        // The deletion section opens no file: its removed line lands in the file before it.
        {"src/b.c", 2, 1, "+b1\n+b2\n-gone"},
    };
    EXPECT_EQ(FileEdits::unifiedDiffEdits(diff), expected);
}

TEST(UnifiedDiffTest, WithoutFileLinesIsOneEditNamedDiff) {
    const std::string plain = "-x\n+y\n+z";
    EXPECT_EQ(FileEdits::unifiedDiffEdits(plain), (std::vector<FileEdit>{{"diff", 2, 1, plain}}));
    // A whole diff with CR LF line ends is one line, so it has no file line.
    const std::string crlf = "--- a/x\r\n+++ b/x\r\n-a\r\n+b\r\n";
    EXPECT_EQ(FileEdits::unifiedDiffEdits(crlf), (std::vector<FileEdit>{{"diff", 0, 0, crlf}}));
    // A deletion before any file opens nothing; an empty name is an ordinary line.
    const std::string deletionOnly = "+++ /dev/null\n-gone\n+++   \n+x";
    EXPECT_EQ(FileEdits::unifiedDiffEdits(deletionOnly),
              (std::vector<FileEdit>{{"diff", 1, 1, deletionOnly}}));
    // Here the name becomes empty once the b/ prefix is stripped, and that still opens a file,
    // unlike the +++ line above that holds nothing but spaces.
    EXPECT_EQ(FileEdits::unifiedDiffEdits("+++ b/\n+x"), (std::vector<FileEdit>{{"", 1, 0, "+x"}}));
}

TEST(FileEditsTest, EditsByToolAndArgumentShape) {
    struct Case {
        const char* name;
        const char* args;
        std::vector<FileEdit> expected;
    };
    // The cases fix which argument wins. A diff text beats old_string and new_string, but a diff
    // that is not a string falls through to unified_diff. An empty changes object gives no edits
    // and does not fall back to fileChanges. MultiEdit skips entries without both strings, yet an
    // empty edits array still gives one edit with an empty diff, whereas a missing array gives
    // none. Patch entries come out sorted by name, and one without a diff has no text instead of
    // an empty one.
    const Case cases[] = {
        {"Edit",
         R"({"file_path":"/s/a.c","old_string":"x\ny","new_string":"x\nz"})",
         {{"/s/a.c", 1, 1, " x\n-y\n+z"}}},
        {"Edit", R"({"old_string":"a","new_string":"b"})", {{"edit", 1, 1, "-a\n+b"}}},
        {"Edit", R"({"file_path":"/s/a.c","old_string":"a"})", {}},
        {"Edit",
         R"({"file_path":"/f","diff":"+a\n-b\n+c","old_string":"q","new_string":"r"})",
         {{"/f", 2, 1, "+a\n-b\n+c"}}},
        {"Write", R"({"content":"l1\nl2\n"})", {{"new-file", 2, 0, "+l1\n+l2"}}},
        {"Write", R"({"filePath":"/n.txt","content":"--x"})", {{"/n.txt", 1, 0, "+--x"}}},
        {"MultiEdit",
         R"({"edits":[{"old_string":"a","new_string":"b"},{"old_string":1},"x",{"old_string":"c","new_string":"c"}]})",
         {{"multiple-files", 1, 1, "-a\n+b\n c"}}},
        {"MultiEdit", R"({"file_path":"/m","edits":[]})", {{"/m", 0, 0, ""}}},
        {"MultiEdit", R"({"file_path":"/m"})", {}},
        {"apply_patch",
         R"({"changes":{"b.txt":{"diff":"+1"},"a.txt":{"type":"add"}}})",
         {{"a.txt", 0, 0, std::nullopt}, {"b.txt", 1, 0, "+1"}}},
        {"apply_patch", R"({"changes":{},"fileChanges":{"x":{}}})", {}},
        {"CodexPatch", R"({"fileChanges":{"x":{"diff":"-1"}}})", {{"x", 0, 1, "-1"}}},
        {"CodexDiff", R"({"unified_diff":"--- a/q\n+++ b/q\n+1"})", {{"q", 1, 0, "+1"}}},
        {"CodexDiff", R"({"diff":5,"unified_diff":"+1"})", {{"diff", 1, 0, "+1"}}},
        {"Bash", R"({"diff":"+++ b/x\n+1","file_path":"/x"})", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(editsOf(c.name, c.args), c.expected) << c.name << " " << c.args;
}

} // namespace
