// Daemon control: state reports, the sleep monitor, and the stop on quit.

#include "ModelTestSupport.h"

#include "FakeHttpServer.h"
#include "VantorMac/UI/PanelPreviewModel.h"

#include <unistd.h>

using namespace ModelTest;
using namespace std::chrono_literals;

namespace {

// Checks how daemon reports change ownership, the activity log and the sleep monitor, and how long
// a quit waits for the stop. The first fixture runs a whole model, led by a state file to a
// loopback server that answers with a session count. The second builds the control part directly
// over a plain state. Both run on a test clock, so a test must advance it and let pending
// coroutines run before it looks at the outcome.
QByteArray stateFileJson(quint16 port, const QString& startTime) {
    return QStringLiteral(R"({"pid":%1,"httpPort":%2,"startTime":"%3"})")
        .arg(::getpid())
        .arg(port)
        .arg(startTime)
        .toUtf8();
}

// A supervisor stop that never ends on its own.
QCoro::Task<void> hangingStop(KivoKit::Clock* clock, KivoKit::CancellationToken token, int* calls) {
    // Counted before the first suspension, so a test sees that the stop was asked for although it
    // has not returned. The clock and the counter are plain pointers and must outlive the
    // coroutine.
    ++*calls;
    co_await clock->sleep(std::chrono::hours(1), token);
}

} // namespace

class DaemonControlTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        // The count is read at each request, so a test changes the daemon's answer by setting the
        // member. With 2 sessions the body is {"children":[{},{}]}.
        server.setHandler([this](const VantorTest::HttpRequest& request) {
            if (request.path() == "/list") {
                QByteArray children = "[";
                for (int i = 0; i < sessions; ++i)
                    children += (i ? ",{}" : "{}");
                return VantorTest::HttpResponse::json(200, "{\"children\":" + children + "]}");
            }
            return VantorTest::HttpResponse::json(404, "{}");
        });
        // The pid is the test's own process, which is sure to be alive while the test runs.
        writeFile(kivoHome() + QStringLiteral("/daemon.state.json"),
                  stateFileJson(server.port(), QStringLiteral("2020-01-01T00:00:00.000Z")));
    }
    bool waitFor(const std::function<bool()>& condition) { return VantorTest::spinUntil(condition, 5s); }

    VantorTest::FakeHttpServer server;
    int sessions = 2;
};

TEST_F(DaemonControlTest, StateReportsReachTheLogAndOwnership) {
    writeLegacyCredentials();
    auto& m = make();
    // The credentials are written before make(), and the model then owns the daemon from the
    // start. A restart report keeps that ownership; an external daemon ends it.
    ASSERT_TRUE(m.daemonControl().daemonOwned());
    m.handleDaemonState(DaemonState::failed(QStringLiteral("x")));
    EXPECT_EQ(m.recentActivity().first(), QStringLiteral("12:00:00 \u00B7 后台服务异常：x"));
    m.handleDaemonState(DaemonState::restarting(1));
    EXPECT_TRUE(m.recentActivity().first().endsWith(QStringLiteral("后台服务已退出，正在自动重启")));
    EXPECT_TRUE(m.daemonControl().daemonOwned());
    m.handleDaemonState(DaemonState::external(9));
    EXPECT_FALSE(m.daemonControl().daemonOwned());
    EXPECT_EQ(m.daemonState().kind, DaemonState::Kind::external);
}

TEST_F(DaemonControlTest, SleepMonitorFollowsTheSessionCount) {
    auto& m = make();
    m.handleDaemonState(DaemonState::running(::getpid()));
    // The start-up refresh may report the count before the monitor's first check has taken the lock; the
    // monitor has done its round once it sleeps until the next one.
    ASSERT_TRUE(waitFor([&] { return sleepShared->creates == 1 && clock.pendingSleeps() > 0; }));
    EXPECT_EQ(m.activeSessionCount(), 2);
    EXPECT_TRUE(m.daemonControl().isSleepMonitorRunning());

    sessions = 0;
    // The monitor sleeps between rounds, so the count of 0 is seen once the clock reaches the next
    // one. The lock goes, but the monitor stays to notice new sessions.
    advance(5s);
    ASSERT_TRUE(waitFor([&] { return m.activeSessionCount() == 0; }));
    EXPECT_EQ(sleepShared->releases, 1);
    EXPECT_TRUE(m.daemonControl().isSleepMonitorRunning());

    // The switch: off releases at once and stops the monitor; on holds again at the first check.
    sessions = 3;
    // The lock is already free here, so switching off adds no release. Over the whole test it is
    // taken at 2 and at 3 sessions, and released at 0 sessions and when the daemon stops.
    m.setPreventSleep(false);
    m.updateSleepAssertion();
    EXPECT_FALSE(m.daemonControl().isSleepMonitorRunning());
    m.setPreventSleep(true);
    m.updateSleepAssertion();
    ASSERT_TRUE(waitFor([&] { return m.activeSessionCount() == 3; }));
    EXPECT_EQ(sleepShared->creates, 2);

    // The daemon going away ends the monitor and releases the lock.
    m.handleDaemonState(DaemonState::stopped());
    EXPECT_FALSE(m.daemonControl().isSleepMonitorRunning());
    EXPECT_EQ(sleepShared->releases, 2);
    EXPECT_FALSE(m.hasErrorMessage());
}

TEST_F(DaemonControlTest, RefusedAssertionShowsItsText) {
    sleepShared->refuse = true;
    auto& m = make();
    m.handleDaemonState(DaemonState::external(::getpid()));
    ASSERT_TRUE(waitFor([&] { return m.hasErrorMessage(); }));
    EXPECT_EQ(m.errorMessage(), QStringLiteral("无法创建防休眠 assertion。"));
}

TEST_F(DaemonControlTest, QuitStopsWithinTheTimeLimit) {
    const struct {
        const char* name;
        std::optional<std::chrono::milliseconds> stopTakes; // none: hangs
        std::chrono::milliseconds doneBy;
    } cases[] = {
        {"quick stop", 1000ms, 1100ms},
        {"hanging stop", std::nullopt, 5100ms},
    };
    // Each case looks 200 ms before doneBy and again at doneBy: the quick stop is open at 900 ms
    // and done at 1100 ms, the hanging one is open at 4900 ms and cut off by the 5 s limit before
    // 5100 ms.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto takes = c.stopTakes;
        KivoKit::Clock* testClock = &clock;
        auto stopped = std::make_shared<bool>(false);
        KivoKit::CancellationSource hang; // ends the hanging stop after the test
        options().terminationStopper = [testClock, takes, stopped,
                                        token = hang.token()]() -> QCoro::Task<void> {
            co_await testClock->sleep(takes.value_or(std::chrono::hours(1)), token);
            *stopped = true;
        };
        auto& m = make();
        bool completed = false;
        m.stopForApplicationTermination(5s, [&] { completed = true; });
        advance(c.doneBy - 200ms);
        EXPECT_FALSE(completed);
        advance(200ms);
        EXPECT_TRUE(completed);
        EXPECT_EQ(*stopped, c.stopTakes.has_value());
        EXPECT_FALSE(m.daemonControl().daemonOwned());
        // Wakes a stop that still sleeps on this case's token, and lets it finish before the next
        // model is made.
        hang.cancel();
        settle();
    }
}

// The part on its own, over a plain state: no model, no probes, a supervisor that is only two functions.
class DaemonControlAlone : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        DaemonControl::Supervisor supervisor{[](DaemonLaunchSpec) -> QCoro::Task<bool> { co_return true; },
                                             [this](bool) {
                                                 return hangingStop(&clock, hang.token(), &stopCalls);
                                             }};
        DaemonStatusProbe probe(home.path(), nullptr, DaemonStatusProbe::defaultProcessTerminator(),
                                DaemonStatusProbe::defaultProcessIsAlive(),
                                DaemonStatusProbe::defaultTerminationGracePeriod, &clock);
        DaemonControl::LaunchSettings launch;
        launch.kivoHomePath = home.path();
        // No command is found and both environments are empty, so nothing from the host machine
        // affects the result.
        launch.locateCommand = [](const QString&) {
            return std::nullopt;
        };
        launch.environment = [] {
            return EnvironmentMap{};
        };
        launch.augmentedEnvironment = [] {
            return EnvironmentMap{};
        };
        control = std::make_unique<DaemonControl>(
            state, std::move(supervisor), probe,
            std::make_shared<SleepAssertion>(std::make_unique<FakeSleepBackend>(sleepShared)), clock,
            std::move(launch));
    }
    void TearDown() override {
        // The part goes first, then the hanging stop is cancelled and given time to end while the
        // clock and the counter it points to still exist.
        control.reset();
        hang.cancel();
        settle();
    }
    void advance(std::chrono::milliseconds by) {
        // Moves in steps of at most 100 ms and settles after each, so a sleep begun by one wake-up
        // starts at the right time. 250 ms becomes 100, 100 and 50.
        for (auto done = 0ms; done < by; done += 100ms) {
            clock.advance(std::min(100ms, by - done));
            settle(5);
        }
    }

    QTemporaryDir home;
    KivoKit::ManualClock clock;
    KivoKit::CancellationSource hang;
    int stopCalls = 0;
    std::shared_ptr<FakeSleepBackend::Shared> sleepShared = std::make_shared<FakeSleepBackend::Shared>();
    PanelPreviewModel state;
    std::unique_ptr<DaemonControl> control;
};

TEST_F(DaemonControlAlone, QuitEndsAtTheTimeLimitWhenTheSupervisorStopHangs) {
    control->setDaemonOwned(true);
    bool completed = false;
    control->stopForApplicationTermination(5s, [&] { completed = true; });
    advance(4900ms);
    EXPECT_FALSE(completed);
    advance(200ms);
    EXPECT_TRUE(completed);
    EXPECT_EQ(stopCalls, 1);
    EXPECT_FALSE(control->daemonOwned());
}

TEST_F(DaemonControlAlone, WithoutCredentialsNothingStartsAndAMonitorEndsWithThePart) {
    // The supervisor's start function would answer true, so the false shows that the part gave up
    // without credentials in the empty home folder.
    EXPECT_FALSE(VantorTest::runTask(control->startDaemon(true)));
    EXPECT_FALSE(control->daemonOwned());

    // The monitor is asleep between its rounds when the part goes: it must end without touching it.
    control->handleDaemonState(DaemonState::running(::getpid()));
    ASSERT_TRUE(VantorTest::spinUntil([&] { return clock.pendingSleeps() > 0; }, 5s));
    EXPECT_TRUE(control->isSleepMonitorRunning());
    EXPECT_EQ(state.activeSessionCount(), std::optional<int>(0)); // no daemon answers
    control.reset();
    // Goes past the time of the next round. A monitor still at work would now use a destroyed
    // part; the state must stay as last reported.
    advance(6s);
    EXPECT_EQ(state.daemonState(), DaemonState::running(::getpid()));
}
