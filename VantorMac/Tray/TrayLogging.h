#pragma once

// The tray protocol's logging category, declared here once and defined once, in TrayLogging.cpp.

#include <QLoggingCategory>

namespace VantorMac {

Q_DECLARE_LOGGING_CATEGORY(lcTray) // the tray icon and its menu on the session bus

} // namespace VantorMac
