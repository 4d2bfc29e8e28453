#pragma once

// The popup window's logging category, "dev.vantor.app.popup": its showing and hiding, its keyboard, frames,
// stacking and the presses beside it.

#include <QLoggingCategory>

namespace VantorMac {

Q_DECLARE_LOGGING_CATEGORY(lcPopup)

} // namespace VantorMac
