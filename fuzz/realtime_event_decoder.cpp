// The realtime event decoder on arbitrary JSON: every payload gives exactly one event and never an exception;
// an unrecognised one keeps its event name. The input is tried as an "update" payload, as an "ephemeral"
// payload, and as the body of an otherwise valid "update", so that every kind's decoding is reached.

#include "KivoKit/Realtime/RealtimeEventDecoder.h"
#include "KivoKit/Support/JsonValue.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using KivoKit::RealtimeEvent;

void check(bool condition) {
    if (!condition)
        std::abort();
}

void checkEvent(const RealtimeEvent& event, const char* eventName) {
    if (const auto* unknown = event.as<RealtimeEvent::Unknown>()) {
        check(unknown->raw != nullptr);
        const auto& raw = unknown->raw->raw();
        const auto name = raw.find("eventName");
        check(name != raw.end() && name->second == KivoKit::JsonValue(eventName));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nlohmann::json payload;
    try {
        payload =
            KivoKit::parseJsonWithDepthLimit(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    checkEvent(KivoKit::RealtimeEventDecoder::update(&payload), "update");
    checkEvent(KivoKit::RealtimeEventDecoder::ephemeral(&payload), "ephemeral");
    const nlohmann::json wrapped = {{"id", "u1"}, {"seq", 1}, {"createdAt", 1}, {"body", payload}};
    checkEvent(KivoKit::RealtimeEventDecoder::update(&wrapped), "update");
    checkEvent(KivoKit::RealtimeEventDecoder::update(nullptr), "update");
    return 0;
}
