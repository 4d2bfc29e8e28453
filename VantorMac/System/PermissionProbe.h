#pragma once

#include "VantorMac/Platform/PermissionPlatform.h"
#include "VantorMac/State/PermissionSnapshot.h"
#include "VantorMac/System/CommandRunning.h"
#include "VantorMac/System/DependencyProbe.h"
#include "VantorMac/System/LoginItemManaging.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace VantorMac {

// How the model holds the permission probe; faked in tests.
class PermissionProbing {
public:
    virtual ~PermissionProbing() = default;
    // Reads every permission without prompting. Never throws.
    virtual QCoro::Task<PermissionSnapshot> snapshot() = 0;
    // Asks for automation consent of every installed target, then returns a fresh snapshot. Never throws.
    virtual QCoro::Task<PermissionSnapshot> requestAutomationAccess() = 0;
};

// Reads how far the permissions that remote work needs are granted. A value: copies share the runner, the
// login item manager and the platform, which must outlive every snapshot in progress.
class PermissionProbe final : public PermissionProbing {
public:
    using FilePredicate = std::function<bool(const QString& path)>;
    using RemoteReader = std::function<std::optional<QString>()>;
    // Whether git's credential store holds a user name and password for the remote. Must not prompt.
    using GitCredentialReader = std::function<QCoro::Task<bool>(QString gitPath, QString remote)>;

    // Each system access can be replaced; an empty entry means the real one.
    struct Options {
        FilePredicate protectedFileReader;
        FilePredicate protectedFileExists;
        RemoteReader repositoryRemoteReader;
        GitCredentialReader gitCredentialReader;
        CommandLocator locateCommand;
        std::shared_ptr<PermissionPlatform> platform;
        QString homePath;
    };

    // An application agents drive by automation, as the permission screen names it.
    struct AutomationTarget {
        QString id;
        QString title;
    };

    PermissionProbe(CommandRunning& runner, LoginItemManaging& loginItems, Options options = {});

    QCoro::Task<PermissionSnapshot> snapshot() override;
    QCoro::Task<PermissionSnapshot> requestAutomationAccess() override;
    QCoro::Task<void> requestAutomationTargets();

    // Automation.
    static const QList<AutomationTarget>& automationTargetTable();
    QList<PermissionSubitem> automationTargets() const;
    static PermissionState aggregateAutomation(const QList<PermissionState>& states);

    // Full disk access.
    std::pair<PermissionState, QList<PermissionSubitem>> fullDiskState() const;
    static bool readProtectedFile(const QString& path);

    // Developer tools, login item, toolchain, build-tool licence, accessibility, screen, notifications.
    QCoro::Task<PermissionState> developerToolsState() const;
    static PermissionState classifyDeveloperTools(const CommandOutcome& outcome);
    QCoro::Task<PermissionState> loginState() const;
    QCoro::Task<bool> commandLineToolsInstalled() const;
    QCoro::Task<PermissionState> xcodeLicenseState() const;
    // The same with the toolchain check already made.
    QCoro::Task<PermissionState> xcodeLicenseState(bool toolchainInstalled) const;
    PermissionState accessibilityState() const;
    PermissionState screenRecordingState() const;
    QCoro::Task<PermissionState> notificationState() const;
    static PermissionState notificationState(NotificationPermission permission);

    // Git and SSH access.
    QCoro::Task<PermissionState> gitState() const;
    QCoro::Task<PermissionState> gitState(bool toolchainInstalled) const;
    static std::optional<QString> firstRepositoryRemote();
    // The same over explicit folders, searched in order.
    static std::optional<QString> firstRepositoryRemote(const QStringList& folders);
    static QStringList repositorySearchFolders(const QString& homePath);
    // Runs with the augmented environment, bounded by the shared runner's time-out (false when it passes).
    static QCoro::Task<bool> gitCredentialAvailable(QString gitPath, QString remote);
    // The same over a given base environment and bound.
    static QCoro::Task<bool> gitCredentialAvailable(QString gitPath, QString remote,
                                                    EnvironmentMap environment,
                                                    std::chrono::milliseconds timeout);
    static std::optional<QString> remoteHost(const QString& remote);
    static bool isNetworkUnavailable(const QString& output, int exitCode);
    // A remote that begins with "-" would be read as an option by git or ssh.
    static bool isRefusedRemote(const QString& remote);
    static QString sshTarget(const QString& remote);

    // The git credential request for a remote; none when the remote has no scheme or host, or a value would
    // break the line protocol.
    static std::optional<QByteArray> credentialRequest(const QString& remote);
    // Whether git's answer to a credential request holds a non-empty user name and password.
    static bool credentialAnswerComplete(const QString& answer);

private:
    static QCoro::Task<PermissionSnapshot> snapshotOf(PermissionProbe self);
    static QCoro::Task<void> requestAutomationTargetsOf(PermissionProbe self);
    static QCoro::Task<PermissionSnapshot> requestAutomationAccessOf(PermissionProbe self);
    QCoro::Task<PermissionState> sshState(QString remote) const;
    QCoro::Task<PermissionState> gitHubClientState(QString ghPath, QString gitPath, QString remote) const;
    std::optional<QUrl> settingsUrl(const QString& itemId) const;

    CommandRunning* m_runner;
    LoginItemManaging* m_loginItems;
    Options m_options;
    // With the default program lookup, each snapshot first asks the login shell through the runner.
    bool m_looksUpShellFirst = false;
};

} // namespace VantorMac
