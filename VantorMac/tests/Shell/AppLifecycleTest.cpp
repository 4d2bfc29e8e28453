#include "VantorMac/App/AppLifecycle.h"
#include "VantorMac/App/TrayController.h"
#include "VantorMac/Popup/PanelWindow.h"
#include "VantorMac/Tray/DBusMenu.h"
#include "VantorMac/Tray/StatusNotifierItem.h"
#include "VantorMac/UI/PanelPresenter.h"

#include "VantorMac/tests/App/ModelTestSupport.h"
#include "VantorMac/tests/Shell/PanelShown.h"
#include "tests/support/CaseName.h"
#include "tests/support/CoroutineTest.h"

#include <QFileInfo>
#include <QMap>
#include <QTimer>

#include <QWindow>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace VantorMac;
using namespace std::chrono_literals;

class AppLifecycleTest : public ModelTest::ModelFixture {
protected:
    void TearDown() override {
        lifecycle.reset();
        ModelFixture::TearDown();
    }

    // The stop the model runs on quit: it takes `stopTakes` on the fake clock (forever: never ends).
    AppLifecycle& makeLifecycle(bool watchSignals = false) {
        options().terminationStopper = [this]() -> QCoro::Task<void> {
            ++stopsStarted;
            co_await clock.sleep(stopTakes);
            ++stopsFinished;
        };
        AppLifecycle::Options o;
        o.model = std::move(options());
        o.terminate = [this] {
            ++terminations;
        };
        o.watchSignals = watchSignals;
        o.bus = QDBusConnection(QStringLiteral("no-bus")); // never the user's own session bus
        lifecycle = std::make_unique<AppLifecycle>(std::move(o));
        ModelTest::settle();
        return *lifecycle;
    }

    std::chrono::milliseconds stopTakes = 1s;
    int stopsStarted = 0;
    int stopsFinished = 0;
    int terminations = 0;
    std::unique_ptr<AppLifecycle> lifecycle;
};

// `other`, another window of the app, takes the focus from `panel`, which had it; whether it did.
bool anotherWindowTakesTheFocus(PanelWindow& panel, QWindow& other) {
    if (!VantorTest::spinUntil([&] { return panel.isActive(); }, std::chrono::seconds(5)))
        return false;
    other.resize(100, 100);
    other.show();
    other.requestActivate();
    return VantorTest::spinUntil([&] { return other.isActive(); }, std::chrono::seconds(5));
}

TEST_F(AppLifecycleTest, QuitWaitsForTheStopAndEndsTheAppOnce) {
    auto& app = makeLifecycle();
    app.requestQuit();
    app.requestQuit(); // a second quit while stopping starts nothing new
    ModelTest::settle();
    EXPECT_EQ(app.quitPhase(), AppLifecycle::QuitPhase::stopping);
    EXPECT_EQ(stopsStarted, 1);
    EXPECT_EQ(terminations, 0);

    advance(1s);
    EXPECT_EQ(stopsFinished, 1);
    EXPECT_EQ(app.quitPhase(), AppLifecycle::QuitPhase::stopped);
    EXPECT_EQ(terminations, 1);
}

TEST_F(AppLifecycleTest, AStopThatHangsStillEndsTheAppAfterFiveSeconds) {
    stopTakes = std::chrono::hours(1);
    auto& app = makeLifecycle();
    app.requestQuit();
    advance(4900ms);
    EXPECT_EQ(terminations, 0);
    advance(100ms);
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(stopsFinished, 0);
    EXPECT_EQ(app.quitPhase(), AppLifecycle::QuitPhase::stopped);
}

class SignalQuitTest : public AppLifecycleTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalQuitTest, QuitsThroughTheStop) {
    stopTakes = 0ms;
    auto& app = makeLifecycle(/*watchSignals=*/true);
    ASSERT_EQ(::raise(GetParam()), 0);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return terminations == 1; }, 5s));
    EXPECT_EQ(stopsStarted, 1);
    EXPECT_EQ(app.quitPhase(), AppLifecycle::QuitPhase::stopped);
}

INSTANTIATE_TEST_SUITE_P(TerminateAndInterrupt, SignalQuitTest, ::testing::Values(SIGTERM, SIGINT));

// The end of the session (and a quit that bypassed requestQuit) waits for the stop in place.
TEST_F(AppLifecycleTest, StopAndWaitReturnsOnlyWhenTheStopIsOver) {
    auto& app = makeLifecycle();
    QTimer::singleShot(0, [this] { clock.advance(1s); });
    app.stopAndWait();
    EXPECT_EQ(stopsFinished, 1);
    EXPECT_EQ(app.quitPhase(), AppLifecycle::QuitPhase::stopped);
    EXPECT_EQ(terminations, 0);

    app.stopAndWait(); // already over: returns at once, stops nothing again
    app.requestQuit(); // the stop is done: the app ends now
    EXPECT_EQ(stopsStarted, 1);
    EXPECT_EQ(terminations, 1);
}

// Someone ended the event loop without asking us first: the stop still runs to its end before exec returns.
TEST_F(AppLifecycleTest, AQuitThatBypassedTheStopStillWaitsForIt) {
    auto& app = makeLifecycle();
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QTimer::singleShot(50, [this] { clock.advance(1s); });
    QCoreApplication::exec();
    EXPECT_EQ(stopsFinished, 1);
    EXPECT_EQ(app.quitPhase(), AppLifecycle::QuitPhase::stopped);
}

// Clicks the tray menu's entry labelled `text`, as the tray's host does; false when there is none.
bool clickMenu(TrayController& tray, const QString& text) {
    DBusMenu* menu = tray.trayIcon()->menu();
    for (const DBusMenu::Entry& entry : menu->entries()) {
        if (entry.label == text)
            return menu->trigger(entry.id);
    }
    return false;
}

struct QuitPath {
    const char* name;
    bool tray;
    void (*quit)(TrayController&);
};

const QuitPath quitPaths[] = {
    {"TrayMenu", true,
     [](TrayController& t) {
         ASSERT_TRUE(clickMenu(t, QStringLiteral("退出")));
     }},
    {"PanelQuitButtonOrCtrlQ", true,
     [](TrayController& t) {
         t.panel()->presenter()->requestQuit();
     }},
    {"ClosingThePanelWindowWithoutATray", false,
     [](TrayController& t) {
         t.panel()->close();
     }},
};

void PrintTo(const QuitPath& path, std::ostream* os) {
    *os << path.name;
}

class QuitPathTest : public AppLifecycleTest, public ::testing::WithParamInterface<QuitPath> {};

TEST_P(QuitPathTest, GoesThroughTheStop) {
    auto& app = makeLifecycle();
    app.finishLaunching(GetParam().tray);
    ASSERT_NE(app.tray(), nullptr);
    GetParam().quit(*app.tray());
    ModelTest::settle();
    EXPECT_EQ(stopsStarted, 1);
    EXPECT_EQ(terminations, 0);
    advance(1s);
    EXPECT_EQ(terminations, 1);
}

INSTANTIATE_TEST_SUITE_P(Every, QuitPathTest, ::testing::ValuesIn(quitPaths), VantorTest::caseName<QuitPath>);

TEST_F(AppLifecycleTest, TrayIconOffersThePanelAndQuit) {
    auto& app = makeLifecycle();
    app.finishLaunching(true);
    TrayController& tray = *app.tray();
    ASSERT_TRUE(tray.hasTrayIcon());
    EXPECT_EQ(tray.trayIcon()->toolTip(), QStringLiteral("Vantor"));

    // A tray panel is a frameless popup that waits for a click.
    EXPECT_TRUE(VantorTest::isPopup(*tray.panel()));
    EXPECT_TRUE(tray.panel()->flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(tray.panel()->isVisible());

    const int dependencyCalls = dependencyProbe->calls;
    const int permissionCalls = permissionProbe->snapshotCalls;
    ASSERT_TRUE(clickMenu(tray, QStringLiteral("打开面板")));
    ModelTest::settle();
    EXPECT_TRUE(tray.panel()->isVisible());
    // Opening refreshes the model's view of the system.
    EXPECT_GT(dependencyProbe->calls, dependencyCalls);
    EXPECT_GT(permissionProbe->snapshotCalls, permissionCalls);

    tray.togglePanel();
    EXPECT_FALSE(tray.panel()->isVisible());
    tray.togglePanel();
    EXPECT_TRUE(tray.panel()->isVisible());
}

TEST_F(AppLifecycleTest, WithoutATrayThePanelOpensAsANormalWindowAtOnce) {
    auto& app = makeLifecycle();
    app.finishLaunching(false);
    TrayController& tray = *app.tray();
    EXPECT_FALSE(tray.hasTrayIcon());
    EXPECT_FALSE(VantorTest::isPopup(*tray.panel()));
    EXPECT_FALSE(tray.panel()->flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(tray.panel()->isVisible());
}

// Esc on the first screen puts a tray's popup away; a normal window, which nothing would bring back, stays.
class EscOnFirstScreenTest : public AppLifecycleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EscOnFirstScreenTest, HidesOnlyThePopup) {
    const bool withTray = GetParam();
    auto& app = makeLifecycle();
    app.finishLaunching(withTray);
    TrayController& tray = *app.tray();
    tray.showPanel();
    ASSERT_TRUE(tray.panel()->isVisible());
    tray.panel()->presenter()->goBack();
    EXPECT_EQ(tray.panel()->isVisible(), !withTray);
    EXPECT_EQ(app.model().screen(), Screen::status);
}

INSTANTIATE_TEST_SUITE_P(PopupOrWindow, EscOnFirstScreenTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Popup" : "Window";
                         });

// The probes start a dozen programs: none runs while the app builds its window, whether the panel opens at
// once or waits in the tray; they start as soon as launching is over and the event loop runs, the
// permissions' among them, so that the panel's first opening knows what they decide.
class ProbeStartTest : public AppLifecycleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ProbeStartTest, OnlyOnceLaunchingIsOver) {
    const bool tray = GetParam();
    auto& app = makeLifecycle();
    EXPECT_EQ(dependencyProbe->calls, 0);
    app.finishLaunching(tray);
    EXPECT_EQ(app.tray()->panel()->isVisible(), !tray);
    EXPECT_EQ(dependencyProbe->calls, 0);
    EXPECT_EQ(permissionProbe->snapshotCalls, 0);

    ASSERT_TRUE(VantorTest::spinUntil([&] { return dependencyProbe->calls > 0; }, 5s));
    ModelTest::settle();
    EXPECT_EQ(dependencyProbe->calls, 1);
    EXPECT_EQ(permissionProbe->snapshotCalls, 1) << "the model's and the panel's asking as one reading";
}

INSTANTIATE_TEST_SUITE_P(WindowOrTray, ProbeStartTest, ::testing::Bool(),
                         [](const auto& param) { return std::string(param.param ? "Tray" : "Window"); });

// Stands in for the programs the probes run: counts each run by program name and arguments, and lets each
// take 50 ms of the test's clock, so that the probes' runs overlap as real ones do.
class CountingRunner final : public CommandRunning {
public:
    explicit CountingRunner(KivoKit::Clock& clock) : m_clock(clock) {}
    QMap<QString, int> runs;

    CommandOutcome syncRun(const QString& program, const QStringList& arguments,
                           const std::optional<EnvironmentMap>&) override {
        return answer(count(program, arguments));
    }
    QCoro::Task<CommandOutcome> run(QString program, QStringList arguments, std::optional<EnvironmentMap>,
                                    std::optional<std::chrono::milliseconds>) override {
        const QString key = count(program, arguments);
        co_await m_clock.sleep(std::chrono::milliseconds(50));
        co_return answer(key);
    }

private:
    QString count(const QString& program, const QStringList& arguments) {
        const QString key = (QStringList{QFileInfo(program).fileName()} + arguments).join(QLatin1Char(' '));
        ++runs[key];
        return key;
    }
    static CommandOutcome answer(const QString& key) {
        if (key.endsWith(QLatin1String("--version")))
            return CommandOutcome{0, QStringLiteral("1.0.0\n"), {}, false};
        return CommandOutcome{1, {}, {}, false}; // no Node.js for the login shell, no git remote, ...
    }
    KivoKit::Clock& m_clock;
};

// At start the model refreshes, the panel refreshes as it comes on screen, and the app becoming active
// refreshes again, all while the first probes still run: every program still runs once.
TEST_F(AppLifecycleTest, StartRunsEachProbeProgramOnce) {
    const auto runner = std::make_shared<CountingRunner>(clock);
    options().dependencyProbe = nullptr; // the app's own probes, on the counting runner
    options().permissionProbe = nullptr;
    options().probeRunner = runner;
    auto& app = makeLifecycle();
    app.finishLaunching(false); // no tray: the panel opens at once
    ASSERT_TRUE(app.tray()->panel()->isVisible());
    Q_EMIT app.tray()->panel()->presenter()->becameActive();

    ASSERT_TRUE(VantorTest::spinUntil([&] {
        advance(std::chrono::milliseconds(50));
        return !app.model().permissions().items.isEmpty() &&
               app.model().dependencies().commandLineTools.isAvailable();
    }));
    advance(std::chrono::seconds(1)); // room for a second reading, should one have started
    EXPECT_EQ(runner->runs.value(QStringLiteral("cc --version")), 1);
    EXPECT_EQ(runner->runs.value(QStringLiteral("git config --global --get remote.origin.url")), 1);
    for (auto it = runner->runs.cbegin(); it != runner->runs.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString();
}

TEST(TrayQAHook, HonouredOnlyWithAnIsolatedHomeAndAValue) {
    struct Case {
        const char* value; // nullptr: unset
        bool isolated;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"pairing", true, QStringLiteral("pairing")},
        {"permissions", true, QStringLiteral("permissions")},
        {"anything", true, QStringLiteral("anything")},
        {"", true, std::nullopt},
        {nullptr, true, std::nullopt},
        {"pairing", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EnvironmentMap environment;
        if (c.value)
            environment.insert(QStringLiteral("VANTOR_QA_PANEL"), QString::fromUtf8(c.value));
        EXPECT_EQ(TrayController::qaHookValue(environment, c.isolated), c.expected);
    }
}

// Started without a tray, the app waits for one until the desktop session is 15 s old, or as long as
// VANTOR_TRAY_WAIT_MS says; not at all by hand in a session long begun, nor where its age is not known.
TEST(TrayWait, UntilTheSessionIsFifteenSecondsOldOrAsTheEnvironmentSays) {
    using std::chrono::milliseconds;
    const std::pair<std::optional<milliseconds>, milliseconds> bySessionAge[] = {
        {std::nullopt, 0ms}, {0ms, 15s}, {2500ms, 12500ms}, {15s, 0ms}, {1h, 0ms}};
    for (const auto& [age, wait] : bySessionAge) {
        SCOPED_TRACE(age ? age->count() : -1);
        EXPECT_EQ(TrayController::trayWait(age), wait);
    }
    const std::pair<const char*, std::optional<milliseconds>> bySetting[] = {
        {nullptr, std::nullopt}, {"", std::nullopt},   {"0", 0ms},
        {"2500", 2500ms},        {"-1", std::nullopt}, {"soon", std::nullopt}};
    for (const auto& [value, wait] : bySetting) {
        SCOPED_TRACE(value ? value : "(unset)");
        EnvironmentMap environment;
        if (value)
            environment.insert(QStringLiteral("VANTOR_TRAY_WAIT_MS"), QString::fromUtf8(value));
        EXPECT_EQ(AppLifecycle::trayWaitSetting(environment), wait);
    }
}

TEST_F(AppLifecycleTest, QAHookOpensThePanelOnTheChosenScreenAfterASecond) {
    const EnvironmentMap isolated{
        {QStringLiteral("KIVO_HOME_DIR"), temp.filePath(QStringLiteral("isolated"))},
        {QStringLiteral("VANTOR_QA_PANEL"), QStringLiteral("permissions")}};
    options().environment = isolated;
    auto& app = makeLifecycle();
    app.finishLaunching(true);
    PanelWindow& panel = *app.tray()->panel();
    EXPECT_FALSE(panel.isVisible());
    ASSERT_TRUE(VantorTest::spinUntil([&] { return panel.isVisible(); }, 5s));
    EXPECT_EQ(app.model().screen(), VantorModel::Screen::permissions);
    // It stays while another window has the focus, which puts away a panel opened from the tray.
    QWindow other;
    EXPECT_TRUE(anotherWindowTakesTheFocus(panel, other));
    EXPECT_TRUE(panel.isVisible()) << "the hook's panel must not close on focus loss";
}

// Unset, or spelled out as the default ".kivo" in the user's home: either way not isolated.
class QAHookDefaultHomeTest : public AppLifecycleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QAHookDefaultHomeTest, LeavesThePanelAlone) {
    EnvironmentMap environment{{QStringLiteral("VANTOR_QA_PANEL"), QStringLiteral("permissions")}};
    if (GetParam())
        environment.insert(QStringLiteral("KIVO_HOME_DIR"), kivoHome());
    options().environment = environment;
    auto& app = makeLifecycle();
    app.finishLaunching(true);
    EXPECT_FALSE(VantorTest::spinUntil([&] { return app.tray()->panel()->isVisible(); },
                                       TrayController::qaHookDelay + std::chrono::milliseconds(300)));
    EXPECT_EQ(app.model().screen(), VantorModel::Screen::status);
    // Opened from the tray, it goes as another window takes the focus.
    app.tray()->togglePanel();
    ASSERT_TRUE(app.tray()->panel()->isVisible());
    QWindow other;
    EXPECT_TRUE(anotherWindowTakesTheFocus(*app.tray()->panel(), other));
    EXPECT_FALSE(app.tray()->panel()->isVisible());
}

INSTANTIATE_TEST_SUITE_P(UnsetOrSpelledOut, QAHookDefaultHomeTest, ::testing::Bool(),
                         [](const auto& param) { return std::string(param.param ? "SpelledOut" : "Unset"); });

} // namespace
