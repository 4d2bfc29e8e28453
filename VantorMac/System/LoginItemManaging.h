#pragma once

#include "VantorMac/State/LoginItemStatus.h"

#include <QCoroTask>
#include <QString>

#include <utility>

namespace VantorMac {

// How the model registers and reads the login item; faked in tests.
class LoginItemManaging {
public:
    virtual ~LoginItemManaging() = default;

    // Registers (true) or unregisters (false) the application; returns the resulting status. Never throws:
    // a refusal comes back as `unavailable` with the system's message.
    virtual QCoro::Task<LoginItemStatus> setEnabled(bool enabled) = 0;

    // The registration's present status. Never throws.
    virtual QCoro::Task<LoginItemStatus> currentStatus() = 0;
};

} // namespace VantorMac
