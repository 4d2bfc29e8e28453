#pragma once

#include <QString>

#include <optional>

namespace VantorMac {

// A registration's raw state as the platform reports it. Values other than these four can come back (an
// entry that cannot be read or understood); callers must treat them as unknown.
enum class AutostartStatus : int {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2, // never reported on Linux: an autostart entry needs nobody's approval
    notFound = 3,         // registered, but for a program that is not this application
    unknown = -1,
};

// The application's start-at-login registration, as the login-item manager uses it.
class AutostartService {
public:
    virtual ~AutostartService() = default;

    virtual AutostartStatus status() const = 0;
    // Both return the reason on failure and nothing on success.
    virtual std::optional<QString> registerApplication() = 0;
    virtual std::optional<QString> unregisterApplication() = 0;
};

} // namespace VantorMac
