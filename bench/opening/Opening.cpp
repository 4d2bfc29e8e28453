// An opening of the panel by its tray icon beside as many other windows as a desktop has (see
// bench/opening.py): from the icon's click to the swap of the first frame that draws the card, with 5, 100
// and 400 windows at the top level, each with windows nested in it as an application's have (four, each with
// three more: 17 windows a window). The app runs in its tray on the X server in $DISPLAY, as the desktop the
// script started it on has it; the windows are another client's, made and destroyed round by round in an
// order shuffled anew each round, so that each count sees the same load.
//
// Beside each count it times what the X server alone takes to show a bare window that bypasses the manager,
// as large as the panel's, above those windows: the part of an opening no popup can avoid, which grows with
// the windows (a window manager's frames multiply them).
//
// Started with --managed, it waits for the window manager the script started to take the screen. Prints one
// line a round: the median opening in milliseconds for 5, 100 and 400 windows, then the bare window's.

#include "VantorMac/App/AppLifecycle.h"
#include "VantorMac/App/TrayController.h"
#include "VantorMac/Popup/PanelWindow.h"

#include <QCursor>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QRect>
#include <QTimer>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::array<int, 3> counts{5, 100, 400};
// Openings a count gets in a round, of which the median counts.
constexpr int openings = 5;
// Windows in a window at the top level, and in each of those.
constexpr int children = 4;
constexpr int grandchildren = 3;

// Runs the event loop until `done` holds, for `limit` at most; whether it held.
template <typename Condition> bool spinUntil(Condition done, std::chrono::milliseconds limit) {
    QElapsedTimer since;
    since.start();
    while (!done()) {
        if (since.elapsed() > limit.count())
            return false;
        QEventLoop loop;
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Runs the event loop for `length`, as an app idles between a desktop's changes and the user's next click.
void idle(std::chrono::milliseconds length) {
    QEventLoop loop;
    QTimer::singleShot(length, &loop, &QEventLoop::quit);
    loop.exec();
}

// Another client's windows: `count` at the top level, each with its nested windows, mapped as an
// application maps its window, with a name and the normal type as toolkits give them.
class Windows {
public:
    explicit Windows(xcb_connection_t* c) : m_connection(c) {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        m_type = atom("_NET_WM_WINDOW_TYPE");
        m_normal = atom("_NET_WM_WINDOW_TYPE_NORMAL");
    }

    void make(int count) {
        for (int i = 0; i < count; ++i) {
            const xcb_window_t top = window(m_root, QRect(20 + i % 40 * 20, 20 + i / 40 * 20, 640, 480));
            const char name[] = "a window";
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, top, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                                8, uint32_t(std::strlen(name)), name);
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, top, m_type, XCB_ATOM_ATOM, 32, 1,
                                &m_normal);
            for (int j = 0; j < children; ++j) {
                const xcb_window_t child = window(top, QRect(0, j * 100, 640, 100));
                for (int k = 0; k < grandchildren; ++k)
                    window(child, QRect(k * 200, 0, 200, 100));
                xcb_map_subwindows(m_connection, child);
            }
            xcb_map_subwindows(m_connection, top);
            xcb_map_window(m_connection, top);
            m_made.push_back(top);
        }
        sync();
    }

    // Whether a window manager owns the screen's selection.
    bool managerRuns() {
        xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
            m_connection, xcb_get_selection_owner(m_connection, atom("WM_S0")), nullptr);
        const bool runs = owner && owner->owner != XCB_NONE;
        std::free(owner);
        return runs;
    }

    // Whether the window manager lists the windows made, once it handles them.
    bool listed() {
        xcb_get_property_reply_t* list = xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, 0, m_root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 65536),
            nullptr);
        const auto* ids = list ? static_cast<const xcb_window_t*>(xcb_get_property_value(list)) : nullptr;
        const int length = list ? xcb_get_property_value_length(list) / 4 : 0;
        const bool all = std::all_of(m_made.begin(), m_made.end(), [&](xcb_window_t window) {
            return std::find(ids, ids + length, window) != ids + length;
        });
        std::free(list);
        return all;
    }

    // How long the server takes to show a bare window that bypasses the manager, as large as `rect`, above
    // the windows made: what any popup there pays (the median of `times` maps, each carried out by then).
    double bareMap(const QRect& rect, int times) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const xcb_window_t popup = xcb_generate_id(m_connection);
        const uint32_t values[] = {screen->black_pixel, 1};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, popup, m_root, int16_t(rect.x()),
                          int16_t(rect.y()), uint16_t(rect.width()), uint16_t(rect.height()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        std::vector<double> maps;
        for (int i = 0; i < times; ++i) {
            QElapsedTimer clock;
            clock.start();
            xcb_map_window(m_connection, popup);
            sync();
            maps.push_back(double(clock.nsecsElapsed()) / 1e6);
            xcb_unmap_window(m_connection, popup);
            sync();
        }
        xcb_destroy_window(m_connection, popup);
        sync();
        std::sort(maps.begin(), maps.end());
        return maps[maps.size() / 2];
    }

    void destroy() {
        for (const xcb_window_t window : m_made)
            xcb_destroy_window(m_connection, window);
        m_made.clear();
        sync();
    }

private:
    xcb_window_t window(xcb_window_t parent, const QRect& rect) {
        const xcb_window_t id = xcb_generate_id(m_connection);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const uint32_t values[] = {screen->white_pixel};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, id, parent, int16_t(rect.x()),
                          int16_t(rect.y()), uint16_t(rect.width()), uint16_t(rect.height()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        return id;
    }
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }
    void sync() {
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root = XCB_NONE;
    xcb_atom_t m_type = XCB_ATOM_NONE;
    xcb_atom_t m_normal = XCB_ATOM_NONE;
    std::vector<xcb_window_t> m_made;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    int rounds = 8;
    bool managed = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        managed |= std::strcmp(argv[i], "--managed") == 0;
    }
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::fprintf(stderr, "an X server is needed (QT_QPA_PLATFORM=xcb)\n");
        return 1;
    }
    xcb_connection_t* desktop = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(desktop)) {
        std::fprintf(stderr, "no connection to the X server\n");
        return 1;
    }
    Windows windows(desktop);
    // A window manager started beside: once it has taken the screen.
    if (managed && !spinUntil([&] { return windows.managerRuns(); }, 20000ms)) {
        std::fprintf(stderr, "the window manager never took the screen\n");
        return 1;
    }

    VantorMac::AppLifecycle::Options options;
    options.watchSignals = false;
    options.terminate = [] {
    };
    // The tray's item on a bus of none: the panel is the popup by the icon all the same.
    options.bus = QDBusConnection(QStringLiteral("no-bus"));
    VantorMac::AppLifecycle lifecycle(std::move(options));
    lifecycle.finishLaunching(true);
    VantorMac::TrayController* tray = lifecycle.tray();
    VantorMac::PanelWindow* panel = tray->panel();
    // The icon at the right end of a bottom bar, where the pointer is as it clicks.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QCursor::setPos(screen.right() - 128, screen.bottom() - 13);
    bool swapped = false;
    QObject::connect(panel, &QQuickWindow::frameSwapped, panel, [&] { swapped = true; });
    idle(500ms);

    std::mt19937 shuffle(20240611u);
    for (int round = 0; round < rounds; ++round) {
        std::array<int, 3> order = counts;
        std::shuffle(order.begin(), order.end(), shuffle);
        std::array<double, 3> result{};
        std::array<double, 3> bare{};
        for (const int count : order) {
            windows.make(count);
            if (managed && !spinUntil([&] { return windows.listed(); }, 60000ms)) {
                std::fprintf(stderr, "the window manager never handled the %d windows\n", count);
                return 1;
            }
            // The desktop's windows have long been there as the user clicks.
            idle(400ms);
            std::vector<double> times;
            for (int i = 0; i < openings; ++i) {
                swapped = false;
                QElapsedTimer clock;
                clock.start();
                tray->togglePanel();
                if (!spinUntil([&] { return swapped && panel->isVisible(); }, 20000ms)) {
                    std::fprintf(stderr, "no frame within 20 s with %d windows\n", count);
                    return 1;
                }
                times.push_back(double(clock.nsecsElapsed()) / 1e6);
                tray->hidePanel();
                idle(150ms);
            }
            const size_t at = size_t(std::find(counts.begin(), counts.end(), count) - counts.begin());
            result[at] = median(times);
            bare[at] = windows.bareMap(panel->geometry(), openings);
            windows.destroy();
            idle(200ms);
        }
        std::printf("%.2f %.2f %.2f %.2f %.2f %.2f\n", result[0], result[1], result[2], bare[0], bare[1],
                    bare[2]);
        std::fflush(stdout);
    }
    xcb_disconnect(desktop);
    return 0;
}
