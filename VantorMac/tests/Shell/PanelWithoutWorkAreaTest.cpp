// The real app on a desktop whose window manager publishes no free area (as tiling ones do not): the bar
// keeps its part of the screen by its struts alone. The panel opens by the tray icon all the same, inside the
// part of the screen the bar leaves, whether it is opened by a click on the icon or from the tray's menu, and
// a click on the icon closes it again. Then what the app reads of the docks' struts, desktop by desktop.

#include "VantorMac/Popup/PanelWindowDocks.h"
#include "VantorMac/tests/Shell/AppInTray.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace PanelWithoutWorkArea {

using namespace std::chrono_literals;
namespace PanelDocks = VantorMac::PanelDocks;

struct Case {
    const char* name;
    QRect bar;
    QRect icon;
    // What the bar's struts leave of the screen.
    QRect freeArea;
    // Opened from the tray's menu, with the pointer there on the menu, which the tray opens from the icon
    // into the free area; none: by a click on the icon, which the tray turns into the item's activation.
    std::optional<QPoint> onMenu;
};

const QRect topBar(0, 0, 1920, 27);
const QRect iconInTopBar(1780, 2, 24, 24);
const QRect belowTopBar(0, 27, 1920, 1053);
const QRect bottomBar(0, 1053, 1920, 27);
const QRect iconInBottomBar(1780, 1055, 24, 24);
const QRect aboveBottomBar(0, 0, 1920, 1053);

const Case cases[] = {
    {"a click on the icon in a top bar", topBar, iconInTopBar, belowTopBar, std::nullopt},
    {"a click on the icon in a bottom bar", bottomBar, iconInBottomBar, aboveBottomBar, std::nullopt},
    {"the menu of the icon in a top bar", topBar, iconInTopBar, belowTopBar, QPoint(1760, 60)},
    {"the menu of the icon in a bottom bar", bottomBar, iconInBottomBar, aboveBottomBar, QPoint(1760, 1000)},
};

std::string describe(const std::optional<QRect>& rect) {
    if (!rect)
        return "not shown";
    return std::to_string(rect->x()) + "," + std::to_string(rect->y()) + " " + std::to_string(rect->width()) +
           "x" + std::to_string(rect->height());
}

class PanelWithoutWorkAreaTest : public ::testing::TestWithParam<Case>, protected VantorTest::AppInTray {
protected:
    void SetUp() override {
        layout = {GetParam().bar, GetParam().icon, std::nullopt};
        ASSERT_NO_FATAL_FAILURE(startDesktop());
    }

    bool logged(const char* line, qsizetype from) const { return output.indexOf(line, from) >= 0; }

    QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(item, path, interface, method);
        message.setArguments(arguments);
        return VantorTest::callAndWait(bus.client(), message);
    }

    // Chooses 打开面板 in the item's menu, as a tray host does when the user picks it: the menu's path from
    // the item, the entry from the menu's layout.
    void chooseOpenInMenu() {
        const QDBusMessage menu = call(
            QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"), {QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Menu")});
        ASSERT_EQ(menu.type(), QDBusMessage::ReplyMessage) << menu.errorMessage().toStdString();
        const QString path =
            menu.arguments().value(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
        const QString menuInterface = QStringLiteral("com.canonical.dbusmenu");
        const QDBusMessage layout = call(path, menuInterface, QStringLiteral("GetLayout"),
                                         {0, -1, QStringList{QStringLiteral("label")}});
        ASSERT_EQ(layout.type(), QDBusMessage::ReplyMessage) << layout.errorMessage().toStdString();
        ASSERT_EQ(layout.arguments().size(), 2);
        // (ia{sv}av): the root, whose children are the entries.
        const QDBusArgument root = layout.arguments().at(1).value<QDBusArgument>();
        std::optional<int> open;
        int id = 0;
        QVariantMap properties;
        root.beginStructure();
        root >> id >> properties;
        root.beginArray();
        while (!root.atEnd()) {
            QDBusVariant child;
            root >> child;
            const QDBusArgument entry = child.variant().value<QDBusArgument>();
            entry.beginStructure();
            entry >> id >> properties;
            entry.endStructure();
            if (properties.value(QStringLiteral("label")).toString() == QStringLiteral("打开面板"))
                open = id;
        }
        root.endArray();
        root.endStructure();
        ASSERT_TRUE(open.has_value());
        const QDBusMessage chosen =
            call(path, menuInterface, QStringLiteral("Event"),
                 {*open, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QString())),
                  QVariant::fromValue(0u)});
        ASSERT_EQ(chosen.type(), QDBusMessage::ReplyMessage) << chosen.errorMessage().toStdString();
    }
};

TEST_P(PanelWithoutWorkAreaTest, ThePanelOpensByTheIconInsideWhatTheBarLeaves) {
    const Case& c = GetParam();
    AppInTray::startApp(appEnvironmentOnDesktop());
    if (c.onMenu) {
        desktop->moveTo(*c.onMenu);
        desktop->sync();
        ASSERT_NO_FATAL_FAILURE(chooseOpenInMenu());
    } else {
        desktop->click(c.icon.center());
    }
    // Shown once it has the keyboard, its last step: placed by then.
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] { return panel().has_value() && desktop->focusIsOnWindowOf(app.processId()); }, 30s))
        << output.toStdString();
    // The window, the room for the card's shadow included, neither covers the bar nor its icon; it lies
    // against the bar, below or above the icon.
    const std::optional<QRect> window = panel();
    ASSERT_TRUE(window.has_value());
    EXPECT_TRUE(c.freeArea.contains(*window)) << describe(window);
    const bool atTop = c.bar.top() == 0;
    const int fromTheBar = atTop ? window->top() - c.freeArea.top() : c.freeArea.bottom() - window->bottom();
    EXPECT_LE(fromTheBar, 1) << describe(window);
    EXPECT_TRUE(window->left() <= c.icon.center().x() && c.icon.center().x() <= window->right())
        << describe(window);

    // The icon again: its press closes the panel, and the tray's click that follows leaves it closed, or the
    // other way round.
    const qsizetype closing = output.size();
    desktop->click(c.icon.center());
    EXPECT_TRUE(VantorTest::spinUntil(
        [&] {
            desktop->pump();
            return logged("tray click left alone", closing) ||
                   logged("panel hidden: tray icon clicked", closing);
        },
        10s))
        << output.toStdString();
    EXPECT_TRUE(VantorTest::spinUntil([&] { return !panel().has_value(); }, 10s)) << output.toStdString();
    EXPECT_EQ(output.count("panel shown"), 1) << output.toStdString();
}

// A dock of the desktop, by the struts it sets: _NET_WM_STRUT_PARTIAL (left, right, top, bottom, then where
// each runs along its edge: left and right from y to y, top and bottom from x to x) and the older
// _NET_WM_STRUT (the first four alone); none where empty.
struct Dock {
    std::vector<uint32_t> partial;
    std::vector<uint32_t> older;
    bool mapped = true;
    // The window manager's frames it lies in, from the top level in, each bypassing the manager or not (as
    // i3's and fluxbox's do, or as xfwm4's do not): none of them has struts or a state of its own, and each
    // holds a title bar with a button in it beside what it frames.
    std::vector<bool> frames;
    // The struts are set on a window inside an application's window, not on a dock: they are no dock's.
    bool insideApplication = false;
};

struct Desktop {
    const char* name;
    std::vector<Dock> docks;
    // Screens (parts of the root) and what the docks leave free of each.
    std::vector<std::pair<QRect, QRect>> screens;
};

// The partial struts of a dock at `edge`: as thick as `thickness` from the root's edge, from `from` to `to`
// along it.
std::vector<uint32_t> strut(Qt::Edge edge, uint32_t thickness, uint32_t from, uint32_t to) {
    std::vector<uint32_t> values(12, 0);
    const int at = edge == Qt::LeftEdge ? 0 : edge == Qt::RightEdge ? 1 : edge == Qt::TopEdge ? 2 : 3;
    values[size_t(at)] = thickness;
    values[size_t(4 + 2 * at)] = from;
    values[size_t(5 + 2 * at)] = to;
    return values;
}

const QRect wholeScreen(0, 0, 1920, 1080);
const QRect leftHalf(0, 0, 960, 1080);
const QRect rightHalf(960, 0, 960, 1080);
const QRect upperHalf(0, 0, 1920, 540);
const QRect lowerHalf(0, 540, 1920, 540);

const Desktop desktops[] = {
    {"a bar at the top, by its partial struts",
     {{strut(Qt::TopEdge, 27, 0, 1919), {}}},
     {{wholeScreen, QRect(0, 27, 1920, 1053)}}},
    {"a bar at the bottom, by its older struts",
     {{{}, {0, 0, 0, 40}}},
     {{wholeScreen, QRect(0, 0, 1920, 1040)}}},
    {"docks at the left and the right",
     {{strut(Qt::LeftEdge, 48, 0, 1079), {}}, {strut(Qt::RightEdge, 64, 0, 1079), {}}},
     {{wholeScreen, QRect(48, 0, 1808, 1080)}}},
    {"a bar that does not show",
     {{strut(Qt::TopEdge, 27, 0, 1919), {}, false}},
     {{wholeScreen, wholeScreen}}},
    {"a bar in a window manager's frame",
     {{strut(Qt::TopEdge, 27, 0, 1919), {}, true, {false}}},
     {{wholeScreen, QRect(0, 27, 1920, 1053)}}},
    {"a bar in a frame that bypasses the window manager",
     {{strut(Qt::BottomEdge, 27, 0, 1919), {}, true, {true}}},
     {{wholeScreen, QRect(0, 0, 1920, 1053)}}},
    {"a bar in a wrapper in a frame that bypasses the window manager",
     {{{}, {0, 0, 27, 0}, true, {true, false}}},
     {{wholeScreen, QRect(0, 27, 1920, 1053)}}},
    {"a bar in a frame that does not show",
     {{strut(Qt::TopEdge, 27, 0, 1919), {}, false, {true}}},
     {{wholeScreen, wholeScreen}}},
    {"struts inside an application's window",
     {{strut(Qt::TopEdge, 27, 0, 1919), {}, true, {}, true},
      {strut(Qt::LeftEdge, 48, 0, 1079), {}, true, {true}, true}},
     {{wholeScreen, wholeScreen}}},
    {"a bar whose strut runs to the largest end there is",
     {{strut(Qt::TopEdge, 27, 0, 0xffffffffu), {}}},
     {{wholeScreen, QRect(0, 27, 1920, 1053)}}},
    {"a bar at the top of the right one of two screens",
     {{strut(Qt::TopEdge, 27, 960, 1919), {}}},
     {{leftHalf, leftHalf}, {rightHalf, QRect(960, 27, 960, 1053)}}},
    // Between two screens, the root's edge is beyond the screen before: the dock's strut reaches across it.
    {"a dock at the left of the right one of two screens",
     {{strut(Qt::LeftEdge, 960 + 48, 0, 1079), {}}},
     {{leftHalf, leftHalf}, {rightHalf, QRect(1008, 0, 912, 1080)}}},
    {"bars at the top of two screens one above the other",
     {{strut(Qt::TopEdge, 27, 0, 1919), {}}, {strut(Qt::TopEdge, 540 + 27, 0, 1919), {}}},
     {{upperHalf, QRect(0, 27, 1920, 513)}, {lowerHalf, QRect(0, 567, 1920, 513)}}},
};

// The test's own connection, making the desktop's docks.
class Docks {
public:
    explicit Docks(const QString& display)
        : m_connection(xcb_connect(display.toLatin1().constData(), nullptr)) {
        if (!xcb_connection_has_error(m_connection))
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    Docks(const Docks&) = delete;
    Docks& operator=(const Docks&) = delete;
    ~Docks() { xcb_disconnect(m_connection); }

    bool isConnected() const { return m_root != XCB_NONE; }

    // The dock's window at the top level: the dock itself, or the outermost frame it is in.
    xcb_window_t make(const Dock& dock) {
        // From the top level in: the frames, and the dock's (or the application's) window.
        std::vector<xcb_window_t> nested;
        xcb_window_t parent = m_root;
        for (const bool bypass : dock.frames) {
            const xcb_window_t frame = window(parent, bypass);
            // A title bar with a button in it, beside what the frame holds.
            const xcb_window_t title = window(frame, bypass);
            xcb_map_window(m_connection, window(title, bypass));
            xcb_map_window(m_connection, title);
            nested.push_back(parent = frame);
        }
        const xcb_window_t client = window(parent, false);
        nested.push_back(client);
        if (!dock.frames.empty() || dock.insideApplication) {
            // As a manager marks the window it put in its frame, or an application's at the top level: shown
            // normally.
            const xcb_atom_t state = VantorTest::atomNamed(m_connection, "WM_STATE");
            const uint32_t normal[] = {1, XCB_NONE};
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, client, state, state, 32, 2, normal);
        }
        if (dock.insideApplication)
            nested.push_back(window(client, false));
        const auto set = [&](const char* name, const std::vector<uint32_t>& values) {
            if (!values.empty())
                xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, nested.back(),
                                    VantorTest::atomNamed(m_connection, name), XCB_ATOM_CARDINAL, 32,
                                    uint32_t(values.size()), values.data());
        };
        set("_NET_WM_STRUT_PARTIAL", dock.partial);
        set("_NET_WM_STRUT", dock.older);
        // Inside out; the top level not at all for a dock that does not show.
        for (size_t i = nested.size(); i-- > 0;) {
            if (i > 0 || dock.mapped)
                xcb_map_window(m_connection, nested[i]);
        }
        VantorTest::waitForServer(m_connection);
        return nested.front();
    }

    void destroy(xcb_window_t window) {
        xcb_destroy_window(m_connection, window);
        VantorTest::waitForServer(m_connection);
    }

private:
    // A window in `parent`, bypassing the window manager (`bypass`) or not.
    xcb_window_t window(xcb_window_t parent, bool bypass) {
        const xcb_window_t id = xcb_generate_id(m_connection);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const uint32_t overrideRedirect = bypass ? 1 : 0;
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, id, parent, 0, 0, 40, 20, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT,
                          &overrideRedirect);
        return id;
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root = XCB_NONE;
};

// The part of each screen that the docks' struts leave free, as the app reads it where no window manager
// publishes a free area, or one for the whole root only.
TEST(PanelDockStrutsTest, EachScreensFreeAreaIsWhatTheDocksStrutsLeaveOfIt) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::runCurrentTestOnXServer(QSize(1920, 1080));
        return;
    }
    Docks docks(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(docks.isConnected());
    for (const Desktop& desktop : desktops) {
        SCOPED_TRACE(desktop.name);
        std::vector<xcb_window_t> made;
        for (const Dock& dock : desktop.docks)
            made.push_back(docks.make(dock));
        for (const auto& [screen, free] : desktop.screens) {
            const std::optional<PanelDocks::Kept> kept = PanelDocks::read();
            ASSERT_TRUE(kept.has_value());
            const QRect read = PanelDocks::freeArea(screen, *kept);
            EXPECT_TRUE(read == free)
                << "of " << describe(screen) << ": " << describe(read) << ", not " << describe(free);
        }
        for (const xcb_window_t window : made)
            docks.destroy(window);
    }
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Bars, PanelWithoutWorkAreaTest, ::testing::ValuesIn(cases),
                         VantorTest::caseName<Case>);

} // namespace PanelWithoutWorkArea
