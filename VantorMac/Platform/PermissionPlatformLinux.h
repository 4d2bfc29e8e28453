#pragma once

#include "VantorMac/Platform/PermissionPlatform.h"

#include <QDBusConnection>
#include <QProcessEnvironment>

namespace VantorMac {

// The permission questions answered for a Linux desktop session:
// - files: no per-application consent; what the user can read, the app can;
// - automation: no consent between applications; the targets are applications of another system and are
//   never installed here;
// - no developer-mode gate and no build-tool license;
// - driving other windows and capturing the screen: open to every client under X11, behind the desktop
//   portal's consent under Wayland (so not granted up front);
// - notifications: granted when the desktop notification service is there, denied when the session bus has
//   none, unknown when the bus cannot be asked;
// - settings links: none; the one item the user can change here, start at login, the app turns on itself.
class LinuxPermissionPlatform final : public PermissionPlatform {
public:
    explicit LinuxPermissionPlatform(
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment(),
        QDBusConnection bus = QDBusConnection::sessionBus());

    bool hasPerAppFileConsent() const override;
    QList<ProtectedFile> protectedFiles(const QString& homePath) const override;
    bool hasAutomationConsent() const override;
    std::optional<TargetApplication> automationTargetApplication(const QString& targetId) const override;
    std::optional<QString> applicationLocation(const QString& identifier) const override;
    bool applicationExists(const QString& path) const override;
    AutomationConsent automationConsent(const QString& identifier, bool askUserIfNeeded) override;
    QCoro::Task<bool> launchApplication(QString path) override;
    std::optional<ProgramInvocation> developerModeStatusCommand() const override;
    std::optional<ProgramInvocation> licenseCheckCommand() const override;
    bool accessibilityTrusted() const override;
    bool screenCaptureAllowed() const override;
    QCoro::Task<NotificationPermission> notificationPermission() override;
    std::optional<QUrl> settingsUrl(const QString& itemId) const override;
    QString stateReason(const QString& itemId, PermissionState state) const override;

private:
    QProcessEnvironment m_environment;
    QDBusConnection m_bus;
};

} // namespace VantorMac
