#include "VantorMac/Platform/PermissionPlatformLinux.h"

#include "VantorMac/Platform/AutostartEntry.h"
#include "VantorMac/Platform/LinuxDisplayServerProbe.h"
#include "VantorMac/Platform/LinuxNotificationServiceProbe.h"

#include <QFileInfo>

#include <utility>

namespace VantorMac {

LinuxPermissionPlatform::LinuxPermissionPlatform(QProcessEnvironment environment, QDBusConnection bus)
    : m_environment(std::move(environment)), m_bus(std::move(bus)) {}

bool LinuxPermissionPlatform::hasPerAppFileConsent() const {
    return false;
}

QList<ProtectedFile> LinuxPermissionPlatform::protectedFiles(const QString&) const {
    return {};
}

bool LinuxPermissionPlatform::hasAutomationConsent() const {
    return false;
}

std::optional<TargetApplication> LinuxPermissionPlatform::automationTargetApplication(const QString&) const {
    return std::nullopt;
}

std::optional<QString> LinuxPermissionPlatform::applicationLocation(const QString&) const {
    return std::nullopt;
}

bool LinuxPermissionPlatform::applicationExists(const QString& path) const {
    return QFileInfo::exists(path);
}

AutomationConsent LinuxPermissionPlatform::automationConsent(const QString&, bool) {
    return AutomationConsent::unknown;
}

QCoro::Task<bool> LinuxPermissionPlatform::launchApplication(QString) {
    co_return false;
}

std::optional<ProgramInvocation> LinuxPermissionPlatform::developerModeStatusCommand() const {
    return std::nullopt;
}

std::optional<ProgramInvocation> LinuxPermissionPlatform::licenseCheckCommand() const {
    return std::nullopt;
}

bool LinuxPermissionPlatform::accessibilityTrusted() const {
    return detectDisplayServer(m_environment) == DisplayServer::x11;
}

bool LinuxPermissionPlatform::screenCaptureAllowed() const {
    return detectDisplayServer(m_environment) == DisplayServer::x11;
}

QCoro::Task<NotificationPermission> LinuxPermissionPlatform::notificationPermission() {
    const std::optional<bool> present = co_await notificationServicePresent(m_bus);
    if (!present)
        co_return NotificationPermission::unknown;
    co_return *present ? NotificationPermission::allowed : NotificationPermission::denied;
}

std::optional<QUrl> LinuxPermissionPlatform::settingsUrl(const QString& itemId) const {
    if (itemId == QLatin1String("loginItem"))
        return QUrl::fromLocalFile(AutostartEntry().userDirectory());
    return std::nullopt;
}

} // namespace VantorMac
