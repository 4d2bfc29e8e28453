/*
 * Defines the logging category lcTray under the name that logging rules match.
 */
#include "VantorMac/Tray/TrayLogging.h"

namespace VantorMac {

Q_LOGGING_CATEGORY(lcTray, "dev.vantor.app.tray")

} // namespace VantorMac
