// The desktop's panel, and its tray with it, comes after the app: at a login whose autostart entry starts the
// app before the window manager and the panel, on a desktop that gets its panel long after the app showed its
// window, or never. The real app on an X server of its own under xfwm4 or openbox, the desktop's panel played
// by the test (a bar with the tray icon, and the tray's watcher with a host on the session bus). What the
// user sees is read from the server: every window of the app mapped at the top level or put in a manager's
// frame, from the app's start on, the windows the manager lists as its own, and the popup by the icon.

#include "VantorMac/tests/Shell/AppInTray.h"
#include "tests/support/CaseName.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace TrayHostLater {

using namespace std::chrono_literals;
using VantorTest::WindowManager;
using VantorTest::XReply;

// What the app logs as it begins to wait for a tray, and as it gives up and shows the panel as a window.
const QByteArray waitingForATray = "no system tray yet: waiting";
const QByteArray shownAsAWindow = "no system tray: the panel opens as a window";

// The window manager, started when the test says: after the app, as at a login.
class Manager {
public:
    // Empty once it handles windows, else why not.
    QString start(WindowManager manager, const QString& display) {
        QString refused;
        if (manager == WindowManager::xfwm4) {
            // Its settings from xfconf's daemon, on a bus of its own, as runCurrentTestOnXServer gives it.
            refused = m_settingsBus.start({QStringLiteral("org.xfce.Xfconf")}, m_settingsHome.path());
            if (refused.isEmpty())
                refused = m_program.start(
                    display, QStringLiteral("xfwm4"),
                    {QStringLiteral("--compositor=off"), QStringLiteral("--sm-client-disable")}, {"WM_S0"},
                    std::pair(m_settingsBus.address(), m_settingsHome.path()));
        } else {
            refused = m_program.start(display, QStringLiteral("openbox"), {QStringLiteral("--sm-disable")},
                                      {"WM_S0"});
        }
        if (!refused.isEmpty())
            return refused;
        if (!VantorTest::managerHandlesWindows(display))
            return QStringLiteral("the window manager never handled a window");
        if (manager == WindowManager::xfwm4 && !VantorTest::rootHasProperty(display, "_NET_ACTIVE_WINDOW"))
            return QStringLiteral("xfwm4 never finished starting");
        return {};
    }

private:
    // Removed after the bus has stopped, and xfconf's daemon has saved into it as it ends.
    QTemporaryDir m_settingsHome;
    VantorTest::PrivateDBusDaemon m_settingsBus;
    VantorTest::DesktopProgram m_program;
};

// What the server tells, on a connection of the test's own, of the windows at the top level from the moment
// the object is made: each one mapped there or put in a window manager's frame (as a manager does before it
// shows a window it handles), whose process, whether it bypasses the manager, and when it was heard of.
class TopLevelWindows {
public:
    struct Seen {
        xcb_window_t window = XCB_NONE;
        qint64 pid = 0;
        bool bypassesManager = false;
        // On the monotonic clock, as the app's log lines carry it (appClock()).
        qint64 at = 0;
    };

    explicit TopLevelWindows(const QString& display)
        : m_connection(xcb_connect(display.toLatin1().constData(), nullptr)) {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        VantorTest::waitForServer(m_connection);
    }
    TopLevelWindows(const TopLevelWindows&) = delete;
    TopLevelWindows& operator=(const TopLevelWindows&) = delete;
    ~TopLevelWindows() { xcb_disconnect(m_connection); }

    // Those of process `pid`, so far.
    std::vector<Seen> of(qint64 pid) {
        pump();
        std::vector<Seen> seen;
        std::copy_if(m_seen.begin(), m_seen.end(), std::back_inserter(seen),
                     [pid](const Seen& s) { return s.pid == pid; });
        return seen;
    }
    // Those of process `pid` that the window manager was to handle: not bypassing it.
    std::vector<Seen> handledOf(qint64 pid) {
        std::vector<Seen> seen = of(pid);
        std::erase_if(seen, [](const Seen& s) { return s.bypassesManager; });
        return seen;
    }

    // The windows of process `pid` the window manager lists among those it handles (_NET_CLIENT_LIST), and
    // of those, the ones that show.
    std::vector<xcb_window_t> listedOf(qint64 pid, bool shownOnly = false) {
        const XReply<xcb_get_property_reply_t> clients(xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, 0, m_root, VantorTest::atomNamed(m_connection, "_NET_CLIENT_LIST"),
                             XCB_ATOM_WINDOW, 0, 1024),
            nullptr));
        std::vector<xcb_window_t> listed;
        if (!clients)
            return listed;
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(clients.get()));
        for (int i = 0; i < xcb_get_property_value_length(clients.get()) / 4; ++i) {
            if (pidOf(ids[i]) == pid && (!shownOnly || viewable(ids[i])))
                listed.push_back(ids[i]);
        }
        return listed;
    }

    bool bypassesManager(xcb_window_t window) {
        const XReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
        return attributes && attributes->override_redirect;
    }

private:
    void pump() {
        while (const XReply<xcb_generic_event_t> event{xcb_poll_for_event(m_connection)}) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_MAP_NOTIFY) {
                const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
                if (map->event == m_root)
                    note(map->window, map->override_redirect);
            } else if (type == XCB_REPARENT_NOTIFY) {
                const auto* reparent = reinterpret_cast<const xcb_reparent_notify_event_t*>(event.get());
                if (reparent->event == m_root && reparent->parent != m_root)
                    note(reparent->window, reparent->override_redirect);
            }
        }
    }

    void note(xcb_window_t window, bool bypassesManager) {
        QElapsedTimer now;
        now.start();
        m_seen.push_back({window, pidOf(window), bypassesManager, now.msecsSinceReference()});
    }

    qint64 pidOf(xcb_window_t window) {
        const XReply<xcb_get_property_reply_t> owner(xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, 0, window, VantorTest::atomNamed(m_connection, "_NET_WM_PID"),
                             XCB_ATOM_CARDINAL, 0, 1),
            nullptr));
        if (!owner || xcb_get_property_value_length(owner.get()) != 4)
            return 0;
        return *static_cast<const uint32_t*>(xcb_get_property_value(owner.get()));
    }

    bool viewable(xcb_window_t window) {
        const XReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root = XCB_NONE;
    std::vector<Seen> m_seen;
};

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
    Manager manager;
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
