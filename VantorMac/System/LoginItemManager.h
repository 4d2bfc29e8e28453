#pragma once

#include "VantorMac/Platform/AutostartService.h"
#include "VantorMac/System/LoginItemManaging.h"

#include <QUrl>

#include <memory>

namespace VantorMac {

// Registers this application to start at login and reads the registration back. No state of its own: the
// registration lives in the desktop's autostart folder and outlives the application.
class LoginItemManager final : public LoginItemManaging {
public:
    // The user's XDG autostart entry for this binary.
    LoginItemManager();
    explicit LoginItemManager(std::shared_ptr<AutostartService> service);

    QCoro::Task<LoginItemStatus> setEnabled(bool enabled) override;
    QCoro::Task<LoginItemStatus> currentStatus() override;

    // Status as read right after a change: anything but enabled or requiresApproval is disabled.
    static LoginItemStatus statusAfterChange(AutostartStatus status);
    // Status as read on its own: a value outside the known ones is reported as unavailable.
    static LoginItemStatus statusFromService(AutostartStatus status);

    // Where the user manages start-at-login entries (the autostart folder); the folder is created so that a
    // file manager has something to open.
    static QUrl settingsUrl();

private:
    std::shared_ptr<AutostartService> m_service;
};

} // namespace VantorMac
