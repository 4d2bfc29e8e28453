// The app's first opening and first use of a screen beside later ones, in one run from a fresh start (see
// bench/first_use.py): how late the panel takes a keyboard move while an opening's refresh runs, and how soon
// after the user asks for 权限预授权 a frame shows its page. The panel opens as a window (no tray), with the
// app's real collaborators.
//
// Times are taken on a thread of the benchmark's own, which hands the panel its input as the window system
// would (queued on the GUI thread), so that a GUI thread held up delays what it measures, not the measuring.
// Each use of 权限预授权 comes after a pause, as a user reads the panel before going to its menu. Prints one
// line: the keyboard moves' delays in milliseconds at the first opening and at a later one (each the median
// and the longest), then the first use's and the later uses' delays (the median of those).

#include "VantorMac/App/AppLifecycle.h"
#include "VantorMac/App/TrayController.h"
#include "VantorMac/Popup/PanelWindow.h"
#include "VantorMac/System/CommandRunner.h"
#include "VantorMac/UI/PanelLogic.h"
#include "VantorMac/UI/PanelPresenter.h"

#include <QGuiApplication>
#include <QInputDevice>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QQuickItem>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How many keyboard moves an opening gets, how far apart, and how often the screen is used later.
constexpr int keyMoves = 12;
constexpr auto keyInterval = 150ms;
constexpr int laterUses = 3;
constexpr auto readingPause = 3s;
// The longest any step may take before the run counts as failed.
constexpr auto stepLimit = 60s;

// What the GUI thread and the render thread tell the measuring thread.
struct Shared {
    std::atomic<int> framesSwapped{0};
    std::atomic<int> refreshesDone{0};
    // Set as a frame is synchronised that shows the permission page (the incoming page counts, not while it
    // is readied unseen); the swap of that frame stamps `pageShownAt`.
    std::atomic<bool> pageInFrame{false};
    std::atomic<bool> pageSwapped{false};
    std::atomic<bool> statusSettled{false};
    std::mutex mutex;
    Clock::time_point pageShownAt;
    std::vector<Clock::time_point> keysTaken;
};

Shared* g_shared = nullptr;
QtMessageHandler g_previousHandler = nullptr;

void noteRefresh(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("system refresh done"))) {
        ++g_shared->refreshesDone;
        return;
    }
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg)
        g_previousHandler(type, context, message);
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
    std::this_thread::sleep_for(readingPause);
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
    g_shared = &shared;
    QLoggingCategory::setFilterRules(QStringLiteral("dev.vantor.app.refresh.debug=true"));
    g_previousHandler = qInstallMessageHandler(noteRefresh);

    VantorMac::AppLifecycle::Options options;
    options.watchSignals = false;
    options.terminate = [] {
        QCoreApplication::exit(0);
    };
    VantorMac::AppLifecycle lifecycle(std::move(options));
    lifecycle.finishLaunching(false);
    VantorMac::PanelWindow* panel = lifecycle.tray()->panel();
    QQuickItem* stack = panel->rootObject()->findChild<QQuickItem*>(QStringLiteral("vantor.screens"));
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
        },
        Qt::DirectConnection);
    QObject::connect(
        panel, &QQuickWindow::frameSwapped, panel,
        [&] {
            if (shared.pageInFrame.exchange(false) && !shared.pageSwapped) {
                const std::lock_guard lock(shared.mutex);
                shared.pageShownAt = Clock::now();
                shared.pageSwapped = true;
            }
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
        if (!waitFor([&] { return shared.framesSwapped > 0; }))
            return fail("the first frame");
        // The first opening, while its refresh runs (it starts with the first frame), and the first use.
        const std::vector<double> firstKeys = keyDelays(shared, panel);
        if (firstKeys.size() != size_t(keyMoves))
            return fail("the first opening's keyboard moves");
        const std::optional<double> firstUse = usePermissions(shared, panel->presenter());
        if (!firstUse)
            return fail("the first use");
        // A later opening once the app has settled, while its own refresh runs.
        if (!waitFor([&] { return shared.refreshesDone > 0; }))
            return fail("the first refresh");
        const int refreshes = shared.refreshesDone;
        const int frames = shared.framesSwapped;
        post(panel, [&] {
            panel->hide();
            lifecycle.tray()->showPanel();
        });
        if (!waitFor([&] { return shared.framesSwapped > frames; }))
            return fail("the later opening's first frame");
        const std::vector<double> laterKeys = keyDelays(shared, panel);
        if (laterKeys.size() != size_t(keyMoves))
            return fail("the later opening's keyboard moves");
        if (!waitFor([&] { return shared.refreshesDone > refreshes; }))
            return fail("the later refresh");
        std::vector<double> laterUseTimes;
        for (int i = 0; i < laterUses; ++i) {
            const std::optional<double> use = usePermissions(shared, panel->presenter());
            if (!use)
                return fail("a later use");
            laterUseTimes.push_back(*use);
        }
        std::printf("%.1f %.1f %.1f %.1f %.1f %.1f\n", median(firstKeys),
                    *std::max_element(firstKeys.begin(), firstKeys.end()), median(laterKeys),
                    *std::max_element(laterKeys.begin(), laterKeys.end()), *firstUse, median(laterUseTimes));
        std::fflush(stdout);
        post(&app, [&] { lifecycle.requestQuit(); });
    });
    const int code = QGuiApplication::exec();
    measuring.join();
    VantorMac::CommandRunner::killRunningChildren();
    return status ? status : code;
}
