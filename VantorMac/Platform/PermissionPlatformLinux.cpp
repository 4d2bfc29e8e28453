#include "VantorMac/Platform/PermissionPlatformLinux.h"

#include "VantorMac/Platform/AutostartEntry.h"
#include "VantorMac/Platform/LinuxDisplayServerProbe.h"
#include "VantorMac/Platform/LinuxNotificationServiceProbe.h"

#include <QFileInfo>

#include <utility>

namespace VantorMac {

namespace {
// The status codes of the notification question, as the probe reads them.
constexpr int notificationDenied = 1;
constexpr int notificationAuthorized = 2;
// A consent status outside the known ones: the probe reads it as unknown.
constexpr int automationStatusUnknown = -1;
} // namespace

LinuxPermissionPlatform::LinuxPermissionPlatform(QProcessEnvironment environment, QDBusConnection bus)
    : m_environment(std::move(environment)), m_bus(std::move(bus)) {}

bool LinuxPermissionPlatform::hasPerAppFileConsent() const {
    return false;
}

std::optional<QString> LinuxPermissionPlatform::applicationLocation(const QString&) const {
    return std::nullopt;
}

bool LinuxPermissionPlatform::applicationExists(const QString& path) const {
    return QFileInfo::exists(path);
}

int LinuxPermissionPlatform::automationConsentStatus(const QString&, bool) {
    return automationStatusUnknown;
}

QCoro::Task<bool> LinuxPermissionPlatform::launchApplication(QString) {
    co_return false;
}

std::optional<ProgramInvocation> LinuxPermissionPlatform::developerModeStatusCommand() const {
    return std::nullopt;
}

std::optional<ProgramInvocation> LinuxPermissionPlatform::licenceCheckCommand() const {
    return std::nullopt;
}

bool LinuxPermissionPlatform::accessibilityTrusted() const {
    return detectDisplayServer(m_environment) == DisplayServer::x11;
}

bool LinuxPermissionPlatform::screenCaptureAllowed() const {
    return detectDisplayServer(m_environment) == DisplayServer::x11;
}

QCoro::Task<std::optional<int>> LinuxPermissionPlatform::notificationAuthorizationStatus() {
    const std::optional<bool> present = co_await notificationServicePresent(m_bus);
    if (!present)
        co_return std::nullopt;
    co_return *present ? notificationAuthorized : notificationDenied;
}

std::optional<QUrl> LinuxPermissionPlatform::settingsUrl(const QString& itemId) const {
    if (itemId == QLatin1String("loginItem"))
        return QUrl::fromLocalFile(AutostartEntry().userDirectory());
    return std::nullopt;
}

} // namespace VantorMac
