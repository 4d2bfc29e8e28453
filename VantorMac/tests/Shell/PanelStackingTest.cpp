// The open panel stays above the windows a window manager handles, which no manager stacks it beneath: the
// app puts it back above another application's window that maps or is raised over it. A window that bypasses
// the manager as the panel does (another application's menu, a screen locker) stays above it. First the real
// app on the test's desktop with no window manager, where a window maps and is raised where the test says;
// then a real manager that maps a window above the panel without giving it the keyboard.

#include "VantorMac/tests/Shell/AppInTray.h"
#include "VantorMac/tests/Shell/PanelOnXServer.h"
#include "VantorMac/tests/Shell/PanelShown.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace PanelStacking {

using namespace std::chrono_literals;
using VantorTest::XReply;

// The test's own connection to the server: windows of other applications, and the server's word on how the
// windows at the top level lie.
class OtherApplications {
public:
    explicit OtherApplications(const QString& display)
        : m_connection(xcb_connect(display.toLatin1().constData(), nullptr)) {
        if (!xcb_connection_has_error(m_connection))
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    OtherApplications(const OtherApplications&) = delete;
    OtherApplications& operator=(const OtherApplications&) = delete;
    ~OtherApplications() { xcb_disconnect(m_connection); }

    bool isConnected() const { return m_root != XCB_NONE; }

    // A window at the top level, not mapped yet: an application's window, which a window manager would
    // handle, or one that bypasses it (`overrideRedirect`), as a menu does.
    xcb_window_t create(const QRect& rect, bool overrideRedirect) {
        const xcb_window_t window = xcb_generate_id(m_connection);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const uint32_t values[] = {screen->white_pixel, overrideRedirect ? 1u : 0u};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, m_root, int16_t(rect.x()),
                          int16_t(rect.y()), uint16_t(rect.width()), uint16_t(rect.height()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        return window;
    }

    // Asks a window manager to map `window` where it asked to be, without the keyboard's focus: the user has
    // not touched it yet (its last use, 0), as with a window that opens on its own.
    void mapWithoutFocus(xcb_window_t window, const QRect& rect) {
        VantorTest::placeAsAsked(m_connection, window, rect);
        const uint32_t never = 0;
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window,
                            VantorTest::atomNamed(m_connection, "_NET_WM_USER_TIME"), XCB_ATOM_CARDINAL, 32,
                            1, &never);
        map(window);
    }

    void map(xcb_window_t window) {
        xcb_map_window(m_connection, window);
        sync();
    }

    // Puts `window` on top of all others (`sibling` none), or just beneath or above `sibling`, as a window
    // manager restacks the windows it handles.
    void restack(xcb_window_t window, xcb_stack_mode_t mode, xcb_window_t sibling = XCB_NONE) {
        const uint32_t values[] = {sibling, uint32_t(mode)};
        if (sibling == XCB_NONE)
            xcb_configure_window(m_connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &values[1]);
        else
            xcb_configure_window(m_connection, window,
                                 XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
        sync();
    }

    // Whether both windows show, `upper` above `lower` among the root's children (under a manager's frames,
    // each where its frame lies).
    bool showsAbove(xcb_window_t upper, xcb_window_t lower) {
        if (!isViewable(upper) || !isViewable(lower))
            return false;
        const std::vector<xcb_window_t> order = stacking();
        const auto upperAt = std::find(order.begin(), order.end(), topLevelOf(upper));
        const auto lowerAt = std::find(order.begin(), order.end(), topLevelOf(lower));
        return upperAt != order.end() && lowerAt != order.end() && upperAt > lowerAt;
    }

    // The root's children, from the bottom to the top.
    std::vector<xcb_window_t> stacking() {
        const XReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr));
        if (!tree)
            return {};
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        return {children, children + xcb_query_tree_children_length(tree.get())};
    }

    // The window at the top level that holds `window` (a manager's frame), or `window` itself.
    xcb_window_t topLevelOf(xcb_window_t window) {
        while (true) {
            const XReply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr));
            if (!tree || tree->parent == m_root || tree->parent == XCB_NONE)
                return window;
            window = tree->parent;
        }
    }

    bool isViewable(xcb_window_t window) {
        const XReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    void sync() { VantorTest::waitForServer(m_connection); }

private:
    xcb_connection_t* m_connection;
    xcb_window_t m_root = XCB_NONE;
};

// How another application's window comes over the panel.
enum class Comes {
    maps,                 // it maps, made after the panel opened: on top of the windows there
    isRaised,             // it lay beneath the panel, and is raised to the top
    isRaisedUnderTheMenu, // it lay beneath the panel, and is raised to just beneath the menu above the panel
};

struct Case {
    const char* name;
    Comes comes;
    // Another application's menu (a window that bypasses the manager) lies above the panel first, over part
    // of the card; the window comes up beneath it.
    bool menu;
};

const Case cases[] = {
    {"a window that maps over the panel", Comes::maps, false},
    {"a window raised over the panel", Comes::isRaised, false},
    {"a window that maps between the panel and a menu above it", Comes::maps, true},
    {"a window raised between the panel and a menu above it", Comes::isRaisedUnderTheMenu, true},
};

class AppOnTestDesktop : protected VantorTest::AppInTray {
protected:
    // Starts the app and opens the panel from the tray; done once the panel has the keyboard, its last step.
    void openPanel() {
        ASSERT_NO_FATAL_FAILURE(startDesktop());
        others.emplace(xvfb.display());
        ASSERT_TRUE(others->isConnected());
        ASSERT_NO_FATAL_FAILURE(startApp(appEnvironmentOnDesktop()));
        clickOnTheIcon();
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] { return panel().has_value() && desktop->focusIsOnWindowOf(app.processId()); }, 30s))
            << output.toStdString();
        window = *panel();
        panelWindow = desktop->shownWindowIdOf(app.processId());
    }

    void clickOnTheIcon() { desktop->click(trayIcon.center()); }

    bool logged(const char* line, qsizetype from) const { return output.indexOf(line, from) >= 0; }

    // The window at the top level that the pointer at `at` is in.
    xcb_window_t under(QPoint at) {
        desktop->moveTo(at);
        desktop->sync();
        return desktop->windowUnderPointer();
    }

    // Places on the card, from the panel's window (the room for its shadow included), clear of the card's
    // edges.
    QRect overTheCard() const { return QRect(window.topLeft() + QPoint(40, 40), QSize(240, 200)); }
    QRect menuOverTheCard() const { return QRect(window.topLeft() + QPoint(60, 60), QSize(100, 40)); }
    // On the card where the other window lies, outside the menu.
    QPoint onTheCardUnderTheWindow() const { return window.topLeft() + QPoint(200, 200); }

    std::optional<OtherApplications> others;
    QRect window;
    xcb_window_t panelWindow = XCB_NONE;
};

class PanelStackingTest : public ::testing::TestWithParam<Case>, protected AppOnTestDesktop {};

TEST_P(PanelStackingTest, ThePanelGoesBackAboveAnotherApplicationsWindowButNotAboveAMenu) {
    const Case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(openPanel());
    const xcb_window_t other = others->create(overTheCard(), false);
    if (c.comes != Comes::maps) {
        others->restack(other, XCB_STACK_MODE_BELOW);
        others->map(other);
        ASSERT_TRUE(others->showsAbove(panelWindow, other));
    }
    xcb_window_t menu = XCB_NONE;
    if (c.menu) {
        menu = others->create(menuOverTheCard(), true);
        others->map(menu);
        ASSERT_TRUE(others->showsAbove(menu, panelWindow));
    }

    switch (c.comes) {
    case Comes::maps:
        others->map(other);
        break;
    case Comes::isRaised:
        others->restack(other, XCB_STACK_MODE_ABOVE);
        break;
    case Comes::isRaisedUnderTheMenu:
        others->restack(other, XCB_STACK_MODE_BELOW, menu);
        break;
    }
    EXPECT_TRUE(VantorTest::spinUntil([&] { return others->showsAbove(panelWindow, other); }, 10s))
        << output.toStdString();
    EXPECT_EQ(under(onTheCardUnderTheWindow()), panelWindow);
    if (c.menu) {
        EXPECT_TRUE(others->showsAbove(menu, panelWindow));
        EXPECT_EQ(under(menuOverTheCard().center()), menu);
    }
    EXPECT_TRUE(panel().has_value()) << output.toStdString();
}

// A window that insists on lying above the panel (raised again each time the panel goes above it) is left
// there after a few raises; opened again, the panel goes above such a window again.
class PanelStackingGiveUpTest : public ::testing::Test, protected AppOnTestDesktop {};

TEST_F(PanelStackingGiveUpTest, AWindowThatInsistsIsLeftAboveUntilThePanelOpensAgain) {
    ASSERT_NO_FATAL_FAILURE(openPanel());
    const xcb_window_t other = others->create(overTheCard(), false);
    const qsizetype from = output.size();
    others->map(other);
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] {
            if (others->showsAbove(panelWindow, other))
                others->restack(other, XCB_STACK_MODE_ABOVE);
            return logged("another window keeps going above it", from);
        },
        30s))
        << output.toStdString();
    EXPECT_TRUE(others->showsAbove(other, panelWindow));
    EXPECT_TRUE(panel().has_value()) << output.toStdString();

    // Closed by a press beside it, and opened again from the tray.
    desktop->click(QPoint(1000, 900));
    ASSERT_TRUE(VantorTest::spinUntil([&] { return !panel().has_value(); }, 10s)) << output.toStdString();
    clickOnTheIcon();
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] { return panel().has_value() && desktop->focusIsOnWindowOf(app.processId()); }, 10s))
        << output.toStdString();
    others->restack(other, XCB_STACK_MODE_ABOVE);
    EXPECT_TRUE(VantorTest::spinUntil([&] { return others->showsAbove(panelWindow, other); }, 10s))
        << output.toStdString();
}

// A real window manager maps another application's window over the panel, at the top of the windows it
// handles, and leaves the keyboard with the panel: the panel, which the manager does not stack, goes back
// above it.
class PanelStackingUnderAManagerTest : public VantorTest::PanelOnXServer {};

TEST_F(PanelStackingUnderAManagerTest, AWindowTheManagerMapsOverThePanelGoesBeneathIt) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::XServerSetup setup;
        setup.manager = VantorTest::WindowManager::xfwm4;
        VantorTest::runCurrentTestOnXServer(QSize(1920, 1080), setup);
        return;
    }
    OtherApplications others(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(others.isConnected());
    ASSERT_NO_FATAL_FAILURE(launch());
    lifecycle->tray()->togglePanel();
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] { return panel->isVisible() && panel->isActive() && others.isViewable(window); }, 10s));
    const QRect card = VantorTest::cardShown(*panel);

    const QRect rect(card.topLeft() + QPoint(40, 40), QSize(240, 200));
    const xcb_window_t other = others.create(rect, false);
    others.mapWithoutFocus(other, rect);
    EXPECT_TRUE(VantorTest::spinUntil([&] { return others.showsAbove(window, other); }, 10s));
    EXPECT_TRUE(panel->isVisible()) << "the manager gave the window the keyboard";
    panel->hide();
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Windows, PanelStackingTest, ::testing::ValuesIn(cases), VantorTest::caseName<Case>);

} // namespace PanelStacking
