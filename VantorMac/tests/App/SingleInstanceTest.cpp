// One app per Kivo home: the lock and the hand-over between starts of the app, each start a SingleInstance
// of this process claiming on a thread of its own while the holder answers on the event loop, as a running
// app does.

#include "VantorMac/App/SingleInstance.h"

#include "tests/support/CaseName.h"
#include "tests/support/CoroutineTest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using VantorMac::SingleInstance;
using Claim = SingleInstance::Claim;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir().mkpath(root.filePath(QStringLiteral("run"))));
    }

    // A start's settings on the X display `display`.
    SingleInstance::Settings settings(const QString& display = QStringLiteral(":1"),
                                      std::chrono::milliseconds timeout = 60s) const {
        return {kivoHome, socketFolder, SingleInstance::displayOf({{QStringLiteral("DISPLAY"), display}}),
                timeout};
    }

    // A start that claims on a thread of its own, as a second process would, while this thread's event loop
    // lets the holder answer.
    struct Start {
        std::unique_ptr<SingleInstance> instance;
        std::future<Claim> claim;

        Claim result() {
            EXPECT_TRUE(
                VantorTest::spinUntil([&] { return claim.wait_for(0s) == std::future_status::ready; }, 60s));
            return claim.get();
        }
    };
    Start startAside(SingleInstance::Settings s) {
        Start start{std::make_unique<SingleInstance>(std::move(s)), {}};
        start.claim =
            std::async(std::launch::async, [instance = start.instance.get()] { return instance->claim(); });
        return start;
    }

    // A holder that has claimed, answering with `showPanel` (a count of the panels it shows).
    std::unique_ptr<SingleInstance> holder(const QString& display = QStringLiteral(":1"),
                                           bool ending = false) {
        auto instance = std::make_unique<SingleInstance>(settings(display));
        EXPECT_EQ(instance->claim(), Claim::run);
        instance->serve([this, ending] {
            ++shown;
            return !ending;
        });
        return instance;
    }

    QString lockFile() const { return kivoHome + QStringLiteral("/vantor-app.lock"); }

    // The socket the lock file names, as a later start reads it there.
    sockaddr_un holderSocket() const {
        QFile file(lockFile());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray path = file.readAll().split('\n').value(1).mid(7);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_TRUE(!path.isEmpty() && path.size() < qsizetype(sizeof address.sun_path)) << path.data();
        std::memcpy(address.sun_path, path.constData(), size_t(std::min(path.size(), qsizetype(100))));
        return address;
    }

    // A connection to the holder's socket, let in as the holder takes it from the queue of those waiting.
    int connectToHolder() {
        const sockaddr_un address = holderSocket();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        EXPECT_TRUE(VantorTest::spinUntil(
            [&] {
                return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                       errno == EISCONN;
            },
            60s))
            << std::strerror(errno);
        return fd;
    }
    // Whether the holder has closed the connection `fd` without an answer.
    static bool closedByHolder(int fd) {
        char byte = 0;
        return ::recv(fd, &byte, 1, 0) == 0;
    }

    QTemporaryDir root;
    const QString kivoHome = root.filePath(QStringLiteral("kivo"));
    const QString socketFolder = root.filePath(QStringLiteral("run/vantor"));
    int shown = 0;
};

// What the running app answers a later start, and how that start ends.
struct Answered {
    const char* name;
    const char* laterDisplay;
    Claim claim;
    int shown;
};

void PrintTo(const Answered& c, std::ostream* out) {
    *out << c.name;
}

class SingleInstanceAnswerTest : public SingleInstanceTest, public ::testing::WithParamInterface<Answered> {};

TEST_P(SingleInstanceAnswerTest, ALaterStartEndsAsTheRunningAppAnswers) {
    const auto running = holder(QStringLiteral(":1"));
    Start later = startAside(settings(QString::fromLatin1(GetParam().laterDisplay)));
    EXPECT_EQ(later.result(), GetParam().claim);
    EXPECT_EQ(shown, GetParam().shown);
    // The lock file is private.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(lockFile()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(
    Displays, SingleInstanceAnswerTest,
    ::testing::Values(Answered{"SameDisplay", ":1", Claim::handedOver, 1},
                      // Another screen of the same X display is the same desktop.
                      Answered{"AnotherScreenOfIt", ":1.1", Claim::handedOver, 1},
                      // A second session of the user's: the panel stays where its app runs.
                      Answered{"AnotherDisplay", ":2", Claim::elsewhere, 0}),
    VantorTest::caseName<Answered>);

// A running app that is quitting: the later start waits for it to end, and then runs.
TEST_F(SingleInstanceTest, ALaterStartWhileTheAppQuitsRunsOnceItHasEnded) {
    auto running = holder(QStringLiteral(":1"), true);
    Start later = startAside(settings());
    ASSERT_TRUE(VantorTest::spinUntil([&] { return shown == 1; }, 60s));
    EXPECT_NE(later.claim.wait_for(0s), std::future_status::ready) << "it did not wait";
    running.reset();
    EXPECT_EQ(later.result(), Claim::run);
    // And it is the app now: the next start hands over to it.
    later.instance->serve([this] {
        ++shown;
        return true;
    });
    EXPECT_EQ(startAside(settings()).result(), Claim::handedOver);
    EXPECT_EQ(shown, 2);
}

// An app that has not come to its event loop yet (still starting, or held up) leaves the later start without
// an answer: it ends, and the app shows its panel once it reads the request.
TEST_F(SingleInstanceTest, ARequestTheAppIsSlowToReadIsAnsweredLate) {
    SingleInstance running(settings());
    ASSERT_EQ(running.claim(), Claim::run);
    Start later = startAside(settings(QStringLiteral(":1"), 300ms));
    EXPECT_EQ(later.result(), Claim::unanswered);
    running.serve([this] {
        ++shown;
        return true;
    });
    EXPECT_TRUE(VantorTest::spinUntil([&] { return shown == 1; }, 60s));
}

// Of many starts at the same instant exactly one runs; all the others hand over to it.
TEST_F(SingleInstanceTest, OfStartsAtTheSameInstantExactlyOneRuns) {
    constexpr int starts = 8;
    std::vector<std::unique_ptr<SingleInstance>> instances;
    for (int i = 0; i < starts; ++i)
        instances.push_back(std::make_unique<SingleInstance>(settings()));
    std::atomic<int> waiting{starts};
    std::vector<std::future<Claim>> claims;
    for (auto& instance : instances) {
        claims.push_back(std::async(std::launch::async, [&waiting, instance = instance.get()] {
            --waiting;
            while (waiting.load() > 0)
                std::this_thread::yield();
            return instance->claim();
        }));
    }
    // The one that runs answers the others, as an app does once it is up.
    std::vector<std::optional<Claim>> results(starts);
    std::optional<int> runs;
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] {
            for (int i = 0; i < starts; ++i) {
                if (results[i] || claims[i].wait_for(0s) != std::future_status::ready)
                    continue;
                results[i] = claims[i].get();
                if (*results[i] == Claim::run) {
                    EXPECT_FALSE(runs) << "two starts run";
                    runs = i;
                    instances[i]->serve([this] {
                        ++shown;
                        return true;
                    });
                }
            }
            return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
        },
        60s));
    ASSERT_TRUE(runs);
    for (int i = 0; i < starts; ++i) {
        if (i != *runs) {
            EXPECT_EQ(*results[i], Claim::handedOver) << "start " << i;
        }
    }
    EXPECT_EQ(shown, starts - 1);
}

// The lock goes with the app that held it, at once, and never with a program it started, which may outlive it
// (the daemon); what the app left behind (its socket, its address in the lock file) misleads no one.
TEST_F(SingleInstanceTest, TheLockGoesWithTheAppAndNotWithItsChildren) {
    auto running = holder();
    QProcess child;
    child.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(child.waitForStarted());
    const QByteArray leftInLockFile = [&] {
        QFile file(lockFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    ASSERT_TRUE(leftInLockFile.startsWith("pid=" + QByteArray::number(::getpid()))) << leftInLockFile.data();
    running.reset();
    ASSERT_EQ(child.state(), QProcess::Running);

    // As a killed app leaves them: its address in the lock file, and its socket, which no one answers.
    {
        QFile file(lockFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(leftInLockFile);
    }
    const sockaddr_un address = holderSocket();
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << address.sun_path;
    ::close(stale);

    auto next = holder();
    EXPECT_EQ(startAside(settings()).result(), Claim::handedOver);
    EXPECT_EQ(shown, 1);
    child.kill();
    child.waitForFinished();
}

// Requests that say nothing, or nothing of use, are dropped in their time and hold up no later start.
TEST_F(SingleInstanceTest, SilentAndBrokenRequestsHoldUpNoLaterStart) {
    const auto running = holder();
    // A line of another kind, and one too long to be a request: each dropped as it comes.
    for (const QByteArray& line : {QByteArray("quit\n"), QByteArray(1024, 'x')}) {
        const int fd = connectToHolder();
        ASSERT_EQ(::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL), line.size());
        EXPECT_TRUE(VantorTest::spinUntil([&] { return closedByHolder(fd); }, 60s)) << line.left(8).data();
        ::close(fd);
    }
    // As many that say nothing as it reads at a time: one more is closed at once.
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i)
        silent.push_back(connectToHolder());
    const int extra = connectToHolder();
    EXPECT_TRUE(VantorTest::spinUntil([&] { return closedByHolder(extra); }, 60s));
    ::close(extra);
    // A later start gets through once they have had their time.
    EXPECT_EQ(startAside(settings()).result(), Claim::handedOver);
    EXPECT_EQ(shown, 1);
    for (const int fd : silent)
        ::close(fd);
}

// Where the socket's folder is not private the app takes no requests: a later start ends at once, without
// waiting, and the folder is left as it was.
TEST_F(SingleInstanceTest, WithAFolderOthersMayEnterTheAppTakesNoRequests) {
    ASSERT_TRUE(QDir().mkpath(socketFolder));
    ASSERT_EQ(::chmod(QFile::encodeName(socketFolder).constData(), 0755), 0);
    const auto running = holder();
    Start later = startAside(settings());
    EXPECT_EQ(later.result(), Claim::unreachable);
    EXPECT_EQ(shown, 0);
    EXPECT_TRUE(QDir(socketFolder).isEmpty());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(socketFolder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

// Another user on the machine cannot ask for the panel: the socket's folder keeps them out, though every
// folder above it lets them through. The same request from this user is answered (the control).
TEST_F(SingleInstanceTest, AnotherUserCannotAskForThePanel) {
    if (::geteuid() != 0 || !QFileInfo(QStringLiteral("/usr/bin/setpriv")).isExecutable() ||
        !QFileInfo(QStringLiteral("/usr/bin/python3")).isExecutable())
        GTEST_SKIP() << "needs root, setpriv and python3 to act as another user";
    for (const QString& folder : {root.path(), root.filePath(QStringLiteral("run"))})
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    const auto running = holder();
    const sockaddr_un address = holderSocket();
    const QString ask = QStringLiteral("import socket, sys\n"
                                       "s = socket.socket(socket.AF_UNIX)\n"
                                       "s.connect(sys.argv[1])\n"
                                       "s.sendall(b'show\\t:1\\n')\n"
                                       "sys.stdout.write(s.recv(64).decode())\n");
    // The request as `command` (python3, run by setpriv as another user or itself) makes it; its status and
    // what it read or why it failed.
    const auto askAs = [&](QStringList command) {
        command << QStringLiteral("-c") << ask << QString::fromLocal8Bit(address.sun_path);
        QProcess asker;
        asker.start(command.takeFirst(), command);
        EXPECT_TRUE(VantorTest::spinUntil([&] { return asker.state() == QProcess::NotRunning; }, 60s));
        return std::pair(asker.exitCode(), asker.readAllStandardOutput() + asker.readAllStandardError());
    };
    const auto [refused, refusal] = askAs(
        {QStringLiteral("/usr/bin/setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
         QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3")});
    EXPECT_NE(refused, 0) << refusal.data();
    EXPECT_TRUE(refusal.contains("PermissionError")) << refusal.data();
    EXPECT_EQ(shown, 0);
    const auto [answered, answer] = askAs({QStringLiteral("/usr/bin/python3")});
    EXPECT_EQ(answered, 0) << answer.data();
    EXPECT_EQ(answer, QByteArray("shown\n"));
    EXPECT_EQ(shown, 1);
}

// What may stand where the lock file goes: the app runs, unguarded, and changes nothing there.
struct OddLock {
    const char* name;
    enum { link, fifo, folder, homeIsAFile } kind;
};

void PrintTo(const OddLock& c, std::ostream* out) {
    *out << c.name;
}

class SingleInstanceOddLockTest : public SingleInstanceTest, public ::testing::WithParamInterface<OddLock> {};

TEST_P(SingleInstanceOddLockTest, TheAppRunsUnguardedAndLeavesItAlone) {
    const QString target = root.filePath(QStringLiteral("elsewhere"));
    {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("untouched");
    }
    const QByteArray lock = QFile::encodeName(lockFile());
    if (GetParam().kind == OddLock::homeIsAFile) {
        ASSERT_TRUE(QFile::copy(target, kivoHome));
    } else {
        ASSERT_TRUE(QDir().mkpath(kivoHome));
        switch (GetParam().kind) {
        case OddLock::link:
            ASSERT_TRUE(QFile::link(target, lockFile()));
            break;
        case OddLock::fifo:
            ASSERT_EQ(::mkfifo(lock.constData(), 0600), 0);
            break;
        default:
            ASSERT_TRUE(QDir().mkpath(lockFile()));
        }
    }
    // Bounded by the test: the claim must not wait for a hand-over.
    Start start = startAside(settings(QStringLiteral(":1"), 60s));
    EXPECT_EQ(start.result(), Claim::unguarded);
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("untouched"));
    if (GetParam().kind == OddLock::fifo) {
        struct stat info {};
        ASSERT_EQ(::lstat(lock.constData(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
    }
}

INSTANTIATE_TEST_SUITE_P(KivoHome, SingleInstanceOddLockTest,
                         ::testing::Values(OddLock{"LinkToAFile", OddLock::link},
                                           OddLock{"NamedPipe", OddLock::fifo},
                                           OddLock{"Folder", OddLock::folder},
                                           OddLock{"HomeIsAFile", OddLock::homeIsAFile}),
                         VantorTest::caseName<OddLock>);

// The display a start names: one per desktop session, whatever screen of it.
TEST(SingleInstanceDisplayTest, NamesTheDesktopSession) {
    struct Case {
        VantorMac::EnvironmentMap environment;
        QString display;
    };
    const std::vector<Case> cases = {
        {{{QStringLiteral("DISPLAY"), QStringLiteral(":0")}}, QStringLiteral(":0")},
        {{{QStringLiteral("DISPLAY"), QStringLiteral(":0.1")}}, QStringLiteral(":0")},
        {{{QStringLiteral("DISPLAY"), QStringLiteral("localhost:10.0")}}, QStringLiteral("localhost:10")},
        {{{QStringLiteral("DISPLAY"), QStringLiteral(":1")},
          {QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-0")}},
         QStringLiteral(":1 wayland-0")},
        {{{QStringLiteral("DISPLAY"), QStringLiteral(":0\n:1")}}, QStringLiteral(":0 :1")},
        {{}, QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SingleInstance::displayOf(c.environment), c.display) << c.display.toStdString();
}

// A start's settings from its process: the Kivo home as the model finds it, the socket's folder in the
// runtime folder (else in the temporary folder, the user's own), the display the command line names before
// $DISPLAY.
TEST(SingleInstanceSettingsTest, FollowTheProcess) {
    const VantorMac::EnvironmentMap environment = {
        {QStringLiteral("KIVO_HOME_DIR"), QStringLiteral("~/elsewhere")},
        {QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("/run/user/7")},
        {QStringLiteral("DISPLAY"), QStringLiteral(":0")}};
    const SingleInstance::Settings fromEnvironment =
        SingleInstance::settingsFor(environment, QStringLiteral("/home/u"));
    EXPECT_EQ(fromEnvironment.kivoHomePath, QStringLiteral("/home/u/elsewhere"));
    EXPECT_EQ(fromEnvironment.socketFolder, QStringLiteral("/run/user/7/vantor"));
    EXPECT_EQ(fromEnvironment.display, QStringLiteral(":0"));

    char program[] = "VantorMac", option[] = "-display", display[] = ":3.0";
    char* arguments[] = {program, option, display};
    const SingleInstance::Settings fromCommandLine = SingleInstance::settingsFor(
        {{QStringLiteral("DISPLAY"), QStringLiteral(":0")}}, QStringLiteral("/home/u"), arguments);
    EXPECT_EQ(fromCommandLine.kivoHomePath, QStringLiteral("/home/u/.kivo"));
    EXPECT_EQ(fromCommandLine.socketFolder, QDir::tempPath() + QStringLiteral("/vantor-%1").arg(::geteuid()));
    EXPECT_EQ(fromCommandLine.display, QStringLiteral(":3"));
}

} // namespace
