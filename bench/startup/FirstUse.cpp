// The app's first opening and first use of a screen beside later ones, in one run from a fresh start (see
// bench/first_use.py), as a user meets them: the app starts with its panel in the tray, the panel opens as
// soon as the app runs (a click on the icon as it appears; or later, --first-opening-after=MS), and
// 权限预授权 is asked for at once, as the opening's first frame is up; later openings the same, once the app
// has settled. With the app's real collaborators. Asked to (--compositor), it waits until a compositor draws
// the screen before it starts.
//
// For each opening: from the click to its first frame that shows; how much taller the status screen was once
// what the opening read had come in than in that first frame (a line that came later); from the request for
// 权限预授权 to the frame that shows its page; and how late the panel took keyboard moves while the
// opening's refresh ran. Times are taken on a thread of the benchmark's own, which hands the panel its input
// as the window system would (queued on the GUI thread), so that a GUI thread held up delays what it
// measures, not the measuring. Prints one line: the first opening's figures, then the later openings'
// (medians; the largest growth).

#include "VantorMac/App/AppLifecycle.h"
#include "VantorMac/App/SystemRefresh.h"
#include "VantorMac/App/TrayController.h"
#include "VantorMac/Popup/PanelWindow.h"
#include "VantorMac/Popup/PanelWindowX11.h"
#include "VantorMac/System/CommandRunner.h"
#include "VantorMac/UI/PanelLogic.h"
#include "VantorMac/UI/PanelPresenter.h"

#include <QGuiApplication>
#include <QInputDevice>
#include <QKeyEvent>
#include <QQuickItem>
#include <QThreadPool>
#include <QtGui/qguiapplication_platform.h>
#include <QtMath>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How many keyboard moves an opening gets, and how far apart; how many later openings there are, and how
// long the panel stays away before each, as a user comes back to it.
constexpr int keyMoves = 12;
constexpr auto keyInterval = 150ms;
constexpr int laterOpenings = 3;
constexpr auto awayBeforeOpening = 2s;
// The longest any step may take before the run counts as failed.
constexpr auto stepLimit = 60s;

// What the GUI thread and the render thread tell the measuring thread.
struct Shared {
    // Frames swapped that showed (on the screen, not drawn unseen).
    std::atomic<int> framesSwapped{0};
    // The content's height as the last frame was synchronised.
    std::atomic<int> syncedHeight{0};
    // Set as a frame is synchronised that shows the permission page (the incoming page counts, not while it
    // is readied unseen); the swap of that frame stamps `pageShownAt`.
    std::atomic<bool> pageInFrame{false};
    std::atomic<bool> pageSwapped{false};
    std::atomic<bool> statusSettled{false};
    std::mutex mutex;
    Clock::time_point pageShownAt;
    Clock::time_point lastSwapAt;
    int lastSwapHeight = 0;
    std::vector<Clock::time_point> keysTaken;
};

// Whether anything of `window` shows on the screen of `connection`: it is mapped and not shaped to nothing. A
// popup that waits for what it is to show draws unseen meanwhile.
bool windowShows(xcb_connection_t* connection, xcb_window_t window) {
    const auto attributesAsked = xcb_get_window_attributes(connection, window);
    const auto shapeAsked = xcb_shape_query_extents(connection, window);
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, attributesAsked, nullptr);
    xcb_shape_query_extents_reply_t* shape = xcb_shape_query_extents_reply(connection, shapeAsked, nullptr);
    const bool shows =
        attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
        (!shape || !shape->bounding_shaped ||
         (shape->bounding_shape_extents_width > 0 && shape->bounding_shape_extents_height > 0));
    std::free(attributes);
    std::free(shape);
    return shows;
}

// Takes the time each key press reaches the window.
class KeyWatch : public QObject {
public:
    explicit KeyWatch(Shared& shared) : m_shared(shared) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const std::lock_guard lock(m_shared.mutex);
            m_shared.keysTaken.push_back(Clock::now());
        }
        return QObject::eventFilter(watched, event);
    }

private:
    Shared& m_shared;
};

bool waitFor(const std::function<bool()>& condition) {
    const auto until = Clock::now() + stepLimit;
    while (!condition()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// On the GUI thread, queued, as input comes.
template <typename F> void post(QObject* to, F&& what) {
    QMetaObject::invokeMethod(to, std::forward<F>(what), Qt::QueuedConnection);
}

// On the GUI thread, waited for.
template <typename R> R ask(QObject* to, std::function<R()> what) {
    R result{};
    QMetaObject::invokeMethod(
        to, [&] { result = what(); }, Qt::BlockingQueuedConnection);
    return result;
}

// Keyboard moves (Tab) handed to the window one after the other: how late each reached it.
std::vector<double> keyDelays(Shared& shared, QWindow* window) {
    std::vector<Clock::time_point> sent;
    {
        const std::lock_guard lock(shared.mutex);
        shared.keysTaken.clear();
    }
    for (int i = 0; i < keyMoves; ++i) {
        sent.push_back(Clock::now());
        QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier));
        QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier));
        std::this_thread::sleep_for(keyInterval);
    }
    std::vector<double> delays;
    if (!waitFor([&] {
            const std::lock_guard lock(shared.mutex);
            return shared.keysTaken.size() >= sent.size();
        }))
        return delays;
    const std::lock_guard lock(shared.mutex);
    for (size_t i = 0; i < sent.size(); ++i)
        delays.push_back(ms(shared.keysTaken[i] - sent[i]));
    return delays;
}

// Asks for 权限预授权 as its menu entry does, and goes back once a frame showed its page: how long that took.
std::optional<double> usePermissions(Shared& shared, VantorMac::PanelPresenter* presenter) {
    shared.pageSwapped = false;
    shared.statusSettled = false;
    const Clock::time_point asked = Clock::now();
    post(presenter, [presenter] { presenter->perform(VantorMac::PanelLogic::Action::showPermissions); });
    if (!waitFor([&] { return shared.pageSwapped.load(); }))
        return std::nullopt;
    Clock::time_point shown;
    {
        const std::lock_guard lock(shared.mutex);
        shown = shared.pageShownAt;
    }
    post(presenter, [presenter] { presenter->perform(VantorMac::PanelLogic::Action::goBack); });
    if (!waitFor([&] { return shared.statusSettled.load(); }))
        return std::nullopt;
    return ms(shown - asked);
}

// One opening's figures.
struct Opening {
    double toFirstFrame = 0;
    double grown = 0;
    double use = 0;
    std::vector<double> keys;
};

} // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Vantor"));
    QGuiApplication::setOrganizationName(QStringLiteral("Vantor"));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QThreadPool::globalInstance()->setExpiryTimeout(2000);
    // Made here, not by the first key event the measuring thread makes.
    QInputDevice::primaryKeyboard();
    Shared shared;
    // --first-opening-after=MS: how long after the app runs the panel first opens (default: at once).
    std::chrono::milliseconds firstOpeningAfter{0};
    for (const QString& argument : QCoreApplication::arguments()) {
        if (argument.startsWith(QLatin1String("--first-opening-after=")))
            firstOpeningAfter = std::chrono::milliseconds(argument.section(QLatin1Char('='), 1).toInt());
    }
    // Asked to, it waits until a compositor draws the screen, as it does where one starts with the desktop.
    if (QCoreApplication::arguments().contains(QStringLiteral("--compositor")) &&
        !waitFor([] { return VantorMac::PanelX11::compositorRuns(); })) {
        std::fprintf(stderr, "no compositor\n");
        return 1;
    }

    VantorMac::AppLifecycle::Options options;
    options.watchSignals = false;
    options.terminate = [] {
        QCoreApplication::exit(0);
    };
    // No tray host to register with: the panel waits in the tray all the same.
    options.bus = QDBusConnection(QStringLiteral("no-bus"));
    VantorMac::AppLifecycle lifecycle(std::move(options));
    lifecycle.finishLaunching(true);
    VantorMac::PanelWindow* panel = lifecycle.tray()->panel();
    QQuickItem* root = panel->rootObject();
    QQuickItem* stack = root ? root->findChild<QQuickItem*>(QStringLiteral("vantor.screens")) : nullptr;
    if (!stack) {
        std::fprintf(stderr, "no panel\n");
        return 1;
    }
    VantorMac::VantorModel& model = lifecycle.model();
    KeyWatch keys(shared);
    panel->installEventFilter(&keys);
    QObject::connect(
        panel, &QQuickWindow::afterSynchronizing, panel,
        [&] {
            // The GUI thread waits meanwhile: the item tree holds still.
            const auto* current = stack->property("current").value<QQuickItem*>();
            const bool changing = stack->property("changing").toBool();
            const bool readying = current && stack->property("readying").value<QQuickItem*>() == current;
            const bool onPermissions = model.screen() == VantorMac::Screen::permissions;
            shared.pageInFrame = onPermissions && current && !readying && current->opacity() >= 1.0 / 255;
            shared.statusSettled = model.screen() == VantorMac::Screen::status && !changing;
            shared.syncedHeight = qCeil(root->implicitHeight());
        },
        Qt::DirectConnection);
    // The server's word on what shows, on a connection of the benchmark's own; none offscreen.
    xcb_connection_t* server = nullptr;
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        server = xcb_connect(nullptr, nullptr);
    const auto window = xcb_window_t(panel->winId());
    QObject::connect(
        panel, &QQuickWindow::frameSwapped, panel,
        [&] {
            const Clock::time_point now = Clock::now();
            if (server && !windowShows(server, window))
                return;
            const std::lock_guard lock(shared.mutex);
            if (shared.pageInFrame.exchange(false) && !shared.pageSwapped) {
                shared.pageShownAt = now;
                shared.pageSwapped = true;
            }
            shared.lastSwapAt = now;
            shared.lastSwapHeight = shared.syncedHeight;
            ++shared.framesSwapped;
        },
        Qt::DirectConnection);

    int status = 0;
    std::thread measuring([&] {
        const auto fail = [&](const char* step) {
            std::fprintf(stderr, "no answer: %s\n", step);
            status = 1;
            post(&app, [] { QCoreApplication::exit(1); });
        };
        // The app runs: its tray icon would be there now. The user clicks it then, or, asked to, later.
        if (!ask<bool>(&app, [] { return true; }))
            return fail("the event loop");
        std::this_thread::sleep_for(firstOpeningAfter);
        VantorMac::SystemRefresh& refresh = model.systemRefresh();
        const auto open = [&](Opening& opening, bool measureKeys) {
            const int frames = shared.framesSwapped;
            const Clock::time_point clicked = Clock::now();
            post(panel, [&] { lifecycle.tray()->togglePanel(); });
            if (!waitFor([&] { return shared.framesSwapped > frames; }))
                return fail("an opening's first frame"), false;
            int firstHeight = 0;
            {
                const std::lock_guard lock(shared.mutex);
                opening.toFirstFrame = ms(shared.lastSwapAt - clicked);
                firstHeight = shared.lastSwapHeight;
            }
            const std::optional<double> use = usePermissions(shared, panel->presenter());
            if (!use)
                return fail("a use"), false;
            opening.use = *use;
            if (measureKeys) {
                opening.keys = keyDelays(shared, panel);
                if (opening.keys.size() != size_t(keyMoves))
                    return fail("an opening's keyboard moves"), false;
            }
            // What the opening read is in, and the status screen shows it.
            if (!waitFor([&] {
                    return ask<bool>(panel, [&] {
                        return !refresh.isRefreshing() && !refresh.isReadingPermissions() &&
                               !stack->property("changing").toBool() &&
                               model.screen() == VantorMac::Screen::status;
                    });
                }))
                return fail("an opening's refresh"), false;
            const int frames2 = shared.framesSwapped;
            post(panel, [panel] { panel->requestUpdate(); });
            if (!waitFor([&] { return shared.framesSwapped > frames2; }))
                return fail("a frame after the refresh"), false;
            opening.grown = shared.syncedHeight - firstHeight;
            return true;
        };

        Opening first;
        if (!open(first, true))
            return;
        std::vector<Opening> later(laterOpenings);
        for (int i = 0; i < laterOpenings; ++i) {
            post(panel, [panel] { panel->hide(); });
            if (!waitFor([&] { return !ask<bool>(panel, [panel] { return panel->isVisible(); }); }))
                return fail("the panel going");
            std::this_thread::sleep_for(awayBeforeOpening);
            if (!open(later[size_t(i)], i == 0))
                return;
        }
        std::vector<double> toFirstFrame;
        std::vector<double> uses;
        double grown = 0;
        for (const Opening& o : later) {
            toFirstFrame.push_back(o.toFirstFrame);
            uses.push_back(o.use);
            grown = std::max(grown, o.grown);
        }
        const auto longest = [](const std::vector<double>& v) {
            return *std::max_element(v.begin(), v.end());
        };
        std::printf("%.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f\n", first.toFirstFrame,
                    median(toFirstFrame), first.grown, grown, first.use, median(uses), median(first.keys),
                    longest(first.keys), median(later[0].keys), longest(later[0].keys));
        std::fflush(stdout);
        post(&app, [&] { lifecycle.requestQuit(); });
    });
    const int code = QGuiApplication::exec();
    measuring.join();
    if (server)
        xcb_disconnect(server);
    VantorMac::CommandRunner::killRunningChildren();
    return status ? status : code;
}
