// The Engine.IO and Socket.IO packet parser on arbitrary frames: it either refuses a frame with
// SocketIOProtocolError or returns a packet that our encoder writes back into a frame that parses to the same
// packet.

#include "KivoKit/Realtime/SocketIO/SocketIOProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace KivoKit::SocketIOProtocol;

void check(bool condition) {
    if (!condition)
        std::abort();
}

void roundTrip(const Packet& packet) {
    const Packet again = parsePacket(encodePacket(packet));
    check(again.type == packet.type);
    check(again.nsp == packet.nsp);
    check(again.id == packet.id);
    check(again.data == packet.data);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    try {
        const EngineFrame engine = parseEngineFrame(frame);
        check(encodeEngineFrame(engine.type, engine.payload) == frame);
        if (engine.type == EnginePacketType::open) {
            const EngineHandshake handshake = parseHandshake(engine.payload);
            check(!handshake.sid.empty());
            check(handshake.pingInterval.count() >= 0 && handshake.pingTimeout.count() >= 0);
        } else if (engine.type == EnginePacketType::message) {
            const Packet packet = parsePacket(engine.payload);
            check(packet.type != PacketType::binaryEvent && packet.type != PacketType::binaryAck);
            if (packet.type == PacketType::event)
                check(packet.data && packet.data->is_array() && !packet.data->empty() &&
                      packet.data->front().is_string());
            roundTrip(packet);
        }
    } catch (const KivoKit::SocketIOProtocolError&) {
    }
    return 0;
}
