#pragma once

// One decoded push of the relay server: the eight kinds of "update" (each with its envelope), the four kinds
// of "ephemeral", and `Unknown` for every payload that was not recognised or did not decode.

#include "KivoKit/Models/ServerRecords.h"
#include "KivoKit/Realtime/RealtimeRecords.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace KivoKit {

class RealtimeEvent {
public:
    struct NewMessage {
        RealtimeUpdateEnvelope envelope;
        QString sessionId;
        SessionMessage message;
    };
    struct NewSession {
        RealtimeUpdateEnvelope envelope;
        RealtimeSessionSnapshot snapshot;
    };
    struct UpdateSession {
        RealtimeUpdateEnvelope envelope;
        QString id;
        std::optional<RealtimeEncryptedValue> metadata;
        std::optional<RealtimeEncryptedValue> agentState;
    };
    struct DeleteSession {
        RealtimeUpdateEnvelope envelope;
        QString sessionId;
    };
    struct NewMachine {
        RealtimeUpdateEnvelope envelope;
        RealtimeMachineSnapshot snapshot;
    };
    struct UpdateMachine {
        RealtimeUpdateEnvelope envelope;
        QString machineId;
        std::optional<RealtimeEncryptedValue> metadata;
        std::optional<RealtimeEncryptedValue> daemonState;
        std::optional<bool> active;
        std::optional<std::int64_t> activeAt;
    };
    struct DeleteMachine {
        RealtimeUpdateEnvelope envelope;
        QString machineId;
    };
    struct UpdateAccount {
        RealtimeUpdateEnvelope envelope;
        RealtimeAccountUpdate update;
    };
    struct Activity {
        QString sessionId;
        bool active = false;
        std::int64_t activeAt = 0;
        bool thinking = false;
    };
    struct Usage {
        RealtimeUsage usage;
    };
    struct MachineActivity {
        QString machineId;
        bool active = false;
        std::int64_t activeAt = 0;
    };
    struct SessionEvent {
        RealtimeSessionEvent event;
    };
    struct Unknown {
        std::shared_ptr<const RealtimeUnknownPayload> raw;
    };

    using Value =
        std::variant<NewMessage, NewSession, UpdateSession, DeleteSession, NewMachine, UpdateMachine,
                     DeleteMachine, UpdateAccount, Activity, Usage, MachineActivity, SessionEvent, Unknown>;
    // In the order of Value's alternatives.
    enum class Kind {
        newMessage,
        newSession,
        updateSession,
        deleteSession,
        newMachine,
        updateMachine,
        deleteMachine,
        updateAccount,
        activity,
        usage,
        machineActivity,
        sessionEvent,
        unknown,
    };

    template <typename Case>
    RealtimeEvent(Case value) requires std::is_constructible_v<Value, Case> : m_value(std::move(value)) {}

    Kind kind() const { return Kind(m_value.index()); }
    const Value& value() const { return m_value; }
    // The payload of one case, or nullptr when the event is another one.
    template <typename Case> const Case* as() const { return std::get_if<Case>(&m_value); }

private:
    Value m_value;
};

} // namespace KivoKit
