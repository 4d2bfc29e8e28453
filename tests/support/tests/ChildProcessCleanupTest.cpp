// A test program leaves no process behind, however it ends: this program runs itself as the test program
// (the disabled test below), which starts processes the way the real tests do and then ends in one of the
// ways a test program ends.

#include "ChildProcessCleanup.h"
#include "CoroutineTest.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <unistd.h>

using namespace std::chrono_literals;

// The program under test. It starts: a child kept by an object never destroyed (as a process-wide test
// fixture is), a child in a process group of its own (as the daemon supervisor starts the daemon), and an
// orphan whose parent has already ended (as a daemon's own children become when the daemon goes). Then it
// writes their pids and ends as VANTOR_CLEANUP_ENDING says.
TEST(ChildProcessCleanupProgram, DISABLED_StartsProcessesThenEnds) {
    static QProcess* kept = new QProcess; // reachable for ever, like the leaked fixtures it stands for
    kept->start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(kept->waitForStarted());

    static QProcess* grouped = new QProcess;
    grouped->setChildProcessModifier([] { ::setpgid(0, 0); });
    grouped->start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(grouped->waitForStarted());

    QProcess parent;
    parent.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QStringLiteral("sleep 600 >/dev/null 2>&1 & echo $!")});
    ASSERT_TRUE(parent.waitForFinished());
    const QByteArray orphan = parent.readAllStandardOutput().trimmed();
    // Checked here, not by the parent: the program may end its processes as soon as the pids are written.
    for (const qint64 pid : {kept->processId(), grouped->processId(), orphan.toLongLong()})
        ASSERT_TRUE(VantorTest::processRuns(pid)) << pid;

    QFile pids(qEnvironmentVariable("VANTOR_CLEANUP_PIDS"));
    ASSERT_TRUE(pids.open(QIODevice::WriteOnly));
    pids.write(QByteArray::number(kept->processId()) + ' ' + QByteArray::number(grouped->processId()) + ' ' +
               orphan + '\n');
    pids.close();

    const QString ending = qEnvironmentVariable("VANTOR_CLEANUP_ENDING");
    if (ending == QLatin1String("fail"))
        ADD_FAILURE() << "failing on purpose";
    else if (ending == QLatin1String("abort"))
        std::abort();
    else if (ending == QLatin1String("hang")) // until the parent's signal or the watchdog ends it
        VantorTest::spinUntil([] { return false; }, 600s);
}

TEST(ChildProcessCleanup, EveryProcessEndsWithTheTestProgram) {
    struct Case {
        const char* ending;
        const char* timeout; // VANTOR_TEST_TIMEOUT for the program, seconds
        bool terminate;      // the parent sends SIGTERM once the processes run
        int exitCode;        // on a normal exit
        int signalNumber;    // on an exit by signal, else 0
    };
    // The watchdog's time-out leaves the program the time to start its processes on a loaded machine.
    const Case cases[] = {
        {"pass", "", false, 0, 0},      {"fail", "", false, 1, 0},        {"abort", "", false, 0, SIGABRT},
        {"hang", "", true, 0, SIGTERM}, {"hang", "5", false, 0, SIGALRM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ending) + (c.terminate ? " + SIGTERM" : "") +
                     (*c.timeout ? " + timeout" : ""));
        QTemporaryDir dir;
        const QString pidFile = dir.filePath(QStringLiteral("pids"));
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VANTOR_CLEANUP_ENDING"), QString::fromLatin1(c.ending));
        environment.insert(QStringLiteral("VANTOR_CLEANUP_PIDS"), pidFile);
        environment.insert(QStringLiteral("VANTOR_TEST_TIMEOUT"), QString::fromLatin1(c.timeout));
        program.setProcessEnvironment(environment);
        program.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--gtest_also_run_disabled_tests"),
                       QStringLiteral("--gtest_filter=ChildProcessCleanupProgram.*")});
        ASSERT_TRUE(program.waitForStarted());
        if (c.terminate) {
            ASSERT_TRUE(VantorTest::spinUntil([&] { return QFile(pidFile).size() > 0; }, 30s));
            program.terminate();
        }
        ASSERT_TRUE(program.waitForFinished(60000));
        QFile file(pidFile);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << program.readAllStandardError().constData();
        const QList<QByteArray> pids = file.readAll().trimmed().split(' ');
        ASSERT_EQ(pids.size(), 3) << program.readAllStandardOutput().constData();
        if (c.signalNumber) {
            EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
            EXPECT_EQ(program.exitCode(), c.signalNumber); // Qt reports the signal's number here
        } else {
            EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(program.exitCode(), c.exitCode);
        }
        // The program waited for its processes to end: an orphan that is now init's may still wait for it to
        // reap it, so a zombie counts as ended.
        for (const QByteArray& pid : pids)
            EXPECT_FALSE(VantorTest::processRuns(pid.toLongLong())) << "still running: " << pid.constData();
    }
}
