#pragma once

// The wire format of Socket.IO protocol revision 5 over Engine.IO 4, as it travels in WebSocket text frames.
//
// Engine.IO frame: one type digit, then the payload.
//   0 open (JSON handshake)  1 close  2 ping  3 pong  4 message (a Socket.IO packet)  5 upgrade  6 noop
// Socket.IO packet, inside an Engine.IO message:
//   <type>[<attachments>-][<namespace>,][<ack id>][<JSON data>]
//   0 CONNECT  1 DISCONNECT  2 EVENT  3 ACK  4 CONNECT_ERROR  5 BINARY_EVENT  6 BINARY_ACK
//
// Parsing is strict: anything that is not one of these forms, and every binary packet (this client speaks
// text only), throws SocketIOProtocolError.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace KivoKit {

struct SocketIOProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace SocketIOProtocol {

enum class EnginePacketType { open, close, ping, pong, message, upgrade, noop };

struct EngineFrame {
    EnginePacketType type;
    std::string_view payload; // points into the parsed text
};

// Splits an Engine.IO text frame into its type and payload.
EngineFrame parseEngineFrame(std::string_view frame);
std::string encodeEngineFrame(EnginePacketType type, std::string_view payload = {});

// The open packet's handshake. The ping values fit a signed 32-bit count of milliseconds, as the servers' own
// timers require.
struct EngineHandshake {
    std::string sid;
    std::chrono::milliseconds pingInterval{0};
    std::chrono::milliseconds pingTimeout{0};
};

EngineHandshake parseHandshake(std::string_view payload);

enum class PacketType { connect, disconnect, event, ack, connectError, binaryEvent, binaryAck };

struct Packet {
    PacketType type = PacketType::event;
    std::string nsp = "/";
    std::optional<std::uint64_t> id; // ack id
    // The JSON data, if any. Validated per type: CONNECT an object, DISCONNECT none, EVENT an array whose
    // first item is the event name (a string), ACK an array, CONNECT_ERROR an object or a string.
    std::optional<nlohmann::json> data;
};

// Parses the payload of an Engine.IO message. JSON nesting is limited as everywhere in the toolkit.
Packet parsePacket(std::string_view text);
// The packet's text (without the Engine.IO type). Strings with invalid UTF-8 are written with replacement
// characters; numbers JSON cannot carry (NaN, infinities) are written as null, as JavaScript peers do.
std::string encodePacket(const Packet& packet);

} // namespace SocketIOProtocol
} // namespace KivoKit
