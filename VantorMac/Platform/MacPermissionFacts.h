#pragma once

// What a macOS implementation of PermissionPlatform answers from: the applications agents automate, with
// their bundle identifiers and fixed paths; the files whose readability shows full disk access; and the
// system's status codes for automation consent and notification authorisation. No Linux code reads them;
// the tests' stand-in for such a system does, so the probe's decisions stay checked against them.

#include "VantorMac/Platform/PermissionPlatform.h"

#include <array>

namespace VantorMac::MacPermissionFacts {

struct AutomationApplication {
    const char* targetId;
    const char* bundleIdentifier;
    const char* fixedPath;
};

inline constexpr std::array<AutomationApplication, 4> automationApplications{{
    {"terminal", "com.apple.Terminal", "/System/Applications/Utilities/Terminal.app"},
    {"finder", "com.apple.finder", "/System/Library/CoreServices/Finder.app"},
    {"systemEvents", "com.apple.systemevents", "/System/Library/CoreServices/System Events.app"},
    {"xcode", "com.apple.dt.Xcode", "/Applications/Xcode.app"},
}};

inline std::optional<TargetApplication> targetApplication(const QString& targetId) {
    for (const AutomationApplication& application : automationApplications) {
        if (targetId == QLatin1String(application.targetId))
            return TargetApplication{QString::fromLatin1(application.bundleIdentifier),
                                     QString::fromLatin1(application.fixedPath)};
    }
    return std::nullopt;
}

// The fixed path of the application with this bundle identifier; none for any other identifier.
inline std::optional<QString> automationTargetPath(const QString& bundleIdentifier) {
    for (const AutomationApplication& application : automationApplications) {
        if (bundleIdentifier == QLatin1String(application.bundleIdentifier))
            return QString::fromLatin1(application.fixedPath);
    }
    return std::nullopt;
}

inline QList<ProtectedFile> protectedFiles(const QString& homePath) {
    return {
        {QStringLiteral("safariBookmarks"), QStringLiteral("Safari Bookmarks"),
         homePath + QStringLiteral("/Library/Safari/Bookmarks.plist")},
        {QStringLiteral("tccDatabase"), QStringLiteral("TCC database"),
         homePath + QStringLiteral("/Library/Application Support/com.apple.TCC/TCC.db")},
    };
}

// The status of the Apple-event permission check.
inline AutomationConsent automationConsent(int status) {
    switch (status) {
    case 0: // noErr
        return AutomationConsent::granted;
    case -1744: // errAEEventWouldRequireUserConsent
        return AutomationConsent::notAsked;
    case -1743: // errAEEventNotPermitted
        return AutomationConsent::refused;
    case -600: // procNotFound
        return AutomationConsent::targetNotRunning;
    default:
        return AutomationConsent::unknown;
    }
}

// The notification centre's authorisation status; none when it could not be asked.
inline NotificationPermission notificationPermission(std::optional<int> status) {
    if (!status)
        return NotificationPermission::unknown;
    switch (*status) {
    case 0: // not determined
        return NotificationPermission::notAsked;
    case 1:
        return NotificationPermission::denied;
    case 2: // authorized
    case 3: // provisional
    case 4: // ephemeral
        return NotificationPermission::allowed;
    default:
        return NotificationPermission::unknown;
    }
}

} // namespace VantorMac::MacPermissionFacts
