#pragma once

// Turns the payload of an "update" or "ephemeral" push into exactly one RealtimeEvent. It never fails: a
// payload that is not recognised or does not decode becomes `Unknown`, holding the payload with "eventName"
// set to the event's name (a payload that is not an object is kept under "value"). Stateless; safe to call
// from any thread.

#include "KivoKit/Realtime/RealtimeEvent.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace KivoKit::RealtimeEventDecoder {

// `payload` is the event's first data item, or nullptr when the event carried none.
RealtimeEvent update(const nlohmann::json* payload);
RealtimeEvent ephemeral(const nlohmann::json* payload);

// The same, given the event's data items.
inline RealtimeEvent update(const std::vector<nlohmann::json>& items) {
    return update(items.empty() ? nullptr : &items.front());
}
inline RealtimeEvent ephemeral(const std::vector<nlohmann::json>& items) {
    return ephemeral(items.empty() ? nullptr : &items.front());
}

} // namespace KivoKit::RealtimeEventDecoder
