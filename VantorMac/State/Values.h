#pragma once

// The enumerations the app and its panel share. They cross into QML as their values (Q_ENUM_NS), never as
// names: the panel hands them back to C++ to decide what to show.

#include <QObject>
#include <QString>

#include <optional>

namespace VantorMac {
Q_NAMESPACE

// The panel's screens, listed with what the panel needs of each in `screenTable` below.
enum class Screen { status, setup, permissions };
Q_ENUM_NS(Screen)

// One screen of the panel.
struct ScreenEntry {
    Screen id;
    // What the test hook and the logs call it.
    const char* name;
    // The panel's QML file that lays it out.
    const char* qmlFile;
    // Shown without the panel's header and footer.
    bool standsAlone;
    // Where its back button and Esc lead; none on the first screen, where Esc puts the panel away.
    std::optional<Screen> back;
};

// Every screen, the first one first. Adding a screen takes an entry here and its QML file.
inline constexpr ScreenEntry screenTable[] = {
    {Screen::status, "status", "StatusScreen.qml", false, std::nullopt},
    {Screen::setup, "setup", "SetupScreen.qml", false, Screen::status},
    {Screen::permissions, "permissions", "PermissionsScreen.qml", true, Screen::status},
};

const ScreenEntry& screenEntry(Screen screen);
std::optional<Screen> screenFromRawValue(const QString& raw);
QString rawValue(Screen screen);

// The components the app can install, in install order.
enum class InstallableComponent { kivo, codex, claude, commandLineTools };
Q_ENUM_NS(InstallableComponent)

enum class PermissionState {
    granted,
    denied,
    optional, // not granted, but nothing needs it now (not installed, never asked, an optional permission)
    unknown,  // cannot be told
};
Q_ENUM_NS(PermissionState)

} // namespace VantorMac
