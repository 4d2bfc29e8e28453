#pragma once

// A desktop of the test's own on a private X server: Xvfb on a free display, windows the test makes (a bar,
// another application's window), the pointer driven through XTest, and what a window manager would publish
// (the work area, a running compositor) set by the test itself. There is no window manager unless a test
// starts a real one (runCurrentTestOnXServer): a window is where it asks to be, and the keyboard focus moves
// only when someone sets it.

#include "tests/support/CaseName.h"
#include "tests/support/CoroutineTest.h"
#include "tests/support/PrivateDBusDaemon.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace VantorTest {

struct FreeXReply {
    void operator()(void* reply) const { std::free(reply); }
};
// An xcb reply or event, freed with the object.
template <typename T> using XReply = std::unique_ptr<T, FreeXReply>;

// Waits until the server has carried out every request sent so far on `connection`.
inline void waitForServer(xcb_connection_t* connection) {
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

// Asks a window manager to put `window` where it asks to be, `rect`, as the user placed it: a manager keeps
// it there instead of placing it its way.
inline void placeAsAsked(xcb_connection_t* connection, xcb_window_t window, const QRect& rect) {
    uint32_t hints[18] = {};
    hints[0] = 1 | 2 | 4 | 8; // USPosition, USSize, PPosition, PSize
    hints[1] = uint32_t(rect.x());
    hints[2] = uint32_t(rect.y());
    hints[3] = uint32_t(rect.width());
    hints[4] = uint32_t(rect.height());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
}

// Xvfb on the first free display; ended with the object (and, failing that, with the test program).
class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer() { stop(); }

    // Starts the server with one screen of `size`: empty when it runs, else why not.
    QString start(QSize size) {
        // Two servers starting at once may pick the same free display, and the later one gives up: it is
        // started again, and picks another.
        QString failure;
        for (int attempt = 0; attempt < 5; ++attempt) {
            failure = startOnce(size);
            if (failure.isEmpty() || m_process.state() != QProcess::NotRunning ||
                !failure.contains(QLatin1String("server already running")))
                break;
        }
        return failure;
    }

    QString display() const { return m_display; }

    void stop() { endProcess(m_process); }

    // Asks `process` to end, and kills it if it does not.
    static void endProcess(QProcess& process) {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(2000);
        }
    }

private:
    QString startOnce(QSize size) {
        m_process.setProgram(QStringLiteral("Xvfb"));
        // The server picks a free display and writes its number to the descriptor given, here its output.
        m_process.setArguments(
            {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
             QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()),
             QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return QStringLiteral("Xvfb does not start (scripts/setup.sh installs it): ") +
                   m_process.errorString();
        // It tries the displays one after another: with many servers on a loaded machine that takes a while.
        QByteArray number;
        spinUntil(
            [&] {
                number += m_process.readAllStandardOutput();
                return number.contains('\n') || m_process.state() == QProcess::NotRunning;
            },
            std::chrono::seconds(60));
        if (!number.contains('\n'))
            return QStringLiteral("Xvfb named no display: ") +
                   QString::fromLocal8Bit(m_process.readAllStandardError());
        m_display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
        return {};
    }

    QProcess m_process;
    QString m_display;
};

// The window manager that runs on the X server beside a test (see runCurrentTestOnXServer): none (the test
// plays the manager's part itself where it needs one: FakeXDesktop), or a real one from Debian that
// reparents each window into a frame of its own: xfwm4 and openbox on their default settings (the keyboard
// goes to the window clicked), openbox with the keyboard following the pointer (its own settings but for
// followMouse), i3, a tiling manager whose frames bypass the manager as popups do and whose keyboard follows
// the pointer by default, and icewm with its own taskbar, on its defaults and with the keyboard following the
// pointer (its sloppy focus); i3 and icewm stamp the keyboard's focus with the time of the last event they
// saw.
enum class WindowManager {
    none,
    xfwm4,
    openbox,
    openboxFollowingThePointer,
    i3,
    icewm,
    icewmFollowingThePointer
};
// What composites the screen: nothing, xfwm4's own compositor, or picom beside any manager, with the example
// configuration of its Debian package (shadows, fading, inactive windows dimmed) or with its defaults, drawn
// with its xrender backend or with OpenGL.
enum class Compositor { none, xfwm4, picomExample, picomDefaults, picomDefaultsGl };

// What runs on the X server beside a test and how the app draws there.
struct XServerSetup {
    WindowManager manager = WindowManager::none;
    Compositor compositor = Compositor::none;
    // Qt Quick draws on the GUI thread with the software renderer, so that each frame can be read back as
    // it is swapped; else with its default render loop and backend, as on a user's desktop.
    bool softwareRenderer = true;
    // Qt's scale factor for the app (QT_SCALE_FACTOR); 0: none set.
    double scale = 0;
    // Qt Quick's render loop for the app (QSG_RENDER_LOOP: "basic", "threaded"); none: Qt's choice.
    const char* renderLoop = nullptr;
    // The screen's size as the desktop starts, through RandR, where it is smaller than the server's size (the
    // largest it may grow to); none: the server's.
    std::optional<QSize> screenAtStart;
    // The monitors the screen is split into as the desktop starts (setMonitors()); none: the output's one.
    std::vector<QRect> monitors;
    // What the desktop holds before the test's app connects to it (a bar the desktop shows at login, say),
    // made beside the window manager on `display`; it lasts until the test is over.
    std::function<void(const QString& display)> beforeApp;
};

// The atom `name` names on the server `connection` talks to; none if the server could not make it.
inline xcb_atom_t atomNamed(xcb_connection_t* connection, const char* name) {
    const XReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(qstrlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The size of the first screen of the server `connection` talks to, as it is now: the connection's setup
// keeps the size it had as the connection was made, which RandR may have changed since.
inline QSize rootSizeNow(xcb_connection_t* connection) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const XReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, root), nullptr));
    return geometry ? QSize(geometry->width, geometry->height) : QSize();
}

// Gives the screen of the server `connection` talks to the size `size` through RandR, as the display's
// settings do: its output shows a mode of that size (made for it where the server has none, for as long as
// `connection` lasts) and the root takes that size. Xvfb lets the screen grow back to the size it started
// with, no larger. Empty once the root has the size, else why not.
inline std::string resizeScreen(xcb_connection_t* connection, QSize size) {
    std::free(xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const XReply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(
            connection, xcb_randr_get_screen_resources_current(connection, root), nullptr));
    if (!resources || resources->num_outputs < 1 || resources->num_crtcs < 1)
        return "the server has no output to change";
    const xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(resources.get())[0];
    const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(resources.get())[0];
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
    xcb_randr_mode_t mode = XCB_NONE;
    for (int i = 0; i < resources->num_modes; ++i) {
        if (modes[i].width == size.width() && modes[i].height == size.height())
            mode = modes[i].id;
    }
    if (mode == XCB_NONE) {
        const std::string name = std::to_string(size.width()) + "x" + std::to_string(size.height());
        xcb_randr_mode_info_t info{};
        info.width = uint16_t(size.width());
        info.height = uint16_t(size.height());
        info.hsync_start = info.hsync_end = info.htotal = info.width;
        info.vsync_start = info.vsync_end = info.vtotal = info.height;
        info.name_len = uint16_t(name.size());
        const XReply<xcb_randr_create_mode_reply_t> made(xcb_randr_create_mode_reply(
            connection, xcb_randr_create_mode(connection, root, info, uint32_t(name.size()), name.data()),
            nullptr));
        if (!made)
            return "the server made no mode of " + name;
        mode = made->mode;
        if (XReply<xcb_generic_error_t> refused{
                xcb_request_check(connection, xcb_randr_add_output_mode_checked(connection, output, mode))})
            return "the output takes no mode of " + name;
    }
    const QSize was = rootSizeNow(connection);
    // The root holds the output's mode at all times: larger before a larger mode, smaller after a smaller
    // one. At the server's 96 dots an inch.
    const auto setRootSize = [&] {
        return XReply<xcb_generic_error_t>(xcb_request_check(
            connection, xcb_randr_set_screen_size_checked(
                            connection, root, uint16_t(size.width()), uint16_t(size.height()),
                            uint32_t(size.width() * 254 / 960), uint32_t(size.height() * 254 / 960))));
    };
    const bool grows = size.width() > was.width() || size.height() > was.height();
    if (grows && setRootSize())
        return "the root does not grow";
    const XReply<xcb_randr_set_crtc_config_reply_t> shown(xcb_randr_set_crtc_config_reply(
        connection,
        xcb_randr_set_crtc_config(connection, crtc, XCB_CURRENT_TIME, resources->config_timestamp, 0, 0, mode,
                                  XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
        nullptr));
    if (!shown || shown->status != XCB_RANDR_SET_CONFIG_SUCCESS)
        return "the output does not show the mode";
    if (!grows && setRootSize())
        return "the root does not shrink";
    return rootSizeNow(connection) == size ? std::string() : "the root keeps another size";
}

// Splits the screen of the server `connection` talks to into RandR monitors at `monitors` (the root's
// pixels), as `xrandr --setmonitor` does: the first shows the server's output and is the primary one, the
// others show none. Empty once the server lists them, else why not.
inline std::string setMonitors(xcb_connection_t* connection, const std::vector<QRect>& monitors) {
    std::free(xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const XReply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(
            connection, xcb_randr_get_screen_resources_current(connection, root), nullptr));
    if (!resources || resources->num_outputs < 1)
        return "the server has no output";
    const xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(resources.get())[0];
    for (size_t i = 0; i < monitors.size(); ++i) {
        const std::string name = "M" + std::to_string(i);
        const XReply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.data()), nullptr));
        if (!atom)
            return "no atom for " + name;
        // The request, as xcb's own would send it (whose size it miscounts): the root, then the monitor's
        // description, and after it the outputs it shows.
        uint32_t request[2 + sizeof(xcb_randr_monitor_info_t) / 4 + 1] = {};
        request[1] = root;
        auto* info = reinterpret_cast<xcb_randr_monitor_info_t*>(request + 2);
        info->name = atom->atom;
        info->primary = i == 0;
        info->nOutput = i == 0 ? 1 : 0;
        info->x = int16_t(monitors[i].x());
        info->y = int16_t(monitors[i].y());
        info->width = uint16_t(monitors[i].width());
        info->height = uint16_t(monitors[i].height());
        // At the server's 96 dots an inch.
        info->width_in_millimeters = uint32_t(monitors[i].width() * 254 / 960);
        info->height_in_millimeters = uint32_t(monitors[i].height() * 254 / 960);
        request[2 + sizeof(xcb_randr_monitor_info_t) / 4] = output;
        // Two parts before the request's own, for xcb.
        iovec parts[3] = {};
        parts[2].iov_base = request;
        parts[2].iov_len = (2 + sizeof(xcb_randr_monitor_info_t) / 4 + info->nOutput) * 4;
        const xcb_protocol_request_t kind{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        const xcb_void_cookie_t sent{xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &kind)};
        if (XReply<xcb_generic_error_t> refused{xcb_request_check(connection, sent)})
            return "the server takes no monitor " + name;
    }
    const XReply<xcb_randr_get_monitors_reply_t> listed(
        xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, root, 1), nullptr));
    if (!listed || listed->nMonitors != monitors.size())
        return "the server lists another number of monitors";
    return {};
}

// Whether someone owns the selection `name` on the server `connection` talks to.
inline bool selectionOwned(xcb_connection_t* connection, const char* name) {
    const xcb_atom_t atom = atomNamed(connection, name);
    if (atom == XCB_ATOM_NONE)
        return false;
    const XReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom), nullptr));
    return owner && owner->owner != XCB_NONE;
}

// A program of the desktop (a window manager, a compositor) on `display`, ended with the object (and, failing
// that, with the test program). Started without the user's session bus and settings folder: it runs on its
// built-in or given settings, and starts nothing on the user's bus.
class DesktopProgram {
public:
    DesktopProgram() = default;
    DesktopProgram(const DesktopProgram&) = delete;
    DesktopProgram& operator=(const DesktopProgram&) = delete;
    ~DesktopProgram() { XvfbServer::endProcess(m_process); }

    // Empty once it owns each selection of `selections` (WM_S0 for a manager, _NET_WM_CM_S0 for a
    // compositor), else why not. `settings`: the session bus and the folder where it keeps its settings.
    QString start(const QString& display, const QString& program, const QStringList& arguments,
                  const std::vector<const char*>& selections,
                  const std::optional<std::pair<QString, QString>>& settings = std::nullopt) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_settings.path());
        // icewm's own settings folder, instead of the one in the user's home.
        environment.insert(QStringLiteral("ICEWM_PRIVCFG"), m_settings.path());
        if (settings) {
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), settings->first);
            environment.insert(QStringLiteral("XDG_CONFIG_HOME"), settings->second);
        }
        environment.remove(QStringLiteral("SESSION_MANAGER"));
        environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, arguments);
        if (!m_process.waitForStarted(10000))
            return program + QStringLiteral(" does not start (scripts/setup.sh installs it): ") +
                   m_process.errorString();
        xcb_connection_t* connection = xcb_connect(display.toLatin1().constData(), nullptr);
        const bool ready = spinUntil(
            [&] {
                return m_process.state() == QProcess::NotRunning ||
                       std::all_of(selections.begin(), selections.end(),
                                   [&](const char* name) { return selectionOwned(connection, name); });
            },
            std::chrono::seconds(20));
        xcb_disconnect(connection);
        if (!ready || m_process.state() == QProcess::NotRunning)
            return program + QStringLiteral(" does not take the screen: ") +
                   QString::fromLocal8Bit(m_process.readAll());
        return {};
    }

    // Its process; 0 when it does not run.
    qint64 processId() const { return m_process.processId(); }

    // Writes `contents` to the file `name` in its settings folder, before it starts; whether it could.
    bool writeSetting(const QString& name, const QByteArray& contents) {
        QFile file(m_settings.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
    }

private:
    QTemporaryDir m_settings;
    QProcess m_process;
};

// Whether `window` holds the property `atom` now.
inline bool hasProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t atom) {
    const XReply<xcb_get_property_reply_t> property(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr));
    return property && property->type != XCB_ATOM_NONE;
}

// Whether the root window of `display` comes to hold the property `name` (a window manager's word, once it
// is ready) within 20 s.
inline bool rootHasProperty(const QString& display, const char* name) {
    xcb_connection_t* connection = xcb_connect(display.toLatin1().constData(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_atom_t atom = atomNamed(connection, name);
    const bool has = spinUntil([&] { return hasProperty(connection, root, atom); }, std::chrono::seconds(20));
    xcb_disconnect(connection);
    return has;
}

// Whether the window manager lists `window` among the windows it handles (_NET_CLIENT_LIST on `root`).
inline bool listedByManager(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window) {
    const XReply<xcb_get_property_reply_t> clients(xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, root, atomNamed(connection, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0,
                         1024),
        nullptr));
    if (!clients)
        return false;
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(clients.get()));
    const int count = xcb_get_property_value_length(clients.get()) / 4;
    return std::find(ids, ids + count, window) != ids + count;
}

// Whether the window manager on `display` comes to handle a window of a client's (lists it among its
// windows, _NET_CLIENT_LIST) within 30 s: a window mapped to find out, and destroyed again. A manager that
// took the screen may still be starting, and drop the window's request to be mapped (openbox does): it is
// asked again until the manager handles it.
inline bool managerHandlesWindows(const QString& display) {
    xcb_connection_t* connection = xcb_connect(display.toLatin1().constData(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t probe = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const bool handled = spinUntil(
        [&] {
            if (listedByManager(connection, screen->root, probe))
                return true;
            const XReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
                connection, xcb_get_window_attributes(connection, probe), nullptr));
            if (attributes && attributes->map_state == XCB_MAP_STATE_UNMAPPED)
                xcb_map_window(connection, probe);
            return false;
        },
        std::chrono::seconds(30));
    xcb_destroy_window(connection, probe);
    xcb_disconnect(connection);
    return handled;
}

// openbox's own settings as its package installs them, with the keyboard following the pointer, written to
// `path`: whether they could be read and written.
inline bool writeOpenboxFollowingThePointer(const QString& path) {
    QFile installed(QStringLiteral("/etc/xdg/openbox/rc.xml"));
    if (!installed.open(QIODevice::ReadOnly))
        return false;
    QByteArray settings = installed.readAll();
    if (!settings.contains("<followMouse>no</followMouse>"))
        return false;
    settings.replace("<followMouse>no</followMouse>", "<followMouse>yes</followMouse>");
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(settings) == settings.size();
}

// The window manager runCurrentTestOnXServer started beside the test, stopped and let go on again, as a
// manager held up on a busy machine is: what it is to do meanwhile waits. Let go with the object.
class StoppedWindowManager {
public:
    StoppedWindowManager() {
        m_pid = qEnvironmentVariableIntValue("VANTOR_TEST_MANAGER_PID");
        if (m_pid > 0 && ::kill(m_pid, SIGSTOP) != 0)
            m_pid = 0;
    }
    StoppedWindowManager(const StoppedWindowManager&) = delete;
    StoppedWindowManager& operator=(const StoppedWindowManager&) = delete;
    ~StoppedWindowManager() { goOn(); }

    // Whether a manager runs, and was stopped: once the kernel has stopped it (a signal reaches a busy
    // process a while after it was sent, and a manager that runs on meanwhile handles what came), 10 s at
    // most.
    bool stopped() const {
        if (m_pid <= 0)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // pid (name) state ...: the state follows the name's closing parenthesis.
            QFile stat(QStringLiteral("/proc/%1/stat").arg(m_pid));
            if (!stat.open(QIODevice::ReadOnly))
                return false;
            const QByteArray line = stat.readAll();
            const qsizetype name = line.lastIndexOf(')');
            if (name >= 0 && line.size() > name + 2 && (line[name + 2] == 'T' || line[name + 2] == 't'))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void goOn() {
        if (m_pid > 0)
            ::kill(std::exchange(m_pid, 0), SIGCONT);
    }

private:
    pid_t m_pid = 0;
};

// picom's settings for `compositor`: the example configuration of its Debian package, without the vsync
// that Xvfb cannot give and without its fade of a window that maps or unmaps, or its defaults (no file at
// all). The example is written to `folder`.
inline QStringList picomArguments(Compositor compositor, const QString& folder) {
    if (compositor != Compositor::picomExample) {
        QStringList arguments{QStringLiteral("--config"), QStringLiteral("/dev/null")};
        if (compositor == Compositor::picomDefaultsGl)
            arguments << QStringLiteral("--backend") << QStringLiteral("glx");
        return arguments;
    }
    QFile example(QStringLiteral("/usr/share/doc/picom/examples/picom.sample.conf"));
    QByteArray settings;
    if (example.open(QIODevice::ReadOnly)) {
        settings = example.readAll();
    } else {
        // Where the package's documentation was left out of the system, the example's settings that bear on
        // a popup: shadows, fading, and inactive windows dimmed.
        settings = "shadow = true; shadow-radius = 7; shadow-offset-x = -7; shadow-offset-y = -7;\n"
                   "fading = true; fade-in-step = 0.03; fade-out-step = 0.03;\n"
                   "inactive-opacity = 0.8; frame-opacity = 0.7; backend = \"xrender\";\n"
                   "mark-wmwin-focused = true; mark-ovredir-focused = true; use-damage = true;\n"
                   "wintypes: { tooltip = { fade = true; shadow = true; opacity = 0.75; focus = true; };\n"
                   "  dock = { shadow = false; }; popup_menu = { opacity = 0.8; };\n"
                   "  dropdown_menu = { opacity = 0.8; }; };\n";
    }
    settings.replace("vsync = true;", "vsync = false;");
    // The compositor's own fade of a window as it maps and unmaps blends what the app drew with the desktop,
    // which a test that compares pictures with the app's frames cannot follow; its other fades stay. A
    // window that bypasses the manager, as menus and the popup do, it fades as it maps and unmaps whatever
    // the first setting says.
    settings += "\nno-fading-openclose = true;\nfade-exclude = [ \"override_redirect = true\" ];\n";
    const QString path = folder + QStringLiteral("/picom.conf");
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(settings);
    return {QStringLiteral("--config"), path};
}

// For a test whose Qt draws offscreen in this program: runs the current test again in a child process of it,
// on an X server of its own with one screen of `size` and what `setup` asks for beside it, and fails with the
// child. In the child, where Qt's platform is xcb, the test does its work.
inline void runCurrentTestOnXServer(QSize size, XServerSetup setup = {}) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString name =
        QString::fromLatin1(test->test_suite_name()) + QLatin1Char('.') + QString::fromLatin1(test->name());
    XvfbServer xvfb;
    const QString failure = xvfb.start(size);
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    // Its mode lasts as long as the connection that made it: until the test is over.
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> resized(
        setup.screenAtStart ? xcb_connect(xvfb.display().toLatin1().constData(), nullptr) : nullptr,
        [](xcb_connection_t* connection) {
            if (connection)
                xcb_disconnect(connection);
        });
    if (setup.screenAtStart) {
        const std::string refused = resizeScreen(resized.get(), *setup.screenAtStart);
        ASSERT_TRUE(refused.empty()) << refused;
    }
    // Monitors stay after the connection that made them.
    if (!setup.monitors.empty()) {
        xcb_connection_t* connection = xcb_connect(xvfb.display().toLatin1().constData(), nullptr);
        const std::string refused = setMonitors(connection, setup.monitors);
        xcb_disconnect(connection);
        ASSERT_TRUE(refused.empty()) << refused;
    }
    // xfwm4 reads its settings from xfconf's daemon, which a session bus starts: a bus of its own that can
    // start that daemon and no other service of the machine, keeping what it is told in a folder of its own,
    // so that it runs on its defaults whatever the machine's user set (without a bus it would start one tied
    // to the display, which would outlive the test). A test changes them with xfconf-query on the bus that
    // VANTOR_TEST_SETTINGS_BUS names in its environment.
    // (The folder is removed after the bus has stopped and xfconfd has saved into it as it ends.)
    QTemporaryDir settingsHome;
    PrivateDBusDaemon settingsBus;
    std::optional<std::pair<QString, QString>> managerSettings;
    if (setup.manager == WindowManager::xfwm4) {
        const QString busRefused =
            settingsBus.start({QStringLiteral("org.xfce.Xfconf")}, settingsHome.path());
        ASSERT_TRUE(busRefused.isEmpty()) << busRefused.toStdString();
        managerSettings.emplace(settingsBus.address(), settingsHome.path());
    }
    DesktopProgram manager;
    QTemporaryDir managerFolder;
    QString refused;
    if (setup.manager == WindowManager::xfwm4) {
        const bool composited = setup.compositor == Compositor::xfwm4;
        refused = manager.start(
            xvfb.display(), QStringLiteral("xfwm4"),
            {composited ? QStringLiteral("--compositor=on") : QStringLiteral("--compositor=off"),
             QStringLiteral("--sm-client-disable")},
            composited ? std::vector{"WM_S0", "_NET_WM_CM_S0"} : std::vector{"WM_S0"}, managerSettings);
    } else if (setup.manager == WindowManager::openbox) {
        refused = manager.start(xvfb.display(), QStringLiteral("openbox"), {QStringLiteral("--sm-disable")},
                                {"WM_S0"});
    } else if (setup.manager == WindowManager::openboxFollowingThePointer) {
        const QString settingsFile = managerFolder.filePath(QStringLiteral("rc.xml"));
        ASSERT_TRUE(writeOpenboxFollowingThePointer(settingsFile)) << "no openbox settings to start from";
        refused = manager.start(
            xvfb.display(), QStringLiteral("openbox"),
            {QStringLiteral("--sm-disable"), QStringLiteral("--config-file"), settingsFile}, {"WM_S0"});
    } else if (setup.manager == WindowManager::icewm) {
        refused = manager.start(xvfb.display(), QStringLiteral("icewm"), {}, {"WM_S0"});
    } else if (setup.manager == WindowManager::icewmFollowingThePointer) {
        ASSERT_TRUE(manager.writeSetting(QStringLiteral("focus_mode"), "FocusMode=2\n"));
        refused = manager.start(xvfb.display(), QStringLiteral("icewm"), {}, {"WM_S0"});
    } else if (setup.manager == WindowManager::i3) {
        // Its defaults, but for the font it needs named and Alt+Tab, which moves the keyboard to the window
        // beside (to the left, else round to the right); no bar of its own, and no wizard that asks for a
        // settings file.
        const QString settingsFile = managerFolder.filePath(QStringLiteral("i3.conf"));
        QFile file(settingsFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) &&
                    file.write("# i3 config file (v4)\nfont pango:monospace 8\n"
                               "bindsym Mod1+Tab focus left\n") > 0);
        file.close();
        refused = manager.start(xvfb.display(), QStringLiteral("i3"), {QStringLiteral("-c"), settingsFile},
                                {"WM_S0"});
    }
    ASSERT_TRUE(refused.isEmpty()) << refused.toStdString();
    // A manager takes the screen before it is ready to handle windows, a while before on a busy machine: a
    // test starts once it handles one.
    if (setup.manager != WindowManager::none) {
        ASSERT_TRUE(managerHandlesWindows(xvfb.display())) << "the window manager never handled a window";
    }
    // xfwm4's last step as it starts, a while after it took the screen, puts the keyboard on a window of its
    // own and names no window active: a test starts once it did, as the user's desktop has long before.
    if (setup.manager == WindowManager::xfwm4) {
        ASSERT_TRUE(rootHasProperty(xvfb.display(), "_NET_ACTIVE_WINDOW")) << "xfwm4 never finished starting";
    }
    ASSERT_TRUE(setup.compositor != Compositor::xfwm4 || setup.manager == WindowManager::xfwm4);
    DesktopProgram compositor;
    QTemporaryDir settings;
    if (setup.compositor != Compositor::none && setup.compositor != Compositor::xfwm4) {
        refused = compositor.start(xvfb.display(), QStringLiteral("picom"),
                                   picomArguments(setup.compositor, settings.path()), {"_NET_WM_CM_S0"});
        ASSERT_TRUE(refused.isEmpty()) << refused.toStdString();
    }
    if (setup.beforeApp) {
        ASSERT_NO_FATAL_FAILURE(setup.beforeApp(xvfb.display()));
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), xvfb.display());
    if (managerSettings)
        environment.insert(QStringLiteral("VANTOR_TEST_SETTINGS_BUS"), managerSettings->first);
    if (manager.processId() > 0)
        environment.insert(QStringLiteral("VANTOR_TEST_MANAGER_PID"), QString::number(manager.processId()));
    if (setup.scale > 0)
        environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(setup.scale));
    if (setup.renderLoop)
        environment.insert(QStringLiteral("QSG_RENDER_LOOP"), QString::fromLatin1(setup.renderLoop));
    else
        environment.remove(QStringLiteral("QSG_RENDER_LOOP"));
    // Drawn on the GUI thread, without GL on the server: a test can read each frame back as it is swapped.
    if (setup.softwareRenderer) {
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    } else {
        environment.remove(QStringLiteral("QT_QUICK_BACKEND"));
        // The system's OpenGL driver, which Qt's default backend loads, leaves allocations behind in a
        // library it unloads at exit, which the leak checker can neither name nor be told to pass over: a
        // child on the default backend is not checked for leaks (those on the software renderer are).
        if (environment.contains(QStringLiteral("ASAN_OPTIONS")))
            environment.insert(QStringLiteral("ASAN_OPTIONS"),
                               environment.value(QStringLiteral("ASAN_OPTIONS")) +
                                   QStringLiteral(":detect_leaks=0"));
    }
    // The test on the server ends itself (and what it started) a while before this program would, so that
    // what it printed comes with the failure.
    const int timeLimit = qEnvironmentVariableIntValue("VANTOR_TEST_TIMEOUT"); // s; 0 when none
    const bool limited = timeLimit > 30;
    if (limited)
        environment.insert(QStringLiteral("VANTOR_TEST_TIMEOUT"), QString::number(timeLimit - 20));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + name});
    ASSERT_TRUE(child.waitForStarted(10000)) << child.errorString().toStdString();
    const bool finished = child.waitForFinished(limited ? (timeLimit - 15) * 1000 : 90000);
    const QByteArray output = child.readAll();
    ASSERT_TRUE(finished) << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
}

// The test's own connection to the server, playing the parts of the desktop the app meets.
class FakeXDesktop {
public:
    // A press or release of the pointer's button on one of the test's windows (root coordinates).
    using ButtonHandler = std::function<void(xcb_window_t window, bool pressed, QPoint at)>;

    explicit FakeXDesktop(const QString& display) {
        m_connection = xcb_connect(display.toLatin1().constData(), nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    FakeXDesktop(const FakeXDesktop&) = delete;
    FakeXDesktop& operator=(const FakeXDesktop&) = delete;
    ~FakeXDesktop() { xcb_disconnect(m_connection); }

    bool isConnected() const { return m_root != XCB_NONE && !xcb_connection_has_error(m_connection); }
    xcb_window_t root() const { return m_root; }

    void onButton(ButtonHandler handler) { m_onButton = std::move(handler); }

    // A mapped window that reports the pointer's buttons to onButton(); a dock (the desktop's bar) or an
    // ordinary application window.
    xcb_window_t createWindow(const QRect& rect, bool dock) {
        const xcb_window_t window = makeWindow(rect, dock);
        xcb_map_window(m_connection, window);
        sync();
        return window;
    }
    // Another application's menu, which bypasses the window manager as the panel does, and reports the
    // pointer's buttons to onButton(): mapped above every window there is.
    xcb_window_t createMenu(const QRect& rect) {
        const xcb_window_t window = makeWindow(rect, false);
        const uint32_t bypass = 1;
        xcb_change_window_attributes(m_connection, window, XCB_CW_OVERRIDE_REDIRECT, &bypass);
        xcb_map_window(m_connection, window);
        sync();
        return window;
    }

    // The colour of the desktop's picture at (x, y): every row and column differ, in hues far from any grey,
    // so that no part of it is taken for a panel's outline, and no panel's pixels for it.
    static uint32_t wallpaperPixel(int x, int y) {
        const uint32_t red = 160 + uint32_t((x * 3 + y) % 96);
        const uint32_t green = uint32_t((y * 5 + x) % 120);
        const uint32_t blue = 20 + uint32_t((y * 7 + x * 2) % 60);
        return red << 16 | green << 8 | blue;
    }

    // The desktop's picture, as a desktop sets its wallpaper: the root window's background, which the server
    // paints wherever the desktop shows, and the pixmap a compositor draws the desktop from.
    void setWallpaper() {
        const xcb_pixmap_t pixmap = paintedPixmap(QRect(QPoint(), rootSizeNow(m_connection)), wallpaperPixel);
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_BACK_PIXMAP, &pixmap);
        for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_root, atom(name), XCB_ATOM_PIXMAP, 32,
                                1, &pixmap);
        xcb_clear_area(m_connection, 0, m_root, 0, 0, 0, 0);
        sync();
    }

    // A bar of the desktop at the top or bottom edge of the screen (a dock) that keeps other windows off its
    // part of the screen: a real window manager takes that part out of the free area it publishes. Its struts
    // count from the root's edge, or from the row `edge` where the bar counts them from its monitor's edge
    // instead, as xfce4-panel does on a monitor that ends above the root's bottom.
    xcb_window_t createBar(const QRect& rect, bool top, std::optional<int> edge = std::nullopt) {
        const xcb_window_t bar = makeWindow(rect, true);
        setStruts(bar, rect, top, edge);
        xcb_map_window(m_connection, bar);
        sync();
        return bar;
    }

    // Moves a bar of createBar() to `rect`, at the top or the bottom edge, as a bar does when the screen
    // changes: it asks for its new geometry and keeps its new part of the screen by its struts.
    void moveBar(xcb_window_t bar, const QRect& rect, bool top) {
        const uint32_t geometry[] = {uint32_t(rect.x()), uint32_t(rect.y()), uint32_t(rect.width()),
                                     uint32_t(rect.height())};
        xcb_configure_window(m_connection, bar,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             geometry);
        placeAsAsked(m_connection, bar, rect);
        setStruts(bar, rect, top);
        sync();
    }

    // Gives the screen the size `size` through RandR, as resizeScreen() does, for as long as this connection
    // lasts.
    std::string resizeScreen(QSize size) { return VantorTest::resizeScreen(m_connection, size); }

    // The free area, as a window manager publishes it for the desktop's panels.
    void setWorkArea(const QRect& area) {
        const uint32_t values[] = {uint32_t(area.x()), uint32_t(area.y()), uint32_t(area.width()),
                                   uint32_t(area.height())};
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_root, atom("_NET_WORKAREA"),
                            XCB_ATOM_CARDINAL, 32, 4, values);
        sync();
    }

    // The free area a window manager published (_NET_WORKAREA), for the first of its desktops; none before it
    // published one.
    std::optional<QRect> workArea() {
        const XReply<xcb_get_property_reply_t> area(xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, 0, m_root, atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL, 0, 4),
            nullptr));
        if (!area || area->format != 32 || xcb_get_property_value_length(area.get()) < 16)
            return std::nullopt;
        const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(area.get()));
        return QRect(int(values[0]), int(values[1]), int(values[2]), int(values[3]));
    }

    // Claims the selection a compositing manager owns, so that clients draw their shadows; and gives it up,
    // as a compositor that stops does.
    void claimCompositor() {
        m_compositor = xcb_generate_id(m_connection);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_compositor, m_root, -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
        xcb_set_selection_owner(m_connection, m_compositor, atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
        sync();
    }
    void releaseCompositor() {
        if (m_compositor == XCB_NONE)
            return;
        xcb_destroy_window(m_connection, std::exchange(m_compositor, XCB_NONE));
        sync();
    }

    void focus(xcb_window_t window) {
        xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        xcb_flush(m_connection);
    }

    // Moves the pointer to `at` and presses and releases its left button there, as the user's hand would.
    void click(QPoint at) {
        moveTo(at);
        press();
        release();
        sync();
    }

    // The user's hand one step at a time: sent, and carried out by the server in their order; sync() waits
    // until it has carried them out, and so sent their events.
    void moveTo(QPoint at) {
        xcb_test_fake_input(m_connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, int16_t(at.x()),
                            int16_t(at.y()), 0);
    }
    void press() {
        xcb_test_fake_input(m_connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    void release() {
        xcb_test_fake_input(m_connection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }

    // Any of the pointer's buttons, by the number the device reports: the button maps below turn it into the
    // button that applications see.
    void press(uint8_t button) {
        xcb_test_fake_input(m_connection, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    void release(uint8_t button) {
        xcb_test_fake_input(m_connection, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    // Swaps the first and third buttons for a left hand, in the core pointer's map (`xmodmap -e 'pointer =
    // 3 2 1'`), which the server applies after each device's own. Whether the server took the map.
    bool swapCoreButtons() {
        const XReply<xcb_get_pointer_mapping_reply_t> current(
            xcb_get_pointer_mapping_reply(m_connection, xcb_get_pointer_mapping(m_connection), nullptr));
        if (!current || current->map_len < 3)
            return false;
        uint8_t* map = xcb_get_pointer_mapping_map(current.get());
        std::swap(map[0], map[2]);
        const XReply<xcb_set_pointer_mapping_reply_t> set(xcb_set_pointer_mapping_reply(
            m_connection, xcb_set_pointer_mapping(m_connection, current->map_len, map), nullptr));
        return set && set->status == XCB_MAPPING_STATUS_SUCCESS;
    }
    // The same in the own map of the device that XTest presses through (`xinput set-button-map`).
    bool swapXTestPointerButtons() {
        std::free(xcb_input_xi_query_version_reply(m_connection,
                                                   xcb_input_xi_query_version(m_connection, 2, 2), nullptr));
        const XReply<xcb_input_xi_query_device_reply_t> devices(xcb_input_xi_query_device_reply(
            m_connection, xcb_input_xi_query_device(m_connection, XCB_INPUT_DEVICE_ALL), nullptr));
        if (!devices)
            return false;
        for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem;
             xcb_input_xi_device_info_next(&it)) {
            const QByteArray name(xcb_input_xi_device_info_name(it.data), it.data->name_len);
            if (it.data->type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER || !name.contains("XTEST"))
                continue;
            const auto device = uint8_t(it.data->deviceid);
            const XReply<xcb_input_get_device_button_mapping_reply_t> current(
                xcb_input_get_device_button_mapping_reply(
                    m_connection, xcb_input_get_device_button_mapping(m_connection, device), nullptr));
            if (!current || current->map_size < 3)
                return false;
            uint8_t* map = xcb_input_get_device_button_mapping_map(current.get());
            std::swap(map[0], map[2]);
            const XReply<xcb_input_set_device_button_mapping_reply_t> set(
                xcb_input_set_device_button_mapping_reply(
                    m_connection,
                    xcb_input_set_device_button_mapping(m_connection, device, current->map_size, map),
                    nullptr));
            return set && set->status == XCB_MAPPING_STATUS_SUCCESS;
        }
        return false;
    }

    // Presses and releases the key that types `keysym` (XK_Tab, ...) and waits until the server sent both.
    void typeKey(xcb_keysym_t keysym) {
        const xcb_keycode_t key = keycodeOf(keysym);
        xcb_test_fake_input(m_connection, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_connection, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

    // A key that types `keysym` goes down or up, as the user's hand does (Alt held for Alt+Tab, say).
    void keyDown(xcb_keysym_t keysym) {
        xcb_test_fake_input(m_connection, XCB_KEY_PRESS, keycodeOf(keysym), XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                            0);
        sync();
    }
    void keyUp(xcb_keysym_t keysym) {
        xcb_test_fake_input(m_connection, XCB_KEY_RELEASE, keycodeOf(keysym), XCB_CURRENT_TIME, XCB_NONE, 0,
                            0, 0);
        sync();
    }

    // Grabs the keyboard for another program, as a global shortcut held or an input method's switcher does:
    // keys come to it, wherever the focus is. Whether the server let it.
    bool grabKeyboard() {
        const XReply<xcb_grab_keyboard_reply_t> grab(
            xcb_grab_keyboard_reply(m_connection,
                                    xcb_grab_keyboard(m_connection, 0, m_root, XCB_CURRENT_TIME,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                    nullptr));
        return grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
    }
    void ungrabKeyboard() {
        xcb_ungrab_keyboard(m_connection, XCB_CURRENT_TIME);
        sync();
    }

    // Hears, from now on, when `window` (another client's too) gets or loses the keyboard: heard().focusIns
    // and focusOuts count the changes that moved it, not those of grabs.
    void watchFocus(xcb_window_t window) {
        // Beside what this connection hears of it already.
        const XReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
        const uint32_t mask = (attributes ? attributes->your_event_mask : 0u) | XCB_EVENT_MASK_FOCUS_CHANGE;
        xcb_change_window_attributes(m_connection, window, XCB_CW_EVENT_MASK, &mask);
        sync();
    }

    // Waits until the server has carried out every request sent so far.
    void sync() { waitForServer(m_connection); }

    // What one of the test's windows heard from the user, so far.
    struct Heard {
        int enters = 0;    // the pointer came in
        int presses = 0;   // a button went down on it
        int releases = 0;  // and up again
        int keys = 0;      // a key went down while it had the keyboard
        int focusIns = 0;  // it got the keyboard (where watchFocus() asked)
        int focusOuts = 0; // it lost it
        int grabs = 0;     // a grab of the keyboard took it while it had it
        int ungrabs = 0;   // and gave it back
        QPoint lastEnter;
        QPoint lastPress;
    };
    // Reads the events that arrived: hands the buttons to onButton(), and notes what each window heard.
    void pump() {
        while (true) {
            const XReply<xcb_generic_event_t> event(xcb_poll_for_event(m_connection));
            if (!event)
                return;
            take(event.get());
        }
    }
    // The server's time now, as the events of a user's action now carry it: it changes a property of a window
    // of its own and reads the time from the notice.
    xcb_timestamp_t serverTime() {
        if (m_clock == XCB_NONE) {
            m_clock = xcb_generate_id(m_connection);
            const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_create_window(m_connection, 0, m_clock, m_root, -10, -10, 1, 1, 0,
                              XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        }
        xcb_change_property(m_connection, XCB_PROP_MODE_APPEND, m_clock, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            0, nullptr);
        xcb_flush(m_connection);
        while (true) {
            const XReply<xcb_generic_event_t> event(xcb_wait_for_event(m_connection));
            if (!event)
                return XCB_CURRENT_TIME;
            const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
            if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && property->window == m_clock)
                return property->time;
            take(event.get());
        }
    }

private:
    void take(const xcb_generic_event_t* event) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
            const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event);
            const QPoint at(button->root_x, button->root_y);
            if (type == XCB_BUTTON_PRESS) {
                ++m_heard[button->event].presses;
                m_heard[button->event].lastPress = at;
            } else {
                ++m_heard[button->event].releases;
            }
            if (m_onButton)
                m_onButton(button->event, type == XCB_BUTTON_PRESS, at);
        } else if (type == XCB_ENTER_NOTIFY) {
            const auto* enter = reinterpret_cast<const xcb_enter_notify_event_t*>(event);
            if (enter->mode == XCB_NOTIFY_MODE_NORMAL) {
                ++m_heard[enter->event].enters;
                m_heard[enter->event].lastEnter = QPoint(enter->root_x, enter->root_y);
            }
        } else if (type == XCB_KEY_PRESS) {
            ++m_heard[reinterpret_cast<const xcb_key_press_event_t*>(event)->event].keys;
        } else if (type == XCB_FOCUS_IN || type == XCB_FOCUS_OUT) {
            const auto* focus = reinterpret_cast<const xcb_focus_in_event_t*>(event);
            const bool moved =
                focus->mode == XCB_NOTIFY_MODE_NORMAL || focus->mode == XCB_NOTIFY_MODE_WHILE_GRABBED;
            if (moved && focus->detail != XCB_NOTIFY_DETAIL_POINTER &&
                focus->detail != XCB_NOTIFY_DETAIL_INFERIOR)
                ++(type == XCB_FOCUS_IN ? m_heard[focus->event].focusIns : m_heard[focus->event].focusOuts);
            if (type == XCB_FOCUS_OUT && focus->mode == XCB_NOTIFY_MODE_GRAB)
                ++m_heard[focus->event].grabs;
            if (type == XCB_FOCUS_IN && focus->mode == XCB_NOTIFY_MODE_UNGRAB)
                ++m_heard[focus->event].ungrabs;
        }
    }

public:
    Heard heard(xcb_window_t window) {
        pump();
        return m_heard[window];
    }

    // An application's window that hears the pointer come in, its presses and, where it takes the keyboard
    // (`takesKeyboard`), its keys; its picture is `pixel` of the screen's pixels it covers (far from any
    // grey, as the wallpaper is), without the window manager's decorations (whose colours change as the focus
    // moves). Mapped once the server has it.
    xcb_window_t createAppWindow(const QRect& rect, uint32_t (*pixel)(int x, int y), bool takesKeyboard) {
        const xcb_window_t window = xcb_generate_id(m_connection);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const xcb_pixmap_t picture = paintedPixmap(rect, pixel);
        const uint32_t values[] = {picture, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                                XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_KEY_PRESS};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, m_root, int16_t(rect.x()),
                          int16_t(rect.y()), uint16_t(rect.width()), uint16_t(rect.height()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK, values);
        placeAsAsked(m_connection, window, rect);
        // flags (InputHint), input.
        const uint32_t wmHints[9] = {1, takesKeyboard ? 1u : 0u};
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS,
                            32, 9, wmHints);
        // flags (MWM_HINTS_DECORATIONS), functions, decorations: none.
        const uint32_t motif[5] = {2, 0, 0, 0, 0};
        const xcb_atom_t motifHints = atom("_MOTIF_WM_HINTS");
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, motifHints, motifHints, 32, 5,
                            motif);
        xcb_map_window(m_connection, window);
        sync();
        return window;
    }

    // Whether `window` shows: mapped, and so are the windows it lies in (a manager's frame, where one runs).
    bool viewable(xcb_window_t window) {
        const XReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    // Where `window` lies on the screen, in the root's pixels, wherever a manager put it; none once it is
    // gone.
    std::optional<QRect> rootGeometry(xcb_window_t window) {
        const XReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
        const XReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
            m_connection, xcb_translate_coordinates(m_connection, window, m_root, 0, 0), nullptr));
        if (!geometry || !origin)
            return std::nullopt;
        return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    }

    void destroyWindow(xcb_window_t window) {
        xcb_destroy_window(m_connection, window);
        sync();
    }

    // Hides `window`, as an application withdraws a window it keeps (a notification that goes, to come back),
    // and shows it again.
    void withdrawWindow(xcb_window_t window) {
        xcb_unmap_window(m_connection, window);
        // The notice the window manager waits for, should the window not show yet.
        xcb_unmap_notify_event_t notice{};
        notice.response_type = XCB_UNMAP_NOTIFY;
        notice.event = m_root;
        notice.window = window;
        xcb_send_event(m_connection, 0, m_root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&notice));
        sync();
    }
    void mapWindow(xcb_window_t window) {
        xcb_map_window(m_connection, window);
        sync();
    }

    // Whether the window manager lists `window` among those it handles (_NET_CLIENT_LIST).
    bool managed(xcb_window_t window) { return listedByManager(m_connection, m_root, window); }

    // The deepest window at `at` that would take the pointer there, as the server finds it for the pointer's
    // events (through the windows' input shapes); the root where none is.
    xcb_window_t deepestWindowAt(QPoint at) {
        xcb_window_t window = m_root;
        for (int depth = 0; depth < 16; ++depth) {
            const XReply<xcb_translate_coordinates_reply_t> under(xcb_translate_coordinates_reply(
                m_connection,
                xcb_translate_coordinates(m_connection, m_root, window, int16_t(at.x()), int16_t(at.y())),
                nullptr));
            if (!under || under->child == XCB_NONE)
                break;
            window = under->child;
        }
        return window;
    }

    // The window that has the keyboard.
    xcb_window_t keyboardFocus() {
        const XReply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        return focus ? focus->focus : xcb_window_t(XCB_NONE);
    }

    // Whether the window manager has handled what it was told before now (a window that closed, and the
    // keyboard it handed on then): it answers, in turn with all that came before, a request for the frame it
    // would give a window it does not handle (_NET_REQUEST_FRAME_EXTENTS), by setting _NET_FRAME_EXTENTS on
    // it. False where it does not answer within 10 s.
    bool managerCaughtUp() {
        const xcb_window_t probe = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, probe, m_root, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        askManager(probe, "_NET_REQUEST_FRAME_EXTENTS", {});
        const xcb_atom_t extents = atom("_NET_FRAME_EXTENTS");
        const bool answered = VantorTest::spinUntil([&] { return hasProperty(m_connection, probe, extents); },
                                                    std::chrono::seconds(10));
        xcb_destroy_window(m_connection, probe);
        sync();
        return answered;
    }

    // Asks the window manager to give `window` the keyboard, as a task list or Alt+Tab does.
    void activate(xcb_window_t window) {
        // Asked for by a pager (the manager does as told), stamped as the user's key or click that asks for
        // it: a manager hands a time it has seen on to the focus it sets, and the server drops a focus older
        // than the last one set.
        askManager(window, "_NET_ACTIVE_WINDOW", {2, serverTime()});
    }

    // The geometry of the window that process `pid` shows (mapped, at the top level), if it shows one.
    std::optional<QRect> shownWindowOf(qint64 pid) {
        const xcb_window_t window = shownWindowIdOf(pid);
        if (window == XCB_NONE)
            return std::nullopt;
        const XReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
        if (!geometry)
            return std::nullopt;
        return QRect(geometry->x, geometry->y, geometry->width, geometry->height);
    }

    // The window at the top level that the pointer is in, as the server finds it for the pointer's events
    // (through the windows' input shapes); none over the bare desktop.
    xcb_window_t windowUnderPointer() {
        const XReply<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(m_connection, xcb_query_pointer(m_connection, m_root), nullptr));
        return pointer ? pointer->child : xcb_window_t(XCB_NONE);
    }

    // Whether the keyboard focus is on the window that process `pid` shows.
    bool focusIsOnWindowOf(qint64 pid) {
        const xcb_window_t window = shownWindowIdOf(pid);
        const XReply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        return window != XCB_NONE && focus && focus->focus == window;
    }

    // The window that process `pid` shows (mapped, at the top level, not shaped to nothing); none if it shows
    // none.
    xcb_window_t shownWindowIdOf(qint64 pid) {
        pump();
        const XReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr));
        if (!tree)
            return XCB_NONE;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            const XReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
                m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr));
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            const XReply<xcb_get_property_reply_t> owner(xcb_get_property_reply(
                m_connection,
                xcb_get_property(m_connection, 0, children[i], atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1),
                nullptr));
            if (!owner || xcb_get_property_value_length(owner.get()) != 4 ||
                *static_cast<const uint32_t*>(xcb_get_property_value(owner.get())) != uint32_t(pid))
                continue;
            const XReply<xcb_shape_query_extents_reply_t> shape(xcb_shape_query_extents_reply(
                m_connection, xcb_shape_query_extents(m_connection, children[i]), nullptr));
            if (!shape || !shape->bounding_shaped ||
                (shape->bounding_shape_extents_width > 0 && shape->bounding_shape_extents_height > 0))
                return children[i];
        }
        return XCB_NONE;
    }

private:
    // A pixmap of `rect`'s size painted with `pixel` of the screen's pixels it stands for.
    xcb_pixmap_t paintedPixmap(const QRect& rect, uint32_t (*pixel)(int x, int y)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const xcb_pixmap_t pixmap = xcb_generate_id(m_connection);
        xcb_create_pixmap(m_connection, screen->root_depth, pixmap, m_root, uint16_t(rect.width()),
                          uint16_t(rect.height()));
        const xcb_gcontext_t gc = xcb_generate_id(m_connection);
        xcb_create_gc(m_connection, gc, pixmap, 0, nullptr);
        // A band of rows per request, well below the server's request size.
        const int band = 64;
        std::vector<uint32_t> pixels(size_t(rect.width()) * band);
        for (int top = 0; top < rect.height(); top += band) {
            const int rows = std::min(band, rect.height() - top);
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < rect.width(); ++x)
                    pixels[size_t(y) * rect.width() + x] = pixel(rect.x() + x, rect.y() + top + y);
            }
            xcb_put_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, uint16_t(rect.width()),
                          uint16_t(rows), 0, int16_t(top), 0, screen->root_depth,
                          uint32_t(size_t(rect.width()) * rows * 4),
                          reinterpret_cast<const uint8_t*>(pixels.data()));
        }
        xcb_free_gc(m_connection, gc);
        return pixmap;
    }

    // The window createWindow() shows, not mapped yet.
    xcb_window_t makeWindow(const QRect& rect, bool dock) {
        const xcb_window_t window = xcb_generate_id(m_connection);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const uint32_t values[] = {dock ? screen->black_pixel : screen->white_pixel,
                                   XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, m_root, int16_t(rect.x()),
                          int16_t(rect.y()), uint16_t(rect.width()), uint16_t(rect.height()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        placeAsAsked(m_connection, window, rect);
        if (dock) {
            const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_DOCK");
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"),
                                XCB_ATOM_ATOM, 32, 1, &type);
        }
        return window;
    }

    xcb_atom_t atom(const char* name) { return atomNamed(m_connection, name); }

    // Sends the window manager the request `type` about `window`, with `data`: a client message to the root,
    // as EWMH requests go.
    void askManager(xcb_window_t window, const char* type, std::initializer_list<uint32_t> data) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom(type);
        std::copy(data.begin(), data.end(), message.data.data32);
        xcb_send_event(m_connection, 0, m_root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&message));
        sync();
    }

    // A bar's struts for its part of the screen, `rect` at the top or the bottom edge, against the root's
    // size now, or from the row `edge`.
    void setStruts(xcb_window_t bar, const QRect& rect, bool top, std::optional<int> edge = std::nullopt) {
        const int from = edge ? *edge : top ? 0 : rootSizeNow(m_connection).height();
        // left, right, top, bottom, then where each runs along its edge.
        uint32_t strut[12] = {};
        strut[top ? 2 : 3] = uint32_t(top ? rect.y() + rect.height() - from : from - rect.y());
        strut[top ? 8 : 10] = uint32_t(rect.x());
        strut[top ? 9 : 11] = uint32_t(rect.x() + rect.width() - 1);
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, bar, atom("_NET_WM_STRUT_PARTIAL"),
                            XCB_ATOM_CARDINAL, 32, 12, strut);
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, bar, atom("_NET_WM_STRUT"),
                            XCB_ATOM_CARDINAL, 32, 4, strut);
    }

    // The first key of the server's keyboard map that types `keysym`; 0 if none does.
    xcb_keycode_t keycodeOf(xcb_keysym_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        const XReply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, uint8_t(count)),
            nullptr));
        if (!mapping)
            return 0;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
        const int perKey = mapping->keysyms_per_keycode;
        for (int i = 0; i < count * perKey; ++i) {
            if (keysyms[i] == keysym)
                return xcb_keycode_t(setup->min_keycode + i / perKey);
        }
        return 0;
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = XCB_NONE;
    xcb_window_t m_compositor = XCB_NONE;
    ButtonHandler m_onButton;
    std::map<xcb_window_t, Heard> m_heard;
    xcb_window_t m_clock = XCB_NONE; // a window of its own whose property changes tell the server's time
};

} // namespace VantorTest
