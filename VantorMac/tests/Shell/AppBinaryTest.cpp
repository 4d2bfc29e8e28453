// Starts the real app binary the way a desktop session would, but in a throw-away home: an isolated Kivo
// home holding credentials, and the fake daemon standing in for the Kivo CLI.

#include "VantorMac/tests/Shell/AppEnvironment.h"
#include "VantorMac/tests/Shell/FakeStatusNotifierWatcher.h"
#include "tests/support/CoroutineTest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <ostream>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

bool writeFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = {}) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return permissions ? file.setPermissions(permissions) : true;
}

// Alive and not a zombie waiting for its parent.
bool processRuns(qint64 pid) {
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) != "Z";
}

std::optional<qint64> daemonPid(const QString& stateFile) {
    QFile file(stateFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject state = QJsonDocument::fromJson(file.readAll()).object();
    if (!state.value(QStringLiteral("pid")).isDouble())
        return std::nullopt;
    return qint64(state.value(QStringLiteral("pid")).toDouble());
}

// Paired credentials, so the app's first refresh starts its daemon.
QByteArray pairedAccessKey() {
    const QByteArray key = QByteArray(32, '\x07').toBase64();
    return R"({"token":"t","encryption":{"publicKey":")" + key + R"(","machineKey":")" + key + R"("}})";
}

// The real app in a throw-away home. Whatever a test leaves running (the app, the daemon, its child) is
// killed when the fixture goes.
class AppBinaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir().mkpath(home));
        ASSERT_TRUE(QDir().mkpath(runtime));
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The Kivo CLI: answers the version check, and runs the fake daemon for "daemon start-sync".
        setDaemonKnobs({});
    }

    void TearDown() override {
        for (const qint64 pid : {daemon.value_or(0), daemonChild.value_or(0)})
            if (processRuns(pid))
                ::kill(pid_t(pid), SIGKILL);
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(2000);
        }
    }

    // Variables the fake daemon is started with ("NAME=value" words), set in the CLI script itself.
    void setDaemonKnobs(const QByteArray& knobs) {
        ASSERT_TRUE(
            writeFile(bin + QStringLiteral("/kivo"),
                      "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo 1.2.5; exit 0; fi\nexec env " +
                          knobs + " '" + VANTOR_FAKE_DAEMON_PATH + "' \"$@\"\n",
                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void pair() {
        ASSERT_TRUE(
            writeFile(kivoFile("access.key"), pairedAccessKey(), QFile::ReadOwner | QFile::WriteOwner));
        ASSERT_TRUE(writeFile(kivoFile("settings.json"), R"({"machineId":"machine-1"})"));
    }

    QString kivoFile(const char* name) const { return kivoHome + QLatin1Char('/') + QLatin1String(name); }

    // `checkLeaks`: see VantorTest::appEnvironment. `sessionBus`: the address of the session bus the app
    // gets, none when empty.
    void startApp(bool checkLeaks = false, const QString& sessionBus = {}) {
        QProcessEnvironment environment =
            VantorTest::appEnvironment({home, kivoHome, bin, runtime}, checkLeaks);
        environment.insert(QStringLiteral("VANTOR_QA_PANEL"), QStringLiteral("permissions"));
        if (!sessionBus.isEmpty())
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBus);
        const QString app = VantorTest::appBinary();
        ASSERT_TRUE(QFileInfo(app).isExecutable());
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process, &QProcess::readyRead, [this] { output += process.readAll(); });
        process.start(app, {});
        ASSERT_TRUE(process.waitForStarted(5000)) << process.errorString().toStdString();
    }

    bool waitForOutput(const QByteArray& text) {
        return VantorTest::spinUntil([&] { return output.contains(text); }, 30s);
    }

    // Waits until the first refresh has started the daemon, and its child when it starts one.
    void waitForDaemon(bool withChild = false) {
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] {
                daemon = daemonPid(kivoFile("daemon.state.json"));
                return daemon && processRuns(*daemon);
            },
            30s))
            << output.toStdString();
        if (!withChild)
            return;
        const QRegularExpression childLine(QStringLiteral("fake-daemon child=(\\d+)"));
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] {
                QFile log(kivoFile("logs/vantor-daemon.log"));
                const auto match =
                    childLine.match(log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray());
                if (match.hasMatch())
                    daemonChild = match.captured(1).toLongLong();
                return match.hasMatch();
            },
            10s));
        ASSERT_TRUE(processRuns(*daemonChild));
    }

    // Sends the signal and waits for the app to end; how long it took.
    std::chrono::milliseconds signalAndWaitForExit(int signalNumber) {
        QElapsedTimer quitting;
        quitting.start();
        EXPECT_EQ(::kill(pid_t(process.processId()), signalNumber), 0);
        EXPECT_TRUE(VantorTest::spinUntil([&] { return process.state() == QProcess::NotRunning; }, 15s))
            << output.toStdString();
        return std::chrono::milliseconds(quitting.elapsed());
    }

    void expectCleanExit() {
        EXPECT_EQ(process.state(), QProcess::NotRunning);
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0) << output.toStdString();
    }

    void expectNothingLeftRunning() {
        ASSERT_TRUE(daemon);
        EXPECT_TRUE(VantorTest::spinUntil([&] { return !processRuns(*daemon); }, 2s))
            << "the daemon outlived the app";
        if (daemonChild) {
            EXPECT_TRUE(VantorTest::spinUntil([&] { return !processRuns(*daemonChild); }, 2s))
                << "the daemon's child outlived the app";
        }
    }

    QTemporaryDir root;
    const QString home = root.filePath(QStringLiteral("home"));
    const QString kivoHome = root.filePath(QStringLiteral("kivo"));
    const QString bin = root.filePath(QStringLiteral("bin"));
    const QString runtime = root.filePath(QStringLiteral("runtime"));
    QProcess process;
    QByteArray output;
    std::optional<qint64> daemon;
    std::optional<qint64> daemonChild;
};

// The quit is bounded by the 5 s stop; some slack for a loaded machine.
constexpr auto quitBound = 6s;
const QByteArray stubbornDaemon = "FAKE_DAEMON_IGNORE_SIGTERM=1 FAKE_DAEMON_SPAWN_CHILD=1";

TEST_F(AppBinaryTest, StartsShowsThePanelAndQuitsOnSigtermWithoutLeavingTheDaemon) {
    pair();
    startApp();
    // The test hook opens the panel on the chosen screen.
    EXPECT_TRUE(waitForOutput("panel shown, screen permissions")) << output.toStdString();
    waitForDaemon();
    QFile log(kivoFile("logs/vantor-daemon.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("args=daemon start-sync"));
    // The folder the app created for the daemon's log is private.
    EXPECT_EQ(QFileInfo(kivoFile("logs")).permissions() &
                  (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                   QFile::WriteOther | QFile::ExeOther),
              0);

    EXPECT_LT(signalAndWaitForExit(SIGTERM), quitBound);
    expectCleanExit();
    EXPECT_TRUE(output.contains("received signal 15")) << output.toStdString();
    expectNothingLeftRunning();
}

// Under the sanitizers: the app, started, paired with its daemon running and its panel shown, and quit,
// frees what it allocated; a leak makes its exit fail. Nothing is timed here.
TEST_F(AppBinaryTest, LeaksNothingWhenItQuits) {
    if (!QProcessEnvironment::systemEnvironment()
             .value(QStringLiteral("ASAN_OPTIONS"))
             .contains(QStringLiteral("detect_leaks=1")))
        GTEST_SKIP() << "the leak checker is not on in this build";
    pair();
    startApp(true);
    EXPECT_TRUE(waitForOutput("panel shown, screen permissions")) << output.toStdString();
    EXPECT_TRUE(waitForOutput("system refresh done")) << output.toStdString();
    waitForDaemon();
    ASSERT_EQ(::kill(pid_t(process.processId()), SIGTERM), 0);
    EXPECT_TRUE(VantorTest::spinUntil([&] { return process.state() == QProcess::NotRunning; }, 60s))
        << output.toStdString();
    expectCleanExit();
    expectNothingLeftRunning();
}

// On a desktop with a tray the app waits there: it announces its icon to the watcher, and the quit in the
// icon's menu ends it through the orderly stop.
TEST_F(AppBinaryTest, WaitsInTheTrayAndQuitsFromTheTrayMenu) {
    VantorTest::PrivateSessionBus bus;
    const QString failure = bus.start();
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    const auto& watcher = bus.startWatcher();
    pair();
    startApp(false, bus.address());
    ASSERT_TRUE(VantorTest::spinUntil([&] { return !watcher.registrations().isEmpty(); }, 30s))
        << output.toStdString();
    const QString service = QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(process.processId());
    EXPECT_EQ(watcher.registrations().constFirst(), service);
    waitForDaemon();
    EXPECT_FALSE(output.contains("no system tray")) << output.toStdString();

    const int quitId = 3; // after "打开面板" and the separator
    QDBusMessage layout = QDBusMessage::createMethodCall(service, QStringLiteral("/MenuBar"),
                                                         QStringLiteral("com.canonical.dbusmenu"),
                                                         QStringLiteral("GetProperty"));
    layout.setArguments({quitId, QStringLiteral("label")});
    const QDBusMessage label = VantorTest::callAndWait(bus.client(), layout);
    ASSERT_EQ(label.type(), QDBusMessage::ReplyMessage) << label.errorMessage().toStdString();
    ASSERT_EQ(qvariant_cast<QDBusVariant>(label.arguments().value(0)).variant().toString(),
              QStringLiteral("退出"));

    QDBusMessage click =
        QDBusMessage::createMethodCall(service, QStringLiteral("/MenuBar"),
                                       QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
    click.setArguments({quitId, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QString())),
                        QVariant::fromValue(0u)});
    bus.client().asyncCall(click);
    EXPECT_TRUE(VantorTest::spinUntil([&] { return process.state() == QProcess::NotRunning; }, 15s))
        << output.toStdString();
    expectCleanExit();
    expectNothingLeftRunning();
}

// A daemon that ignores the terminate request is killed early enough for the quit to keep its bound, and
// the child it started goes with it.
TEST_F(AppBinaryTest, QuitKeepsItsBoundWhenTheDaemonIgnoresSigterm) {
    pair();
    setDaemonKnobs(stubbornDaemon);
    startApp();
    waitForDaemon(true);
    EXPECT_LT(signalAndWaitForExit(SIGTERM), quitBound);
    expectCleanExit();
    expectNothingLeftRunning();
}

// A second signal while the app waits for a stubborn daemon ends the wait at once, by killing the daemon:
// neither the app's default signal death nor a daemon left behind under init.
TEST_F(AppBinaryTest, ASecondSignalDuringTheStopKillsTheDaemonNow) {
    pair();
    setDaemonKnobs(stubbornDaemon);
    startApp();
    waitForDaemon(true);
    QElapsedTimer quitting;
    quitting.start();
    ASSERT_EQ(::kill(pid_t(process.processId()), SIGTERM), 0);
    ASSERT_TRUE(waitForOutput("received signal 15 - quitting")) << output.toStdString();
    for (const int again : {SIGINT, SIGTERM})
        ::kill(pid_t(process.processId()), again);
    EXPECT_TRUE(VantorTest::spinUntil([&] { return process.state() == QProcess::NotRunning; }, 15s));
    // Well before the end of the 4 s grace the first signal granted.
    EXPECT_LT(quitting.elapsed(), 3500) << output.toStdString();
    expectCleanExit();
    EXPECT_TRUE(output.contains("again - ending the daemon now")) << output.toStdString();
    expectNothingLeftRunning();
}

// A link planted where the daemon's log goes does not send the daemon's output into its target.
TEST_F(AppBinaryTest, DaemonLogIsNotWrittenThroughALink) {
    pair();
    const QString target = root.filePath(QStringLiteral("elsewhere.txt"));
    ASSERT_TRUE(writeFile(target, "untouched\n"));
    ASSERT_TRUE(QDir().mkpath(kivoFile("logs")));
    ASSERT_TRUE(QFile::link(target, kivoFile("logs/vantor-daemon.log")));
    startApp();
    waitForDaemon();
    EXPECT_LT(signalAndWaitForExit(SIGTERM), quitBound);
    expectCleanExit();
    EXPECT_TRUE(output.contains("the daemon runs without its log")) << output.toStdString();
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("untouched\n"));
    EXPECT_EQ(QFileInfo(kivoFile("logs/vantor-daemon.log")).symLinkTarget(), target);
}

// What a hostile or broken Kivo home may hold in place of a file the app reads at start-up.
struct OddFile {
    const char* file;
    const char* kind; // "fifo" or "zero" (a link to /dev/zero)
    bool paired;      // the other credential files are usable (a daemon then runs)
};

void PrintTo(const OddFile& odd, std::ostream* out) {
    *out << odd.file << " as " << odd.kind;
}

class AppBinaryOddFileTest : public AppBinaryTest, public ::testing::WithParamInterface<OddFile> {};

// The app starts and refreshes (reads never block the GUI thread nor exhaust memory), still quits on
// SIGTERM within its bound, and leaves the odd file as it was.
TEST_P(AppBinaryOddFileTest, StartsAndQuitsWithoutTouchingIt) {
    const OddFile odd = GetParam();
    if (odd.paired)
        pair();
    ASSERT_TRUE(QDir().mkpath(kivoHome));
    const QString path = kivoFile(odd.file);
    QFile::remove(path);
    const bool fifo = QLatin1String(odd.kind) == QLatin1String("fifo");
    ASSERT_TRUE(fifo ? ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0
                     : QFile::link(QStringLiteral("/dev/zero"), path));

    startApp();
    EXPECT_TRUE(waitForOutput("system refresh done")) << output.toStdString();
    if (odd.paired)
        waitForDaemon();
    EXPECT_LT(signalAndWaitForExit(SIGTERM), quitBound);
    expectCleanExit();
    if (odd.paired)
        expectNothingLeftRunning();

    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << "the app removed " << odd.file;
    if (fifo)
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
    else
        EXPECT_EQ(QFileInfo(path).symLinkTarget(), QStringLiteral("/dev/zero"));
}

// With a usable "access.key" the settings are read too; the daemon's state file is read by every refresh,
// but without credentials, as a running daemon would replace it.
INSTANTIATE_TEST_SUITE_P(KivoHome, AppBinaryOddFileTest,
                         ::testing::Values(OddFile{"access.key", "fifo", false},
                                           OddFile{"access.key", "zero", false},
                                           OddFile{"daemon.state.json", "fifo", false},
                                           OddFile{"daemon.state.json", "zero", false},
                                           OddFile{"settings.json", "fifo", true},
                                           OddFile{"settings.json", "zero", true}));

} // namespace
