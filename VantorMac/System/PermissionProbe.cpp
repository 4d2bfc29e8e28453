/*
 * Builds the list of permission items by asking the platform object, the command runner and the
 * login item manager, and reduces each answer to granted, denied, optional or unknown. A snapshot
 * awaits its checks one after another, then fills in the settings link and reason of each item
 * from its final state. Systems that lack a given consent, developer-mode or licence gate count as
 * granted for it. The request path launches and prompts the automation targets first and takes a
 * snapshot afterwards, so the result reflects the new answers. Both paths work on a copy of the
 * probe, while the runner and login item manager are borrowed pointers.
 */
#include "VantorMac/System/PermissionProbe.h"

#include "VantorMac/Platform/PermissionPlatformLinux.h"
#include "VantorMac/System/CommandRunner.h"
#include "VantorMac/System/UserAccount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace VantorMac {

namespace {

// The build-tool checks may wait on the network or a license server; they get more time than the shared
// runner.
constexpr std::chrono::milliseconds slowCheckTimeout = std::chrono::seconds(15);

// Sets only what each item has in common. Subitems, the request flag, the settings link and the
// reason keep their defaults until snapshotOf fills them in. The id goes through fromLatin1, so it
// must stay within Latin-1; titles and details may hold any text.
PermissionItem item(const char* id, const QString& title, const QString& detail, bool required,
                    PermissionState state) {
    PermissionItem result;
    result.id = QString::fromLatin1(id);
    result.title = title;
    result.detail = detail;
    result.required = required;
    result.state = state;
    return result;
}

} // namespace

// Replaces every empty option with the real access, so the other methods can call the options
// without testing them first.
PermissionProbe::PermissionProbe(CommandRunning& runner, LoginItemManaging& loginItems, Options options)
    : m_runner(&runner), m_loginItems(&loginItems), m_options(std::move(options)) {
    if (!m_options.protectedFileReader)
        m_options.protectedFileReader = &PermissionProbe::readProtectedFile;
    if (!m_options.protectedFileExists)
        m_options.protectedFileExists = [](const QString& path) {
            return QFileInfo::exists(path);
        };
    // A lambda is needed here because firstRepositoryRemote is overloaded, and the bare name of an
    // overloaded function cannot be assigned to a std::function. The same holds for
    // gitCredentialAvailable below.
    if (!m_options.repositoryRemoteReader)
        m_options.repositoryRemoteReader = [] {
            return PermissionProbe::firstRepositoryRemote();
        };
    if (!m_options.gitCredentialReader)
        m_options.gitCredentialReader = [](QString gitPath, QString remote) {
            return PermissionProbe::gitCredentialAvailable(std::move(gitPath), std::move(remote));
        };
    if (!m_options.locateCommand) {
        // The flag goes with the default locator only. A caller that supplies its own locator gets
        // snapshots that never query the login shell.
        m_options.locateCommand = &DependencyProbe::locateInstalled;
        m_looksUpShellFirst = true;
    }
    if (!m_options.platform)
        m_options.platform = std::make_shared<LinuxPermissionPlatform>();
    if (m_options.homePath.isEmpty())
        m_options.homePath = QDir::homePath();
}

QCoro::Task<PermissionSnapshot> PermissionProbe::snapshot() {
    return snapshotOf(*this);
}

QCoro::Task<PermissionSnapshot> PermissionProbe::requestAutomationAccess() {
    return requestAutomationAccessOf(*this);
}

// The prompts must be finished before the snapshot starts, or it could still read the old consent
// states. self belongs to this coroutine's frame and stays alive across both awaits.
QCoro::Task<PermissionSnapshot> PermissionProbe::requestAutomationAccessOf(PermissionProbe self) {
    co_await self.requestAutomationTargets();
    co_return co_await self.snapshot();
}

QCoro::Task<void> PermissionProbe::requestAutomationTargets() {
    return requestAutomationTargetsOf(*this);
}

// `self` is a copy kept in the coroutine frame, so a snapshot in progress never reads a destroyed probe.
QCoro::Task<PermissionSnapshot> PermissionProbe::snapshotOf(PermissionProbe self) {
    // The login shell answers first, without blocking: the program lookups below need its Node.js folder.
    if (self.m_looksUpShellFirst)
        co_await CommandRunner::lookUpShellNodeDirectory(*self.m_runner, UserAccount::loginShell());
    PermissionSnapshot snapshot;

    // Granted is the starting value and stands when the platform has no automation consent;
    // otherwise the block below overwrites it.
    PermissionItem automation =
        item("automation", QStringLiteral("自动化"), QStringLiteral("允许智能体控制终端、Finder、Xcode"),
             true, PermissionState::granted);
    // Without a consent between applications nothing stands between the agents and what they drive.
    if (self.m_options.platform->hasAutomationConsent()) {
        const QList<PermissionSubitem> targets = self.automationTargets();
        QList<PermissionState> targetStates;
        // One requestable target is enough for the whole item to offer a request. With one target
        // granted and another denied but requestable, the item reads denied and still supports the
        // request.
        bool anyRequestable = false;
        for (const PermissionSubitem& target : targets) {
            targetStates.append(target.state);
            anyRequestable = anyRequestable || target.requestable;
        }
        automation.state = aggregateAutomation(targetStates);
        automation.supportsAuthorizationRequest = anyRequestable;
        automation.subitems = targets;
    }

    const auto [diskState, diskSubitems] = self.fullDiskState();
    PermissionItem fullDisk =
        item("fullDiskAccess", QStringLiteral("完全磁盘访问 / 文件访问"),
             QStringLiteral("读写文稿、桌面、下载、iCloud 和外接磁盘里的项目"), true, diskState);
    fullDisk.subitems = diskSubitems;

    // Each check is awaited before the next one begins, so their waiting times add up; the
    // developer-mode and licence commands may each take as long as slowCheckTimeout.
    const PermissionState developerTools = co_await self.developerToolsState();
    const PermissionState login = co_await self.loginState();
    // The git and build-tool items both need the toolchain: one check serves both.
    const bool toolchain = co_await self.commandLineToolsInstalled();
    const PermissionState git = co_await self.gitState(toolchain);
    const PermissionState license = co_await self.xcodeLicenseState(toolchain);
    const PermissionState accessibility = self.accessibilityState();
    const PermissionState screen = self.screenRecordingState();
    const PermissionState notifications = co_await self.notificationState();

    // The first six items are required and the last four are not. No check is made for
    // localNetwork, so its state is fixed at unknown.
    snapshot.items = {
        fullDisk,
        automation,
        item("developerTools", QStringLiteral("开发者工具"),
             QStringLiteral("编译运行本地程序时不被系统反复拦截"), true, developerTools),
        item("loginItem", QStringLiteral("开机自动运行"), QStringLiteral("重启后后台服务自动上线"), true,
             login),
        item("gitSSH", QStringLiteral("钥匙串与 Git"), QStringLiteral("Git 可用；凭据状态无法检测"), true,
             git),
        item("xcodeLicense", QStringLiteral("Xcode 许可协议"), QStringLiteral("运行 xcodebuild 不被协议卡住"),
             true, license),
        item("accessibility", QStringLiteral("辅助功能"), QStringLiteral("需要智能体操作界面时再开"), false,
             accessibility),
        item("screenRecording", QStringLiteral("屏幕录制"), QStringLiteral("需要智能体截图查看屏幕时再开"),
             false, screen),
        item("localNetwork", QStringLiteral("本地网络"), QStringLiteral("访问局域网里的开发服务"), false,
             PermissionState::unknown),
        item("notifications", QStringLiteral("通知"), QStringLiteral("绑定成功或服务异常时提醒"), false,
             notifications),
    };
    // A second pass over the finished list, since stateReason needs the id together with the final
    // state.
    for (PermissionItem& entry : snapshot.items) {
        entry.settingsUrl = self.settingsUrl(entry.id);
        entry.reason = self.m_options.platform->stateReason(entry.id, entry.state);
    }
    co_return snapshot;
}

std::optional<QUrl> PermissionProbe::settingsUrl(const QString& itemId) const {
    return m_options.platform->settingsUrl(itemId);
}

// Built on first use and kept until the program ends, so the returned reference stays valid across
// suspensions. The ids are the keys handed to the platform's automationTargetApplication and also
// become the subitem ids.
const QList<PermissionProbe::AutomationTarget>& PermissionProbe::automationTargetTable() {
    static const QList<AutomationTarget> table = {
        {QStringLiteral("terminal"), QStringLiteral("Terminal")},
        {QStringLiteral("finder"), QStringLiteral("Finder")},
        {QStringLiteral("systemEvents"), QStringLiteral("System Events")},
        {QStringLiteral("xcode"), QStringLiteral("Xcode")},
    };
    return table;
}

// Reads the consent of each target in table order without prompting. Every table entry yields a
// subitem, including those the platform does not know or that are not installed.
QList<PermissionSubitem> PermissionProbe::automationTargets() const {
    PermissionPlatform& platform = *m_options.platform;
    QList<PermissionSubitem> result;
    for (const AutomationTarget& target : automationTargetTable()) {
        // Optional doubles as "not installed": it stays when the platform names no application or
        // none is found, and aggregateAutomation leaves such targets out.
        PermissionSubitem sub{target.id, target.title, PermissionState::optional, std::nullopt, false};
        const std::optional<TargetApplication> application = platform.automationTargetApplication(target.id);
        if (application) {
            sub.bundleIdentifier = application->identifier;
            // Either proof is enough: the platform finds the identifier, or the application exists
            // at its fixed path.
            const bool installed =
                platform.applicationLocation(application->identifier).has_value() ||
                (application->fixedPath && platform.applicationExists(*application->fixedPath));
            if (installed) {
                // The false argument keeps this a plain read; requestAutomationTargetsOf passes
                // true to raise the prompt.
                switch (platform.automationConsent(application->identifier, false)) {
                case AutomationConsent::granted:
                    sub.state = PermissionState::granted;
                    break;
                case AutomationConsent::notAsked: // the app can ask
                    sub.state = PermissionState::denied;
                    sub.requestable = true;
                    break;
                // Same state as notAsked, but not requestable: a refusal does not make the item
                // offer another request.
                case AutomationConsent::refused:
                    sub.state = PermissionState::denied;
                    break;
                case AutomationConsent::targetNotRunning: // asking launches it first
                    sub.state = PermissionState::unknown;
                    sub.requestable = true;
                    break;
                case AutomationConsent::unknown:
                    sub.state = PermissionState::unknown;
                    break;
                }
            }
        }
        result.append(sub);
    }
    return result;
}

// Combines the target states by precedence: denied, then unknown, then granted. Granted, optional
// and unknown give unknown; adding a denied gives denied; granted and optional alone give granted.
// An empty list, or one with only optional entries, gives optional.
PermissionState PermissionProbe::aggregateAutomation(const QList<PermissionState>& states) {
    QList<PermissionState> installed;
    for (PermissionState state : states) {
        if (state != PermissionState::optional)
            installed.append(state);
    }
    if (installed.isEmpty())
        return PermissionState::optional;
    if (installed.contains(PermissionState::denied))
        return PermissionState::denied;
    // Denied and optional are already ruled out, so whatever is not granted here leaves the total
    // undecided.
    for (PermissionState state : installed) {
        if (state != PermissionState::granted)
            return PermissionState::unknown;
    }
    return PermissionState::granted;
}

// Judges disk access by trying to read files the platform names as protected. The pair holds the
// overall state and one subitem per file, or no subitems when there is no such consent.
std::pair<PermissionState, QList<PermissionSubitem>> PermissionProbe::fullDiskState() const {
    // Without a per-application consent nothing stands between the app and the user's files.
    if (!m_options.platform->hasPerAppFileConsent())
        return {PermissionState::granted, {}};

    QList<PermissionSubitem> subitems;
    for (const ProtectedFile& file : m_options.platform->protectedFiles(m_options.homePath)) {
        // A missing file proves nothing about access, so it stays unknown and has no say in the
        // total.
        PermissionState state = PermissionState::unknown;
        if (m_options.protectedFileExists(file.path))
            state =
                m_options.protectedFileReader(file.path) ? PermissionState::granted : PermissionState::denied;
        subitems.append(PermissionSubitem{file.id, file.title, state, std::nullopt, false});
    }

    // allGranted starts true, so anyKnown is needed to keep an empty list, or one with only
    // missing files, from passing as granted. Granted and unknown give granted; granted and denied
    // give denied.
    bool anyKnown = false;
    bool allGranted = true;
    for (const PermissionSubitem& sub : subitems) {
        if (sub.state == PermissionState::unknown)
            continue;
        anyKnown = true;
        allGranted = allGranted && sub.state == PermissionState::granted;
    }
    if (!anyKnown)
        return {PermissionState::unknown, subitems};
    return {allGranted ? PermissionState::granted : PermissionState::denied, subitems};
}

bool PermissionProbe::readProtectedFile(const QString& path) {
    const QFileInfo info(path);
    // A named pipe would block the read; only regular files are probed.
    if (!info.isReadable() || !info.isFile())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    char byte = 0;
    // Reading a byte tests actual access, beyond what the file's mode bits and a successful open
    // show. An empty file gives 0 and an error gives -1, and both return false.
    const qint64 read = file.read(&byte, 1);
    file.close();
    return read == 1;
}

QCoro::Task<PermissionState> PermissionProbe::developerToolsState() const {
    const std::optional<ProgramInvocation> command = m_options.platform->developerModeStatusCommand();
    // No developer-mode gate on this system: nothing stops locally built programs.
    if (!command)
        co_return PermissionState::granted;
    const CommandOutcome outcome =
        co_await m_runner->run(command->program, command->arguments, std::nullopt, slowCheckTimeout);
    co_return classifyDeveloperTools(outcome);
}

// Goes by the words in the output and ignores the exit code. The text is lowered first, so
// "Enabled" matches as well. "disabled" does not contain "enabled", so the first test cannot catch
// it by mistake; output with neither word is unknown.
PermissionState PermissionProbe::classifyDeveloperTools(const CommandOutcome& outcome) {
    if (outcome.timedOut)
        return PermissionState::unknown;
    const QString output = outcome.standardOutput.toLower();
    if (output.contains(QLatin1String("enabled")))
        return PermissionState::granted;
    if (output.contains(QLatin1String("disabled")))
        return PermissionState::denied;
    return PermissionState::unknown;
}

QCoro::Task<PermissionState> PermissionProbe::loginState() const {
    const LoginItemStatus status = co_await m_loginItems->currentStatus();
    // Every kind other than enabled counts as denied, including a registration that still waits
    // for approval and a status that could not be read.
    co_return status.kind() == LoginItemStatus::Kind::enabled ? PermissionState::granted
                                                              : PermissionState::denied;
}

QCoro::Task<bool> PermissionProbe::commandLineToolsInstalled() const {
    const std::optional<QString> version =
        co_await DependencyProbe::commandLineToolsVersion(*m_runner, m_options.locateCommand);
    // Only the presence of a version matters here; its text is dropped.
    co_return version.has_value();
}

// For callers without a toolchain result. snapshotOf uses the other overload, so that its git and
// licence items do not run the check twice.
QCoro::Task<PermissionState> PermissionProbe::xcodeLicenseState() const {
    const bool toolchain = co_await commandLineToolsInstalled();
    co_return co_await xcodeLicenseState(toolchain);
}

QCoro::Task<PermissionState> PermissionProbe::xcodeLicenseState(bool toolchainInstalled) const {
    // Tested before the licence command, so a missing toolchain gives unknown even on a system
    // that has no licence to accept.
    if (!toolchainInstalled)
        co_return PermissionState::unknown;
    const std::optional<ProgramInvocation> command = m_options.platform->licenseCheckCommand();
    // No license to accept on this system.
    if (!command)
        co_return PermissionState::granted;
    const CommandOutcome outcome =
        co_await m_runner->run(command->program, command->arguments, std::nullopt, slowCheckTimeout);
    // Must come before the exit code is read: a run that was cut short says nothing about the
    // licence, and its code could pass for a refusal.
    if (outcome.timedOut)
        co_return PermissionState::unknown;
    co_return outcome.exitCode == 0 ? PermissionState::granted : PermissionState::denied;
}

// A missing grant reads as optional rather than denied, in line with the item being marked as not
// required. Screen recording below follows the same rule.
PermissionState PermissionProbe::accessibilityState() const {
    return m_options.platform->accessibilityTrusted() ? PermissionState::granted : PermissionState::optional;
}

PermissionState PermissionProbe::screenRecordingState() const {
    return m_options.platform->screenCaptureAllowed() ? PermissionState::granted : PermissionState::optional;
}

QCoro::Task<PermissionState> PermissionProbe::notificationState() const {
    co_return notificationState(co_await m_options.platform->notificationPermission());
}

// There is no default label, so a compiler that checks switches can point out a newly added value.
// Until it is handled, such a value ends up as unknown.
PermissionState PermissionProbe::notificationState(NotificationPermission permission) {
    switch (permission) {
    case NotificationPermission::notAsked:
        return PermissionState::optional;
    case NotificationPermission::denied:
        return PermissionState::denied;
    case NotificationPermission::allowed:
        return PermissionState::granted;
    case NotificationPermission::unknown:
        break;
    }
    return PermissionState::unknown;
}

// Handles the targets one at a time in table order, skipping those that are not installed, and
// does nothing on a platform without automation consent.
QCoro::Task<void> PermissionProbe::requestAutomationTargetsOf(PermissionProbe self) {
    PermissionPlatform& platform = *self.m_options.platform;
    if (!platform.hasAutomationConsent())
        co_return;
    for (const AutomationTarget& target : automationTargetTable()) {
        const std::optional<TargetApplication> application = platform.automationTargetApplication(target.id);
        if (!application)
            continue;
        // The two proofs are kept apart because only the fixed path can be launched. A target that
        // is registered but not found at a fixed path is asked without a launch.
        const bool registered = platform.applicationLocation(application->identifier).has_value();
        const bool atFixedPath =
            application->fixedPath && platform.applicationExists(*application->fixedPath);
        if (!registered && !atFixedPath)
            continue;
        // The consent prompt only appears for a running target; a failed launch still gets the request.
        if (atFixedPath)
            co_await platform.launchApplication(*application->fixedPath);
        // The answer is not kept; requestAutomationAccessOf reads the states again through its
        // snapshot.
        platform.automationConsent(application->identifier, true);
    }
}

} // namespace VantorMac
