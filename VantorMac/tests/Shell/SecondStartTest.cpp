// The app started again while it runs: by hand beside its autostart, by a user whose icon has gone, twice at
// the same instant, after a crash, on another home, from another desktop session. The real app binary on an
// X server of its own, under xfwm4 or openbox or no window manager, the desktop's panel played by the test (a
// bar with the tray icon, and the tray's watcher with a host on the session bus). What the user sees is read
// from the server and the bus: the icons in the tray, the app's panel or window, the keyboard.

#include "VantorMac/tests/Shell/AppInTray.h"
#include "VantorMac/tests/Shell/DesktopWindows.h"
#include "tests/support/CaseName.h"

#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <ostream>

namespace SecondStart {

using namespace std::chrono_literals;
using VantorTest::spinUntil;
using VantorTest::TopLevelWindows;
using VantorTest::WindowManager;

// Another start of the app binary, beside the one the fixture runs; killed with the object where it still
// runs.
class AppStart {
public:
    explicit AppStart(const QProcessEnvironment& environment) {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, [this] { m_output += m_process.readAll(); });
        m_process.start(VantorTest::appBinary(), {});
    }
    AppStart(const AppStart&) = delete;
    AppStart& operator=(const AppStart&) = delete;
    ~AppStart() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    qint64 pid() const { return m_pid ? m_pid : m_process.processId(); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    const QByteArray& output() const { return m_output; }

    // Whether it ends by itself, with status 0.
    bool endsWithStatusZero() {
        m_pid = pid();
        if (!spinUntil([&] { return !running(); }, 60s))
            return false;
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

private:
    QProcess m_process;
    QByteArray m_output;
    qint64 m_pid = 0;
};

// The name a start's item has on the bus.
QString itemOf(qint64 pid) {
    return QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(pid);
}

class SecondStartTest : public VantorTest::AppInTray {
protected:
    // The desktop with the desktop's panel, or without one, and its window manager.
    void startDesktopWith(bool tray, WindowManager manager) {
        layout = {barRect, trayIcon, std::nullopt, tray};
        ASSERT_NO_FATAL_FAILURE(startDesktop());
        windows.emplace(xvfb.display());
        if (manager != WindowManager::none) {
            const QString refused = managerProgram.start(manager, xvfb.display());
            ASSERT_TRUE(refused.isEmpty()) << refused.toStdString();
        }
    }

    // Whether the tray holds one item, the app's.
    bool oneItemInTheTray() const {
        const QStringList items = watcher->registrations();
        return items.size() == 1 && items.constFirst() == itemOf(app.processId());
    }

    // Waits for the app's panel to show as the popup by its icon, against the bar below it, with the
    // keyboard. Its checks are fatal failures.
    void waitForPanelByTheIcon(const QByteArray& more = {}) {
        std::optional<QRect> shown;
        ASSERT_TRUE(spinUntil(
            [&] {
                shown = panel();
                return shown && desktop->focusIsOnWindowOf(app.processId());
            },
            30s))
            << output.toStdString() << more.toStdString();
        const QRect window = *shown;
        EXPECT_LE(window.top() - topBarArea.top(), 1) << window.y();
        EXPECT_TRUE(window.left() <= trayIcon.center().x() && trayIcon.center().x() <= window.right())
            << window.x() << "+" << window.width();
    }

    std::optional<TopLevelWindows> windows;
    VantorTest::WindowManagerProgram managerProgram;
};

struct Desktop {
    const char* name;
    WindowManager manager;
};

void PrintTo(const Desktop& desktop, std::ostream* out) {
    *out << desktop.name;
}

class SecondStartOnDesktopTest : public SecondStartTest, public ::testing::TestWithParam<Desktop> {};

// The user opened the panel by the icon once and closed it (Esc); then, the pointer elsewhere, starts the app
// again (from a menu, a terminal, or as its login item's autostart does). The second start ends with status 0
// having shown nothing of its own, and the running app's panel shows by its icon, as a click on it would.
TEST_P(SecondStartOnDesktopTest, WithATrayTheRunningAppShowsItsPanelByTheIcon) {
    ASSERT_NO_FATAL_FAILURE(startDesktopWith(true, GetParam().manager));
    ASSERT_NO_FATAL_FAILURE(startApp(appEnvironmentOnDesktop()));
    desktop->click(trayIcon.center());
    ASSERT_NO_FATAL_FAILURE(waitForPanelByTheIcon());
    desktop->typeKey(XK_Escape);
    ASSERT_TRUE(spinUntil([&] { return !panel(); }, 30s)) << output.toStdString();
    desktop->moveTo(QPoint(900, 600));

    AppStart second(appEnvironmentOnDesktop());
    EXPECT_TRUE(second.endsWithStatusZero()) << second.output().toStdString();
    EXPECT_TRUE(second.output().contains("it shows its panel")) << second.output().toStdString();
    ASSERT_NO_FATAL_FAILURE(waitForPanelByTheIcon(second.output()));
    EXPECT_TRUE(oneItemInTheTray()) << watcher->registrations().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(windows->of(second.pid()).empty()) << "the second start showed a window";
    EXPECT_EQ(app.state(), QProcess::Running);
}

// Without a tray the panel is the app's window. Covered by another application's window that has the
// keyboard, it comes forward with the keyboard as the app is started again.
TEST_P(SecondStartOnDesktopTest, WithoutATrayTheRunningAppBringsItsWindowForward) {
    ASSERT_NO_FATAL_FAILURE(startDesktopWith(false, GetParam().manager));
    QProcessEnvironment environment = appEnvironmentOnDesktop();
    environment.insert(QStringLiteral("VANTOR_TRAY_WAIT_MS"), QStringLiteral("0"));
    ASSERT_NO_FATAL_FAILURE(launchApp(environment));
    ASSERT_TRUE(spinUntil([&] { return !windows->listedOf(app.processId(), true).empty(); }, 30s))
        << "the panel never showed as a window: " << output.toStdString();
    const xcb_window_t window = windows->listedOf(app.processId(), true).front();
    ASSERT_TRUE(spinUntil([&] { return desktop->keyboardFocus() == window; }, 30s));
    const QRect shown = *desktop->rootGeometry(window);

    const xcb_window_t other = desktop->createAppWindow(
        QRect(0, 0, 1920, 1080), [](int, int) -> uint32_t { return 0x2a6f97; }, true);
    desktop->activate(other);
    ASSERT_TRUE(spinUntil(
        [&] {
            return desktop->keyboardFocus() == other && desktop->deepestWindowAt(shown.center()) == other;
        },
        30s))
        << "the other window never came over the app's";

    AppStart second(environment);
    EXPECT_TRUE(second.endsWithStatusZero()) << second.output().toStdString();
    EXPECT_TRUE(spinUntil(
        [&] {
            return desktop->deepestWindowAt(shown.center()) == window && desktop->keyboardFocus() == window;
        },
        30s))
        << "the window stayed "
        << (desktop->deepestWindowAt(shown.center()) == window ? "without the keyboard" : "beneath the other")
        << ": " << output.toStdString() << second.output().toStdString();
    EXPECT_EQ(windows->handledOf(app.processId()).size(), 1u) << "another window of the app showed";
    EXPECT_TRUE(windows->of(second.pid()).empty()) << "the second start showed a window";
}

INSTANTIATE_TEST_SUITE_P(Desktops, SecondStartOnDesktopTest,
                         ::testing::Values(Desktop{"Xfwm4", WindowManager::xfwm4},
                                           Desktop{"Openbox", WindowManager::openbox}),
                         VantorTest::caseName<Desktop>);

class SecondStartAnyDesktopTest : public SecondStartTest, public ::testing::Test {};

// Started three times at the same instant: one app runs with one icon, the others hand over to it and end.
TEST_F(SecondStartAnyDesktopTest, OfStartsAtTheSameInstantOneRuns) {
    ASSERT_NO_FATAL_FAILURE(startDesktopWith(true, WindowManager::none));
    std::vector<std::unique_ptr<AppStart>> starts;
    for (int i = 0; i < 3; ++i)
        starts.push_back(std::make_unique<AppStart>(appEnvironmentOnDesktop()));
    AppStart* runs = nullptr;
    ASSERT_TRUE(spinUntil(
        [&] {
            int ended = 0;
            for (const auto& start : starts) {
                if (!start->running())
                    ++ended;
                else
                    runs = start.get();
            }
            return ended == 2;
        },
        60s));
    for (const auto& start : starts) {
        if (start.get() != runs) {
            EXPECT_TRUE(start->endsWithStatusZero()) << start->output().toStdString();
            EXPECT_TRUE(start->output().contains("it shows its panel") ||
                        start->output().contains("once it can"))
                << start->output().toStdString();
        }
    }
    // The one that runs made the only icon, and shows its panel for the others.
    EXPECT_TRUE(spinUntil([&] { return !watcher->registrations().isEmpty(); }, 30s))
        << runs->output().toStdString();
    EXPECT_EQ(watcher->registrations(), QStringList{itemOf(runs->pid())});
    EXPECT_TRUE(spinUntil([&] { return desktop->shownWindowOf(runs->pid()).has_value(); }, 30s))
        << runs->output().toStdString();
    EXPECT_TRUE(runs->running());
}

// An app killed outright (SIGKILL, a crash) holds nothing up: the next start runs, and the start after that
// hands over to it.
TEST_F(SecondStartAnyDesktopTest, AKilledAppNeverBlocksTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(startDesktopWith(true, WindowManager::none));
    ASSERT_NO_FATAL_FAILURE(startApp(appEnvironmentOnDesktop()));
    ASSERT_EQ(::kill(pid_t(app.processId()), SIGKILL), 0);
    ASSERT_TRUE(app.waitForFinished(10000));

    AppStart next(appEnvironmentOnDesktop());
    ASSERT_TRUE(spinUntil([&] { return watcher->registrations().contains(itemOf(next.pid())); }, 30s))
        << next.output().toStdString();
    AppStart third(appEnvironmentOnDesktop());
    EXPECT_TRUE(third.endsWithStatusZero()) << third.output().toStdString();
    EXPECT_TRUE(spinUntil([&] { return desktop->shownWindowOf(next.pid()).has_value(); }, 30s))
        << next.output().toStdString() << third.output().toStdString();
    EXPECT_TRUE(next.running());
}

// At login, before the desktop's panel has come, the app waits for a tray and shows nothing. Started again
// meanwhile, it shows its panel at once, as a window.
TEST_F(SecondStartAnyDesktopTest, WhileTheAppWaitsForATrayItShowsItsWindowAtOnce) {
    ASSERT_NO_FATAL_FAILURE(startDesktopWith(false, WindowManager::none));
    QProcessEnvironment environment = appEnvironmentOnDesktop();
    environment.insert(QStringLiteral("VANTOR_TRAY_WAIT_MS"), QStringLiteral("600000"));
    ASSERT_NO_FATAL_FAILURE(launchApp(environment));
    ASSERT_TRUE(spinUntil([&] { return output.contains("no system tray yet"); }, 30s))
        << output.toStdString();
    ASSERT_FALSE(panel());

    AppStart second(environment);
    EXPECT_TRUE(second.endsWithStatusZero()) << second.output().toStdString();
    EXPECT_TRUE(spinUntil([&] { return panel().has_value(); }, 30s)) << output.toStdString();
}

// Apps on separate Kivo homes are separate apps: both run, each with its icon.
TEST_F(SecondStartAnyDesktopTest, AppsWithSeparateHomesRunSideBySide) {
    ASSERT_NO_FATAL_FAILURE(startDesktopWith(true, WindowManager::none));
    ASSERT_NO_FATAL_FAILURE(startApp(appEnvironmentOnDesktop()));
    QProcessEnvironment elsewhere = appEnvironmentOnDesktop();
    elsewhere.insert(QStringLiteral("KIVO_HOME_DIR"), root.filePath(QStringLiteral("another-kivo")));
    AppStart other(elsewhere);
    EXPECT_TRUE(spinUntil([&] { return watcher->registrations().contains(itemOf(other.pid())); }, 30s))
        << other.output().toStdString();
    EXPECT_TRUE(other.running());
    EXPECT_EQ(app.state(), QProcess::Running);
}

// The same user in a second desktop session (another display, another session bus, another runtime folder)
// starts the app on the same Kivo home: it does not run a second time, and the running app's panel does not
// show on a display that user is not at. The second start ends with status 0 and says why.
TEST_F(SecondStartAnyDesktopTest, FromAnotherSessionTheRunningAppIsLeftAlone) {
    ASSERT_NO_FATAL_FAILURE(startDesktopWith(true, WindowManager::none));
    ASSERT_NO_FATAL_FAILURE(startApp(appEnvironmentOnDesktop()));
    VantorTest::XvfbServer otherServer;
    const QString started = otherServer.start(screenSize);
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    VantorTest::PrivateSessionBus otherBus;
    const QString busFailure = otherBus.start();
    ASSERT_TRUE(busFailure.isEmpty()) << busFailure.toStdString();
    const auto& otherTray = otherBus.startWatcher();
    const QString otherRuntime = root.filePath(QStringLiteral("other-runtime"));
    ASSERT_TRUE(QDir().mkpath(otherRuntime));
    QFile::setPermissions(otherRuntime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcessEnvironment environment = appEnvironmentOnDesktop();
    environment.insert(QStringLiteral("DISPLAY"), otherServer.display());
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), otherBus.address());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), otherRuntime);
    AppStart second(environment);
    EXPECT_TRUE(second.endsWithStatusZero()) << second.output().toStdString();
    EXPECT_TRUE(second.output().contains("not this one")) << second.output().toStdString();
    EXPECT_TRUE(otherTray.registrations().isEmpty());
    EXPECT_TRUE(oneItemInTheTray());
    EXPECT_FALSE(panel()) << "the panel showed on the first session's display";
    EXPECT_EQ(app.state(), QProcess::Running);
}

} // namespace SecondStart
