#pragma once

// One decoded push of the relay server: the eight kinds of "update" (each with its envelope), the four kinds
// of "ephemeral", and `Unknown` for every payload that was not recognised or did not decode.

#include "KivoKit/Models/ServerRecords.h"
#include "KivoKit/Realtime/RealtimeRecords.h"

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace KivoKit {

class RealtimeEvent {
public:
    // What an event is. Every case below names its own Kind, and kind() reads it from the case held, so the
    // order of the cases in Value never matters; the checks after the class make each Kind belong to exactly
    // one case. `unknown` stays last.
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

    struct NewMessage {
        static constexpr Kind kind = Kind::newMessage;
        RealtimeUpdateEnvelope envelope;
        QString sessionId;
        SessionMessage message;
    };
    struct NewSession {
        static constexpr Kind kind = Kind::newSession;
        RealtimeUpdateEnvelope envelope;
        RealtimeSessionSnapshot snapshot;
    };
    struct UpdateSession {
        static constexpr Kind kind = Kind::updateSession;
        RealtimeUpdateEnvelope envelope;
        QString id;
        std::optional<RealtimeEncryptedValue> metadata;
        std::optional<RealtimeEncryptedValue> agentState;
    };
    struct DeleteSession {
        static constexpr Kind kind = Kind::deleteSession;
        RealtimeUpdateEnvelope envelope;
        QString sessionId;
    };
    struct NewMachine {
        static constexpr Kind kind = Kind::newMachine;
        RealtimeUpdateEnvelope envelope;
        RealtimeMachineSnapshot snapshot;
    };
    struct UpdateMachine {
        static constexpr Kind kind = Kind::updateMachine;
        RealtimeUpdateEnvelope envelope;
        QString machineId;
        std::optional<RealtimeEncryptedValue> metadata;
        std::optional<RealtimeEncryptedValue> daemonState;
        std::optional<bool> active;
        std::optional<std::int64_t> activeAt;
    };
    struct DeleteMachine {
        static constexpr Kind kind = Kind::deleteMachine;
        RealtimeUpdateEnvelope envelope;
        QString machineId;
    };
    struct UpdateAccount {
        static constexpr Kind kind = Kind::updateAccount;
        RealtimeUpdateEnvelope envelope;
        RealtimeAccountUpdate update;
    };
    struct Activity {
        static constexpr Kind kind = Kind::activity;
        QString sessionId;
        bool active = false;
        std::int64_t activeAt = 0;
        bool thinking = false;
    };
    struct Usage {
        static constexpr Kind kind = Kind::usage;
        RealtimeUsage usage;
    };
    struct MachineActivity {
        static constexpr Kind kind = Kind::machineActivity;
        QString machineId;
        bool active = false;
        std::int64_t activeAt = 0;
    };
    struct SessionEvent {
        static constexpr Kind kind = Kind::sessionEvent;
        RealtimeSessionEvent event;
    };
    struct Unknown {
        static constexpr Kind kind = Kind::unknown;
        std::shared_ptr<const RealtimeUnknownPayload> raw;
    };

    using Value =
        std::variant<NewMessage, NewSession, UpdateSession, DeleteSession, NewMachine, UpdateMachine,
                     DeleteMachine, UpdateAccount, Activity, Usage, MachineActivity, SessionEvent, Unknown>;

    template <typename Case>
    RealtimeEvent(Case value) requires std::is_constructible_v<Value, Case> : m_value(std::move(value)) {}

    Kind kind() const {
        return std::visit([](const auto& held) { return std::decay_t<decltype(held)>::kind; }, m_value);
    }
    const Value& value() const { return m_value; }
    // The payload of one case, or nullptr when the event is another one.
    template <typename Case> const Case* as() const { return std::get_if<Case>(&m_value); }
    // The payload of the case the caller knows it holds (from kind()); throws std::bad_variant_access when
    // the event is another one, so that a mismatch can never be read through a null pointer.
    template <typename Case> const Case& get() const { return std::get<Case>(m_value); }

private:
    Value m_value;
};

namespace detail {
// True when the cases' kinds are 0, 1, ... n-1 in some order: each Kind has exactly one case.
template <typename... Cases> constexpr bool oneCasePerKind(const std::variant<Cases...>*) {
    constexpr std::array<RealtimeEvent::Kind, sizeof...(Cases)> kinds{Cases::kind...};
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        std::size_t cases = 0;
        for (const RealtimeEvent::Kind kind : kinds)
            cases += std::size_t(kind) == k;
        if (cases != 1)
            return false;
    }
    return true;
}
} // namespace detail

static_assert(std::variant_size_v<RealtimeEvent::Value> == std::size_t(RealtimeEvent::Kind::unknown) + 1,
              "every Kind needs its case and every case its Kind");
static_assert(detail::oneCasePerKind(static_cast<const RealtimeEvent::Value*>(nullptr)),
              "two cases name the same Kind");

} // namespace KivoKit
