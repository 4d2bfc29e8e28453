#pragma once

#include "KivoKit/Messages/ChatModel.h"

#include <QByteArrayView>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KivoKit {

// Turns a session's decrypted transcript, in any of the agent dialects (session envelopes, Claude Code output
// records, Codex and ACP events, legacy events and delivery receipts), into the flat list of chat items a
// chat view shows. Pure value code: no state is kept between calls, and calls may run on any thread.
class MessageNormalizer {
public:
    MessageNormalizer() = delete;

    // Orders the messages by (seq, createdAt), keeping the input order of ties, and normalises them in one
    // pass. Never fails: content of an unexpected shape yields `unknown` items.
    static std::vector<ChatItem> normalize(const std::vector<RawChatMessage>& messages,
                                           const MessageNormalizationOptions& options);

    // Normalises one decrypted message given as JSON bytes ({"role": ..., "content": ...}). JSON of another
    // shape yields a single `unknown` item with raw type "undecoded". Throws the JSON decoder's error
    // (nlohmann::json::exception) when the bytes are not JSON, or nest deeper than maxNestingDepth.
    static std::vector<ChatItem> normalize(QByteArrayView decryptedData, const std::string& id,
                                           std::int64_t seq, const std::optional<std::string>& localId,
                                           std::int64_t createdAt,
                                           const MessageNormalizationOptions& options);

    // Deeper JSON is refused rather than risk exhausting the stack on hostile input.
    static constexpr int maxNestingDepth = JsonValue::maxNestingDepth;
};

} // namespace KivoKit
