#pragma once

// The logging categories of the app's start-up, tray, panel window and model parts, all under
// "dev.vantor.app". Declared here once and defined once, in AppLogging.cpp.

#include <QLoggingCategory>

namespace VantorMac {

Q_DECLARE_LOGGING_CATEGORY(lcShell)       // start-up, the tray, the panel window and quitting
Q_DECLARE_LOGGING_CATEGORY(lcRefresh)     // the system refresh
Q_DECLARE_LOGGING_CATEGORY(lcCredentials) // the credential files

} // namespace VantorMac
