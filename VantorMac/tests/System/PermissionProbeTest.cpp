/*
 * Drives PermissionProbe from controlled inputs and checks the permission states it reports, both
 * one at a time and as a ten-item snapshot. Most tests fill a ProbeSetup, ask it for a probe and
 * run the probe's coroutine to its end with runTask; the fake platform feeds raw codes through the
 * real MacPermissionFacts tables, so those tables are under test too. The Linux tests swap in the
 * real LinuxPermissionPlatform, with an environment built by hand and either an unconnected D-Bus
 * connection or a private daemon. Inputs have to be set before the probe reads them, and the
 * fakes' logs of runs and events are checked afterwards.
 */
#include "DependencyTestFakes.h"

#include "VantorMac/Platform/LinuxDisplayServerProbe.h"
#include "VantorMac/Platform/LinuxNotificationServiceProbe.h"
#include "VantorMac/Platform/MacPermissionFacts.h"
#include "VantorMac/Platform/PermissionPlatformLinux.h"
#include "VantorMac/System/CommandRunner.h"
#include "VantorMac/System/LoginItemManager.h"
#include "VantorMac/System/PermissionProbe.h"
#include "tests/support/CoroutineTest.h"
#include "tests/support/PrivateDBusDaemon.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace VantorMac;
using namespace VantorTest;

namespace {

// A system of the kind the permission items were made for: registered applications, consent codes,
// developer-mode and license commands. Records what the probe asked.
class FakePlatform final : public PermissionPlatform {
public:
    // While this is true the probe judges full disk access by the protected files; set to false,
    // it reports granted with no subitems.
    bool fileConsent = true;
    QSet<QString> registered;          // bundle identifiers the application registry knows
    QSet<QString> atFixedPath;         // fixed paths where a bundle exists
    QHash<QString, int> consentStatus; // by bundle identifier
    // The directory is not part of the key under which the runner holds its answer: this command
    // is answered by "DevToolsSecurity -status". Resetting the optional stands for a system
    // without a developer-mode gate.
    std::optional<ProgramInvocation> developerCommand =
        ProgramInvocation{"/usr/sbin/DevToolsSecurity", {"-status"}};
    // Answered under the key "xcodebuild -license check". Without a value there is no licence to
    // accept, and the probe must not run the check.
    std::optional<ProgramInvocation> licenseCommand =
        ProgramInvocation{"/usr/bin/xcodebuild", {"-license", "check"}};
    bool trusted = false;
    bool capture = false;
    // A raw code, translated by MacPermissionFacts when asked for. The default of 2 comes out as
    // granted; no value comes out as unknown.
    std::optional<int> notificationStatus = 2;
    // One log for consent calls and launches together, so a test can compare their order and not
    // just their number.
    QStringList events;

    bool hasPerAppFileConsent() const override { return fileConsent; }
    bool hasAutomationConsent() const override { return true; }
    // Delegates to the real table, so the paths a test marks as existing must match what that
    // table builds from the home path.
    QList<ProtectedFile> protectedFiles(const QString& homePath) const override {
        return MacPermissionFacts::protectedFiles(homePath);
    }
    std::optional<TargetApplication> automationTargetApplication(const QString& targetId) const override {
        return MacPermissionFacts::targetApplication(targetId);
    }
    // The returned path is made up from the identifier, for example
    // "/Applications/com.apple.finder". What counts is whether there is a value: a test that needs
    // an exact launch path uses atFixedPath instead.
    std::optional<QString> applicationLocation(const QString& id) const override {
        if (registered.contains(id))
            return QStringLiteral("/Applications/") + id;
        return std::nullopt;
    }
    bool applicationExists(const QString& path) const override { return atFixedPath.contains(path); }
    // Checking and asking give the same code, because asking changes nothing in consentStatus. A
    // test of the request path therefore has to store the code the user's answer would leave
    // behind before it starts. An identifier with no entry yields -1.
    AutomationConsent automationConsent(const QString& id, bool ask) override {
        events.append((ask ? QStringLiteral("ask ") : QStringLiteral("check ")) + id);
        return MacPermissionFacts::automationConsent(consentStatus.value(id, -1));
    }
    QCoro::Task<bool> launchApplication(QString path) override {
        events.append(QStringLiteral("launch ") + path);
        co_return false; // a failed launch still gets the consent request
    }
    std::optional<ProgramInvocation> developerModeStatusCommand() const override { return developerCommand; }
    std::optional<ProgramInvocation> licenseCheckCommand() const override { return licenseCommand; }
    bool accessibilityTrusted() const override { return trusted; }
    bool screenCaptureAllowed() const override { return capture; }
    QCoro::Task<NotificationPermission> notificationPermission() override {
        co_return MacPermissionFacts::notificationPermission(notificationStatus);
    }
    // Built from the item id, so the snapshot test can work out the expected value for each row
    // without another table column.
    std::optional<QUrl> settingsUrl(const QString& itemId) const override {
        return QUrl(QStringLiteral("settings:") + itemId);
    }
    // Leaves the state out of the text; how a reason depends on the state is checked against the
    // Linux platform.
    QString stateReason(const QString& itemId, PermissionState) const override {
        return QStringLiteral("reason:") + itemId;
    }
};

// These identifiers are keys into registered and consentStatus as well as expected values in the
// subitems, so both sides of a comparison share one spelling.
const QString terminal = "com.apple.Terminal";
const QString finder = "com.apple.finder";
const QString systemEvents = "com.apple.systemevents";
const QString xcode = "com.apple.dt.Xcode";

// Owns everything a probe refers to. The probe's callbacks capture this object's address, so it
// must stay in place and outlive each probe it hands out. In calls such as
// runTask(setup.probe().snapshot()) the temporary probe lives until the whole expression ends,
// which keeps it there while the coroutine runs.
struct ProbeSetup {
    FakeRunner runner;
    FakeLoginItems loginItems;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    // A path that is not listed counts as not existing, and in fileReadable as not readable, so a
    // test names only the files it cares about.
    QHash<QString, bool> fileExists;
    QHash<QString, bool> fileReadable;
    // Handed to locatorFor inside probe(), so change the list before calling probe(). The file
    // maps and the remote are looked up later, when the callbacks run.
    QStringList installed = {"cc", "make", "git"};
    std::optional<QString> repositoryRemote;

    // The defaults describe a machine with a working compiler, developer mode on and the licence
    // accepted. A test changes one of them by inserting another outcome under the same key.
    ProbeSetup() {
        runner.answers.insert("cc --version", exits(0, "cc (Debian 12.2.0-14) 12.2.0\n"));
        runner.answers.insert("DevToolsSecurity -status", exits(0, "Developer mode is currently enabled.\n"));
        runner.answers.insert("xcodebuild -license check", exits(0));
    }

    PermissionProbe probe() {
        PermissionProbe::Options options;
        options.protectedFileExists = [this](const QString& path) {
            return fileExists.value(path, false);
        };
        options.protectedFileReader = [this](const QString& path) {
            return fileReadable.value(path, false);
        };
        options.repositoryRemoteReader = [this] {
            return repositoryRemote;
        };
        options.gitCredentialReader = [](QString, QString) -> QCoro::Task<bool> {
            co_return false;
        };
        options.locateCommand = locatorFor(installed);
        options.platform = platform;
        // The protected files are looked for under this folder, so the paths in the full disk
        // tests begin with /home/u as well.
        options.homePath = "/home/u";
        return PermissionProbe(runner, loginItems, options);
    }
};

// Returns a reference into the snapshot, valid only as long as the snapshot is. With a temporary
// snapshot, use the result within the same expression. An unknown id records a failure that does
// not stop the test and yields a default item, so the caller has something to read and later
// checks still run.
const PermissionItem& itemOf(const PermissionSnapshot& snapshot, const char* id) {
    for (const PermissionItem& item : snapshot.items) {
        if (item.id == QLatin1String(id))
            return item;
    }
    static PermissionItem none;
    ADD_FAILURE() << "no item " << id;
    return none;
}

} // namespace

// Pins the order, texts and flags that a reader of the snapshot sees, then the counts. Apart from
// the login item and the two optional permissions, the inputs are the ProbeSetup defaults.
TEST(PermissionSnapshot, TenItemsInOrderWithTheirTextsAndCounts) {
    ProbeSetup setup;
    setup.loginItems.status = LoginItemStatus::enabled();
    setup.platform->trusted = true; // optional items granted do not count
    setup.platform->capture = true;
    const PermissionSnapshot snapshot = runTask(setup.probe().snapshot());

    // Compared index by index with the snapshot, so a new or moved item needs its row at the same
    // position, and the size and counts below need to follow.
    const struct {
        const char* id;
        const char* title;
        const char* detail;
        bool required;
    } expected[] = {
        {"fullDiskAccess", "完全磁盘访问 / 文件访问", "读写文稿、桌面、下载、iCloud 和外接磁盘里的项目",
         true},
        {"automation", "自动化", "允许智能体控制终端、Finder、Xcode", true},
        {"developerTools", "开发者工具", "编译运行本地程序时不被系统反复拦截", true},
        {"loginItem", "开机自动运行", "重启后后台服务自动上线", true},
        {"gitSSH", "钥匙串与 Git", "Git 可用；凭据状态无法检测", true},
        {"xcodeLicense", "Xcode 许可协议", "运行 xcodebuild 不被协议卡住", true},
        {"accessibility", "辅助功能", "需要智能体操作界面时再开", false},
        {"screenRecording", "屏幕录制", "需要智能体截图查看屏幕时再开", false},
        {"localNetwork", "本地网络", "访问局域网里的开发服务", false},
        {"notifications", "通知", "绑定成功或服务异常时提醒", false},
    };
    // Fatal on purpose: the loop indexes ten items, and a shorter list would be read past its end.
    ASSERT_EQ(snapshot.items.size(), 10);
    for (int i = 0; i < 10; ++i) {
        const PermissionItem& item = snapshot.items[i];
        EXPECT_EQ(item.id, QString::fromUtf8(expected[i].id));
        EXPECT_EQ(item.title, QString::fromUtf8(expected[i].title)) << expected[i].id;
        EXPECT_EQ(item.detail, QString::fromUtf8(expected[i].detail)) << expected[i].id;
        EXPECT_EQ(item.required, expected[i].required) << expected[i].id;
        EXPECT_EQ(item.settingsUrl, QUrl(QStringLiteral("settings:") + item.id));
        EXPECT_EQ(item.reason, QStringLiteral("reason:") + item.id);
        // Only automation can be requested by the app, and only full disk and automation have parts.
        EXPECT_FALSE(item.supportsAuthorizationRequest && item.id != "automation");
        EXPECT_TRUE(item.subitems.isEmpty() || item.id == "fullDiskAccess" || item.id == "automation")
            << expected[i].id;
    }
    EXPECT_EQ(snapshot.requiredCount(), 6);
    // Granted required: developer tools, login item, license. Full disk and automation unknown/optional, git
    // unknown (no remote). Accessibility and screen recording are granted but optional.
    EXPECT_EQ(itemOf(snapshot, "fullDiskAccess").state, PermissionState::unknown);
    // No target application is registered or at its fixed path, so there is nothing to consent to.
    // In the same way the full disk item is unknown because neither protected file exists.
    EXPECT_EQ(itemOf(snapshot, "automation").state, PermissionState::optional);
    EXPECT_EQ(itemOf(snapshot, "gitSSH").state, PermissionState::unknown);
    EXPECT_EQ(itemOf(snapshot, "accessibility").state, PermissionState::granted);
    EXPECT_EQ(itemOf(snapshot, "screenRecording").state, PermissionState::granted);
    EXPECT_EQ(itemOf(snapshot, "localNetwork").state, PermissionState::unknown);
    EXPECT_EQ(itemOf(snapshot, "notifications").state, PermissionState::granted);
    EXPECT_EQ(snapshot.grantedRequiredCount(), 3);
    EXPECT_EQ(PermissionSnapshot{}.requiredCount(), 0);
}

// Follows four targets from raw consent codes to subitems and then to the automation item. In
// these rows 0 is granted, -1744 denied but requestable, -1743 denied for good, -600 unknown but
// requestable and -1728 unknown. A target that is not installed is optional whatever its code. The
// item supports a request exactly when one of its subitems is requestable.
TEST(PermissionAutomation, TargetStatesAndAggregation) {
    const struct {
        const char* name;
        QSet<QString> registered;
        // Being found here is enough to count as installed: in the second row Xcode is not
        // registered, yet its code -600 is read and gives unknown, not optional.
        QSet<QString> atFixedPath;
        QHash<QString, int> status;
        // The first row shows the ranking: granted for Terminal, denied for Finder and two
        // optional targets add up to denied.
        PermissionState expected;
        bool supportsRequest;
        QList<std::pair<PermissionState, bool>> subitems; // terminal, finder, systemEvents, xcode
    } cases[] = {
        {"terminal consented, finder never asked",
         {terminal, finder},
         {},
         {{terminal, 0}, {finder, -1744}},
         PermissionState::denied,
         true,
         {{PermissionState::granted, false},
          {PermissionState::denied, true},
          {PermissionState::optional, false},
          {PermissionState::optional, false}}},
        {"xcode at its fixed path, not running",
         {terminal, finder, systemEvents},
         {"/Applications/Xcode.app"},
         {{terminal, 0}, {finder, 0}, {systemEvents, 0}, {xcode, -600}},
         PermissionState::unknown,
         true,
         {{PermissionState::granted, false},
          {PermissionState::granted, false},
          {PermissionState::granted, false},
          {PermissionState::unknown, true}}},
        {"nothing installed",
         {},
         {},
         {},
         PermissionState::optional,
         false,
         {{PermissionState::optional, false},
          {PermissionState::optional, false},
          {PermissionState::optional, false},
          {PermissionState::optional, false}}},
        {"refused and odd codes",
         {terminal, finder},
         {},
         {{terminal, -1743}, {finder, -1728}},
         PermissionState::denied,
         false,
         {{PermissionState::denied, false},
          {PermissionState::unknown, false},
          {PermissionState::optional, false},
          {PermissionState::optional, false}}},
        {"all consented",
         {terminal, finder, systemEvents, xcode},
         {},
         {{terminal, 0}, {finder, 0}, {systemEvents, 0}, {xcode, 0}},
         PermissionState::granted,
         false,
         {{PermissionState::granted, false},
          {PermissionState::granted, false},
          {PermissionState::granted, false},
          {PermissionState::granted, false}}},
    };
    for (const auto& c : cases) {
        // A new setup for each row keeps the event log separate, so the check at the end of the
        // loop sees only this row's calls.
        ProbeSetup setup;
        setup.platform->registered = c.registered;
        setup.platform->atFixedPath = c.atFixedPath;
        setup.platform->consentStatus = c.status;
        const PermissionSnapshot snapshot = runTask(setup.probe().snapshot());
        const PermissionItem& automation = itemOf(snapshot, "automation");
        EXPECT_EQ(automation.state, c.expected) << c.name;
        EXPECT_EQ(automation.supportsAuthorizationRequest, c.supportsRequest) << c.name;
        // Guards the indexed reads below. The order of the four subitems is fixed too, since ids,
        // bundles and the expected states are matched by position.
        ASSERT_EQ(automation.subitems.size(), 4);
        const QStringList ids = {"terminal", "finder", "systemEvents", "xcode"};
        const QStringList bundles = {terminal, finder, systemEvents, xcode};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(automation.subitems[i].id, ids[i]);
            EXPECT_EQ(automation.subitems[i].bundleIdentifier, bundles[i]);
            EXPECT_EQ(automation.subitems[i].state, c.subitems[i].first)
                << c.name << " " << ids[i].toStdString();
            EXPECT_EQ(automation.subitems[i].requestable, c.subitems[i].second)
                << c.name << " " << ids[i].toStdString();
        }
        // Probing never asks.
        for (const QString& event : setup.platform->events)
            EXPECT_TRUE(event.startsWith("check ")) << event.toStdString();
    }
}

// Optional states are dropped first; among the rest denied wins over unknown, and unknown over
// granted. So granted, unknown, denied gives denied, while granted, unknown gives unknown. With
// nothing left, as for an empty list or one of optional states only, the result is optional.
TEST(PermissionAutomation, AggregateLeavesOutMissingApplications) {
    using S = PermissionState;
    const struct {
        QList<S> states;
        S expected;
    } cases[] = {
        {{}, S::optional},
        {{S::optional, S::optional}, S::optional},
        {{S::granted, S::optional}, S::granted},
        {{S::granted, S::unknown, S::denied}, S::denied},
        {{S::granted, S::unknown}, S::unknown},
        {{S::granted, S::granted}, S::granted},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PermissionProbe::aggregateAutomation(c.states), c.expected);
    EXPECT_EQ(MacPermissionFacts::automationTargetPath(xcode), QString("/Applications/Xcode.app"));
    // An identifier outside the table of targets has no fixed path, which is reported as no value
    // rather than an empty path.
    EXPECT_EQ(MacPermissionFacts::automationTargetPath("org.example.other"), std::nullopt);
}

// Terminal is known only by its fixed path and Finder only by the registry, so both ways of being
// installed take part. The expected log holds a launch for Terminal alone, then an ask for each of
// the two. The fake launch reports failure, which must not keep Terminal from being asked. System
// Events and Xcode are not installed and must not appear at all.
TEST(PermissionAutomation, RequestLaunchesFromTheFixedPathThenAsksEveryInstalledTarget) {
    ProbeSetup setup;
    setup.platform->registered = {finder};
    setup.platform->atFixedPath = {"/System/Applications/Utilities/Terminal.app"};
    // Set to consented in advance, because the fake's ask does not change the codes that the later
    // checks read.
    setup.platform->consentStatus = {{terminal, 0}, {finder, 0}};
    const PermissionSnapshot snapshot = runTask(setup.probe().requestAutomationAccess());

    const QStringList expectedStart = {"launch /System/Applications/Utilities/Terminal.app",
                                       "ask " + terminal, "ask " + finder};
    ASSERT_GE(setup.platform->events.size(), 3);
    EXPECT_EQ(setup.platform->events.mid(0, 3), expectedStart);
    // The fresh snapshot reads the states again, without asking.
    EXPECT_EQ(setup.platform->events.mid(3), (QStringList{"check " + terminal, "check " + finder}));
    // Two granted targets and two that are not installed make granted, since the absent ones are
    // left out of the aggregate.
    EXPECT_EQ(itemOf(snapshot, "automation").state, PermissionState::granted);
    EXPECT_EQ(snapshot.items.size(), 10);
}

// For one file: not existing is unknown, existing but unreadable is denied, readable is granted.
// For the item: one denied file makes it denied, otherwise one granted file is enough, and with
// neither it is unknown. This differs from automation, where an unknown target outweighs a granted
// one: here the first row has Safari unknown and the database granted, and the result is granted.
TEST(PermissionFullDisk, SubitemRules) {
    // Both paths must equal the ones the protected file table derives from the home path. With any
    // other spelling the lookups fall back to false and the files look absent.
    const QString safari = "/home/u/Library/Safari/Bookmarks.plist";
    const QString tcc = "/home/u/Library/Application Support/com.apple.TCC/TCC.db";
    using S = PermissionState;
    const struct {
        const char* name;
        QHash<QString, bool> exists;
        QHash<QString, bool> readable;
        S expected;
        S safariState;
        S tccState;
    } cases[] = {
        {"only the database, readable", {{tcc, true}}, {{tcc, true}}, S::granted, S::unknown, S::granted},
        {"neither exists", {}, {}, S::unknown, S::unknown, S::unknown},
        {"one exists, unreadable", {{safari, true}}, {}, S::denied, S::denied, S::unknown},
        {"one readable, one not",
         {{safari, true}, {tcc, true}},
         {{safari, true}},
         S::denied,
         S::granted,
         S::denied},
        {"both readable",
         {{safari, true}, {tcc, true}},
         {{safari, true}, {tcc, true}},
         S::granted,
         S::granted,
         S::granted},
    };
    for (const auto& c : cases) {
        ProbeSetup setup;
        setup.fileExists = c.exists;
        setup.fileReadable = c.readable;
        const auto [state, subitems] = setup.probe().fullDiskState();
        EXPECT_EQ(state, c.expected) << c.name;
        ASSERT_EQ(subitems.size(), 2);
        // Compares the whole subitem, which also fixes that a file has no bundle identifier and
        // cannot be requested.
        EXPECT_EQ(subitems[0], (PermissionSubitem{"safariBookmarks", "Safari Bookmarks", c.safariState,
                                                  std::nullopt, false}))
            << c.name;
        EXPECT_EQ(subitems[1],
                  (PermissionSubitem{"tccDatabase", "TCC database", c.tccState, std::nullopt, false}))
            << c.name;
    }

    // Without per-application file consent nothing blocks file access.
    ProbeSetup linux;
    linux.platform->fileConsent = false;
    const auto [state, subitems] = linux.probe().fullDiskState();
    EXPECT_EQ(state, PermissionState::granted);
    EXPECT_TRUE(subitems.isEmpty());
}

// Opening a file is not taken as proof of access: the empty file opens but has no byte to give, so
// it counts as unreadable, like a missing file or a directory.
TEST(PermissionFullDisk, ReadProtectedFileNeedsOneReadableByte) {
    QTemporaryDir dir;
    const QString full = dir.filePath("full");
    const QString empty = dir.filePath("empty");
    const QString locked = dir.filePath("locked");
    for (const auto& [path, contents] : {std::pair{full, QByteArray("x")}, std::pair{empty, QByteArray()},
                                         std::pair{locked, QByteArray("secret")}}) {
        // The file object ends with each pass of the loop, which flushes and closes it, so the
        // contents are on disk before the reads below.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    // Takes away the read permission but leaves the file in place, so this case differs from the
    // missing one. It has to follow the writing.
    QFile::setPermissions(locked, QFileDevice::WriteOwner);

    EXPECT_TRUE(PermissionProbe::readProtectedFile(full));
    EXPECT_FALSE(PermissionProbe::readProtectedFile(empty));
    EXPECT_FALSE(PermissionProbe::readProtectedFile(dir.filePath("missing")));
    EXPECT_FALSE(PermissionProbe::readProtectedFile(dir.path()));
    if (::geteuid() != 0) { // root reads everything
        EXPECT_FALSE(PermissionProbe::readProtectedFile(locked));
    }
}

// The text decides, without regard to case: enabled gives granted, disabled gives denied, and
// output with neither is unknown. The last row says enabled but also sets the flag used for the
// hanging licence check, and such an outcome is unknown whatever it printed.
TEST(PermissionDeveloperTools, ClassifiesTheStatusOutput) {
    using S = PermissionState;
    const struct {
        CommandOutcome outcome;
        S expected;
    } cases[] = {
        {exits(0, "Developer mode is currently enabled.\n"), S::granted},
        {exits(0, "DEVELOPER MODE IS CURRENTLY ENABLED"), S::granted},
        {exits(1, "Developer mode is currently disabled.\n"), S::denied},
        {exits(0, ""), S::unknown},
        {exits(0, "", "Developer mode is currently enabled."), S::unknown}, // only standard output is read
        {exits(15, "Developer mode is currently enabled.", {}, true), S::unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PermissionProbe::classifyDeveloperTools(c.outcome), c.expected)
            << c.outcome.standardOutput.toStdString();

    ProbeSetup setup;
    // Replaces the default answer, which says enabled, so a denied result shows that the command's
    // output was really used.
    setup.runner.answers.insert("DevToolsSecurity -status",
                                exits(0, "Developer mode is currently disabled.\n"));
    EXPECT_EQ(runTask(setup.probe().developerToolsState()), PermissionState::denied);
    const auto run = setup.runner.find("DevToolsSecurity -status");
    ASSERT_TRUE(run.has_value());
    // The status command gets its own limit of 15 seconds, so a command that hangs cannot hold up
    // a snapshot without end. It sets no environment of its own.
    EXPECT_EQ(run->timeoutOverride, std::chrono::seconds(15));
    EXPECT_FALSE(run->environment.has_value());

    // No developer-mode gate: granted without running anything.
    ProbeSetup linux;
    linux.platform->developerCommand.reset();
    EXPECT_EQ(runTask(linux.probe().developerToolsState()), PermissionState::granted);
    EXPECT_TRUE(linux.runner.runs.isEmpty());
}

// There is no unknown for this item: waiting for approval, disabled and even an unavailable status
// all come out as denied.
TEST(PermissionLoginItem, OnlyEnabledIsGranted) {
    for (const auto& [status, expected] :
         {std::pair{LoginItemStatus::enabled(), PermissionState::granted},
          std::pair{LoginItemStatus::requiresApproval(), PermissionState::denied},
          std::pair{LoginItemStatus::disabled(), PermissionState::denied},
          std::pair{LoginItemStatus::unavailable("failed"), PermissionState::denied}}) {
        ProbeSetup setup;
        setup.loginItems.status = status;
        EXPECT_EQ(runTask(setup.probe().loginState()), expected);
    }
}

// The licence question is only put once a compiler and make are found. After that exit code 0 is
// granted, another code such as 69 is denied, and a check that hangs is unknown, since it gave no
// answer.
TEST(PermissionLicense, NeedsTheToolchainThenTheCheck) {
    using S = PermissionState;
    const struct {
        const char* name;
        QStringList installed;
        // When false, the command is removed from the platform. That row's outcome of exit code 1
        // would mean denied if the check ran, so granted shows that it was not consulted.
        bool hasLicense;
        CommandOutcome license;
        S expected;
        // The state alone cannot tell a skipped check from one without an answer: "hangs" and "no
        // toolchain" are both unknown, but only the first runs the command.
        bool licenseRuns;
    } cases[] = {
        {"accepted", {"cc", "make"}, true, exits(0), S::granted, true},
        {"not accepted", {"cc", "make"}, true, exits(69), S::denied, true},
        {"hangs", {"cc", "make"}, true, exits(15, {}, {}, true), S::unknown, true},
        {"no toolchain", {"make"}, true, exits(0), S::unknown, false},
        {"no license on this system", {"cc", "make"}, false, exits(1), S::granted, false},
    };
    for (const auto& c : cases) {
        ProbeSetup setup;
        setup.installed = c.installed;
        if (!c.hasLicense)
            setup.platform->licenseCommand.reset();
        setup.runner.answers.insert("xcodebuild -license check", c.license);
        EXPECT_EQ(runTask(setup.probe().xcodeLicenseState()), c.expected) << c.name;
        const auto run = setup.runner.find("xcodebuild -license check");
        EXPECT_EQ(run.has_value(), c.licenseRuns) << c.name;
        if (run) {
            EXPECT_EQ(run->timeoutOverride, std::chrono::seconds(15));
        }
    }
}

// Goes through both steps, from raw code to NotificationPermission and from there to the item's
// state. Codes 2, 3 and 4 all count as granted; a code outside the known ones, such as 7, is
// unknown like no code at all, so an unfamiliar value is not taken for a refusal.
TEST(PermissionNotifications, StatusCodes) {
    using S = PermissionState;
    const std::pair<std::optional<int>, S> cases[] = {
        {std::nullopt, S::unknown},
        {0, S::optional},
        {1, S::denied},
        {2, S::granted},
        {3, S::granted},
        {4, S::granted},
        {7, S::unknown},
    };
    for (const auto& [status, expected] : cases)
        EXPECT_EQ(PermissionProbe::notificationState(MacPermissionFacts::notificationPermission(status)),
                  expected)
            << status.value_or(-99);
}

// DISPLAY alone means X11, but it is also set in Wayland sessions, so a session type of wayland or
// a WAYLAND_DISPLAY takes precedence. Only X11 makes both permissions granted; Wayland and no
// display server at all make them optional.
TEST(PermissionLinux, DisplayServerDecidesScreenAndAccessibility) {
    const struct {
        QStringList variables;
        DisplayServer expected;
    } cases[] = {
        {{"XDG_SESSION_TYPE=x11", "DISPLAY=:0"}, DisplayServer::x11},
        {{"DISPLAY=:1"}, DisplayServer::x11},
        {{"XDG_SESSION_TYPE=wayland", "DISPLAY=:0"}, DisplayServer::wayland},
        {{"WAYLAND_DISPLAY=wayland-0", "DISPLAY=:0"},
         DisplayServer::wayland}, // XWayland client in a Wayland session
        {{"XDG_SESSION_TYPE=tty"}, DisplayServer::none},
        {{}, DisplayServer::none},
    };
    for (const auto& c : cases) {
        // Starts empty and does not inherit from the test process, so the display of the machine
        // running the tests has no influence.
        QProcessEnvironment environment;
        // Splits at the first equals sign: "DISPLAY=:0" becomes the name "DISPLAY" and the value
        // ":0". An equals sign further on would stay in the value.
        for (const QString& variable : c.variables)
            environment.insert(variable.section('=', 0, 0), variable.section('=', 1));
        EXPECT_EQ(detectDisplayServer(environment), c.expected) << c.variables.join(' ').toStdString();

        ProbeSetup setup;
        PermissionProbe::Options options;
        // An empty name gives a connection that is not connected, so no bus of this machine is
        // used.
        options.platform = std::make_shared<LinuxPermissionPlatform>(environment, QDBusConnection(QString()));
        options.locateCommand = locatorFor({});
        const PermissionProbe probe(setup.runner, setup.loginItems, options);
        const PermissionState expected =
            c.expected == DisplayServer::x11 ? PermissionState::granted : PermissionState::optional;
        EXPECT_EQ(probe.screenRecordingState(), expected);
        EXPECT_EQ(probe.accessibilityState(), expected);
    }
}

// Runs a full snapshot on the real Linux platform. The command runner, login item, remote and
// stored credentials are still supplied by the test, so the result does not depend on how this
// machine is set up.
TEST(PermissionLinux, NothingBlocksWhereLinuxHasNoGateAndNoItemHasASettingsPage) {
    FakeRunner runner;
    runner.answers.insert("cc --version", exits(0, "cc 12.2.0\n"));
    runner.answers.insert("git config --global --get remote.origin.url", exits(1));
    FakeLoginItems loginItems;
    loginItems.status = LoginItemStatus::enabled();
    PermissionProbe::Options options;
    options.platform =
        std::make_shared<LinuxPermissionPlatform>(QProcessEnvironment(), QDBusConnection(QString()));
    options.locateCommand = locatorFor({"cc", "make", "git"});
    options.repositoryRemoteReader = [] {
        return QStringLiteral("https://git.example.org/team/app.git");
    };
    // Reports stored credentials for the https remote above. The git item has no check of its own
    // below, but it must be granted for all six required items to count.
    options.gitCredentialReader = [](QString, QString) -> QCoro::Task<bool> {
        co_return true;
    };
    // Kept in a variable because the same probe first takes the snapshot and later handles the
    // automation request.
    PermissionProbe probe(runner, loginItems, options);
    const PermissionSnapshot snapshot = runTask(probe.snapshot());
    // The toolchain check serves the git and the licence item of one reading with one run.
    EXPECT_EQ(runner.keys().count("cc --version"), 1);

    ASSERT_EQ(snapshot.items.size(), 10);
    EXPECT_EQ(itemOf(snapshot, "fullDiskAccess").state, PermissionState::granted);
    // No consent between applications: automation is granted, with nothing to list or to ask for.
    const PermissionItem& automation = itemOf(snapshot, "automation");
    EXPECT_EQ(automation.state, PermissionState::granted);
    EXPECT_FALSE(automation.supportsAuthorizationRequest);
    EXPECT_TRUE(automation.subitems.isEmpty());
    EXPECT_EQ(itemOf(snapshot, "developerTools").state, PermissionState::granted);
    EXPECT_EQ(itemOf(snapshot, "loginItem").state, PermissionState::granted);
    EXPECT_EQ(itemOf(snapshot, "xcodeLicense").state, PermissionState::granted);
    // With autostart on and git's credentials stored, a Linux machine is fully ready.
    EXPECT_EQ(snapshot.requiredCount(), 6);
    EXPECT_EQ(snapshot.grantedRequiredCount(), 6);
    // Asking for automation consent asks nothing and comes back with the same answer.
    EXPECT_EQ(itemOf(runTask(probe.requestAutomationAccess()), "automation").state, PermissionState::granted);
    EXPECT_EQ(itemOf(snapshot, "notifications").state, PermissionState::unknown); // no bus to ask
    // No desktop has a settings page for any of them.
    for (const PermissionItem& item : snapshot.items)
        EXPECT_FALSE(item.settingsUrl.has_value()) << item.id.toStdString();
    // Only the toolchain and git's configuration were asked: no program of another system was run.
    for (const QString& key : runner.keys())
        EXPECT_TRUE(key == "cc --version" || key.startsWith("git config")) << key.toStdString();
}

// A private session bus: the notification probe asks a real D-Bus daemon, which knows no service of this
// machine's (a desktop's notification daemon would otherwise be there from the start).
class PermissionNotificationService : public ::testing::Test {
protected:
    // A skip here keeps the test body from running, but TearDown still runs, so it has to cope
    // with connections that were not opened.
    void SetUp() override {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
    }
    // `startable`: the bus can start a notification service of the test's own (which is never started).
    void startBus(bool startable = false) {
        if (startable) {
            // Written before the daemon starts, so that it is there when the daemon reads its
            // services folder. The block closes the file, which flushes it in time.
            QFile file(daemon.servicesFolder() + "/notifications.service");
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n");
        }
        const QString failure = daemon.start();
        // A fatal check in a helper only leaves the helper, so callers wrap startBus in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        address = daemon.address();
    }
    // Qt keeps named connections for the whole process, and connecting again under a used name
    // gives back the old one. Without this the next test would get a connection to the previous
    // test's daemon. Disconnecting a name that was not opened does nothing.
    void TearDown() override {
        QDBusConnection::disconnectFromBus("probe");
        QDBusConnection::disconnectFromBus("service");
    }

    // Destroyed with the fixture, after TearDown, so the connections are closed before their
    // daemon goes away.
    PrivateDBusDaemon daemon;
    QString address;
};

// The reason depends on the item and on its state, which is why notifications and accessibility
// each appear with two states. The platform needs neither an environment nor a bus to choose these
// texts.
TEST(PermissionLinux, ReasonsOnlyWhereTheyHelp) {
    const LinuxPermissionPlatform platform{QProcessEnvironment(), QDBusConnection(QString())};
    const struct {
        const char* itemId;
        PermissionState state;
        const char* reason;
    } cases[] = {
        {"notifications", PermissionState::denied, "桌面没有通知服务"},
        {"notifications", PermissionState::unknown, ""},
        {"accessibility", PermissionState::optional, "Wayland 下由桌面在使用时询问"},
        {"accessibility", PermissionState::granted, ""},
        {"screenRecording", PermissionState::optional, "Wayland 下由桌面在使用时询问"},
        {"xcodeLicense", PermissionState::unknown, "未找到 C 编译器和 make"},
        {"localNetwork", PermissionState::unknown, "Linux 不单独限制本地网络"},
        {"gitSSH", PermissionState::unknown, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform.stateReason(QString::fromLatin1(c.itemId), c.state), QString::fromUtf8(c.reason))
            << c.itemId;
}

// Takes the name from unowned to owned on one running bus: first absent and denied, then present
// and allowed. The platform object is made before the service registers and is asked again
// afterwards, so an answer it remembered from the first call would fail the test.
TEST_F(PermissionNotificationService, PresentOnlyWhileTheServiceOwnsItsName) {
    ASSERT_NO_FATAL_FAILURE(startBus());
    QDBusConnection bus = QDBusConnection::connectToBus(address, "probe");
    ASSERT_TRUE(bus.isConnected());
    EXPECT_EQ(runTask(notificationServicePresent(bus)), std::optional<bool>(false));

    LinuxPermissionPlatform platform(QProcessEnvironment(), bus);
    EXPECT_EQ(runTask(platform.notificationPermission()), NotificationPermission::denied);

    // A second connection under its own name plays the notification service, so the name is owned
    // by another bus client than the one that asks.
    QDBusConnection service = QDBusConnection::connectToBus(address, "service");
    ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));
    EXPECT_EQ(runTask(notificationServicePresent(bus)), std::optional<bool>(true));
    EXPECT_EQ(runTask(platform.notificationPermission()), NotificationPermission::allowed);

    // A bus that cannot be asked gives no answer.
    EXPECT_EQ(runTask(notificationServicePresent(QDBusConnection(QString()))), std::nullopt);
}

// Most desktops start their notification daemon on its first message: one the bus can start is there.
TEST_F(PermissionNotificationService, PresentWhileTheBusCanStartIt) {
    // The service file is in place but nothing registers the name, so a probe that looked only for
    // a current owner would answer false here.
    ASSERT_NO_FATAL_FAILURE(startBus(true));
    QDBusConnection bus = QDBusConnection::connectToBus(address, "probe");
    ASSERT_TRUE(bus.isConnected());
    EXPECT_EQ(runTask(notificationServicePresent(bus)), std::optional<bool>(true));
    EXPECT_EQ(runTask(LinuxPermissionPlatform(QProcessEnvironment(), bus).notificationPermission()),
              NotificationPermission::allowed);
}
