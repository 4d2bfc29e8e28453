/*
 * Defines the three logging categories; log filter rules match them by these dotted names.
 */
#include "VantorMac/App/AppLogging.h"

namespace VantorMac {

Q_LOGGING_CATEGORY(lcShell, "dev.vantor.app.shell")
Q_LOGGING_CATEGORY(lcRefresh, "dev.vantor.app.refresh")
Q_LOGGING_CATEGORY(lcCredentials, "dev.vantor.app.credentials")

} // namespace VantorMac
