#pragma once

#include "VantorMac/System/CommandRunning.h"

#include <QString>

namespace VantorMac::LaunchAgentMigration {

// Where older installations left their own daemon agent: the home folder +
// "/Library/LaunchAgents/dev.vantor.kivo-daemon.plist". On Linux it is normally absent and nothing happens.
const QString& legacyPlistPath();

// Unloads and deletes the legacy agent. True exactly when the file existed and was deleted.
bool removeLegacyDaemon(CommandRunning& runner, const QString& plistPath);

} // namespace VantorMac::LaunchAgentMigration
