/*
 * Translates between Socket.IO wire text and packet structures, keeping no state between calls.
 * Incoming text is peeled in two layers: parseEngineFrame takes off the transport digit, then an
 * open frame's payload goes to parseHandshake and a message's payload to parsePacket. Outgoing
 * packets take the reverse path, through encodePacket and then encodeEngineFrame. Malformed input
 * is refused by throwing SocketIOProtocolError, which the WebSocket client catches in onText and
 * turns into a lost transport.
 */
#include "KivoKit/Realtime/SocketIO/SocketIOProtocol.h"

#include "KivoKit/Support/JsonValue.h"

#include <cmath>
#include <limits>

namespace KivoKit::SocketIOProtocol {

namespace {

[[noreturn]] void fail(const std::string& message) {
    throw SocketIOProtocolError(message);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Turns the JSON library's exceptions into the protocol error, the one type onText catches; `what`
// names the source of the text in the message.
nlohmann::json parseJson(std::string_view text, const char* what) {
    try {
        return parseJsonWithDepthLimit(text);
    } catch (const nlohmann::json::exception&) {
        fail(std::string("invalid JSON in ") + what);
    }
}

// A whole, non-negative number of milliseconds that a 32-bit timer can hold. Checked before any conversion,
// so that no out-of-range value is ever cast.
std::chrono::milliseconds readMilliseconds(const nlohmann::json& object, const char* key) {
    using T = nlohmann::json::value_t;
    constexpr auto limit = std::numeric_limits<std::int32_t>::max();
    const auto it = object.find(key);
    if (it == object.end())
        fail(std::string("handshake without ") + key);
    switch (it->type()) {
    case T::number_unsigned:
        // Compared as unsigned 64-bit, so a value above the signed range is refused before it is
        // narrowed.
        if (it->get<std::uint64_t>() <= std::uint64_t(limit))
            return std::chrono::milliseconds(std::int64_t(it->get<std::uint64_t>()));
        break;
    // The library stores non-negative integers it parses as unsigned, so in parsed text this case
    // meets negative ones such as -1, which end at the failure below.
    case T::number_integer:
        if (it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= limit)
            return std::chrono::milliseconds(it->get<std::int64_t>());
        break;
    case T::number_float: {
        const double value = it->get<double>();
        // A whole number in float notation passes, such as 25000.0 or 2.5e4; 2.5 does not.
        if (std::isfinite(value) && value >= 0 && value <= double(limit) && std::trunc(value) == value)
            return std::chrono::milliseconds(std::int64_t(value));
        break;
    }
    default:
        break;
    }
    fail(std::string("handshake with an invalid ") + key);
}

bool isValidData(PacketType type, const nlohmann::json& data) {
    switch (type) {
    case PacketType::connect:
        return data.is_object();
    case PacketType::disconnect:
        return false;
    case PacketType::event:
        // onPacket takes the first item as the event name without checking again, so this test
        // must hold. empty() has to come before front(), which is undefined on an empty array.
        return data.is_array() && !data.empty() && data.front().is_string();
    case PacketType::ack:
        return data.is_array();
    case PacketType::connectError:
        return data.is_object() || data.is_string();
    case PacketType::binaryEvent:
    case PacketType::binaryAck:
        break;
    }
    return false;
}

} // namespace

EngineFrame parseEngineFrame(std::string_view frame) {
    if (frame.empty())
        fail("empty Engine.IO frame");
    const char type = frame.front();
    if (type < '0' || type > '6')
        fail(std::string("unknown Engine.IO packet type '") + type + "'");
    // The cast relies on the enumerators standing in wire order from 0, and on the range check
    // above. The payload is a view, so the caller's text must outlive the frame.
    return EngineFrame{EnginePacketType(type - '0'), frame.substr(1)};
}

std::string encodeEngineFrame(EnginePacketType type, std::string_view payload) {
    std::string frame;
    frame.reserve(payload.size() + 1);
    frame.push_back(char('0' + int(type)));
    frame.append(payload);
    return frame;
}

EngineHandshake parseHandshake(std::string_view payload) {
    const nlohmann::json json = parseJson(payload, "the handshake");
    if (!json.is_object())
        fail("handshake is not an object");
    const auto sid = json.find("sid");
    if (sid == json.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty())
        fail("handshake without a session id");
    EngineHandshake handshake;
    handshake.sid = sid->get<std::string>();
    handshake.pingInterval = readMilliseconds(json, "pingInterval");
    handshake.pingTimeout = readMilliseconds(json, "pingTimeout");
    return handshake;
}

// Reads left to right with `i` as the cursor. For `2/admin,13["x"]` the type is event, the
// namespace "/admin", the id 13 and the data ["x"].
Packet parsePacket(std::string_view text) {
    if (text.empty())
        fail("empty Socket.IO packet");
    const char typeChar = text.front();
    if (typeChar < '0' || typeChar > '6')
        fail(std::string("unknown Socket.IO packet type '") + typeChar + "'");
    Packet packet;
    packet.type = PacketType(typeChar - '0');
    if (packet.type == PacketType::binaryEvent || packet.type == PacketType::binaryAck)
        fail("binary packets are not supported");

    std::size_t i = 1;
    if (i < text.size() && text[i] == '/') {
        const std::size_t comma = text.find(',', i);
        // Without a comma the whole rest is the namespace, as in `0/admin`, and no id or data can
        // follow.
        if (comma == std::string_view::npos) {
            packet.nsp = std::string(text.substr(i));
            i = text.size();
        } else {
            packet.nsp = std::string(text.substr(i, comma - i));
            i = comma + 1;
        }
    }
    // Leading digits can be taken as the id without ambiguity, since no packet type accepts a bare
    // number as data.
    if (i < text.size() && isDigit(text[i])) {
        std::uint64_t id = 0;
        for (; i < text.size() && isDigit(text[i]); ++i) {
            const std::uint64_t digit = std::uint64_t(text[i] - '0');
            // Tests before multiplying, so `id` never wraps: after 1844674407370955161 a digit 5
            // still fits (the 64-bit maximum), while a 6 is refused.
            if (id > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                fail("ack id out of range");
            id = id * 10 + digit;
        }
        packet.id = id;
    }
    // Whatever remains must be one JSON value. Connect, disconnect and connect-error packets may
    // end here instead, leaving `data` unset.
    if (i < text.size()) {
        nlohmann::json data = parseJson(text.substr(i), "a packet");
        if (!isValidData(packet.type, data))
            fail("invalid payload for the packet type");
        packet.data = std::move(data);
    } else if (packet.type == PacketType::event || packet.type == PacketType::ack) {
        fail("event or acknowledgement without data");
    }
    if (packet.id && packet.type != PacketType::event && packet.type != PacketType::ack)
        fail("ack id on a packet that cannot carry one");
    return packet;
}

// Does not check the data against the type as parsePacket does; that is up to the caller. An event
// with id 0 and data ["x",1] becomes `20["x",1]`.
std::string encodePacket(const Packet& packet) {
    if (packet.type == PacketType::binaryEvent || packet.type == PacketType::binaryAck)
        throw SocketIOProtocolError("binary packets are not supported");
    std::string text(1, char('0' + int(packet.type)));
    // The default namespace is left out, and parsePacket fills in "/" when none is given.
    if (!packet.nsp.empty() && packet.nsp != "/") {
        text += packet.nsp;
        text += ',';
    }
    if (packet.id)
        text += std::to_string(*packet.id);
    if (packet.data)
        text += packet.data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return text;
}

} // namespace KivoKit::SocketIOProtocol
