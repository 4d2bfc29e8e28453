// The model's derived values, its change notifications, the activity log, screens and the test hook.

#include "ModelTestSupport.h"

#include "VantorMac/State/ModelDerivations.h"

using namespace ModelTest;
namespace D = VantorMac::ModelDerivations;

namespace {

// Turns a short word into a state. A word outside the four compared here, such as "checking" or a
// misspelling, ends in the checking state rather than failing the test.
InstallationState st(const char* name) {
    const QString n = QString::fromLatin1(name);
    if (n == QLatin1String("ok"))
        return InstallationState::available(QStringLiteral("1.0"));
    if (n == QLatin1String("upgrade"))
        return InstallationState::upgradeRequired(QStringLiteral("1.0"));
    if (n == QLatin1String("missing"))
        return InstallationState::missing();
    if (n == QLatin1String("login"))
        return InstallationState::loginMissing();
    return InstallationState::checking();
}

// The values fill the snapshot by position: kivo, codex, claude, git, tools. The last two default
// to "ok", so a case needs to name them only when it is about them.
DependencySnapshot deps(const char* kivo, const char* codex, const char* claude, const char* git = "ok",
                        const char* tools = "ok") {
    return {st(kivo), st(codex), st(claude), st(git), st(tools)};
}

} // namespace

// A space goes after the third character of a six-character code, and every other case here gives
// six dashes. The last case rules out counting with QString::size(): that would see 12 units and
// give dashes, and a cut after unit 3 would split a surrogate pair.
TEST(ModelDerivationsTest, FormattedCodeSplitsSixCharactersOnly) {
    const struct {
        std::optional<QString> code;
        QString shown;
    } cases[] = {
        {QStringLiteral("ABC123"), QStringLiteral("ABC 123")},
        {std::nullopt, QStringLiteral("------")},
        {QStringLiteral("ABC12"), QStringLiteral("------")},
        {QStringLiteral("ABC1234"), QStringLiteral("------")},
        {QStringLiteral("配对连接码好"), QStringLiteral("配对连 接码好")},
        // Six characters outside the BMP are twelve UTF-16 units.
        {QString::fromUtf8("\U00020000\U00020001\U00020002\U00020003\U00020004\U00020005"),
         QString::fromUtf8("\U00020000\U00020001\U00020002 \U00020003\U00020004\U00020005")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(D::formattedCode(c.code), c.shown)
            << c.code.value_or(QStringLiteral("<none>")).toStdString();
}

// Pairing needs three things at once: none running yet, Kivo available, and at least one agent
// available. A Kivo that needs an upgrade or is still being checked does not count, and neither
// does a logged-out agent.
TEST(ModelDerivationsTest, CanAllowPairingNeedsKivoAndOneAgent) {
    const struct {
        bool isPairing;
        DependencySnapshot dependencies;
        bool allowed;
    } cases[] = {
        {false, deps("ok", "ok", "missing"), true},   {false, deps("ok", "login", "ok"), true},
        {true, deps("ok", "ok", "ok"), false},        {false, deps("upgrade", "ok", "ok"), false},
        {false, deps("ok", "login", "login"), false}, {false, deps("checking", "ok", "ok"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(D::canAllowPairing(c.isPairing, c.dependencies), c.allowed);
}

TEST(ModelDerivationsTest, NeedsSetupWaitsForEveryProbe) {
    EXPECT_FALSE(D::needsSetup(deps("ok", "ok", "ok")));
    // One logged-out agent is enough to ask for setup, although the same snapshot still allows
    // pairing through the other agent in the table above.
    EXPECT_TRUE(D::needsSetup(deps("ok", "login", "ok")));
    EXPECT_TRUE(D::needsSetup(deps("upgrade", "ok", "ok")));
    EXPECT_TRUE(D::needsSetup(deps("ok", "ok", "ok", "missing")));
    // A missing component does not count while another is still being checked.
    EXPECT_FALSE(D::needsSetup(deps("missing", "checking", "ok")));
}

// Each row switches off the input that decided the row before, which fixes the order: pairing
// first, then setup, then credentials, then the daemon. Running and external daemons both read as
// online, starting and failed ones as offline. In the last row the daemon runs, but without
// credentials it has no say.
TEST(ModelDerivationsTest, StatusTitlePrecedence) {
    const struct {
        bool isPairing;
        bool needsSetup;
        bool credentials;
        DaemonState daemon;
        const char* title;
    } cases[] = {
        {true, true, true, DaemonState::running(1), "等待手机绑定…"},
        {false, true, true, DaemonState::running(1), "需要完成设置"},
        {false, false, true, DaemonState::running(1), "已绑定 · 在线"},
        {false, false, true, DaemonState::external(2), "已绑定 · 在线"},
        {false, false, true, DaemonState::failed(QStringLiteral("x")), "已绑定 · 服务离线"},
        {false, false, true, DaemonState::starting(), "已绑定 · 服务离线"},
        {false, false, false, DaemonState::running(1), "尚未绑定手机"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(D::statusTitle(c.isPairing, c.needsSetup, c.credentials, c.daemon),
                  QString::fromUtf8(c.title));
}

// Text shorter than eight characters comes back unchanged. From eight on, the first eight are
// shown with a middle dot between the groups and the rest is dropped, so 8 and 16 characters give
// the same display.
TEST(ModelDerivationsTest, FingerprintDisplayShowsTwoGroupsOfFour) {
    EXPECT_EQ(D::accountFingerprintDisplay(QString()), QString());
    EXPECT_EQ(D::accountFingerprintDisplay(QStringLiteral("ABCDEF0")), QStringLiteral("ABCDEF0"));
    EXPECT_EQ(D::accountFingerprintDisplay(QStringLiteral("ABCDEF01")), QStringLiteral("ABCD\u00B7EF01"));
    EXPECT_EQ(D::accountFingerprintDisplay(QStringLiteral("ABCDEF0123456789")),
              QStringLiteral("ABCD\u00B7EF01"));
}

TEST(ModelDerivationsTest, BoundDaysCountsElapsedDaysNotCalendarDates) {
    // The current time is passed in, which keeps the results independent of the day the test runs.
    // From 09:00 on 10 March, 23 hours back is 10:00 on 9 March: another date, but day zero. 25
    // hours make one full day and 49 hours make two.
    const QDateTime now(QDate(2026, 3, 10), QTime(9, 0));
    const struct {
        std::optional<QDateTime> since;
        const char* text;
    } cases[] = {
        {std::nullopt, ""},
        {now.addSecs(-23 * 3600), "今天绑定"}, // yesterday's date, but not a whole day ago
        {now.addSecs(-25 * 3600), "已绑定 1 天"},
        {now.addSecs(-49 * 3600), "已绑定 2 天"},
        {now.addSecs(3600), "今天绑定"}, // in the future
        {now.addDays(-400), "已绑定 400 天"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(D::boundDaysText(c.since, now), QString::fromUtf8(c.text));
}

TEST(ModelDerivationsTest, InstallListRules) {
    using C = InstallableComponent;
    // Kivo is offered for installation when it needs an upgrade, is still being checked or is
    // missing, so its rule is wider than the one for agents.
    EXPECT_EQ(D::installableComponents(deps("upgrade", "ok", "ok")), QList<C>{C::kivo});
    EXPECT_EQ(D::installableComponents(deps("checking", "ok", "ok")), QList<C>{C::kivo});
    // Logged-out agents need a login, not an install; git is never installed.
    EXPECT_TRUE(D::installableComponents(deps("ok", "login", "login", "missing")).isEmpty());
    // The list needs its own parentheses because the preprocessor does not treat braces as
    // grouping and would split the macro's arguments at the commas inside them. The list also
    // fixes the order of the components.
    EXPECT_EQ(D::installableComponents(deps("missing", "missing", "missing", "ok", "missing")),
              (QList<C>{C::kivo, C::codex, C::claude, C::commandLineTools}));
}

TEST(ModelDerivationsTest, IsolatedKivoHome) {
    QTemporaryDir temp;
    const QString home = temp.path();
    // Both folders are created first, so the link has an existing target and can be recognised as
    // the default home under another name.
    QDir(home).mkpath(QStringLiteral(".kivo"));
    QDir(home).mkpath(QStringLiteral("other"));
    QFile::link(home + QStringLiteral("/.kivo"), home + QStringLiteral("/link-to-kivo"));
    // An absent value leaves the variable out of the map, while an empty string puts it in with no
    // text. Both must count as not isolated, and so they are tested apart.
    const auto isolated = [&](std::optional<QString> value) {
        EnvironmentMap env;
        if (value)
            env.insert(QStringLiteral("KIVO_HOME_DIR"), *value);
        return VantorModel::hasIsolatedKivoHome(env, home);
    };
    EXPECT_FALSE(isolated(std::nullopt));
    EXPECT_FALSE(isolated(QString()));
    EXPECT_FALSE(isolated(QStringLiteral("~/.kivo")));
    EXPECT_FALSE(isolated(home + QStringLiteral("/link-to-kivo")));
    EXPECT_TRUE(isolated(home + QStringLiteral("/other")));
    // The folder need not exist yet: a path that differs from the default home is enough.
    EXPECT_TRUE(isolated(QStringLiteral("~/not-there-yet")));

    // The order of precedence is the variable, then the second argument, then ".kivo" in the home
    // folder. An empty variable counts as unset and lets the second argument through.
    EXPECT_EQ(VantorModel::kivoHomePath({{QStringLiteral("KIVO_HOME_DIR"), QStringLiteral("~/k")}},
                                        QStringLiteral("/ignored"), home),
              home + QStringLiteral("/k"));
    EXPECT_EQ(VantorModel::kivoHomePath({{QStringLiteral("KIVO_HOME_DIR"), QString()}},
                                        QStringLiteral("/given"), home),
              QStringLiteral("/given"));
    EXPECT_EQ(VantorModel::kivoHomePath({}, std::nullopt, home), home + QStringLiteral("/.kivo"));
    // A relative value is resolved against the process's current directory, not against the home
    // folder that "~" stands for.
    EXPECT_EQ(VantorModel::kivoHomePath({{QStringLiteral("KIVO_HOME_DIR"), QStringLiteral("rel/k")}},
                                        std::nullopt, home),
              QDir::currentPath() + QStringLiteral("/rel/k"));
}

// The input has the form of /etc/os-release, with values bare or in quotes. The linuxmint case
// also carries a family list in ID_LIKE and must get the Debian command.
TEST(ModelDerivationsTest, ToolchainCommandFollowsTheDistribution) {
    EXPECT_EQ(VantorModel::toolchainInstallCommand(QStringLiteral("ID=debian\n")),
              QStringLiteral("sudo apt-get install build-essential git"));
    EXPECT_EQ(
        VantorModel::toolchainInstallCommand(QStringLiteral("ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n")),
        QStringLiteral("sudo apt-get install build-essential git"));
    EXPECT_EQ(VantorModel::toolchainInstallCommand(QStringLiteral("ID=\"fedora\"\n")),
              QStringLiteral("sudo dnf install gcc make git"));
    EXPECT_EQ(VantorModel::toolchainInstallCommand(QStringLiteral("ID=arch\n")),
              QStringLiteral("sudo pacman -S --needed base-devel git"));
}

class ModelStateTest : public ModelFixture {};

// The accessors ending in "Value" return an invalid value for "none", so zero and "nothing there"
// can be told apart. The server address expected here is the override set by options().
TEST_F(ModelStateTest, InitialStateAndOptionalValuesStayDistinguishable) {
    auto& m = make();
    EXPECT_EQ(m.screenName(), QStringLiteral("status"));
    EXPECT_FALSE(m.errorMessageValue().isValid());
    EXPECT_FALSE(m.hasErrorMessage());
    EXPECT_FALSE(m.pairingCodeValue().isValid());
    EXPECT_EQ(m.daemonState().kind, DaemonState::Kind::stopped);
    EXPECT_TRUE(m.preventSleep());
    EXPECT_EQ(m.serverURL(), QUrl(QStringLiteral("https://relay.test")));
    // The first refresh has already read the session count: 0 (no daemon) is a value, not "none".
    ASSERT_TRUE(m.activeSessionCountValue().isValid());
    EXPECT_EQ(m.activeSessionCountValue().toInt(), 0);
    EXPECT_TRUE(VantorModel::productionServerURL().isValid());
    EXPECT_FALSE(VantorModel::productionServerURL().isRelative());
}

TEST_F(ModelStateTest, PropertiesNotifyOnlyOnRealChange) {
    auto& m = make();
    // The counters are connected after make(), so signals sent while the model starts are not
    // counted.
    SignalCounter preventSleep(&m, &VantorModel::preventSleepChanged);
    SignalCounter pending(&m, &VantorModel::isAccountReplacementPendingChanged);
    SignalCounter errors(&m, &VantorModel::errorMessageChanged);
    SignalCounter screen(&m, &VantorModel::screenChanged);

    m.setPreventSleep(true);
    m.setAccountReplacementPending(false);
    m.clearError();
    m.selectScreen(VantorModel::Screen::status);
    // All four setters above were given the value already held, so a single emission from one of
    // them breaks the sum.
    EXPECT_EQ(preventSleep.count() + pending.count() + errors.count() + screen.count(), 0);

    m.setPreventSleep(false);
    m.setPreventSleep(false);
    m.selectScreen(VantorModel::Screen::setup);
    m.selectScreen(VantorModel::Screen::setup);
    EXPECT_EQ(preventSleep.count(), 1);
    EXPECT_EQ(screen.count(), 1);
    EXPECT_EQ(m.screen(), VantorModel::Screen::setup);
}

TEST_F(ModelStateTest, DerivedValuesNotifyWhenTheirInputsChangeThem) {
    // This must be set before make(), because the model reads the snapshot while it starts.
    dependencyProbe->result = FakeDependencyProbe::allAvailable();
    auto& m = make();
    EXPECT_TRUE(m.canAllowPairing());
    SignalCounter allow(&m, &VantorModel::canAllowPairingChanged);
    SignalCounter title(&m, &VantorModel::statusTitleChanged);
    // No begin step is scripted, so the fake client never answers and the model stays in pairing.
    // The title goes from the unpaired text to the waiting text in one change, hence one signal.
    m.startPairing();
    settle();
    EXPECT_FALSE(m.canAllowPairing());
    EXPECT_EQ(m.statusTitle(), QStringLiteral("等待手机绑定…"));
    EXPECT_EQ(allow.count(), 1);
    EXPECT_EQ(title.count(), 1);
}

TEST_F(ModelStateTest, ActivityLogKeepsTheEightNewestLines) {
    auto& m = make();
    for (int i = 1; i <= 9; ++i)
        m.appendActivity(QStringLiteral("line %1").arg(i));
    ASSERT_EQ(m.recentActivity().size(), 8);
    EXPECT_EQ(m.recentActivity().first(), QStringLiteral("12:00:00 \u00B7 line 9"));
    EXPECT_EQ(m.recentActivity().last(), QStringLiteral("12:00:00 \u00B7 line 2"));
}

TEST_F(ModelStateTest, PermissionsScreenRefreshesEveryTimeItIsSelected) {
    auto& m = make();
    // The model's own reading at start is over.
    const int atStart = permissionProbe->snapshotCalls;
    // Selecting the screen that is already shown sends no change signal, yet it must still read
    // the permissions again. Two of the three selections are for permissions, hence two more calls
    // than at the start.
    m.selectScreen(VantorModel::Screen::permissions);
    m.selectScreen(VantorModel::Screen::permissions);
    m.selectScreen(VantorModel::Screen::setup);
    settle();
    EXPECT_EQ(permissionProbe->snapshotCalls, atStart + 2);
}

TEST_F(ModelStateTest, TestHookActsOnlyWithAnIsolatedHome) {
    const QString isolatedHome = temp.filePath(QStringLiteral("isolated"));
    {
        // This reference lives in its own block because the second make() below destroys the model
        // it refers to.
        auto& m = make();
        m.applyQAHook(QStringLiteral("permissions"));
        EXPECT_EQ(m.screen(), VantorModel::Screen::status);
    }
    // The first make() used up its options, so this call starts from a fresh set.
    options().environment = EnvironmentMap{{QStringLiteral("KIVO_HOME_DIR"), isolatedHome}};
    auto& m = make();
    EXPECT_EQ(m.kivoHomePath(), isolatedHome);
    // Hook names are case-sensitive: the capital P makes this one do nothing.
    m.applyQAHook(QStringLiteral("Pairing"));
    EXPECT_FALSE(m.isPairing());
    m.applyQAHook(QStringLiteral("pairing"));
    // There is no settle() before this check, so the flag has to be set within the call itself.
    EXPECT_TRUE(m.isPairing());
    m.applyQAHook(QStringLiteral("permissions"));
    EXPECT_EQ(m.screen(), VantorModel::Screen::permissions);
}

TEST_F(ModelStateTest, PreviewSkipsRefreshesButStillLoadsCredentials) {
    writeLegacyCredentials();
    // Even the value "0" turns the preview on.
    options().environment = EnvironmentMap{{QStringLiteral("VANTOR_UI_PREVIEW_STATE"), QStringLiteral("0")}};
    // With a plist in place there is something to migrate, so the empty call list at the end shows
    // that the preview left it alone.
    writeFile(options().legacyLaunchAgentPlistPath.value(), "plist");
    auto& m = make();
    EXPECT_TRUE(m.uiPreviewEnabled());
    EXPECT_TRUE(m.credentialsExist());
    m.refreshSystemState();
    m.refreshPermissions();
    settle();
    EXPECT_EQ(dependencyProbe->calls, 0);
    EXPECT_EQ(permissionProbe->snapshotCalls, 0);
    // Unlike a normal start, which reads 0, the preview never reads the count, so there is no
    // value at all.
    EXPECT_FALSE(m.activeSessionCount().has_value());
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(migrationRunner->calls.empty());
}

TEST_F(ModelStateTest, LegacyLaunchAgentIsRemovedOnceAtStart) {
    const QString plist = options().legacyLaunchAgentPlistPath.value();
    writeFile(plist, "plist");
    // Only the first command is scripted, to fail with 1. The second gets the runner's default
    // outcome, and the plist must be gone although the first one failed.
    migrationRunner->outcomes.push_back({1, {}, QStringLiteral("no such service"), false});
    auto& m = make();
    EXPECT_FALSE(QFile::exists(plist));
    ASSERT_EQ(migrationRunner->calls.size(), 2u);
    EXPECT_EQ(migrationRunner->calls[0].arguments.value(0), QStringLiteral("bootout"));
    EXPECT_EQ(migrationRunner->calls[1].arguments, (QStringList{QStringLiteral("unload"), plist}));
    ASSERT_FALSE(m.recentActivity().isEmpty());
    // Newest lines come first, so last() is the earliest entry. Comparing only the ending leaves
    // out the time in front.
    EXPECT_TRUE(m.recentActivity().last().endsWith(QStringLiteral("已迁移旧的独立 LaunchAgent")));
}
