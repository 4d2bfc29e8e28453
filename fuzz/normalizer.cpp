// Transcript normaliser: any bytes give chat items or the JSON decoder's error, never a crash or another
// exception. The whole input is one decrypted message; its lines are also normalised together as a timeline,
// so tool calls, results, receipts and merging meet across messages.
#include "KivoKit/Messages/MessageNormalizer.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

using namespace KivoKit;

namespace {

const MessageNormalizationOptions& options() {
    static const MessageNormalizationOptions value{
        {"l-1", "l-2"},
        {"l-2", "l-3"},
        {{"perm-1", ApprovalOutcome{ApprovalState::approved, "ok"}},
         {"t-1", ApprovalOutcome{ApprovalState::denied, {}}}}};
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        MessageNormalizer::normalize(QByteArrayView(input.data(), qsizetype(input.size())), "m-0", 0, "l-1",
                                     0, options());
    } catch (const nlohmann::json::exception&) {
        // Not JSON: the one failure the entry point may report.
    }

    std::vector<RawChatMessage> timeline;
    std::size_t start = 0;
    for (std::int64_t index = 0; start < input.size() && timeline.size() < 64; ++index) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        const std::string id =
            "m-" + std::to_string(index % 7); // repeated ids reach receipts and replacements
        try {
            // Each line through the public entry point, then into the shared timeline.
            MessageNormalizer::normalize(QByteArrayView(line.data(), qsizetype(line.size())), id, index,
                                         std::nullopt, 0, options());
            const MessageJSONValue value = MessageJSONValue::parse(line);
            const MessageJSONValue* role = value.find("role");
            if (!role || !role->isString())
                continue;
            const MessageJSONValue* content = value.find("content");
            const MessageJSONValue* localId = value.find("localId");
            timeline.push_back(RawChatMessage{
                id, index % 5,
                localId && localId->isString() ? std::optional(*localId->stringValue()) : std::nullopt,
                index % 3, *role->stringValue(), content ? std::optional(*content) : std::nullopt});
        } catch (const nlohmann::json::exception&) {
        }
    }
    MessageNormalizer::normalize(timeline, options());
    return 0;
}
