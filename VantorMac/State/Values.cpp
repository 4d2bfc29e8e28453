#include "VantorMac/State/Values.h"

namespace VantorMac {

std::optional<Screen> screenFromRawValue(const QString& raw) {
    for (const Screen screen : {Screen::status, Screen::setup, Screen::permissions}) {
        if (raw == rawValue(screen))
            return screen;
    }
    return std::nullopt;
}

QString rawValue(Screen screen) {
    switch (screen) {
    case Screen::status:
        return QStringLiteral("status");
    case Screen::setup:
        return QStringLiteral("setup");
    case Screen::permissions:
        return QStringLiteral("permissions");
    }
    return QStringLiteral("status");
}

} // namespace VantorMac
