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

    // The app, waiting for a tray for `trayWait` where there is none as it starts.
    void launchApp(std::chrono::milliseconds trayWait) {
        QProcessEnvironment environment = appEnvironmentOnDesktop();
        environment.insert(QStringLiteral("VANTOR_TRAY_WAIT_MS"), QString::number(trayWait.count()));
        ASSERT_NO_FATAL_FAILURE(AppInTray::launchApp(environment));
    }

    void startManager() {
        const QString refused = manager.start(GetParam().manager, xvfb.display());
        ASSERT_TRUE(refused.isEmpty()) << refused.toStdString();
    }

    // Clicks the tray icon, and checks that the panel opens as the popup by it: a window that bypasses the
    // manager, against the bar below the icon, with the keyboard.
    void openByTheIcon() {
        desktop->click(trayIcon.center());
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] { return panel().has_value() && desktop->focusIsOnWindowOf(app.processId()); }, 30s))
            << output.toStdString();
        const QRect window = *panel();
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
    // The app has looked for a tray and made up its mind: it waits for one (or shows the panel as a window).
    ASSERT_TRUE(VantorTest::spinUntil([&] { return output.contains("no system tray"); }, 30s))
        << output.toStdString();
    ASSERT_NO_FATAL_FAILURE(startManager());
    startTray();
    ASSERT_NO_FATAL_FAILURE(waitForItem());
    ASSERT_NO_FATAL_FAILURE(openByTheIcon());
    EXPECT_TRUE(windows->handledOf(app.processId()).empty())
        << "a window of the app showed before its icon: " << output.toStdString();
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
    constexpr auto wait = 4s;
    // Heard of from just before the app starts.
    TopLevelWindows fromLaunch(xvfb.display());
    ASSERT_NO_FATAL_FAILURE(launchApp(wait));
    ASSERT_TRUE(VantorTest::spinUntil([&] { return !windows->listedOf(app.processId(), true).empty(); }, 30s))
        << "the panel never showed as a window: " << output.toStdString();
    const std::vector<TopLevelWindows::Seen> shown = fromLaunch.handledOf(app.processId());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_GE(shown.front().at, wait) << "it showed before the wait was over";
    const QStringList names = bus.client().interface()->registeredServiceNames().value();
    for (const QString& name : names)
        EXPECT_FALSE(name.startsWith(QLatin1String("org.kde.StatusNotifierItem"))) << name.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Desktops, TrayHostLaterTest,
                         ::testing::Values(Desktop{"Xfwm4", WindowManager::xfwm4},
                                           Desktop{"Openbox", WindowManager::openbox}),
                         VantorTest::caseName<Desktop>);

} // namespace TrayHostLater
