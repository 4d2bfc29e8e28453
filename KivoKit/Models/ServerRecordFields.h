#pragma once

// The wire fields of a session and of a machine, shared by their own coding and by the realtime pushes that
// carry a whole session or machine (RealtimeSessionSnapshot, RealtimeMachineSnapshot), which read the same
// fields under slightly stricter rules. For the toolkit's record coding only.

#include "KivoKit/Models/RecordFields.h"
#include "KivoKit/Models/ServerRecords.h"

namespace KivoKit::Json {

inline constexpr auto sessionFields = std::tuple{
    field("id", &Session::id),
    field("seq", &Session::seq),
    field("createdAt", &Session::createdAt),
    field("updatedAt", &Session::updatedAt),
    field("active", &Session::active),
    field("activeAt", &Session::activeAt),
    field("metadata", &Session::metadata),
    field("metadataVersion", &Session::metadataVersion),
    field("agentState", &Session::agentState),
    field("agentStateVersion", &Session::agentStateVersion),
    field("dataEncryptionKey", &Session::dataEncryptionKey),
    field("projectId", &Session::projectId),
};

inline constexpr auto machineFields = std::tuple{
    field("id", &Machine::id),
    field("metadata", &Machine::metadata),
    field("metadataVersion", &Machine::metadataVersion),
    field("daemonState", &Machine::daemonState),
    field("daemonStateVersion", &Machine::daemonStateVersion),
    field("dataEncryptionKey", &Machine::dataEncryptionKey),
    field("seq", &Machine::seq),
    field("active", &Machine::active),
    field("activeAt", &Machine::activeAt),
    field("createdAt", &Machine::createdAt),
    field("updatedAt", &Machine::updatedAt),
};

} // namespace KivoKit::Json
