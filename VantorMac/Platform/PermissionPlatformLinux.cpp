/*
 * Answers the permission questions for Linux, for the most part with constants, since the
 * consents, gates and targets they ask about do not exist here. The answers that vary come from
 * the file system, from the environment kept at construction and from the session bus. A separate
 * table gives the wording for some of the resulting states.
 */
#include "VantorMac/Platform/PermissionPlatformLinux.h"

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

// True for a folder as well as a file; a symbolic link counts only when its target exists.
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

// False both under Wayland and without a display. The environment is the copy taken at
// construction, so later changes to the process's variables do not show here.
bool LinuxPermissionPlatform::accessibilityTrusted() const {
    return detectDisplayServer(m_environment) == DisplayServer::x11;
}

bool LinuxPermissionPlatform::screenCaptureAllowed() const {
    return detectDisplayServer(m_environment) == DisplayServer::x11;
}

QCoro::Task<NotificationPermission> LinuxPermissionPlatform::notificationPermission() {
    const std::optional<bool> present = co_await notificationServicePresent(m_bus);
    // No value means that the bus gave no answer, which must stay apart from denied, the answer
    // for a bus that has no such service.
    if (!present)
        co_return NotificationPermission::unknown;
    co_return *present ? NotificationPermission::allowed : NotificationPermission::denied;
}

std::optional<QUrl> LinuxPermissionPlatform::settingsUrl(const QString&) const {
    // No desktop has a page for these; a folder of autostart files is no place to send a user.
    return std::nullopt;
}

QString LinuxPermissionPlatform::stateReason(const QString& itemId, PermissionState state) const {
    struct Reason {
        const char* itemId;
        PermissionState state;
        const char* text;
    };
    // The texts are UTF-8 and have to be read with fromUtf8; the ids are plain ASCII, for which
    // the Latin-1 comparison is enough.
    static const Reason reasons[] = {
        {"notifications", PermissionState::denied, "桌面没有通知服务"},
        {"accessibility", PermissionState::optional, "Wayland 下由桌面在使用时询问"},
        {"screenRecording", PermissionState::optional, "Wayland 下由桌面在使用时询问"},
        {"xcodeLicense", PermissionState::unknown, "未找到 C 编译器和 make"},
        {"localNetwork", PermissionState::unknown, "Linux 不单独限制本地网络"},
    };
    // Both id and state must match: "accessibility" has a text when optional, but gives an empty
    // string when denied.
    for (const Reason& reason : reasons) {
        if (itemId == QLatin1String(reason.itemId) && state == reason.state)
            return QString::fromUtf8(reason.text);
    }
    return {};
}

} // namespace VantorMac
