// The desktop's panel, and its tray with it, comes after the app: at a login whose autostart entry starts the
// app before the window manager and the panel, on a desktop that gets its panel long after the app showed its
// window, or never. The real app on an X server of its own under xfwm4 or openbox, the desktop's panel played
// by the test (a bar with the tray icon, and the tray's watcher with a host on the session bus). What the
// user sees is read from the server: every window of the app mapped at the top level or put in a manager's
// frame, from the app's start on, the windows the manager lists as its own, and the popup by the icon.

#include "VantorMac/tests/Shell/AppInTray.h"
#include "VantorMac/tests/Shell/DesktopWindows.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace TrayHostLater {

using namespace std::chrono_literals;
using VantorTest::TopLevelWindows;
using VantorTest::WindowManager;

// What the app logs as it begins to wait for a tray, and as it gives up and shows the panel as a window.
const QByteArray waitingForATray = "no system tray yet: waiting";
const QByteArray shownAsAWindow = "no system tray: the panel opens as a window";

struct Desktop {
    const char* name;
    WindowManager manager;
};

void PrintTo(const Desktop& desktop, std::ostream* out) {
    *out << desktop.name;
}

class TrayHostLaterTest : public ::testing::TestWithParam<Desktop>, protected VantorTest::AppInTray {
protected:
    // The screen as startDesktop() makes it, without the desktop's panel: the bar and its tray come with
    // startTray(). The bar keeps its part of the screen by its struts, which the manager reads.
    void SetUp() override {
        layout = {barRect, trayIcon, std::nullopt, false};
        ASSERT_NO_FATAL_FAILURE(startDesktop());
        windows.emplace(xvfb.display());
    }

    // The app, waiting for a tray for `trayWait` where there is none as it starts. Each line it logs begins
    // with when it was written, on the monotonic clock.
    void launchApp(std::chrono::milliseconds trayWait) {
        QProcessEnvironment environment = appEnvironmentOnDesktop();
        environment.insert(QStringLiteral("VANTOR_TRAY_WAIT_MS"), QString::number(trayWait.count()));
        environment.insert(QStringLiteral("QT_MESSAGE_PATTERN"),
                           QStringLiteral("%{time boot} %{if-category}%{category}: %{endif}%{message}"));
        ASSERT_NO_FATAL_FAILURE(AppInTray::launchApp(environment));
    }

    // When the app logged the first line that holds `words`, in ms on the monotonic clock; none before it
    // did. Qt writes that clock's seconds with three decimals.
    std::optional<qint64> loggedAt(const QByteArray& words) const {
        for (const QByteArray& line : output.split('\n')) {
            if (!line.contains(words))
                continue;
            const QList<QByteArray> stamp = line.trimmed().split(' ').value(0).split('.');
            if (stamp.size() == 2 && stamp[1].size() == 3)
                return stamp[0].toLongLong() * 1000 + stamp[1].toLongLong();
        }
        return std::nullopt;
    }

    void startManager() {
        const QString refused = manager.start(GetParam().manager, xvfb.display());
        ASSERT_TRUE(refused.isEmpty()) << refused.toStdString();
    }

    // Clicks the tray icon, and checks that the panel opens as the popup by it: a window that bypasses the
    // manager, against the bar below the icon, with the keyboard.
    void openByTheIcon() {
        desktop->click(trayIcon.center());
        // Kept as seen: a read after the wait may find the panel gone again.
        std::optional<QRect> seen;
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] {
                seen = panel();
                return seen.has_value() && desktop->focusIsOnWindowOf(app.processId());
            },
            30s))
            << output.toStdString();
        const QRect window = *seen;
        EXPECT_TRUE(windows->bypassesManager(desktop->shownWindowIdOf(app.processId())));
        EXPECT_TRUE(topBarArea.contains(window)) << window.x() << "," << window.y();
        EXPECT_LE(window.top() - topBarArea.top(), 1) << window.y();
        EXPECT_TRUE(window.left() <= trayIcon.center().x() && trayIcon.center().x() <= window.right())
            << window.x() << "+" << window.width();
        EXPECT_TRUE(windows->listedOf(app.processId()).empty()) << "the manager handles a window of the app";
    }

    std::optional<TopLevelWindows> windows;
    VantorTest::WindowManagerProgram manager;
};

// At login: the app starts, finds no tray and waits for one; then the window manager and the desktop's panel
// come. The icon appears, the panel opens from it as its popup, and no window of the app has shown before.
TEST_P(TrayHostLaterTest, AfterTheAppTheIconAppearsAndNoWindowShowsFirst) {
    ASSERT_NO_FATAL_FAILURE(launchApp(90s));
    // The app has looked for a tray, found none, and waits for one.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return loggedAt(waitingForATray).has_value(); }, 30s))
        << output.toStdString();
    ASSERT_NO_FATAL_FAILURE(startManager());
    startTray();
    ASSERT_NO_FATAL_FAILURE(waitForItem());
    ASSERT_NO_FATAL_FAILURE(openByTheIcon());
    EXPECT_TRUE(windows->handledOf(app.processId()).empty())
        << "a window of the app showed before its icon: " << output.toStdString();
    EXPECT_FALSE(loggedAt(shownAsAWindow)) << output.toStdString();
}

// A desktop long up whose panel comes long after the app: the app has shown the panel as a window after its
// wait for a tray. The icon appears, the window goes, and the panel opens from the icon as its popup.
TEST_P(TrayHostLaterTest, AfterTheWindowTheIconAppearsAndTheWindowGoes) {
    ASSERT_NO_FATAL_FAILURE(startManager());
    ASSERT_NO_FATAL_FAILURE(launchApp(1s));
    ASSERT_TRUE(VantorTest::spinUntil([&] { return !windows->listedOf(app.processId(), true).empty(); }, 30s))
        << "the panel never showed as a window: " << output.toStdString();
    ASSERT_EQ(windows->handledOf(app.processId()).size(), 1u);

    startTray();
    ASSERT_NO_FATAL_FAILURE(waitForItem());
    EXPECT_TRUE(
        VantorTest::spinUntil([&] { return windows->listedOf(app.processId()).empty() && !panel(); }, 30s))
        << "the window stayed: " << output.toStdString();
    ASSERT_NO_FATAL_FAILURE(openByTheIcon());
    EXPECT_EQ(windows->handledOf(app.processId()).size(), 1u) << "another window showed";
}

// A desktop that never gets a tray: the panel shows as a window the manager handles, once the wait is over.
TEST_P(TrayHostLaterTest, WithoutOneThePanelShowsAsAWindowAfterTheWait) {
    ASSERT_NO_FATAL_FAILURE(startManager());
    constexpr std::chrono::milliseconds wait = 4s;
    ASSERT_NO_FATAL_FAILURE(launchApp(wait));
    // Read as the server tells of it: the moment the window is heard of is never before it came.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return !windows->handledOf(app.processId()).empty(); }, 30s))
        << "the panel never showed as a window: " << output.toStdString();
    ASSERT_TRUE(VantorTest::spinUntil([&] { return !windows->listedOf(app.processId(), true).empty(); }, 30s))
        << "the panel's window never showed: " << output.toStdString();
    const std::vector<TopLevelWindows::Seen> shown = windows->handledOf(app.processId());
    ASSERT_EQ(shown.size(), 1u);
    // The wait counts from the moment the app began it, to the moment it gave up, as it logged each (a panel
    // made and shown only after that takes its own time, which would hide a wait cut short); the window the
    // server tells of is heard of after that.
    const std::optional<qint64> began = loggedAt(waitingForATray);
    const std::optional<qint64> gaveUp = loggedAt(shownAsAWindow);
    ASSERT_TRUE(began && gaveUp) << output.toStdString();
    // In 32 bits, as the log may carry the clock's milliseconds: the differences hold either way.
    EXPECT_GE(qint32(quint32(*gaveUp) - quint32(*began)), wait.count())
        << "it showed before the wait was over";
    EXPECT_GE(qint32(quint32(shown.front().at) - quint32(*gaveUp)), 0)
        << "a window showed before the app chose it";
    const QStringList names = bus.client().interface()->registeredServiceNames().value();
    for (const QString& name : names)
        EXPECT_FALSE(name.startsWith(QLatin1String("org.kde.StatusNotifierItem"))) << name.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Desktops, TrayHostLaterTest,
                         ::testing::Values(Desktop{"Xfwm4", WindowManager::xfwm4},
                                           Desktop{"Openbox", WindowManager::openbox}),
                         VantorTest::caseName<Desktop>);

} // namespace TrayHostLater
