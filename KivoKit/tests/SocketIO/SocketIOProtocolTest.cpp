/*
 * Checks the text codec of the realtime connection at its two layers. The engine layer takes a
 * type digit off a frame and hands on the rest, and the packet layer reads that rest as type,
 * namespace, ack id and JSON. Valid texts are parsed and encoded again to show that both
 * directions agree. Malformed ones must end in SocketIOProtocolError, so that a caller has a
 * single error type to handle.
 */
#include "KivoKit/Realtime/SocketIO/SocketIOProtocol.h"

#include <gtest/gtest.h>

using namespace KivoKit;
using namespace KivoKit::SocketIOProtocol;
using nlohmann::json;

TEST(SocketIOProtocol, EngineFrames) {
    // The first character gives the type and the rest is kept as it is: "2probe" is a ping (2)
    // with the payload "probe".
    const EngineFrame ping = parseEngineFrame("2probe");
    EXPECT_EQ(ping.type, EnginePacketType::ping);
    EXPECT_EQ(ping.payload, "probe");
    EXPECT_EQ(parseEngineFrame("6").type, EnginePacketType::noop);
    // Two digits from two layers: the 4 marks an engine message and is removed, while the 2
    // belongs to the packet inside and must stay in the payload for parsePacket.
    EXPECT_EQ(parseEngineFrame("42[\"a\"]").payload, "2[\"a\"]");
    // An empty frame has no type digit, 7 is one past noop (6), and a leading b announces base64
    // binary data, which this text parser refuses.
    for (const char* bad : {"", "7", "b4AAAA", "x"})
        EXPECT_THROW(parseEngineFrame(bad), SocketIOProtocolError) << bad;
    EXPECT_EQ(encodeEngineFrame(EnginePacketType::pong), "3");
    EXPECT_EQ(encodeEngineFrame(EnginePacketType::message, "0{}"), "40{}");
}

TEST(SocketIOProtocol, Handshake) {
    // 20000.0 is a JSON float, yet it is accepted because its value is whole; 2.5 is refused
    // further down.
    const EngineHandshake h = parseHandshake(
        R"({"sid":"abc","upgrades":[],"pingInterval":25000,"pingTimeout":20000.0,"maxPayload":1000000})");
    EXPECT_EQ(h.sid, "abc");
    EXPECT_EQ(h.pingInterval, std::chrono::milliseconds(25000));
    EXPECT_EQ(h.pingTimeout, std::chrono::milliseconds(20000));
    // 2147483647 is the largest interval accepted, as 2147483648 is refused below. A timeout of 0
    // is valid.
    EXPECT_EQ(parseHandshake(R"({"sid":"s","pingInterval":2147483647,"pingTimeout":0})").pingInterval.count(),
              2147483647);

    // Each text breaks one rule: sid must be a string that is present and not empty, and the
    // interval a whole number from 0 to 2147483647. The values 1e300 and 18446744073709551615 do
    // not fit a signed 64-bit integer, so the range has to be checked before any narrowing; the
    // latter could otherwise turn into -1.
    for (const char* bad : {
             R"({"pingInterval":1,"pingTimeout":1})",
             R"({"sid":"","pingInterval":1,"pingTimeout":1})",
             R"({"sid":5,"pingInterval":1,"pingTimeout":1})",
             R"({"sid":"s","pingTimeout":1})",
             R"({"sid":"s","pingInterval":"25000","pingTimeout":1})",
             R"({"sid":"s","pingInterval":-1,"pingTimeout":1})",
             R"({"sid":"s","pingInterval":2.5,"pingTimeout":1})",
             R"({"sid":"s","pingInterval":2147483648,"pingTimeout":1})",
             R"({"sid":"s","pingInterval":1e300,"pingTimeout":1})",
             R"({"sid":"s","pingInterval":18446744073709551615,"pingTimeout":1})",
             R"(["sid"])",
             "not json",
         })
        EXPECT_THROW(parseHandshake(bad), SocketIOProtocolError) << bad;
}

TEST(SocketIOProtocol, ParsesEveryTextPacket) {
    struct Case {
        const char* text;
        PacketType type;
        const char* nsp;
        // Empty means that no ack id was sent, which differs from id 0: "30[]" acknowledges call
        // 0.
        std::optional<std::uint64_t> id;
        std::optional<json> data;
    };
    // Fields are read from left to right: type digit, a namespace that starts with / and ends at
    // the comma, the digits of the ack id, then JSON. So "212[\"rpc\"]" is type 2, id 12 and the
    // array, and "2/admin,7[\"x\"]" is type 2, namespace /admin and id 7. Without a namespace "/"
    // is filled in. The long ack id is the largest value of 64 bits.
    const Case cases[] = {
        {"0{\"sid\":\"x\"}", PacketType::connect, "/", {}, json{{"sid", "x"}}},
        {"0", PacketType::connect, "/", {}, {}},
        {"0/admin,{\"sid\":\"x\"}", PacketType::connect, "/admin", {}, json{{"sid", "x"}}},
        {"1", PacketType::disconnect, "/", {}, {}},
        {"1/admin,", PacketType::disconnect, "/admin", {}, {}},
        {"2[\"update\",{\"a\":1},2]", PacketType::event, "/", {}, json::parse(R"(["update",{"a":1},2])")},
        {"212[\"rpc\"]", PacketType::event, "/", 12, json::array({"rpc"})},
        {"2/admin,7[\"x\"]", PacketType::event, "/admin", 7, json::array({"x"})},
        {"30[]", PacketType::ack, "/", 0, json::array()},
        {"318446744073709551615[\"ok\"]", PacketType::ack, "/", 18446744073709551615ULL, json::array({"ok"})},
        {"4{\"message\":\"Invalid authentication token\",\"data\":{\"code\":1}}",
         PacketType::connectError,
         "/",
         {},
         json::parse(R"({"message":"Invalid authentication token","data":{"code":1}})")},
        {"4\"refused\"", PacketType::connectError, "/", {}, json("refused")},
    };
    for (const auto& c : cases) {
        // The cases share the same expectations, so the trace is what tells which text failed.
        SCOPED_TRACE(c.text);
        const Packet p = parsePacket(c.text);
        EXPECT_EQ(p.type, c.type);
        EXPECT_EQ(p.nsp, c.nsp);
        EXPECT_EQ(p.id, c.id);
        EXPECT_EQ(p.data, c.data);
        // What we write reads back the same.
        const Packet again = parsePacket(encodePacket(p));
        // Fields are compared instead of texts because the key order of an object is not kept:
        // nlohmann::json sorts the keys, so "data" comes before "message" when written.
        EXPECT_EQ(again.type, p.type);
        EXPECT_EQ(again.nsp, p.nsp);
        EXPECT_EQ(again.id, p.id);
        EXPECT_EQ(again.data, p.data);
    }
}

TEST(SocketIOProtocol, RefusesMalformedAndBinaryPackets) {
    // "05{}" reads as connect (0) with id 5, and only events and acks may carry an id. In the long
    // number the first 2 is the type; the 21 digits after it exceed 18446744073709551615, which
    // has 20, and must not wrap around.
    for (const char* bad : {
             "", "7[]", "x",
             "51-[\"update\",{\"_placeholder\":true,\"num\":0}]", // binary event
             "61-[{\"_placeholder\":true,\"num\":0}]",            // binary ack
             "2",                                                 // event without data
             "2{}",                                               // event data not an array
             "2[]",                                               // event without a name
             "2[1,2]",                                            // event name not a string
             "2[\"a\"",                                           // invalid JSON
             "3",                                                 // ack without data
             "3{}",                                               // ack data not an array
             "0[]",                                               // connect data not an object
             "1{}",                                               // disconnect with data
             "4[]",                                               // connect error neither object nor text
             "05{}",                                              // ack id on a connect
             "2123456789012345678901[\"a\"]",                     // ack id beyond 64 bits
             "2[\"a\"] trailing",                                 // not one JSON value
         })
        EXPECT_THROW(parsePacket(bad), SocketIOProtocolError) << bad;
    // Deep nesting is refused as invalid JSON instead of exhausting the stack.
    const std::string deep = "2[\"a\"," + std::string(100000, '[') + std::string(100000, ']') + "]";
    // The brackets are balanced, so the text would be valid JSON but for its 100000 levels; depth
    // alone causes the refusal.
    EXPECT_THROW(parsePacket(deep), SocketIOProtocolError);
}

TEST(SocketIOProtocol, EncodesEventsAsTheServersRead) {
    // The doubled braces build a JSON object from key and value pairs. The default namespace "/"
    // is left out of the text.
    EXPECT_EQ(encodePacket(
                  {PacketType::event, "/", std::nullopt, json::array({"app-state", {{"state", "active"}}})}),
              R"(2["app-state",{"state":"active"}])");
    // The id follows the type digit without a separator, so type 2 and id 3 give "23".
    EXPECT_EQ(encodePacket({PacketType::event, "/", 3, json::array({"rpc-call", {{"method", "s:m"}}})}),
              R"(23["rpc-call",{"method":"s:m"}])");
    EXPECT_EQ(encodePacket({PacketType::connect, "/", std::nullopt, json{{"token", "t"}}}),
              R"(0{"token":"t"})");
    // Missing data writes nothing at all, not the word null.
    EXPECT_EQ(encodePacket({PacketType::connect, "/", std::nullopt, std::nullopt}), "0");
    EXPECT_EQ(encodePacket({PacketType::disconnect, "/", std::nullopt, std::nullopt}), "1");
    // Texts are written as UTF-8 with JSON escapes only where JSON needs them; broken UTF-8 never throws.
    EXPECT_EQ(encodePacket({PacketType::event, "/", std::nullopt, json::array({"e", "ü\"\n"})}),
              "2[\"e\",\"ü\\\"\\n\"]");
    // The byte 0xff cannot occur in UTF-8, and the default mode of nlohmann's dump throws on it,
    // so the encoder must not rely on that default.
    EXPECT_NO_THROW(encodePacket({PacketType::event, "/", std::nullopt, json::array({"e", "\xff"})}));
    // A Packet can hold a binary type, but encoding refuses it just as parsing does.
    EXPECT_THROW(encodePacket({PacketType::binaryEvent, "/", std::nullopt, json::array({"e"})}),
                 SocketIOProtocolError);
}
