/*
 * Works out which files a tool call changes and how many lines it adds and removes.
 * FileEdits::edits picks the source: a ready-made diff, a map of changes per file, or the old and
 * new texts in the arguments. EditDiffBuilder turns those texts into marked lines, and
 * unifiedDiffEdits splits a diff that covers several files. Line counts are mostly taken from the
 * finished diff text, so the markers at the start of its lines must stay intact. Nothing here
 * keeps state between calls.
 */
#include "KivoKit/Messages/EditDiffBuilder.h"

#include "KivoKit/Messages/MessageText.h"
#include "KivoKit/Messages/ToolPresentation.h"

#include <algorithm>
#include <unordered_map>

namespace KivoKit {

using MessageText::lines;
using MessageText::startsWith;

namespace {

// Puts the line feed before each line except the first, so the result has no trailing one. The
// caller shares one flag across all its loops for that reason.
void appendLine(std::string& out, bool& first, char marker, std::string_view line) {
    if (!first)
        out.push_back('\n');
    first = false;
    out.push_back(marker);
    out.append(line);
}

// Counts lines with the marker, leaving out those with three in a row, which are file headers:
// "+++ b/x", "+one", "-two" counted for '+' gives 1.
std::int64_t countMarked(std::string_view text, char marker) {
    // The array has no terminating zero, so the view made from it must be given its length of 3.
    const char triple[3] = {marker, marker, marker};
    std::int64_t count = 0;
    for (std::string_view line : lines(text))
        if (!line.empty() && line[0] == marker && !startsWith(line, std::string_view(triple, 3)))
            ++count;
    return count;
}

const std::string* stringMember(const MessageJSONValue::Object& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : it->second.stringValue();
}

// The counts are read from the stored diff, not from the parameter, which has been moved from by
// then.
FileEdit editFromDiff(std::string path, std::string diff) {
    FileEdit edit{std::move(path), 0, 0, std::move(diff)};
    edit.added = FileEdits::addedLines(&*edit.diff);
    edit.removed = FileEdits::removedLines(&*edit.diff);
    return edit;
}

} // namespace

// Finds the common lines at both ends and treats all between as replaced; it does not search for
// matches in the middle. Old a, b, c and new a, x, c give prefix 1 and both ends 2, hence " a",
// "-b", "+x", " c".
std::string EditDiffBuilder::diff(const EditPair& pair) {
    const std::vector<std::string_view> oldLines = lines(pair.oldText);
    const std::vector<std::string_view> newLines = lines(pair.newText);
    std::size_t prefix = 0;
    while (prefix < oldLines.size() && prefix < newLines.size() && oldLines[prefix] == newLines[prefix])
        ++prefix;
    std::size_t oldEnd = oldLines.size();
    std::size_t newEnd = newLines.size();
    // Stopping at the prefix keeps a line from being counted at both ends. For old "a" and new
    // "a", "a", the prefix already takes the only old line, so the result is " a", "+a".
    while (oldEnd > prefix && newEnd > prefix && oldLines[oldEnd - 1] == newLines[newEnd - 1]) {
        --oldEnd;
        --newEnd;
    }
    std::string out;
    out.reserve(pair.oldText.size() + pair.newText.size() + oldLines.size() + newLines.size());
    bool first = true;
    for (std::size_t i = 0; i < prefix; ++i)
        appendLine(out, first, ' ', oldLines[i]);
    for (std::size_t i = prefix; i < oldEnd; ++i)
        appendLine(out, first, '-', oldLines[i]);
    for (std::size_t i = prefix; i < newEnd; ++i)
        appendLine(out, first, '+', newLines[i]);
    // The suffix is equal in both texts, so writing it from the old one is enough.
    for (std::size_t i = oldEnd; i < oldLines.size(); ++i)
        appendLine(out, first, ' ', oldLines[i]);
    return out;
}

std::string EditDiffBuilder::diff(const std::vector<EditPair>& editPairs) {
    std::string out;
    for (std::size_t i = 0; i < editPairs.size(); ++i) {
        if (i > 0)
            out.push_back('\n');
        out.append(diff(editPairs[i]));
    }
    return out;
}

std::string EditDiffBuilder::fullNewFile(std::string_view content) {
    std::vector<std::string_view> pieces = lines(content);
    if (pieces.empty())
        pieces.emplace_back();
    // A final line feed leaves an empty last piece, which must not show as an added line: "a\nb\n"
    // gives "+a", "+b". Blank lines further up stay, as a bare "+".
    while (!pieces.empty() && pieces.back().empty())
        pieces.pop_back();
    std::string out;
    out.reserve(content.size() + pieces.size());
    bool first = true;
    for (std::string_view piece : pieces)
        appendLine(out, first, '+', piece);
    return out;
}

namespace FileEdits {

std::int64_t addedLines(const std::string* text) {
    return text ? countMarked(*text, '+') : 0;
}
std::int64_t removedLines(const std::string* text) {
    return text ? countMarked(*text, '-') : 0;
}

// Walks the text once, gathering changed lines under the file named by the latest accepted "+++ "
// line. The gathered lines are views into diffText and are copied into the edits only at the end.
std::vector<FileEdit> unifiedDiffEdits(std::string_view diffText) {
    struct FileLines {
        std::string name;
        std::vector<std::string_view> lines;
    };
    std::vector<FileLines> files;
    std::unordered_map<std::string, std::size_t> indexByName;
    std::optional<std::size_t> current;
    for (std::string_view line : lines(diffText)) {
        if (startsWith(line, "+++ ") && line != "+++ /dev/null") {
            std::string_view name = MessageText::trimmedSpacesAndTabs(line.substr(4));
            if (!name.empty()) {
                // Drops the prefix that git puts before the new path: "+++ b/src/a.cpp" names
                // "src/a.cpp".
                if (startsWith(name, "b/"))
                    name.remove_prefix(2);
                // A file named a second time goes on filling its first entry, so each name yields
                // one edit, in order of first mention.
                auto [it, inserted] = indexByName.try_emplace(std::string(name), files.size());
                if (inserted)
                    files.push_back({std::string(name), {}});
                current = it->second;
                continue;
            }
        }
        // Only added and removed lines are kept; context, hunk headers and anything before the
        // first file name are left out.
        if (current && (startsWith(line, "+") || startsWith(line, "-")) && !startsWith(line, "+++") &&
            !startsWith(line, "---"))
            files[*current].lines.push_back(line);
    }
    std::vector<FileEdit> edits;
    // With no file name found, the text is kept whole, context included, in a single edit.
    if (files.empty()) {
        const std::string whole(diffText);
        edits.push_back(editFromDiff("diff", whole));
        return edits;
    }
    edits.reserve(files.size());
    for (const FileLines& file : files) {
        // Starts with an empty string rather than no value, because the loop below writes through
        // edit.diff.
        FileEdit edit{file.name, 0, 0, std::string()};
        for (std::size_t i = 0; i < file.lines.size(); ++i) {
            if (i > 0)
                edit.diff->push_back('\n');
            edit.diff->append(file.lines[i]);
            // Stored lines begin with "+" or "-", so the first character exists and anything other
            // than "+" is a removal.
            ++(file.lines[i][0] == '+' ? edit.added : edit.removed);
        }
        edits.push_back(std::move(edit));
    }
    return edits;
}

// The sources are tried in a fixed order and the first that fits returns: diff text, then changes
// per file, then the arguments peculiar to the tool. An "Edit" call that carries a "diff"
// therefore never has its old and new strings compared.
std::vector<FileEdit> edits(std::string_view name, const MessageJSONValue::Object& args) {
    static const std::vector<std::string_view> editingTools{"Edit",        "Write",      "MultiEdit",
                                                            "apply_patch", "CodexPatch", "CodexDiff"};
    if (std::find(editingTools.begin(), editingTools.end(), name) == editingTools.end())
        return {};
    const std::string* diffText = stringMember(args, "diff");
    if (!diffText)
        diffText = stringMember(args, "unified_diff");
    std::optional<std::string> path = ToolPresentation::firstPath(args);
    if (diffText && path)
        return {editFromDiff(std::move(*path), *diffText)};
    // Without a path in the arguments, the file names have to come from the diff's own headers.
    if (diffText)
        return unifiedDiffEdits(*diffText);

    const MessageJSONValue::Object* changes = nullptr;
    for (const char* key : {"changes", "fileChanges"}) {
        auto it = args.find(key);
        if (it != args.end() && it->second.isObject()) {
            changes = it->second.objectValue();
            break;
        }
    }
    if (changes) {
        std::vector<FileEdit> result;
        result.reserve(changes->size());
        for (const auto& [file, change] : *changes) { // keys in code-point order
            const auto* changeObject = change.objectValue();
            const std::string* changeDiff = changeObject ? stringMember(*changeObject, "diff") : nullptr;
            // A change without a diff string still lists its file, with zero counts and no diff,
            // so the file is not lost.
            if (changeDiff)
                result.push_back(editFromDiff(file, *changeDiff));
            else
                result.push_back(FileEdit{file, 0, 0, std::nullopt});
        }
        return result;
    }

    if (name == "MultiEdit") {
        auto it = args.find("edits");
        if (it != args.end() && it->second.isArray()) {
            std::vector<EditDiffBuilder::EditPair> pairs;
            for (const auto& element : *it->second.arrayValue()) {
                const auto* edit = element.objectValue();
                const std::string* oldText = edit ? stringMember(*edit, "old_string") : nullptr;
                const std::string* newText = edit ? stringMember(*edit, "new_string") : nullptr;
                // An element lacking either string is skipped, and the others are still used.
                if (oldText && newText)
                    pairs.push_back({*oldText, *newText});
            }
            // The path is moved from only in a statement that returns, so the later branches never
            // see it emptied.
            return {editFromDiff(path ? std::move(*path) : std::string("multiple-files"),
                                 EditDiffBuilder::diff(pairs))};
        }
    }
    if (name == "Edit") {
        const std::string* oldText = stringMember(args, "old_string");
        const std::string* newText = stringMember(args, "new_string");
        if (oldText && newText)
            return {editFromDiff(path ? std::move(*path) : std::string("edit"),
                                 EditDiffBuilder::diff(EditDiffBuilder::EditPair{*oldText, *newText}))};
    }
    if (name == "Write") {
        if (const std::string* content = stringMember(args, "content")) {
            FileEdit edit = editFromDiff(path ? std::move(*path) : std::string("new-file"),
                                         EditDiffBuilder::fullNewFile(*content));
            edit.removed = 0;
            return {std::move(edit)};
        }
    }
    // Reached when an editing tool lacks the arguments it needs, such as "apply_patch" with
    // neither a diff nor a changes object.
    return {};
}

} // namespace FileEdits

} // namespace KivoKit
