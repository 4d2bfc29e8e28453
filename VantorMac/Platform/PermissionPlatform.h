#pragma once

#include "VantorMac/State/Values.h"

#include <QCoroTask>
#include <QList>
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

// A file only readable with the user's consent to file access; whether it can be read tells whether the
// app has that consent.
struct ProtectedFile {
    QString id;    // the permission sub-item's id
    QString title; // the sub-item's title
    QString path;

    bool operator==(const ProtectedFile&) const = default;
};

// Where the application behind an automation target is on this system.
struct TargetApplication {
    QString identifier;               // the system's name for the application, which consent is asked for
    std::optional<QString> fixedPath; // where it is installed even when the application registry has no entry

    bool operator==(const TargetApplication&) const = default;
};

// Whether this application may send automation events to another application.
enum class AutomationConsent {
    granted,          // the user allowed it
    notAsked,         // never decided: the app can ask
    refused,          // the user refused it
    targetNotRunning, // cannot be told while the target does not run: the app can launch it and ask
    unknown,          // any other answer
};

// Whether this application may show notifications.
enum class NotificationPermission {
    notAsked, // never decided
    denied,
    allowed,
    unknown, // the service cannot be asked, or answers something else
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
    // The files whose readability shows the file consent, under the user's home folder.
    virtual QList<ProtectedFile> protectedFiles(const QString& homePath) const = 0;

    // Whether the system asks the user before one application may drive another with automation events.
    // Without such a consent, agents can drive any application the user runs.
    virtual bool hasAutomationConsent() const = 0;
    // The application behind the automation target with this id (a sub-item id of the automation item);
    // none where this system has no such application.
    virtual std::optional<TargetApplication> automationTargetApplication(const QString& targetId) const = 0;
    // Where the application registry says the application is installed; none when it does not know it.
    virtual std::optional<QString> applicationLocation(const QString& identifier) const = 0;
    // Whether an application exists at a fixed path.
    virtual bool applicationExists(const QString& path) const = 0;
    virtual AutomationConsent automationConsent(const QString& identifier, bool askUserIfNeeded) = 0;
    // Launches the application; completes when the launch has finished. False when it failed.
    virtual QCoro::Task<bool> launchApplication(QString path) = 0;

    // The command that reports whether the developer-mode gate is open; none where no such gate exists.
    virtual std::optional<ProgramInvocation> developerModeStatusCommand() const = 0;
    // The command that checks that the build tool's license is accepted; none where there is no license.
    virtual std::optional<ProgramInvocation> licenseCheckCommand() const = 0;

    // Whether this application may drive other applications' user interfaces. Never prompts.
    virtual bool accessibilityTrusted() const = 0;
    // Whether this application may capture the screen. Never prompts.
    virtual bool screenCaptureAllowed() const = 0;

    virtual QCoro::Task<NotificationPermission> notificationPermission() = 0;

    // The settings page where the user grants the permission item with this id; none where none exists.
    virtual std::optional<QUrl> settingsUrl(const QString& itemId) const = 0;
    // Why the item with this id is in `state` on this system, in a few words for the permission screen;
    // empty where there is nothing useful to say.
    virtual QString stateReason(const QString& itemId, PermissionState state) const = 0;
};

} // namespace VantorMac
