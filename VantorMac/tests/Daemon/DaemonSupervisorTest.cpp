/*
 * Runs the supervisor against real child processes: a fake daemon program, a probe that finds it
 * through the state file, and a clock that runs faster than real time. A typical test builds a
 * supervisor for a chosen clock speed, starts it with a launch spec, waits for a state and then
 * compares the recorded state history, the pids in the daemon log and the clock's list of sleeps.
 * The temporary home folder ties these together, since it holds the state file, the log and the
 * files that steer the fake daemon. Ending leftover processes is the fixture's job.
 */
#include "VantorMac/Daemon/DaemonSupervisor.h"
#include "VantorMac/Daemon/DaemonEnvironment.h"
#include "VantorMac/System/CommandRunner.h"
#include "VantorMac/System/UserAccount.h"

#include "CoroutineTest.h"
#include "DaemonTestSupport.h"
#include "FakeHttpServer.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace VantorMac;
using namespace std::chrono_literals;
using DaemonTest::isAlive;
using DaemonTest::loggedPids;
using Kind = DaemonState::Kind;

namespace {

const QString lockMessage = QStringLiteral("无法获得 daemon 锁，可能已有另一个 daemon 正在启动。");

// The supervisor with the app's own timings on a fast clock, starting the fake daemon program exactly as the
// app starts the Kivo CLI.
class DaemonSupervisorTest : public ::testing::Test {
protected:
    // The warp is the speed-up: at 20, one second of supervisor time takes 50 ms. The supervisor
    // and its probe get the same clock, so their waits shrink together. The states vector is not
    // cleared here, which is why the loops that compare it clear it themselves.
    void makeSupervisor(int warp, DaemonSupervisor::Configuration configuration = {}) {
        clock = std::make_unique<DaemonTest::WarpClock>(warp);
        configuration.clock = clock.get();
        DaemonStatusProbe probe(home.path(), nullptr, DaemonStatusProbe::defaultProcessTerminator(),
                                DaemonStatusProbe::defaultProcessIsAlive(), std::chrono::seconds(2),
                                clock.get());
        supervisor = std::make_unique<DaemonSupervisor>(
            configuration, probe, [this](const DaemonState& state) { states.push_back(state); });
    }

    // The forced stop also ends an adopted daemon, and the supervisor goes before the external
    // processes are killed, so it cannot answer their deaths with a relaunch. The log is read
    // last, when every pid in it has to be dead.
    void TearDown() override {
        if (supervisor)
            VantorTest::runTask(supervisor->stop(true));
        supervisor.reset();
        for (auto& process : externals) {
            process->kill();
            process->waitForFinished(5000);
        }
        for (qint64 pid : loggedPids(logPath()))
            EXPECT_FALSE(isAlive(pid)) << "daemon " << pid << " outlived the test";
    }

    // The same identity a fake daemon reports when it gets no knobs; the tests that expect
    // adoption rely on this.
    static DaemonIdentity identity() {
        return {QUrl(QStringLiteral("https://relay.test")), QStringLiteral("1.2.5"),
                QStringLiteral("machine-1")};
    }

    QString logPath() const { return home.filePath(QStringLiteral("logs/vantor-daemon.log")); }
    QString filePath(const char* name) const { return home.filePath(QString::fromUtf8(name)); }

    // Reads the process environment at the moment of the call, so a variable set with qputenv
    // counts if it is set before. The temporary folder is the Kivo home, which keeps these daemons
    // apart from a real one, and no search path is given, so PATH is the system default.
    DaemonLaunchSpec spec(const EnvironmentMap& knobs = {}) const {
        const DaemonEnvironment::Inputs inputs{
            CommandRunner::processEnvironment(), QDir::homePath(),         home.path(), identity().serverURL,
            UserAccount::loginShell(),           UserAccount::loginName(), std::nullopt};
        EnvironmentMap environment = DaemonEnvironment::forDaemon(inputs);
        // Goes in after the sanitising step, so the knobs reach the fake daemon unfiltered and
        // override equal keys.
        environment.insert(knobs);
        return {DaemonTest::fakeDaemonPath(),
                {QStringLiteral("daemon"), QStringLiteral("start-sync")},
                environment,
                logPath(),
                identity(),
                std::nullopt,
                false};
    }

    // A daemon that this supervisor did not launch; returns its pid once its state file names it.
    qint64 startExternal(const EnvironmentMap& knobs) {
        auto process = std::make_unique<QProcess>();
        process->setProgram(DaemonTest::fakeDaemonPath());
        process->setArguments({QStringLiteral("daemon"), QStringLiteral("start-sync")});
        QProcessEnvironment environment;
        const EnvironmentMap map = spec(knobs).environment;
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            environment.insert(it.key(), it.value());
        process->setProcessEnvironment(environment);
        // A separate log, so that loggedPids(logPath()) lists just what the supervisor launched.
        process->setStandardOutputFile(filePath("external.log"), QIODevice::Append);
        process->start();
        EXPECT_TRUE(process->waitForStarted());
        const qint64 pid = process->processId();
        // Until the state file names this pid, a start could not find the daemon and would launch
        // its own.
        EXPECT_TRUE(VantorTest::spinUntil([&] {
            return DaemonTest::readFile(filePath("daemon.state.json"))
                .contains("\"pid\":" + QByteArray::number(pid));
        }));
        externals.push_back(std::move(process));
        return pid;
    }

    bool waitForState(const DaemonState& state, std::chrono::milliseconds watchdog = 10s) {
        return VantorTest::spinUntil([&] { return supervisor->state() == state; }, watchdog);
    }
    bool waitForKind(Kind kind, std::chrono::milliseconds watchdog = 10s) {
        return VantorTest::spinUntil([&] { return supervisor->state().is(kind); }, watchdog);
    }
    // Spins the event loop for `duration` of real time.
    static void settle(std::chrono::milliseconds duration) {
        QEventLoop loop;
        QTimer::singleShot(duration, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Clamped to the current size, so an index past the end gives an empty list and not an invalid
    // range.
    std::vector<DaemonState> statesAfter(size_t index) const {
        return {states.begin() + static_cast<std::ptrdiff_t>(std::min(index, states.size())), states.end()};
    }
    // The restart delays are 2, 4, 8, 16, 32 and 60 s, none of them 5 s, so leaving out the health
    // checks loses no back-off.
    std::vector<std::chrono::milliseconds> backOffs() const {
        // Back-off sleeps are the only ones longer than a second, except the 5 s health checks.
        return clock->sleepsLongerThan(1s, 5s);
    }

    QTemporaryDir home;
    // Has to be declared before the supervisor: members are destroyed in reverse order, and the
    // supervisor holds a raw pointer to this clock.
    std::unique_ptr<DaemonTest::WarpClock> clock;
    std::unique_ptr<DaemonSupervisor> supervisor;
    std::vector<DaemonState> states;
    std::vector<std::unique_ptr<QProcess>> externals;
};

TEST_F(DaemonSupervisorTest, LaunchesWaitsForReadinessAndStopsItsOwnDaemon) {
    makeSupervisor(20);
    // Set while spec() copies the process environment and removed right after, so the absence of
    // the variable in the daemon's log shows that it was filtered out and not merely unset.
    qputenv("CODEX_THREAD_ID", "thread-of-the-calling-agent");
    const DaemonLaunchSpec launch = spec({{QStringLiteral("FAKE_DAEMON_READY_AFTER"), QStringLiteral("2")}});
    qunsetenv("CODEX_THREAD_ID");

    EXPECT_TRUE(VantorTest::runTask(supervisor->start(launch)));
    // start() returns once the process is launched, not once it is ready.
    EXPECT_EQ(supervisor->state(), DaemonState::starting());
    ASSERT_TRUE(waitForKind(Kind::running));
    const std::vector<qint64> pids = loggedPids(logPath());
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(states, (std::vector<DaemonState>{DaemonState::starting(), DaemonState::running(pids[0])}));

    // Started as the app starts the real daemon: arguments, sanitised environment, output appended to the
    // log.
    const QString log = QString::fromUtf8(DaemonTest::readFile(logPath()));
    EXPECT_TRUE(log.contains(QStringLiteral("args=daemon start-sync env=")));
    EXPECT_TRUE(log.contains(QStringLiteral("KIVO_HOME_DIR=") + home.path() + QLatin1Char(';')));
    EXPECT_TRUE(log.contains(QStringLiteral("KIVO_SERVER_URL=https://relay.test;")));
    EXPECT_TRUE(log.contains(QStringLiteral("KIVO_EXPERIMENTAL=0;")));
    EXPECT_FALSE(log.contains(QStringLiteral("CODEX_THREAD_ID")));
    EXPECT_EQ(QFileInfo(logPath()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    VantorTest::runTask(supervisor->stop());
    // Skips the starting and running entries checked above. stop() returns after the process has
    // ended, so the liveness check below needs no wait.
    EXPECT_EQ(statesAfter(2), (std::vector<DaemonState>{DaemonState::stopping(), DaemonState::stopped()}));
    EXPECT_FALSE(isAlive(pids[0]));

    // A second launch appends to the same log.
    EXPECT_TRUE(VantorTest::runTask(supervisor->start(launch)));
    ASSERT_TRUE(waitForKind(Kind::running));
    EXPECT_EQ(loggedPids(logPath()).size(), 2u);
}

TEST_F(DaemonSupervisorTest, AdoptsAMatchingDaemonAndLeavesItRunningWithoutForce) {
    makeSupervisor(20);
    const qint64 external = startExternal({});

    // A result of false means nothing was launched: the daemon found is adopted, and its pid is
    // the payload of the external state.
    EXPECT_FALSE(VantorTest::runTask(supervisor->start(spec())));
    EXPECT_EQ(states, (std::vector<DaemonState>{DaemonState::external(external)}));
    EXPECT_TRUE(loggedPids(logPath()).empty());

    // A plain stop ends just what the supervisor launched; an adopted daemon stays up and the
    // state stays external.
    VantorTest::runTask(supervisor->stop());
    EXPECT_EQ(supervisor->state(), DaemonState::external(external));
    EXPECT_TRUE(isAlive(external));

    VantorTest::runTask(supervisor->stop(true));
    EXPECT_EQ(supervisor->state(), DaemonState::stopped());
    EXPECT_TRUE(VantorTest::spinUntil([&] { return !isAlive(external); }, 5s));
    EXPECT_FALSE(QFileInfo::exists(filePath("daemon.state.json")));
}

TEST_F(DaemonSupervisorTest, ReplacesAdoptsOrLaunchesNextToARunningDaemon) {
    struct Case {
        const char* name;
        EnvironmentMap externalKnobs;
        bool replaceFlag;
        bool adopted;
        bool externalEnded;
    };
    // Three outcomes are covered. A daemon with a matching identity is adopted. One that has to be
    // replaced, because of newer credentials or on request, is ended and an own one launched. One
    // that does not match in version, server, machine or connection is left running, and the own
    // daemon starts beside it.
    const Case cases[] = {
        // The credentials were written yesterday; this daemon says it started in 2020.
        {"credentialsNewerThanDaemon",
         {{QStringLiteral("FAKE_DAEMON_START_TIME"), QStringLiteral("1/2/2020, 3:04:05 PM")}},
         false,
         false,
         true},
        {"credentialsOlderThanDaemon", {}, false, true, false},
        {"replaceRequested", {}, true, false, true},
        {"otherCliVersion",
         {{QStringLiteral("FAKE_DAEMON_CLI_VERSION"), QStringLiteral("9.9.9")}},
         false,
         false,
         false},
        {"otherServer",
         {{QStringLiteral("FAKE_DAEMON_SERVER_URL"), QStringLiteral("https://other.test")}},
         false,
         false,
         false},
        {"otherMachine",
         {{QStringLiteral("FAKE_DAEMON_MACHINE_ID"), QStringLiteral("machine-2")}},
         false,
         false,
         false},
        {"notConnected",
         {{QStringLiteral("FAKE_DAEMON_READY_AFTER"), QStringLiteral("never")}},
         false,
         false,
         false},
    };
    const QString credentials = filePath("access.key");
    DaemonTest::writeFile(credentials, "account");
    QFile(credentials)
        .setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        states.clear();
        QFile::remove(logPath());
        makeSupervisor(20);
        const qint64 external = startExternal(c.externalKnobs);

        DaemonLaunchSpec launch = spec();
        launch.credentialsPath = credentials;
        launch.replaceExistingDaemon = c.replaceFlag;
        EXPECT_EQ(VantorTest::runTask(supervisor->start(launch)), !c.adopted);
        if (c.adopted) {
            EXPECT_EQ(states, (std::vector<DaemonState>{DaemonState::external(external)}));
            EXPECT_TRUE(loggedPids(logPath()).empty());
        } else {
            ASSERT_TRUE(waitForKind(Kind::running));
            const std::vector<qint64> own = loggedPids(logPath());
            ASSERT_EQ(own.size(), 1u);
            EXPECT_EQ(supervisor->state(), DaemonState::running(own[0]));
        }
        if (c.externalEnded) {
            EXPECT_TRUE(VantorTest::spinUntil([&] { return !isAlive(external); }, 5s));
        } else {
            EXPECT_TRUE(isAlive(external));
        }
        VantorTest::runTask(supervisor->stop());
        for (qint64 pid : loggedPids(logPath()))
            EXPECT_FALSE(isAlive(pid));
        externals.back()->kill();
        externals.back()->waitForFinished(5000);
        QFile::remove(filePath("daemon.state.json"));
    }
}

TEST_F(DaemonSupervisorTest, ReplacingStartEndsTheOwnDaemonAndIgnoresItsExit) {
    makeSupervisor(20);
    EXPECT_TRUE(VantorTest::runTask(supervisor->start(spec())));
    ASSERT_TRUE(waitForKind(Kind::running));
    const qint64 first = loggedPids(logPath()).at(0);

    DaemonLaunchSpec replacing = spec();
    replacing.replaceExistingDaemon = true;
    const size_t before = states.size();
    EXPECT_TRUE(VantorTest::runTask(supervisor->start(replacing)));
    EXPECT_FALSE(isAlive(first));
    ASSERT_TRUE(waitForKind(Kind::running));
    const qint64 second = loggedPids(logPath()).at(1);
    // At this speed 100 ms is 2 s of supervisor time, as long as the first back-off, so a relaunch
    // scheduled by the old exit would get its chance to appear.
    settle(100ms);
    // The old process's exit belongs to an older launch: no restart, no failure count.
    EXPECT_EQ(statesAfter(before), (std::vector<DaemonState>{DaemonState::stopped(), DaemonState::starting(),
                                                             DaemonState::running(second)}));
    EXPECT_EQ(supervisor->diagnostics().failureCount, 0);
}

TEST_F(DaemonSupervisorTest, BacksOffAndFailsAtTheFifthExitInARow) {
    // An exit with code 0 counts as a failure too. The code picks the text: 1 and 0 have their
    // own, while 7 gets a general one that quotes the number.
    const std::pair<int, QString> cases[] = {
        {1, lockMessage},
        {0, QStringLiteral("已有 daemon 存在，但本地状态未确认连接。")},
        {7, QStringLiteral("后台服务连续退出（exit code 7）。")},
    };
    for (const auto& [code, message] : cases) {
        SCOPED_TRACE(code);
        states.clear();
        QFile::remove(logPath());
        makeSupervisor(50);
        EXPECT_TRUE(VantorTest::runTask(
            supervisor->start(spec({{QStringLiteral("FAKE_DAEMON_EXIT_CODE"), QString::number(code)}}))));
        ASSERT_TRUE(waitForKind(Kind::failed));
        std::vector<DaemonState> expected;
        // Four exits each lead to a restart and the fifth to failed, which makes 4 x 2 + 2 = 10
        // states. The waits of 2 + 4 + 8 + 16 = 30 s take 0.6 s of real time at speed 50.
        for (int i = 0; i < 4; ++i) {
            expected.push_back(DaemonState::starting());
            expected.push_back(DaemonState::restarting(code));
        }
        expected.push_back(DaemonState::starting());
        expected.push_back(DaemonState::failed(message));
        EXPECT_EQ(states, expected);
        EXPECT_EQ(backOffs(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s}));
        EXPECT_EQ(supervisor->diagnostics().failureCount, 5);
        settle(200ms); // 10 s on the supervisor's clock: it stays idle
        EXPECT_EQ(loggedPids(logPath()).size(), 5u);
        EXPECT_EQ(states.size(), expected.size());
    }
}

TEST_F(DaemonSupervisorTest, ReadinessResetsTheCountOfExits) {
    makeSupervisor(20);
    const QString exitFile = filePath("exit-now");
    DaemonTest::writeFile(exitFile, "3 2"); // the next two starts exit with code 3
    EXPECT_TRUE(
        VantorTest::runTask(supervisor->start(spec({{QStringLiteral("FAKE_DAEMON_EXIT_FILE"), exitFile}}))));
    ASSERT_TRUE(waitForKind(Kind::running));
    EXPECT_EQ(supervisor->diagnostics().failureCount, 0);
    const qint64 ready = loggedPids(logPath()).at(2);

    // Exits after the readiness start a new series: the relaunches wait 2 s, then 4 s, again.
    DaemonTest::writeFile(exitFile, "3 1");
    ::kill(static_cast<pid_t>(ready), SIGTERM);
    // Waiting for the fifth pid comes first because right after the signal the state may still be
    // running with the old pid, and waitForKind alone would return at once.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return loggedPids(logPath()).size() == 5; }));
    ASSERT_TRUE(waitForKind(Kind::running));
    const std::vector<qint64> pids = loggedPids(logPath());
    // A daemon ended by a signal reports the signal number, so SIGTERM gives restarting(15). The
    // count starts over with it: one exit by signal and one with code 3 give waits of 2 s and 4 s.
    EXPECT_EQ(states, (std::vector<DaemonState>{
                          DaemonState::starting(), DaemonState::restarting(3), DaemonState::starting(),
                          DaemonState::restarting(3), DaemonState::starting(), DaemonState::running(pids[2]),
                          DaemonState::restarting(15), DaemonState::starting(), DaemonState::restarting(3),
                          DaemonState::starting(), DaemonState::running(pids[4])}));
    EXPECT_EQ(backOffs(), (std::vector<std::chrono::milliseconds>{2s, 4s, 2s, 4s}));
    EXPECT_EQ(supervisor->diagnostics().failureCount, 0);
}

// A start that finds the own daemon still running (not ready yet, or launched by a start during a back-off)
// launches nothing, and that daemon stays supervised: it becomes ready and its exit is handled.
TEST_F(DaemonSupervisorTest, StartWhileTheOwnDaemonRunsKeepsItSupervised) {
    for (const bool duringBackOff : {false, true}) {
        SCOPED_TRACE(duringBackOff ? "duringBackOff" : "beforeReadiness");
        states.clear();
        QFile::remove(logPath());
        makeSupervisor(2); // the 2 s back-off is 1 s; health checks 2.5 s apart
        const QString exitFile = filePath("exit-now");
        DaemonTest::writeFile(exitFile, duringBackOff ? "3 1" : ""); // the first start exits with code 3
        const DaemonLaunchSpec launch = spec({{QStringLiteral("FAKE_DAEMON_EXIT_FILE"), exitFile},
                                              {QStringLiteral("FAKE_DAEMON_READY_AFTER"),
                                               duringBackOff ? QStringLiteral("0") : QStringLiteral("6")}});
        EXPECT_TRUE(VantorTest::runTask(supervisor->start(launch)));
        if (duringBackOff) {
            ASSERT_TRUE(waitForState(DaemonState::restarting(3)));
        }
        // Returns true in both variants, although before readiness no new process results: true
        // says that an own daemon is in charge, not that this call launched it.
        EXPECT_TRUE(VantorTest::runTask(supervisor->start(launch)));
        ASSERT_TRUE(waitForKind(Kind::running, 5s));
        settle(1500ms); // past the pending back-off
        const std::vector<qint64> pids = loggedPids(logPath());
        // Two pids in the back-off variant are the one that exited and the one the second start
        // launched. A third would mean the pending relaunch had launched a daemon as well.
        ASSERT_EQ(pids.size(), duringBackOff ? 2u : 1u);
        EXPECT_EQ(supervisor->state(), DaemonState::running(pids.back()));

        ::kill(static_cast<pid_t>(pids.back()), SIGKILL);
        EXPECT_TRUE(waitForState(DaemonState::restarting(SIGKILL), 2s));
        VantorTest::runTask(supervisor->stop());
    }
}

TEST_F(DaemonSupervisorTest, HealthChecksDisconnectRecoverAndRelaunch) {
    makeSupervisor(10);
    const QString disconnectFile = filePath("disconnect");
    EXPECT_TRUE(VantorTest::runTask(
        supervisor->start(spec({{QStringLiteral("FAKE_DAEMON_DISCONNECT_FILE"), disconnectFile}}))));
    ASSERT_TRUE(waitForKind(Kind::running));
    const qint64 first = loggedPids(logPath()).at(0);
    const size_t before = states.size();

    // One failed check, then a passed one.
    DaemonTest::writeFile(disconnectFile, QByteArray::number(first) + " 1");
    ASSERT_TRUE(waitForState(DaemonState::disconnected()));
    ASSERT_TRUE(waitForState(DaemonState::running(first)));

    // Two failed checks in a row: the daemon is ended and launched afresh.
    DaemonTest::writeFile(disconnectFile, QByteArray::number(first));
    // The steering file names the first pid, so the relaunched daemon stays connected and can get
    // ready. Counting log entries comes first, because the state could still be running(first) at
    // this point.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return loggedPids(logPath()).size() == 2; }));
    ASSERT_TRUE(waitForKind(Kind::running));
    const qint64 second = loggedPids(logPath()).at(1);
    EXPECT_FALSE(isAlive(first));
    // The restarting entry comes before stopped: the supervisor decides on the relaunch and then
    // ends the daemon itself, whereas after an exit of the daemon's own restarting follows
    // directly and carries the exit code.
    EXPECT_EQ(statesAfter(before),
              (std::vector<DaemonState>{DaemonState::disconnected(), DaemonState::running(first),
                                        DaemonState::disconnected(), DaemonState::restarting(0),
                                        DaemonState::stopped(), DaemonState::starting(),
                                        DaemonState::running(second)}));
}

TEST_F(DaemonSupervisorTest, AdoptedDaemonThatStopsAnsweringGetsAnOwnOneNextToIt) {
    makeSupervisor(10);
    const QString disconnectFile = filePath("disconnect");
    const qint64 external = startExternal({{QStringLiteral("FAKE_DAEMON_DISCONNECT_FILE"), disconnectFile}});
    EXPECT_FALSE(VantorTest::runTask(supervisor->start(spec())));
    DaemonTest::writeFile(disconnectFile, QByteArray::number(external));
    // An adopted daemon has the kind external, so running can just mean the supervisor's own. The
    // history has no stopping or stopped entry, because the silent daemon is left alone; the 0 in
    // restarting(0) is therefore not an exit code.
    ASSERT_TRUE(waitForKind(Kind::running));
    EXPECT_EQ(statesAfter(1), (std::vector<DaemonState>{DaemonState::restarting(0), DaemonState::starting(),
                                                        DaemonState::running(loggedPids(logPath()).at(0))}));
    EXPECT_TRUE(isAlive(external));
}

TEST_F(DaemonSupervisorTest, StopKillsAChildThatIgnoresTerminate) {
    makeSupervisor(20);
    EXPECT_TRUE(VantorTest::runTask(
        supervisor->start(spec({{QStringLiteral("FAKE_DAEMON_IGNORE_SIGTERM"), QStringLiteral("1")}}))));
    ASSERT_TRUE(waitForKind(Kind::running));
    const qint64 pid = loggedPids(logPath()).at(0);
    // The terminate request is ignored, so the stop has to wait out its grace and then kill. It
    // still returns after the process is gone, and the states look the same as for a daemon that
    // obeys.
    VantorTest::runTask(supervisor->stop());
    EXPECT_FALSE(isAlive(pid));
    EXPECT_EQ(statesAfter(2), (std::vector<DaemonState>{DaemonState::stopping(), DaemonState::stopped()}));
}

// The daemon leads a process group of its own; a stop ends the group, so the daemon's children go with it,
// whether it honours the terminate request or has to be killed.
TEST_F(DaemonSupervisorTest, StopEndsTheDaemonAndItsChildren) {
    makeSupervisor(20);
    for (const bool ignoresTerminate : {false, true}) {
        SCOPED_TRACE(ignoresTerminate ? "ignores SIGTERM" : "honours SIGTERM");
        EnvironmentMap knobs{{QStringLiteral("FAKE_DAEMON_SPAWN_CHILD"), QStringLiteral("1")}};
        if (ignoresTerminate)
            knobs.insert(QStringLiteral("FAKE_DAEMON_IGNORE_SIGTERM"), QStringLiteral("1"));
        EXPECT_TRUE(VantorTest::runTask(supervisor->start(spec(knobs))));
        ASSERT_TRUE(waitForKind(Kind::running));
        const qint64 pid = loggedPids(logPath()).back();
        const qint64 child = DaemonTest::loggedChildPids(logPath()).back();
        // A group id equal to its own pid makes the daemon the leader; the child shares that id,
        // which is what lets a single signal reach both.
        EXPECT_EQ(::getpgid(pid_t(pid)), pid_t(pid));
        EXPECT_EQ(::getpgid(pid_t(child)), pid_t(pid));

        VantorTest::runTask(supervisor->stop());
        EXPECT_FALSE(isAlive(pid));
        EXPECT_TRUE(VantorTest::spinUntil([&] { return !isAlive(child); }, 5s))
            << "the daemon's child lives on";
    }
}

// On quit the stop gets only the time left: the kill comes after the given grace, not the configured 5 s, and
// a second request (a second quit signal) kills at once. A supervisor destroyed while its stop still waits
// kills without granting a second grace.
TEST_F(DaemonSupervisorTest, AStopWithinAGraceKillsInTimeAndCanBeHurried) {
    DaemonSupervisor::Configuration configuration;
    configuration.terminateGrace = 30s; // also the destructor's, in real time
    makeSupervisor(20, configuration);
    const EnvironmentMap stubborn{{QStringLiteral("FAKE_DAEMON_IGNORE_SIGTERM"), QStringLiteral("1")},
                                  {QStringLiteral("FAKE_DAEMON_SPAWN_CHILD"), QStringLiteral("1")}};
    // Uses EXPECT because the lambda returns a value, which the ASSERT macros do not allow. The
    // pair is the daemon's pid and its child's.
    auto startStubborn = [&] {
        EXPECT_TRUE(VantorTest::runTask(supervisor->start(spec(stubborn))));
        EXPECT_TRUE(waitForKind(Kind::running));
        return std::make_pair(loggedPids(logPath()).back(), DaemonTest::loggedChildPids(logPath()).back());
    };
    auto expectGone = [&](std::pair<qint64, qint64> daemon) {
        EXPECT_TRUE(
            VantorTest::spinUntil([&] { return !isAlive(daemon.first) && !isAlive(daemon.second); }, 5s));
    };

    auto daemon = startStubborn();
    // Measured on the fast clock: 2 s there is 100 ms of real time. The upper limit of 10 s leaves
    // slack for a loaded machine while staying below the configured 30 s.
    const auto before = clock->now();
    VantorTest::runTask(supervisor->stop(false, 2s));
    const auto took = clock->now() - before;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(supervisor->state(), DaemonState::stopped());
    expectGone(daemon);

    daemon = startStubborn();
    // A QCoro task starts running when it is created, so the stop is already under way when
    // killWithoutGrace() is called. At this speed the hour would still be 180 s of real time.
    QCoro::Task<void> stopping = supervisor->stop(false, std::chrono::hours(1));
    supervisor->killWithoutGrace();
    VantorTest::runTask(std::move(stopping)); // the watchdog fails the test should the hour be waited
    EXPECT_EQ(supervisor->state(), DaemonState::stopped());
    expectGone(daemon);

    daemon = startStubborn(); // a new start wants its daemon stopped gracefully again
    QCoro::Task<void> abandoned = supervisor->stop(false, std::chrono::hours(1));
    QElapsedTimer destroying;
    destroying.start();
    // The pending stop does not keep the supervisor alive. The destructor has to end the daemon's
    // group by itself, and the 10 s limit is below the 30 s it would take if it waited out the
    // configured grace.
    supervisor.reset();
    EXPECT_LT(destroying.elapsed(), 10000) << "the destructor granted a second grace";
    expectGone(daemon);
    // The suspended stop has to be able to finish after its supervisor is gone, so it is run to
    // the end here.
    VantorTest::runTask(std::move(abandoned));
}

// The log is opened without following a link planted at its path, and a pipe there does not block the
// launch: the daemon runs without its log rather than writing elsewhere.
TEST_F(DaemonSupervisorTest, LogIsNeverOpenedThroughALinkOrIntoAPipe) {
    const QString elsewhere = filePath("elsewhere.txt");
    // Each row puts something other than a regular file at the log path before the launch: a
    // symbolic link to a file elsewhere, or a FIFO, whose opening for writing normally blocks
    // until a reader appears.
    const struct {
        const char* name;
        std::function<bool(const QString&)> plant;
    } cases[] = {
        {"link",
         [&](const QString& path) {
             return QFile::link(elsewhere, path);
         }},
        {"pipe",
         [](const QString& path) {
             return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
         }},
    };
    ASSERT_TRUE(DaemonTest::writeFile(elsewhere, "untouched\n"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the folder with the previous row's leftovers, since planting fails where a file
        // already exists.
        QDir(home.filePath(QStringLiteral("logs"))).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("logs"))));
        ASSERT_TRUE(c.plant(logPath()));
        const QFileInfo planted(logPath());
        makeSupervisor(20);
        EXPECT_TRUE(VantorTest::runTask(supervisor->start(spec())));
        ASSERT_TRUE(waitForKind(Kind::running));
        EXPECT_EQ(DaemonTest::readFile(elsewhere), QByteArray("untouched\n"));
        EXPECT_EQ(QFileInfo(logPath()).isSymLink(), planted.isSymLink());
        EXPECT_EQ(QFileInfo(logPath()).isFile(), planted.isFile());
        VantorTest::runTask(supervisor->stop());
        QFile::remove(logPath()); // the fixture reads the log at the end; a pipe would block it
    }
}

TEST_F(DaemonSupervisorTest, CreatesTheLogFolderPrivate) {
    makeSupervisor(20);
    EXPECT_TRUE(VantorTest::runTask(supervisor->start(spec())));
    ASSERT_TRUE(waitForKind(Kind::running));
    // The folder does not exist before the start, so these are the permissions the supervisor gave
    // it: nothing for group or others.
    EXPECT_EQ(QFileInfo(home.filePath(QStringLiteral("logs"))).permissions() &
                  (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                   QFile::WriteOther | QFile::ExeOther),
              0);
}

TEST_F(DaemonSupervisorTest, NeverReadyStaysStartingWithoutHealthChecks) {
    makeSupervisor(50);
    EXPECT_TRUE(VantorTest::runTask(
        supervisor->start(spec({{QStringLiteral("FAKE_DAEMON_READY_AFTER"), QStringLiteral("never")}}))));
    settle(1000ms); // 50 s on the supervisor's clock, past the 30 s readiness wait
    // Running out of the readiness wait is not a failure: the process stays up, no restart is
    // scheduled and the state remains starting.
    EXPECT_EQ(states, (std::vector<DaemonState>{DaemonState::starting()}));
    // Health checks sleep for exactly 5 s, so the absence of such a sleep shows that none began
    // without readiness.
    EXPECT_TRUE(std::none_of(clock->sleeps().begin(), clock->sleeps().end(), [](auto d) { return d == 5s; }));
    const qint64 pid = loggedPids(logPath()).at(0);
    EXPECT_TRUE(isAlive(pid));
    VantorTest::runTask(supervisor->stop());
    EXPECT_FALSE(isAlive(pid));
}

TEST_F(DaemonSupervisorTest, StopWhileARelaunchIsPendingLaunchesNothing) {
    makeSupervisor(4); // the 2 s back-off is half a second: time enough to stop before it ends
    EXPECT_TRUE(VantorTest::runTask(
        supervisor->start(spec({{QStringLiteral("FAKE_DAEMON_EXIT_CODE"), QStringLiteral("1")}}))));
    ASSERT_TRUE(waitForState(DaemonState::restarting(1)));
    VantorTest::runTask(supervisor->stop());
    EXPECT_EQ(supervisor->state(), DaemonState::stopped());
    settle(1000ms); // 4 s on the supervisor's clock, well past the 2 s back-off
    // The one pid is the launch that exited; the relaunch that was waiting came to nothing.
    EXPECT_EQ(loggedPids(logPath()).size(), 1u);
    EXPECT_EQ(supervisor->state(), DaemonState::stopped());
}

TEST_F(DaemonSupervisorTest, LaunchFailuresReportTheStartAndRestartMessages) {
    makeSupervisor(20);
    DaemonLaunchSpec missing = spec();
    missing.executablePath = filePath("no-such-kivo");
    // A first launch that fails reports failed without a starting entry, and the caller gets the
    // exception as well. A later relaunch has no caller to throw to, so there the state carries
    // the report.
    EXPECT_THROW(VantorTest::runTask(supervisor->start(missing)), DaemonLaunchError);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states[0].is(Kind::failed));
    EXPECT_TRUE(states[0].message.startsWith(QStringLiteral("无法启动后台服务：")));
    EXPECT_GT(states[0].message.size(), QStringLiteral("无法启动后台服务：").size());

    // The program disappears between an exit and its relaunch.
    const QString copy = filePath("kivo-copy");
    ASSERT_TRUE(QFile::copy(DaemonTest::fakeDaemonPath(), copy));
    // The daemon lives for 100 ms and the 2 s back-off takes another 100 ms at this speed, which
    // is the time left to delete the copy. Removing the file of a running program does not disturb
    // the process.
    DaemonLaunchSpec vanishing = spec({{QStringLiteral("FAKE_DAEMON_EXIT_CODE"), QStringLiteral("1")},
                                       {QStringLiteral("FAKE_DAEMON_EXIT_AFTER_MS"), QStringLiteral("100")}});
    vanishing.executablePath = copy;
    states.clear();
    EXPECT_TRUE(VantorTest::runTask(supervisor->start(vanishing)));
    QFile::remove(copy);
    ASSERT_TRUE(VantorTest::spinUntil([&] {
        return !states.empty() && states.back().is(Kind::failed) &&
               states.back().message.startsWith(QStringLiteral("无法重启后台服务："));
    }));
    ASSERT_GE(states.size(), 2u);
    // One failed relaunch reports twice, first with the start message and then with the restart
    // message, so the last two entries belong together.
    EXPECT_TRUE(states[states.size() - 2].message.startsWith(QStringLiteral("无法启动后台服务：")));
}

// Starts that meet a start in progress. The state file points at a daemon whose "/status" hangs, so a start
// stays suspended in its first status request.
class InFlightStartTest : public DaemonSupervisorTest {
protected:
    void SetUp() override {
        makeSupervisor(20);
        server.setHandler([](const VantorTest::HttpRequest&) { return VantorTest::HttpResponse::hang(); });
        DaemonTest::writeFile(filePath("daemon.state.json"),
                              "{\"httpPort\":" + QByteArray::number(server.port()) + "}");
    }
    bool waitForStatusRequest(int count = 1) {
        return VantorTest::spinUntil([&] { return server.requestCount() >= count; });
    }
    VantorTest::FakeHttpServer server;
};

TEST_F(InFlightStartTest, StopDuringAStartWinsAndNothingIsLaunched) {
    QCoro::Task<bool> starting = supervisor->start(spec());
    ASSERT_TRUE(waitForStatusRequest());
    VantorTest::runTask(supervisor->stop());
    // The start gives up with false, since the later stop has overtaken it. The history stays
    // empty: the supervisor was stopped to begin with, and neither call reported a change.
    EXPECT_FALSE(VantorTest::runTask(std::move(starting)));
    settle(200ms);
    EXPECT_TRUE(loggedPids(logPath()).empty());
    EXPECT_EQ(supervisor->state(), DaemonState::stopped());
    EXPECT_TRUE(states.empty());
}

TEST_F(InFlightStartTest, EqualStartsJoinAndLaunchOnce) {
    auto both = [&]() -> QCoro::Task<std::pair<bool, bool>> {
        // Both tasks are created before either is awaited. Each runs up to its first suspension on
        // creation, so the second start meets the first one in progress; awaiting in between would
        // run them one after the other.
        QCoro::Task<bool> first = supervisor->start(spec());
        QCoro::Task<bool> second = supervisor->start(spec());
        const bool a = co_await std::move(first);
        const bool b = co_await std::move(second);
        co_return std::make_pair(a, b);
    };
    // The hanging status times out after 1 s: no daemon answers, one is launched for both.
    const auto [first, second] = VantorTest::runTask(both());
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(server.requestCount(), 1);
    ASSERT_TRUE(waitForKind(Kind::running));
    EXPECT_EQ(loggedPids(logPath()).size(), 1u);
}

TEST_F(InFlightStartTest, NewerReplacingStartWinsOverTheStartInProgress) {
    auto both = [&]() -> QCoro::Task<std::pair<bool, bool>> {
        QCoro::Task<bool> older = supervisor->start(spec());
        DaemonLaunchSpec replacing = spec();
        replacing.replaceExistingDaemon = true; // as after pairing, with new credentials
        // This spec differs from the first in replaceExistingDaemon, so it does not join the start
        // in progress but supersedes it.
        QCoro::Task<bool> newer = supervisor->start(replacing);
        const bool a = co_await std::move(older);
        const bool b = co_await std::move(newer);
        co_return std::make_pair(a, b);
    };
    const auto [older, newer] = VantorTest::runTask(both());
    // The overtaken start reports false although a daemon ends up running, because that daemon
    // belongs to the newer start.
    EXPECT_FALSE(older);
    EXPECT_TRUE(newer);
    ASSERT_TRUE(waitForKind(Kind::running));
    EXPECT_EQ(loggedPids(logPath()).size(), 1u);
}

TEST_F(DaemonSupervisorTest, DestroyingTheSupervisorEndsItsDaemonByTheSameRules) {
    makeSupervisor(20);
    EXPECT_TRUE(VantorTest::runTask(supervisor->start(spec())));
    ASSERT_TRUE(waitForKind(Kind::running));
    const qint64 pid = loggedPids(logPath()).at(0);
    supervisor.reset();
    // The test runs no event loop between the reset and this check, so the destructor has to see
    // the process end before it returns.
    EXPECT_FALSE(isAlive(pid));
}

TEST(DaemonSupervisorRulesTest, BackOffDelaysAndMatching) {
    DaemonSupervisor supervisor({}, DaemonStatusProbe(QDir::tempPath()), {});
    // The delay is 2 s doubled for each failure after the first and capped at 60: five failures
    // give 32, six would give 64 and are cut to 60. A count of 0 is treated like 1, and 100 must
    // not overflow on the way to the cap.
    const std::pair<int, int> delays[] = {{0, 2},  {1, 2},  {2, 4},  {3, 8},
                                          {4, 16}, {5, 32}, {6, 60}, {100, 60}};
    for (const auto& [failures, seconds] : delays)
        EXPECT_EQ(supervisor.restartDelay(failures), std::chrono::seconds(seconds)) << failures;

    const DaemonIdentity identity{QUrl(QStringLiteral("https://relay.test")), QStringLiteral("1.2.5"),
                                  QStringLiteral("m1")};
    // Without a machine id in the identity, the daemon's machine is not compared.
    DaemonIdentity anyMachine = identity;
    anyMachine.machineID.reset();
    const DaemonConnectionStatus good{QStringLiteral("m1"), QStringLiteral("1.2.5"),
                                      QStringLiteral("https://relay.test"), true, 5};
    auto with = [&](auto change) {
        DaemonConnectionStatus status = good;
        change(status);
        return status;
    };
    struct Case {
        const char* name;
        std::optional<DaemonConnectionStatus> status;
        std::optional<DaemonIdentity> identity;
        bool matches;
    };
    // The server is compared as text, without normalising: a trailing slash alone makes it a
    // different server. The version has to be equal too, so 1.2.4 does not match 1.2.5.
    const Case cases[] = {
        {"same", good, identity, true},
        {"noStatus", std::nullopt, identity, false},
        {"noIdentity", good, std::nullopt, false},
        {"notConnected", with([](auto& s) { s.connected = false; }), identity, false},
        {"otherServer", with([](auto& s) { s.serverUrl = QStringLiteral("https://relay.test/"); }), identity,
         false},
        {"otherVersion", with([](auto& s) { s.cliVersion = QStringLiteral("1.2.4"); }), identity, false},
        {"otherMachine", with([](auto& s) { s.machineId = QStringLiteral("m2"); }), identity, false},
        {"anyMachineWhenUnpaired", with([](auto& s) { s.machineId = QStringLiteral("m2"); }), anyMachine,
         true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DaemonSupervisor::matches(c.status, c.identity), c.matches) << c.name;
}

} // namespace
