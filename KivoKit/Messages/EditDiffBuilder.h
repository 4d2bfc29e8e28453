#pragma once

#include "KivoKit/Messages/ChatModel.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KivoKit {

// Writes diff lines (" " kept, "-" removed, "+" added) without file or hunk headers. Lines are split at line
// feeds; CR LF stays inside its line.
struct EditDiffBuilder {
    EditDiffBuilder() = delete;

    // One replacement inside a file.
    struct EditPair {
        std::string oldText;
        std::string newText;
        bool operator==(const EditPair&) const = default;
    };

    // Every line of both texts: the common prefix and suffix kept, the middle removed then added.
    static std::string diff(const EditPair& pair);
    // The diffs of all pairs, in order, joined with line feeds.
    static std::string diff(const std::vector<EditPair>& editPairs);
    // The content as added lines; trailing empty lines are dropped.
    static std::string fullNewFile(std::string_view content);
};

// The files a tool call changes, derived from its name and arguments (internal to the normaliser).
namespace FileEdits {

// File edits of "Edit", "Write", "MultiEdit", "apply_patch", "CodexPatch" and "CodexDiff"; empty for any
// other tool.
std::vector<FileEdit> edits(std::string_view name, const MessageJSONValue::Object& args);
// One edit per file named by a "+++ " line, or one edit named "diff" for the whole text.
std::vector<FileEdit> unifiedDiffEdits(std::string_view diffText);
// Lines beginning with "+" but not "+++"; 0 for an absent text.
std::int64_t addedLines(const std::string* text);
// Lines beginning with "-" but not "---"; 0 for an absent text.
std::int64_t removedLines(const std::string* text);

} // namespace FileEdits

} // namespace KivoKit
