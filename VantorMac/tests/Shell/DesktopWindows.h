#pragma once

// The desktop beside the real app binary, as a test of its start sees it: a real window manager started when
// the test says, and the windows each process maps at the top level.

#include "VantorMac/tests/Shell/FakeXDesktop.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

namespace VantorTest {

// A window manager, started when the test says: after the app, as at a login, or before it.
class WindowManagerProgram {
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
        if (!managerHandlesWindows(display))
            return QStringLiteral("the window manager never handled a window");
        if (manager == WindowManager::xfwm4 && !rootHasProperty(display, "_NET_ACTIVE_WINDOW"))
            return QStringLiteral("xfwm4 never finished starting");
        return {};
    }

private:
    // Removed after the bus has stopped, and xfconf's daemon has saved into it as it ends.
    QTemporaryDir m_settingsHome;
    PrivateDBusDaemon m_settingsBus;
    DesktopProgram m_program;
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
        // On the monotonic clock, as the app's log lines carry it (QT_MESSAGE_PATTERN's %{time boot}).
        qint64 at = 0;
    };

    explicit TopLevelWindows(const QString& display)
        : m_connection(xcb_connect(display.toLatin1().constData(), nullptr)) {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        waitForServer(m_connection);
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
            xcb_get_property(m_connection, 0, m_root, atomNamed(m_connection, "_NET_CLIENT_LIST"),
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
            xcb_get_property(m_connection, 0, window, atomNamed(m_connection, "_NET_WM_PID"),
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

} // namespace VantorTest
