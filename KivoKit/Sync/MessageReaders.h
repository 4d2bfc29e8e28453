#pragma once

// Readers of one session message: what a timeline line shows of it, what the normaliser gets of it, and the
// byte readers they are made of. Pure functions; none throws.

#include "KivoKit/Messages/ChatModel.h"
#include "KivoKit/Models/ServerRecords.h"
#include "KivoKit/Models/SessionCrypto.h"
#include "KivoKit/Sync/SyncRecords.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace KivoKit::MessageReaders {

// Readers of a message's decrypted bytes. Only a JSON object counts: anything else (a bare scalar included)
// reads as not JSON.
// The "role" of the object; `session` for an unknown role, `undecryptable` when there is none.
TimelineRole role(const QByteArray& plaintext);
// The first text found in "content": its "text", or "data" "message", "output" or "ev" "text".
QString preview(const QByteArray& plaintext);
// Whether the message starts (true) or ends (false) the agent's turn; none when it says neither.
std::optional<bool> lifecycleThinking(const QByteArray& plaintext);

// One message decrypted and read once, with the readers above: its timeline line, delivered (its role and
// preview, or the placeholder "无法解密" when it does not open with `crypto`); what the normaliser gets of it
// (role "undecryptable" and no content when it does not open or is not an object with a text "role"); and
// the turn it starts or ends.
struct OpenedMessage {
    TimelineMessage line;
    RawChatMessage chat;
    std::optional<bool> thinking;
};
OpenedMessage open(const SessionMessage& message, const SessionCrypto& crypto);

} // namespace KivoKit::MessageReaders
