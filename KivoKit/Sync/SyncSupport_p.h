#pragma once

// What every part of the sync engine shares: its maps keyed by the server's ids, a look-up that gives null
// for a missing key, and the two clocks of the times the engine stamps itself. Private to the sync library
// and its tests.

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <unordered_map>

namespace KivoKit::SyncSupport {

// Keyed by the server's ids; hashed, since a rebuild looks every session up in several of them.
template <typename T> using IdMap = std::unordered_map<QString, T>;

// The value under `key`, or null.
template <typename Map, typename Key> auto* find(Map& map, const Key& key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// Now, in milliseconds since 1970: the change time of a session record the engine patches itself.
inline std::int64_t nowMilliseconds() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Now, in whole seconds since 1970 counted in milliseconds (the fraction of the second dropped): the time a
// queued message is stamped with, in the outbox file and on its timeline line.
inline std::int64_t wholeSecondsNowInMilliseconds() {
    return QDateTime::currentSecsSinceEpoch() * 1000;
}

} // namespace KivoKit::SyncSupport
