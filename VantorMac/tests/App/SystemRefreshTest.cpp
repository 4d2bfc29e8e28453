// The system refresh's decisions: the daemon start, the login item, and the permissions.

#include "ModelTestSupport.h"

#include "VantorMac/Platform/AutostartEntry.h"
#include "VantorMac/System/LoginItemManager.h"

#include <QFileInfo>

#include <unistd.h>

using namespace ModelTest;
using namespace std::chrono_literals;

namespace {

QByteArray stateFileJson(quint16 port, const QString& startTime) {
    return QStringLiteral(R"({"pid":%1,"httpPort":%2,"startTime":"%3"})")
        .arg(::getpid())
        .arg(port)
        .arg(startTime)
        .toUtf8();
}

} // namespace

class RefreshTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        dependencyProbe->result = FakeDependencyProbe::allAvailable();
    }
    // A daemon state file whose start lies before "access.key" was written.
    void markCredentialsNewerThanDaemon() {
        writeFile(kivoHome() + QStringLiteral("/daemon.state.json"),
                  stateFileJson(1, QStringLiteral("2020-01-01T00:00:00.000Z")));
    }
};

TEST_F(RefreshTest, DaemonStartDecisions) {
    enum class Start { none, plain, replacing };
    const struct {
        const char* name;
        bool credentials;
        bool autostart;
        std::optional<DaemonState> state;
        bool owned;
        bool newer;
        Start expected;
    } cases[] = {
        {"unbound", false, true, std::nullopt, false, false, Start::none},
        {"stopped, not owned", true, true, DaemonState::stopped(), false, false, Start::plain},
        {"failed own launch is not retried", true, true, DaemonState::failed(QStringLiteral("x")), true,
         false, Start::none},
        {"adopted daemon", true, true, DaemonState::external(42), false, false, Start::none},
        {"newer credentials replace an adopted daemon", true, true, DaemonState::external(42), false, true,
         Start::replacing},
        {"newer credentials replace the own daemon", true, true, DaemonState::running(42), true, true,
         Start::replacing},
        {"autostart off", true, false, DaemonState::stopped(), false, true, Start::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(accessKey());
        QFile::remove(kivoHome() + QStringLiteral("/daemon.state.json"));
        if (c.credentials)
            writeLegacyCredentials();
        options().autostartDaemon = c.autostart;
        startResult = false; // the start-up refresh's start adopts: the model owns nothing
        auto& m = make();
        if (c.owned) {
            startResult = true;
            VantorTest::runTask(m.startDaemon(false));
        }
        if (c.state)
            m.handleDaemonState(*c.state);
        if (c.newer)
            markCredentialsNewerThanDaemon();
        starts.clear();
        m.refreshSystemState();
        settle();
        const Start got = starts.empty()
                              ? Start::none
                              : (starts[0].replaceExistingDaemon ? Start::replacing : Start::plain);
        EXPECT_EQ(int(got), int(c.expected));
        EXPECT_LE(starts.size(), 1u);
        EXPECT_EQ(m.activeSessionCount(), std::optional<int>(0));
    }
}

TEST_F(RefreshTest, RefreshIsSingleFlight) {
    dependencyProbe->clock = &clock;
    dependencyProbe->delay = 2s;
    auto& m = make();
    m.refreshSystemState();
    m.refreshSystemState();
    EXPECT_EQ(dependencyProbe->calls, 1);
    EXPECT_TRUE(m.systemRefresh().isRefreshing());
    advance(2100ms);
    EXPECT_FALSE(m.systemRefresh().isRefreshing());
    m.refreshSystemState();
    EXPECT_EQ(dependencyProbe->calls, 2);
}

TEST_F(RefreshTest, UserStopHoldsUntilTheUserStartsAgain) {
    writeLegacyCredentials();
    auto& m = make();
    ASSERT_EQ(starts.size(), 1u);
    m.handleDaemonState(DaemonState::running(42));
    m.stopDaemon();
    settle();
    EXPECT_EQ(stops, std::vector<bool>{false});
    m.handleDaemonState(DaemonState::stopped());
    starts.clear();
    markCredentialsNewerThanDaemon();
    m.refreshSystemState();
    settle();
    EXPECT_TRUE(starts.empty());

    m.restartDaemon();
    settle();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(starts[0].replaceExistingDaemon);
    EXPECT_EQ(stops, (std::vector<bool>{false, true}));
    // The hold is gone: a later refresh looks after the daemon again.
    m.handleDaemonState(DaemonState::stopped());
    startResult = false; // the next start adopts nothing and launches nothing
    starts.clear();
    ASSERT_TRUE(VantorTest::spinUntil([&] { return !m.systemRefresh().isRefreshing(); }, 5s));
    m.refreshSystemState();
    settle();
    EXPECT_EQ(starts.size(), 1u);
}

TEST_F(RefreshTest, LoginItemIsRegisteredOnceOnItsOwn) {
    writeLegacyCredentials();
    loginItems->afterChange = LoginItemStatus::unavailable(QStringLiteral("denied"));
    auto& m = make();
    EXPECT_EQ(loginItems->setCalls, std::vector<bool>{true});
    EXPECT_EQ(m.loginItem().kind(), LoginItemStatus::Kind::unavailable);
    m.refreshSystemState();
    settle();
    // The failed attempt is not repeated.
    EXPECT_EQ(loginItems->setCalls.size(), 1u);

    // The toggle asks to enable in every state but enabled.
    loginItems->afterChange = LoginItemStatus::requiresApproval();
    m.toggleLoginItem();
    settle();
    loginItems->afterChange = LoginItemStatus::enabled();
    m.toggleLoginItem();
    settle();
    m.toggleLoginItem();
    settle();
    EXPECT_EQ(loginItems->setCalls, (std::vector<bool>{true, true, true, false}));
}

TEST_F(RefreshTest, NoAutomaticRegistrationWithoutAUsableCliOrInAnIsolatedHome) {
    writeLegacyCredentials();
    dependencyProbe->result.kivo = InstallationState::upgradeRequired(QStringLiteral("1.0.0"));
    make();
    EXPECT_TRUE(loginItems->setCalls.empty());
    EXPECT_EQ(starts.size(), 1u); // the command is there, so the daemon still starts

    const QString isolated = temp.filePath(QStringLiteral("isolated"));
    writeFile(isolated + QStringLiteral("/access.key"), readFile(accessKey()));
    dependencyProbe->result = FakeDependencyProbe::allAvailable();
    options().environment = EnvironmentMap{{QStringLiteral("KIVO_HOME_DIR"), isolated}};
    auto& m = make();
    VantorTest::runTask(m.registerLoginItemAutomatically(true));
    EXPECT_TRUE(loginItems->setCalls.empty());
}

TEST_F(RefreshTest, LaunchSpecCarriesTheDaemonSettings) {
    writeLegacyCredentials();
    options().environment = EnvironmentMap{{QStringLiteral("HOME"), QStringLiteral("/elsewhere")},
                                           {QStringLiteral("SHELL"), QStringLiteral("/bin/fish")},
                                           {QStringLiteral("USER"), QStringLiteral("impostor")},
                                           {QStringLiteral("PATH"), QStringLiteral("/user/path")},
                                           {QStringLiteral("KIVO_RECONNECT_SEQ"), QStringLiteral("3")},
                                           {QStringLiteral("LANG"), QStringLiteral("zh_CN.UTF-8")}};
    make();
    ASSERT_EQ(starts.size(), 1u);
    const DaemonLaunchSpec& spec = starts[0];
    EXPECT_EQ(spec.executablePath, QStringLiteral("/opt/kivo/bin/kivo"));
    EXPECT_EQ(spec.arguments, (QStringList{QStringLiteral("daemon"), QStringLiteral("start-sync")}));
    EXPECT_EQ(spec.logPath, kivoHome() + QStringLiteral("/logs/vantor-daemon.log"));
    EXPECT_EQ(spec.credentialsPath, accessKey());
    ASSERT_TRUE(spec.identity.has_value());
    EXPECT_EQ(spec.identity->cliVersion, QStringLiteral("1.2.5"));
    EXPECT_EQ(spec.identity->serverURL, QUrl(QStringLiteral("https://relay.test")));
    EXPECT_FALSE(spec.identity->machineID.has_value());
    const EnvironmentMap& env = spec.environment;
    EXPECT_EQ(env.value(QStringLiteral("HOME")), temp.path());
    EXPECT_EQ(env.value(QStringLiteral("PATH")), QStringLiteral("/opt/node/bin:/usr/bin"));
    EXPECT_NE(env.value(QStringLiteral("SHELL")), QStringLiteral("/bin/fish"));
    EXPECT_NE(env.value(QStringLiteral("USER")), QStringLiteral("impostor"));
    EXPECT_EQ(env.value(QStringLiteral("KIVO_HOME_DIR")), kivoHome());
    EXPECT_EQ(env.value(QStringLiteral("KIVO_SERVER_URL")), QStringLiteral("https://relay.test"));
    EXPECT_EQ(env.value(QStringLiteral("KIVO_DISABLE_CAFFEINATE")), QStringLiteral("1"));
    EXPECT_FALSE(env.contains(QStringLiteral("KIVO_RECONNECT_SEQ")));
    EXPECT_EQ(env.value(QStringLiteral("LANG")), QStringLiteral("zh_CN.UTF-8"));
}

TEST_F(RefreshTest, PermissionReadingsJoinOneRunningAndTheNewestRequestDecides) {
    auto& m = make();
    PermissionSnapshot older;
    older.items << PermissionItem{QStringLiteral("old"),   {}, {},    true,
                                  PermissionState::denied, {}, false, {}};
    PermissionSnapshot newer;
    newer.items << PermissionItem{QStringLiteral("new"),    {}, {},    true,
                                  PermissionState::granted, {}, false, {}};
    // The model's own reading at start is over.
    const int atStart = permissionProbe->snapshotCalls;
    permissionProbe->answers.push_back({older, 3s});
    permissionProbe->answers.push_back({newer, 1s});
    m.refreshPermissions();
    m.refreshPermissions(); // the panel and the tray asking together: one reading
    EXPECT_EQ(permissionProbe->snapshotCalls, atStart + 1);

    // A consent request always starts its own reading, and being newer, it decides even when the first
    // reading ends after it; a refresh asked for meanwhile joins it.
    m.requestAutomationAuthorization();
    m.refreshPermissions();
    advance(1500ms);
    EXPECT_EQ(m.permissions(), newer);
    advance(2s);
    EXPECT_EQ(m.permissions(), newer);
    EXPECT_FALSE(m.needsPermissionAttention());
    EXPECT_EQ(permissionProbe->snapshotCalls, atStart + 1);
    EXPECT_EQ(permissionProbe->automationCalls, 1);

    // With nothing running, the next request reads afresh.
    permissionProbe->answers.push_back({older, 0ms});
    m.refreshPermissions();
    settle();
    EXPECT_EQ(m.permissions(), older);
    EXPECT_TRUE(m.needsPermissionAttention());
    EXPECT_EQ(permissionProbe->snapshotCalls, atStart + 2);
}

// The permission screen's start-at-login action writes the autostart entry itself, as the footer's switch
// does, and the permissions are read afresh even while an older reading is still under way.
TEST_F(RefreshTest, PermissionRowTurnsStartAtLoginOnAndReadsThePermissionsAfresh) {
    AutostartEntry::Locations locations;
    locations.configHome = temp.filePath(QStringLiteral("config"));
    const auto entry =
        std::make_shared<AutostartEntry>(QStringLiteral("dev.vantor.app"), QString(), locations);
    options().loginItemManager = std::make_shared<LoginItemManager>(entry);
    auto& m = make();
    const auto loginItemState = [](PermissionState state) {
        PermissionSnapshot snapshot;
        snapshot.items << PermissionItem{QStringLiteral("loginItem"), {}, {}, true, state, {}, false, {}};
        return snapshot;
    };
    permissionProbe->answers.push_back({loginItemState(PermissionState::denied), 3s});
    permissionProbe->answers.push_back({loginItemState(PermissionState::granted), 1s});
    m.refreshPermissions();
    const int readings = permissionProbe->snapshotCalls;

    m.enableLoginItem();
    settle();
    EXPECT_TRUE(
        QFileInfo::exists(locations.configHome + QStringLiteral("/autostart/dev.vantor.app.desktop")));
    EXPECT_EQ(entry->status(), AutostartStatus::enabled);
    EXPECT_EQ(m.loginItem().kind(), LoginItemStatus::Kind::enabled);
    EXPECT_EQ(permissionProbe->snapshotCalls, readings + 1);
    advance(4s);
    // The older reading, which ends last, does not bring the denied row back.
    EXPECT_EQ(m.permissions(), loginItemState(PermissionState::granted));
    EXPECT_FALSE(m.errorMessage().has_value());
}

TEST_F(RefreshTest, StartAtLoginThatCannotBeWrittenSaysWhyInTheBanner) {
    // The configuration folder is a file: the autostart folder cannot be made.
    AutostartEntry::Locations locations;
    locations.configHome = temp.filePath(QStringLiteral("config-file"));
    writeFile(locations.configHome, "not a folder");
    options().loginItemManager = std::make_shared<LoginItemManager>(
        std::make_shared<AutostartEntry>(QStringLiteral("dev.vantor.app"), QString(), locations));
    auto& m = make();
    m.enableLoginItem();
    settle();
    EXPECT_EQ(m.loginItem().kind(), LoginItemStatus::Kind::unavailable);
    EXPECT_TRUE(m.errorMessage().value_or(QString()).startsWith(QStringLiteral("无法开启开机自动运行：")))
        << m.errorMessage().value_or(QString()).toStdString();
}

// The app holds the refreshes while its first frame comes up: nothing runs until release, which then runs
// each refresh asked for once, and nothing that was not asked for.
TEST_F(RefreshTest, HeldRefreshesRunOnceEachOnRelease) {
    options().holdRefreshes = true;
    auto& m = make(); // the model's own start-up refresh is among those held
    m.refreshSystemState();
    m.refreshPermissions();
    m.refreshPermissions();
    settle();
    EXPECT_EQ(dependencyProbe->calls, 0);
    EXPECT_EQ(permissionProbe->snapshotCalls, 0);
    EXPECT_TRUE(m.systemRefresh().isHeld());

    m.releaseRefreshes();
    settle();
    EXPECT_EQ(dependencyProbe->calls, 1);
    EXPECT_EQ(permissionProbe->snapshotCalls, 1);
    EXPECT_EQ(m.dependencies(), FakeDependencyProbe::allAvailable());
    m.releaseRefreshes(); // released once: nothing more runs
    settle();
    EXPECT_EQ(dependencyProbe->calls, 1);
    EXPECT_EQ(permissionProbe->snapshotCalls, 1);

    // Held with only the model's own start-up refreshes asked for: the system state and the permissions are
    // each read once on release.
    options().holdRefreshes = true;
    auto& other = make();
    other.releaseRefreshes();
    settle();
    EXPECT_EQ(dependencyProbe->calls, 2);
    EXPECT_EQ(permissionProbe->snapshotCalls, 2);
}
