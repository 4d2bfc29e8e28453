/*
 * Defines the popup's logging category, setting no minimum severity here.
 */
#include "VantorMac/Popup/PopupLogging.h"

namespace VantorMac {

Q_LOGGING_CATEGORY(lcPopup, "dev.vantor.app.popup")

} // namespace VantorMac
