/*
 * Maps screens to their names and back by scanning screenTable.
 */
#include "VantorMac/State/Values.h"

namespace VantorMac {

const ScreenEntry& screenEntry(Screen screen) {
    for (const ScreenEntry& entry : screenTable) {
        if (entry.id == screen)
            return entry;
    }
    // An id missing from the table gets the first entry, status.
    return screenTable[0];
}

std::optional<Screen> screenFromRawValue(const QString& raw) {
    for (const ScreenEntry& entry : screenTable) {
        // The match is case-sensitive: "Setup" finds nothing.
        if (raw == QLatin1String(entry.name))
            return entry.id;
    }
    return std::nullopt;
}

QString rawValue(Screen screen) {
    return QLatin1String(screenEntry(screen).name);
}

} // namespace VantorMac
