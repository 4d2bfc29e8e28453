/*
 * Runs real shell children through CommandRunner and compares the exit code, both output streams
 * and the time-out flag with what each script must produce. The parameterised cases go through
 * runWith, which picks the blocking run or the coroutine run, so one test body checks both. The
 * tests after them cover concurrent runs, a time-out given per run, and ending children when the
 * application quits. The last ones check how search paths are put together and how a program is
 * looked up in temporary folders. Environment variables and the quitting flag belong to the whole
 * process, so a test that sets one puts it back before it ends.
 */
#include "VantorMac/System/CommandRunner.h"
#include "VantorMac/System/InstalledCommand.h"
#include "VantorMac/System/SearchPath.h"

#include "KivoKit/Support/Wakeup.h"

#include "CoroutineTest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

using namespace VantorMac;
using namespace std::chrono_literals;

namespace {

const QString sh = QStringLiteral("/bin/sh");

// Both runs must behave the same; each case runs through each.
enum class RunKind { sync, async };

// The 30s goes to runTask, not to the runner, so the time-out each test gives its runner stays in
// force. An absent environment is passed on as absent, which differs from an empty map.
CommandOutcome runWith(RunKind kind, CommandRunner& runner, const QString& program,
                       const QStringList& arguments,
                       const std::optional<EnvironmentMap>& environment = std::nullopt) {
    if (kind == RunKind::sync)
        return runner.syncRun(program, arguments, environment);
    return VantorTest::runTask(runner.run(program, arguments, environment), 30s);
}

// The added first line lets the kernel start the file directly, so even an empty body gives a
// working program that exits with 0. The file is closed before returning: buffered bytes must
// reach the disk, and Linux refuses to execute a file still open for writing. EXPECT is used
// because ASSERT cannot stand in a function that returns a value.
QString writeScript(const QTemporaryDir& dir, const QString& name, const QByteArray& body) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

class CommandRunnerRuns : public ::testing::TestWithParam<RunKind> {};

TEST_P(CommandRunnerRuns, ReportsExitCodesSignalsAndBothStreams) {
    CommandRunner runner(10s);
    struct Case {
        const char* script;
        CommandOutcome expected;
    };
    // Expected values stand in the order exit code, standard output, standard error, timed out.
    // The doubled backslashes leave the octal escapes to the shell's printf, so \377 reaches the
    // pipe as one raw byte that can't occur in UTF-8.
    const Case cases[] = {
        {"printf 'version 1.2\\n'; exit 3", {3, QStringLiteral("version 1.2\n"), QString(), false}},
        {"echo out; echo err >&2", {0, QStringLiteral("out\n"), QStringLiteral("err\n"), false}},
        // Ended by a signal: the signal's number stands as the exit code.
        {"kill -TERM $$", {15, QString(), QString(), false}},
        {"kill -KILL $$", {9, QString(), QString(), false}},
        // Invalid UTF-8 empties only its own stream.
        {"printf 'ok\\377\\n'; printf 'fine' >&2", {0, QString(), QStringLiteral("fine"), false}},
        {"printf '\\344\\275\\240\\345\\245\\275'", {0, QStringLiteral("你好"), QString(), false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(runWith(GetParam(), runner, sh, {QStringLiteral("-c"), QString::fromUtf8(c.script)}),
                  c.expected);
    }
}

// A program that never started gives -1, which no exit status (0 to 255) or signal number can
// equal, with the reason on standard error. The 5000 ms bound lies far below the runner's 30 s, so
// a failure that was merely waited out would show.
TEST_P(CommandRunnerRuns, StartFailureIsReportedAtOnce) {
    CommandRunner runner(30s);
    QTemporaryDir dir;
    const QString notExecutable = dir.filePath(QStringLiteral("plain"));
    // The temporary QFile creates an empty file and closes it at the end of the statement. It gets
    // no execute permission, so this path exists but still can't be started.
    QFile(notExecutable).open(QIODevice::WriteOnly);
    for (const QString& path : {QStringLiteral("/nonexistent/program"), notExecutable}) {
        SCOPED_TRACE(path.toStdString());
        QElapsedTimer clock;
        clock.start();
        const CommandOutcome outcome = runWith(GetParam(), runner, path, {});
        EXPECT_EQ(outcome.exitCode, -1);
        EXPECT_TRUE(outcome.standardOutput.isEmpty());
        EXPECT_FALSE(outcome.standardError.isEmpty());
        EXPECT_FALSE(outcome.timedOut);
        EXPECT_LT(clock.elapsed(), 5000);
    }
}

TEST_P(CommandRunnerRuns, TimeOutEndsTheProgramAndKeepsItsOutput) {
    // Long enough for a loaded machine to reach the "echo" before the time-out.
    CommandRunner runner(1s);
    QElapsedTimer clock;
    clock.start();
    // With exec the shell becomes the sleep, so the signal hits the process that holds the output
    // pipe. A separate sleep child could outlive the shell and keep that pipe open for 30 s.
    const CommandOutcome outcome =
        runWith(GetParam(), runner, sh, {QStringLiteral("-c"), QStringLiteral("echo early; exec sleep 30")});
    EXPECT_TRUE(outcome.timedOut);
    // 15 is SIGTERM: the child ended on the polite request, and no kill was needed.
    EXPECT_EQ(outcome.exitCode, 15);
    EXPECT_EQ(outcome.standardOutput, QStringLiteral("early\n"));
    EXPECT_LT(clock.elapsed(), 5000);
}

TEST_P(CommandRunnerRuns, ChildIgnoringTerminateIsKilledAfterTheGrace) {
    // The time-out leaves the shell time to install its trap; the grace is ours.
    CommandRunner runner(1s, 300ms);
    QElapsedTimer clock;
    clock.start();
    // A signal ignored by the shell stays ignored across exec, so sleep doesn't react to SIGTERM
    // either. The expected course is terminate after 1 s, no effect, then SIGKILL (9) some 300 ms
    // later, about 1.3 s in all and well inside the 5 s bound.
    const CommandOutcome outcome = runWith(
        GetParam(), runner, sh, {QStringLiteral("-c"), QStringLiteral("trap '' TERM; exec sleep 30")});
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.exitCode, 9);
    EXPECT_LT(clock.elapsed(), 5000);
}

// Both amounts exceed the usual 64 KiB pipe buffer on Linux, so the child blocks in its write
// unless the runner reads while it runs. Reading only after the exit would end in the time-out.
// Standard error fills after standard output is done, so both pipes must be drained.
TEST_P(CommandRunnerRuns, LargeOutputIsCollectedWhole) {
    CommandRunner runner(20s);
    const CommandOutcome outcome =
        runWith(GetParam(), runner, sh,
                {QStringLiteral("-c"), QStringLiteral("head -c 3000000 /dev/zero | tr '\\0' x; "
                                                      "head -c 200000 /dev/zero | tr '\\0' y >&2")});
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.standardOutput, QString(3000000, QLatin1Char('x')));
    EXPECT_EQ(outcome.standardError, QString(200000, QLatin1Char('y')));
}

TEST_P(CommandRunnerRuns, AbsentEnvironmentInheritsEmptyEnvironmentHasNone) {
    CommandRunner runner(10s);
    qputenv("VANTOR_RUNNER_PROBE", "inherited");
    // env prints what it was given and adds nothing, while a shell may set variables of its own.
    // The absolute path keeps the start independent of PATH, which the empty environment lacks.
    // Only the probe variable is looked for here, since the rest depends on the machine.
    const CommandOutcome inherited = runWith(GetParam(), runner, QStringLiteral("/usr/bin/env"), {});
    EXPECT_TRUE(inherited.standardOutput.contains(QStringLiteral("VANTOR_RUNNER_PROBE=inherited\n")));

    const CommandOutcome empty =
        runWith(GetParam(), runner, QStringLiteral("/usr/bin/env"), {}, EnvironmentMap{});
    EXPECT_EQ(empty, (CommandOutcome{0, QString(), QString(), false}));

    // The probe variable is still set in this process, so the exact match below proves that a
    // given map replaces the inherited environment and is not merged into it.
    const CommandOutcome given = runWith(GetParam(), runner, QStringLiteral("/usr/bin/env"), {},
                                         EnvironmentMap{{QStringLiteral("ONLY"), QStringLiteral("this")}});
    EXPECT_EQ(given.standardOutput, QStringLiteral("ONLY=this\n"));
    qunsetenv("VANTOR_RUNNER_PROBE");
}

INSTANTIATE_TEST_SUITE_P(BothRuns, CommandRunnerRuns, ::testing::Values(RunKind::sync, RunKind::async),
                         [](const ::testing::TestParamInfo<RunKind>& param) {
                             // The returned word becomes the last part of the test name, as in
                             // BothRuns/CommandRunnerRuns.LargeOutputIsCollectedWhole/Sync.
                             // GoogleTest needs these names to be unique and made of letters,
                             // digits or underscores.
                             return param.param == RunKind::sync ? "Sync" : "Async";
                         });

TEST(CommandRunnerTest, TimeoutOverrideReplacesTheRunnersTimeout) {
    CommandRunner runner(600s);
    QElapsedTimer clock;
    clock.start();
    // The 1s at the end is the time-out for this run alone. Were it ignored, the runner's 600 s
    // would apply, sleep would end by itself after 30 s, and both checks below would fail.
    const CommandOutcome outcome = VantorTest::runTask(
        runner.run(sh, {QStringLiteral("-c"), QStringLiteral("exec sleep 30")}, std::nullopt, 1s));
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_LT(clock.elapsed(), 5000);
}

TEST(CommandRunnerTest, ConcurrentRunsAreIndependent) {
    CommandRunner runner(10s);
    // Both runs are created before either is awaited, so their children overlap. The fast one is
    // awaited first although it started second, and the pair is returned as slow, fast to match
    // the names it is unpacked into. Different exit codes and texts reveal any mix-up between the
    // two.
    auto both = [&]() -> QCoro::Task<std::pair<CommandOutcome, CommandOutcome>> {
        auto slow = runner.run(sh, {QStringLiteral("-c"), QStringLiteral("sleep 0.3; echo slow; exit 4")});
        auto fast = runner.run(sh, {QStringLiteral("-c"), QStringLiteral("echo fast")});
        CommandOutcome fastOutcome = co_await std::move(fast);
        CommandOutcome slowOutcome = co_await std::move(slow);
        co_return std::make_pair(slowOutcome, fastOutcome);
    };
    const auto [slow, fast] = VantorTest::runTask(both());
    EXPECT_EQ(slow, (CommandOutcome{4, QStringLiteral("slow\n"), QString(), false}));
    EXPECT_EQ(fast, (CommandOutcome{0, QStringLiteral("fast\n"), QString(), false}));
}

TEST(CommandRunnerTest, KillRunningChildrenEndsChildrenOfSuspendedRuns) {
    // A run still waiting when the app stops: its child must not outlive the app.
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    // 600 s is far longer than the test, so the child's end can't come from the runner's time-out.
    // The shell writes $$ before exec, which keeps the process id, so the number in the file is
    // that of the sleep.
    CommandRunner runner(600s);
    auto pending =
        runner.run(sh, {QStringLiteral("-c"), QStringLiteral("echo $$ > '%1'; exec sleep 30").arg(pidFile)});
    // Waits for content and not just for the file: the shell creates it when opening the
    // redirection, before echo has written the id.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return QFileInfo(pidFile).size() > 0; }));
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t pid = file.readAll().trimmed().toInt();
    // A text that is no number turns into 0, and kill with process id 0 would address the test's
    // own process group.
    ASSERT_GT(pid, 0);

    CommandRunner::killRunningChildren();
    const CommandOutcome outcome = VantorTest::runTask(std::move(pending));
    EXPECT_EQ(outcome.exitCode, SIGKILL); // a signal's number stands in for the exit code
    // Signal 0 delivers nothing and only asks whether the process exists. A dead child that nobody
    // has waited for still counts as existing, so a failure here shows that it was reaped too.
    EXPECT_NE(::kill(pid, 0), 0) << "the child is still alive";
}

// Quitting ends the runs under way at once (their coroutines complete, nothing stays suspended even when the
// event loop does not turn again), and a run asked for during the quit starts no program.
TEST(CommandRunnerTest, QuittingEndsRunsUnderWayAndStartsNoNewOnes) {
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("started"));
    CommandRunner runner(600s);
    // Set only after the co_await, so true means that the coroutine was resumed and went past the
    // run.
    bool ended = false;
    // Built outside the coroutine: GCC 12 miscompiles brace-initialised lists inside a co_await expression.
    const QStringList arguments{QStringLiteral("-c"),
                                QStringLiteral("touch '%1'; exec sleep 30").arg(marker)};
    // A named lambda: the coroutine reads its captures through it, so it must outlive the run.
    const auto wait = [&]() -> QCoro::Task<void> {
        co_await runner.run(sh, arguments);
        ended = true;
    };
    auto waiting = wait();
    // The marker proves that the child is running before the quit begins. It is then removed, so
    // if it turns up again, only the run asked for during the quit can have made it.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return QFileInfo::exists(marker); }));
    ASSERT_TRUE(QFile::remove(marker));

    // The flag must be set before the queued wake-ups are resumed: setting it ends the run under
    // way, and resuming then lets the waiting coroutine go on within this call.
    CommandRunner::setQuitting(true);
    // Woken without another turn of the event loop, which the app's end may not give: what is queued then
    // still runs when the application object goes.
    KivoKit::WakeSignal::resumeQueued();
    EXPECT_TRUE(ended) << "the run still waits";
    const CommandOutcome refused =
        VantorTest::runTask(runner.run(sh, {QStringLiteral("-c"), QStringLiteral("touch '%1'").arg(marker)}));
    // The flag holds for every runner in the process. Left set, it would refuse the runs of later
    // tests; the exit code 3 at the end shows that programs start again.
    CommandRunner::setQuitting(false);
    EXPECT_EQ(refused.exitCode, -1);
    EXPECT_FALSE(refused.standardError.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(marker));
    VantorTest::runTask(std::move(waiting));

    EXPECT_EQ(VantorTest::runTask(runner.run(sh, {QStringLiteral("-c"), QStringLiteral("exit 3")})).exitCode,
              3);
}

TEST(CommandRunnerTest, NodeDirectoryFromTheLoginShell) {
    QTemporaryDir nodeHome;
    // The file has to exist and be executable, because a printed path is accepted only if it leads
    // to such a program.
    const QString node = writeScript(nodeHome, QStringLiteral("node"), "exit 0\n");
    QTemporaryDir shells;
    // The shell stands in for "<shell> -lic 'command -v node'".
    struct Case {
        const char* name;
        QByteArray body;
        std::optional<QString> expected;
    };
    const QByteArray nodeBytes = node.toUtf8();
    // The whole trimmed output counts as one path and the result is its folder: "  <dir>/node
    // \n\n" gives <dir>. With a greeting in front the text is no longer a path, so there is no
    // answer. A correct path doesn't help either when the shell exits with 1.
    const Case cases[] = {
        {"found", "echo '" + nodeBytes + "'\n", nodeHome.path()},
        {"trailingWhitespace", "printf '  %s \\n\\n' '" + nodeBytes + "'\n", nodeHome.path()},
        {"greetingFirst", "echo 'Welcome back'; echo '" + nodeBytes + "'\n", std::nullopt},
        {"nonZeroExit", "echo '" + nodeBytes + "'; exit 1\n", std::nullopt},
        {"notFound", "exit 1\n", std::nullopt},
        {"emptyOutput", "exit 0\n", std::nullopt},
        {"nodeNotExecutable", "echo '" + nodeHome.filePath(QStringLiteral("missing/node")).toUtf8() + "'\n",
         std::nullopt},
        {"relativePath", "echo 'bin/node'\n", std::nullopt},
    };
    CommandRunner runner(4s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString shell = writeScript(shells, QString::fromUtf8(c.name), c.body);
        EXPECT_EQ(CommandRunner::nodeDirectoryFromShell(runner, shell), c.expected);
    }
    EXPECT_EQ(CommandRunner::nodeDirectoryFromShell(runner, shells.filePath(QStringLiteral("no-such-shell"))),
              std::nullopt);
}

TEST(SearchPathTest, AugmentedPathPutsPreferredFoldersFirstWithoutRepeats) {
    const QString home = QStringLiteral("/home/ana");
    const QString preferred =
        QStringLiteral("/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:/home/ana/.local/bin:"
                       "/usr/bin:/bin:/usr/sbin:/sbin");
    struct Case {
        const char* name;
        QString existing;
        std::optional<QString> node;
        QString expected;
    };
    // Order of the result: the Node.js folder if known, the preferred folders, then what is left
    // of the existing path. In the first case /usr/bin and the linuxbrew folder are already among
    // the preferred ones and the empty entry is dropped, leaving only /home/ana/tools. In the
    // last, /a appears twice and is kept once.
    const Case cases[] = {
        {"userEntriesAfter", QStringLiteral("/usr/bin::/home/ana/tools:/home/linuxbrew/.linuxbrew/bin"),
         std::nullopt, preferred + QStringLiteral(":/home/ana/tools")},
        {"nodeFolderFirst", QStringLiteral("/opt/x"), QStringLiteral("/home/ana/.nvm/v20/bin"),
         QStringLiteral("/home/ana/.nvm/v20/bin:") + preferred + QStringLiteral(":/opt/x")},
        {"noPath", QString(), std::nullopt, preferred},
        {"nodeFolderAlsoInPath", QStringLiteral("/a:/usr/bin/node-dir:/a"),
         QStringLiteral("/usr/bin/node-dir"),
         QStringLiteral("/usr/bin/node-dir:") + preferred + QStringLiteral(":/a")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SearchPath::augmentedPath(c.existing, c.node, home), c.expected);
    }
}

TEST(SearchPathTest, AugmentedEnvironmentReplacesOnlyPath) {
    qputenv("VANTOR_RUNNER_KEEP", "kept");
    // The Node.js folder comes from a callable, which may also return nothing, as in the second
    // call. Only the start of PATH is compared, since its tail comes from the environment the
    // tests run in.
    const EnvironmentMap env =
        CommandRunner::augmentedEnvironment([] { return QStringLiteral("/node/bin"); });
    EXPECT_EQ(env.value(QStringLiteral("VANTOR_RUNNER_KEEP")), QStringLiteral("kept"));
    EXPECT_TRUE(env.value(QStringLiteral("PATH")).startsWith(QStringLiteral("/node/bin:/home/linuxbrew/")));
    const EnvironmentMap withoutNode =
        CommandRunner::augmentedEnvironment([] { return std::optional<QString>(); });
    EXPECT_TRUE(withoutNode.value(QStringLiteral("PATH")).startsWith(QStringLiteral("/home/linuxbrew/")));
    qunsetenv("VANTOR_RUNNER_KEEP");
}

TEST(InstalledCommandTest, LookupOrderAndOverride) {
    QTemporaryDir nodeDir, binDir, otherDir;
    // "kivo" lies in both folders, so only the folder order decides which one is found, while
    // "only-bin" has a single place. The file "plain" exists without execute permission, to be
    // passed over as an override.
    writeScript(nodeDir, QStringLiteral("kivo"), "");
    writeScript(binDir, QStringLiteral("kivo"), "");
    writeScript(binDir, QStringLiteral("only-bin"), "");
    const QString override = writeScript(otherDir, QStringLiteral("custom"), "");
    QFile plain(otherDir.filePath(QStringLiteral("plain")));
    plain.open(QIODevice::WriteOnly);
    plain.close();

    const QStringList withNode =
        InstalledCommand::candidateFolders(nodeDir.path(), binDir.path(), QDir::homePath());
    const QStringList withoutNode =
        InstalledCommand::candidateFolders(std::nullopt, binDir.path(), QDir::homePath());
    struct Case {
        const char* name;
        QString program;
        std::optional<QString> override;
        QStringList folders;
        std::optional<QString> expected;
    };
    // A usable override wins over every folder, even under another file name ("custom" for
    // "kivo"). An empty or non-executable one falls back to the folders, searched in list order.
    // Where sh exists in both /usr/bin and /bin, the former is expected.
    const Case cases[] = {
        {"nodeFolderWins", QStringLiteral("kivo"), std::nullopt, withNode,
         nodeDir.filePath(QStringLiteral("kivo"))},
        {"binDirNext", QStringLiteral("kivo"), std::nullopt, withoutNode,
         binDir.filePath(QStringLiteral("kivo"))},
        // "sh" lives in /bin (or /usr/bin); VANTOR_BIN_DIR holds none, so the standard folders answer.
        {"standardFolders", QStringLiteral("sh"), std::nullopt, withoutNode,
         QFileInfo::exists(QStringLiteral("/usr/bin/sh")) ? QStringLiteral("/usr/bin/sh")
                                                          : QStringLiteral("/bin/sh")},
        {"overrideWins", QStringLiteral("kivo"), override, withNode, override},
        {"emptyOverrideIgnored", QStringLiteral("kivo"), QString(), withoutNode,
         binDir.filePath(QStringLiteral("kivo"))},
        {"nonExecutableOverrideIgnored", QStringLiteral("only-bin"),
         otherDir.filePath(QStringLiteral("plain")), withoutNode,
         binDir.filePath(QStringLiteral("only-bin"))},
        {"nowhere", QStringLiteral("vantor-no-such-program"), std::nullopt, withNode, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InstalledCommand::findIn(c.program, c.override, c.folders), c.expected);
    }
}

} // namespace
