/*
 * Ties the wire keys of the relay server's records to their struct members, one compile-time table
 * for each record, and gives the records their JSON coding from these tables. A record nested in
 * another, such as a message's content or the receipts of a send reply, has a table of its own, so
 * the outer table names just the key that holds it. Session and Machine take their tables from
 * ServerRecordFields.h; the others are private to this file.
 */
#include "KivoKit/Models/ServerRecords.h"

#include "KivoKit/Models/ServerRecordFields.h"

namespace KivoKit {

using Json::field;

namespace {

constexpr auto envelopeFields = std::tuple{
    field("t", &EncryptedEnvelope::t),
    field("c", &EncryptedEnvelope::c),
};

// The content stays sealed here: it is coded as an EncryptedEnvelope, which
// SessionCrypto::decryptMessage opens.
constexpr auto messageFields = std::tuple{
    field("id", &SessionMessage::id),
    field("seq", &SessionMessage::seq),
    field("localId", &SessionMessage::localId),
    field("content", &SessionMessage::content),
    field("createdAt", &SessionMessage::createdAt),
    field("updatedAt", &SessionMessage::updatedAt),
};

constexpr auto sessionEnvelopeFields = std::tuple{field("session", &SessionEnvelope::session)};
constexpr auto machineEnvelopeFields = std::tuple{field("machine", &MachineEnvelope::machine)};

constexpr auto receiptFields = std::tuple{
    field("id", &SentMessageReceipt::id),
    field("seq", &SentMessageReceipt::seq),
    field("localId", &SentMessageReceipt::localId),
    field("createdAt", &SentMessageReceipt::createdAt),
    field("updatedAt", &SentMessageReceipt::updatedAt),
};

constexpr auto sendMessagesFields = std::tuple{field("messages", &SendMessagesResponse::messages)};

// Both members are optional, so {} decodes to a value equal to SuccessResponse::empty().
constexpr auto successFields = std::tuple{
    field("success", &SuccessResponse::success),
    field("error", &SuccessResponse::error),
};

constexpr auto authTokenFields = std::tuple{
    field("success", &AuthTokenResponse::success),
    field("token", &AuthTokenResponse::token),
    field("error", &AuthTokenResponse::error),
};

constexpr auto terminalAuthStatusFields = std::tuple{
    field("status", &TerminalAuthStatusResponse::status),
    field("supportsV2", &TerminalAuthStatusResponse::supportsV2),
};

constexpr auto pushTokenFields = std::tuple{
    field("id", &PushToken::id),
    field("token", &PushToken::token),
    field("createdAt", &PushToken::createdAt),
    field("updatedAt", &PushToken::updatedAt),
};

constexpr auto pushTokenPageFields = std::tuple{field("tokens", &PushTokenPage::tokens)};

} // namespace

// A member missing from its table is neither read nor written, though the defaulted operator==
// still compares it, so a round trip through JSON loses it.
KIVOKIT_RECORD_CODED_BY(Session, Json::sessionFields)
KIVOKIT_RECORD_CODED_BY(EncryptedEnvelope, envelopeFields)
KIVOKIT_RECORD_CODED_BY(SessionMessage, messageFields)
KIVOKIT_RECORD_CODED_BY(Machine, Json::machineFields)
KIVOKIT_RECORD_CODED_BY(SessionEnvelope, sessionEnvelopeFields)
KIVOKIT_RECORD_CODED_BY(MachineEnvelope, machineEnvelopeFields)
KIVOKIT_RECORD_CODED_BY(SentMessageReceipt, receiptFields)
KIVOKIT_RECORD_CODED_BY(SendMessagesResponse, sendMessagesFields)
KIVOKIT_RECORD_CODED_BY(SuccessResponse, successFields)
KIVOKIT_RECORD_CODED_BY(AuthTokenResponse, authTokenFields)
KIVOKIT_RECORD_CODED_BY(TerminalAuthStatusResponse, terminalAuthStatusFields)
KIVOKIT_RECORD_CODED_BY(PushToken, pushTokenFields)
KIVOKIT_RECORD_CODED_BY(PushTokenPage, pushTokenPageFields)

} // namespace KivoKit
