#pragma once

// The enumerations the app and its panel share. They cross into QML as their values (Q_ENUM_NS), never as
// names: the panel hands them back to C++ to decide what to show.

#include <QObject>
#include <QString>

#include <optional>

namespace VantorMac {
Q_NAMESPACE

// The panel's screens. Their raw values are the texts the panel and the test hook name them by.
enum class Screen { status, setup, permissions };
Q_ENUM_NS(Screen)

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
