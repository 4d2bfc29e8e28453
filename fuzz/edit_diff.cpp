// Diff builder and unified-diff reader: any texts give diff lines and file edits without a crash. The input
// is split at its first NUL byte into the old and the new text.
#include "KivoKit/Messages/EditDiffBuilder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace KivoKit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string oldText(input.substr(0, split));
    const std::string newText(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));

    const EditDiffBuilder::EditPair pair{oldText, newText};
    const std::string diff = EditDiffBuilder::diff(pair);
    // Every line of both texts is written once, so the diff is never shorter than either text.
    if (diff.size() < oldText.size() || diff.size() < newText.size())
        std::abort();
    EditDiffBuilder::diff(std::vector<EditDiffBuilder::EditPair>{pair, {newText, oldText}});
    EditDiffBuilder::fullNewFile(newText);

    const auto edits = FileEdits::unifiedDiffEdits(input);
    if (edits.empty())
        std::abort();
    FileEdits::addedLines(&diff);
    FileEdits::removedLines(&oldText);

    const MessageJSONValue::Object args{
        {"old_string", oldText}, {"new_string", newText}, {"unified_diff", oldText}, {"content", newText}};
    for (const char* name : {"Edit", "Write", "CodexDiff"})
        FileEdits::edits(name, args);
    return 0;
}
