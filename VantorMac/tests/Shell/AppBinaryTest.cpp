// Starts the real app binary the way a desktop session would, but in a throw-away home: an isolated Kivo
// home holding credentials, and the fake daemon standing in for the Kivo CLI.

#include "tests/support/CoroutineTest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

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

TEST(AppBinary, StartsShowsThePanelAndQuitsOnSigtermWithoutLeavingTheDaemon) {
    const QString binaryDir = qEnvironmentVariable("VANTOR_BINARY_DIR");
    ASSERT_FALSE(binaryDir.isEmpty()) << "VANTOR_BINARY_DIR is not set";
    const QString app = binaryDir + QStringLiteral("/VantorMac/VantorMac");
    ASSERT_TRUE(QFileInfo(app).isExecutable()) << app.toStdString();

    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString home = root.filePath(QStringLiteral("home"));
    const QString kivoHome = root.filePath(QStringLiteral("kivo"));
    const QString bin = root.filePath(QStringLiteral("bin"));
    const QString runtime = root.filePath(QStringLiteral("runtime"));
    ASSERT_TRUE(QDir().mkpath(home));
    ASSERT_TRUE(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Paired credentials, so the app's first refresh starts its daemon.
    const QByteArray key = QByteArray(32, '\x07').toBase64();
    ASSERT_TRUE(writeFile(kivoHome + QStringLiteral("/access.key"),
                          R"({"token":"t","encryption":{"publicKey":")" + key + R"(","machineKey":")" + key +
                              R"("}})",
                          QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_TRUE(writeFile(kivoHome + QStringLiteral("/settings.json"), R"({"machineId":"machine-1"})"));
    // The Kivo CLI: answers the version check, and runs the fake daemon for "daemon start-sync".
    ASSERT_TRUE(writeFile(
        bin + QStringLiteral("/kivo"),
        QByteArray("#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo 1.2.5; exit 0; fi\nexec '") +
            VANTOR_FAKE_DAEMON_PATH + "' \"$@\"\n",
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // Nothing of the real user's session: own home and XDG folders, no session bus.
    QProcessEnvironment environment;
    const QProcessEnvironment parent = QProcessEnvironment::systemEnvironment();
    for (const QString& name : {QStringLiteral("ASAN_OPTIONS"), QStringLiteral("UBSAN_OPTIONS"),
                                QStringLiteral("LSAN_OPTIONS"), QStringLiteral("LANG")}) {
        if (parent.contains(name))
            environment.insert(name, parent.value(name));
    }
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/sh"));
    environment.insert(QStringLiteral("USER"), QStringLiteral("vantor-test"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("KIVO_HOME_DIR"), kivoHome);
    environment.insert(QStringLiteral("VANTOR_BIN_DIR"), bin);
    environment.insert(QStringLiteral("VANTOR_QA_PANEL"), QStringLiteral("permissions"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("dev.vantor.app.shell.info=true"));

    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray output;
    QObject::connect(&process, &QProcess::readyRead, [&] { output += process.readAll(); });
    std::optional<qint64> daemon;
    // Whatever happens below, nothing started here outlives the test.
    struct Cleanup {
        QProcess& process;
        std::optional<qint64>& daemon;
        ~Cleanup() {
            if (daemon && processRuns(*daemon))
                ::kill(pid_t(*daemon), SIGKILL);
            if (process.state() != QProcess::NotRunning) {
                process.kill();
                process.waitForFinished(2000);
            }
        }
    } cleanup{process, daemon};

    process.start(app, {});
    ASSERT_TRUE(process.waitForStarted(5000)) << process.errorString().toStdString();

    // The test hook opens the panel on the chosen screen.
    EXPECT_TRUE(
        VantorTest::spinUntil([&] { return output.contains("panel shown, screen permissions"); }, 20s))
        << output.toStdString();
    // The first refresh started the daemon.
    const QString stateFile = kivoHome + QStringLiteral("/daemon.state.json");
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] {
            daemon = daemonPid(stateFile);
            return daemon && processRuns(*daemon);
        },
        20s))
        << output.toStdString();
    QFile log(kivoHome + QStringLiteral("/logs/vantor-daemon.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("args=daemon start-sync"));

    QElapsedTimer quitting;
    quitting.start();
    ASSERT_EQ(::kill(pid_t(process.processId()), SIGTERM), 0);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return process.state() == QProcess::NotRunning; }, 10s))
        << output.toStdString();
    // The quit is bounded by the 5 s stop (some slack for a loaded machine).
    EXPECT_LT(quitting.elapsed(), 6000);
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("received signal 15")) << output.toStdString();
    EXPECT_TRUE(VantorTest::spinUntil([&] { return !processRuns(*daemon); }, 2s))
        << "the daemon outlived the app";
}

} // namespace
