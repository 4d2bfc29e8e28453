#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace VantorMac {

// A program and its arguments, for a system check that the permission probe runs through its runner.
struct ProgramInvocation {
    QString program;
    QStringList arguments;

    bool operator==(const ProgramInvocation&) const = default;
};

// The system questions behind the permission screen. The probe keeps the decisions; an implementation only
// answers what the system says. Nothing here may show a prompt, except the automation consent request with
// `askUserIfNeeded` set.
class PermissionPlatform {
public:
    virtual ~PermissionPlatform() = default;

    // Whether the system asks the user before an application may read the user's files. Without such a
    // consent, file access is granted to every program the user runs.
    virtual bool hasPerAppFileConsent() const = 0;

    // Where the application with this bundle identifier is installed, as the system's application registry
    // knows it.
    virtual std::optional<QString> applicationLocation(const QString& bundleIdentifier) const = 0;
    // Whether an application bundle exists at a fixed path.
    virtual bool applicationExists(const QString& path) const = 0;
    // The consent status for sending automation events to the application, in the system's codes:
    // 0 granted, -1744 never decided, -1743 refused, -600 not running, anything else unknown.
    virtual int automationConsentStatus(const QString& bundleIdentifier, bool askUserIfNeeded) = 0;
    // Launches the application; completes when the launch has finished. False when it failed.
    virtual QCoro::Task<bool> launchApplication(QString path) = 0;

    // The command that reports whether the developer-mode gate is open; none where no such gate exists.
    virtual std::optional<ProgramInvocation> developerModeStatusCommand() const = 0;
    // The command that checks that the build tool's licence is accepted; none where there is no licence.
    virtual std::optional<ProgramInvocation> licenceCheckCommand() const = 0;

    // Whether this application may drive other applications' user interfaces. Never prompts.
    virtual bool accessibilityTrusted() const = 0;
    // Whether this application may capture the screen. Never prompts.
    virtual bool screenCaptureAllowed() const = 0;

    // The notification authorisation status in the system's codes: 0 not determined, 1 denied, 2 authorized,
    // 3 provisional, 4 ephemeral. None when the notification service cannot be asked.
    virtual QCoro::Task<std::optional<int>> notificationAuthorizationStatus() = 0;

    // The settings page where the user grants the permission item with this id; none where none exists.
    virtual std::optional<QUrl> settingsUrl(const QString& itemId) const = 0;
};

} // namespace VantorMac
