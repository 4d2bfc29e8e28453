// The popup beside the desktop's bar under i3, a tiling window manager that puts every window, the bar
// included, in a frame of its own that bypasses it, and publishes no free area: the bar keeps its part of the
// screen by its struts alone, which the app reads inside the bar's frame. With the bar at the bottom or the
// top of the screen, the panel opens from the tray's menu (打开面板, the pointer on the menu, which the tray
// opens from the icon into the free area) and by a click on the tray icon: as the whole screen shows it, the
// card lies clear of the bar and its icon, on the same pixels both ways. An opening reads nothing of the
// desktop's docks, which the app read as it started and which have not changed since. While the panel shows,
// the bar grows and another bar appears at the other edge: the card and the room it may take move clear of
// them, the docks read again.
//
// Then the screen changes size while the app runs (RandR, as the display's settings change it: 2560x1440 to
// 1920x1080 and back, and the other way, the app connecting at the first size), under xfwm4, which publishes
// a free area, and under i3; the bottom bar moves to the new bottom, as a real bar does. At each size the
// panel opens from the tray's menu and by the icon, as the app opens it there for the first time since the
// change: the card lies above the icon, clear of the bar. The screen grows and shrinks while the panel shows
// too, under xfwm4 and openbox: once the app has placed the card for the new size, it lies above the icon at
// the bar's new place.
//
// Last, two monitors of different heights side by side, as RandR splits one screen (3840x1200): the output's,
// 1920x1080, holds the bar at its bottom, on the left or the right of one of 1920x1200. The bar counts its
// struts from its monitor's bottom, as xfce4-panel does there (so that they keep none of the root's rows on
// that monitor), and Qt takes no free area from the manager where there are several screens: under xfwm4 and
// openbox, from the tray's menu and by the icon, the card lies above the icon, clear of the bar, on the bar's
// monitor.

#include "VantorMac/tests/Shell/PanelShown.h"
#include "VantorMac/tests/Shell/RealDesktop.h"
#include "tests/support/CaseName.h"

#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

namespace BarOnRealDesktop {

using namespace std::chrono_literals;
using VantorTest::rectText;

struct Bar {
    const char* name;
    bool bottom;
};

void PrintTo(const Bar& bar, std::ostream* out) {
    *out << bar.name;
}

// The readings of the desktop's docks the app logs.
std::atomic<int> g_docksRead{0};
QtMessageHandler g_nextHandler = nullptr;
void countDocksRead(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("desktop's docks read:")))
        ++g_docksRead;
    g_nextHandler(type, context, message);
}

// The desktop's bar, the app beside it, and the whole screen as it shows them.
class BarOnDesktop : public VantorTest::RealDesktop {
protected:
    void TearDown() override {
        if (g_nextHandler)
            qInstallMessageHandler(std::exchange(g_nextHandler, nullptr));
        VantorTest::RealDesktop::TearDown();
    }

    // The whole screen as it shows now.
    QImage screenNow() {
        return VantorTest::readScreen(
            qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection());
    }

    // Where `now` differs from `before`: the least rectangle holding every pixel that changed.
    static QRect changedBetween(const QImage& before, const QImage& now) {
        QRect changed;
        if (before.size() != now.size())
            return QRect(QPoint(), now.size());
        for (int y = 0; y < now.height(); ++y) {
            const auto* was = reinterpret_cast<const uint32_t*>(before.constScanLine(y));
            const auto* is = reinterpret_cast<const uint32_t*>(now.constScanLine(y));
            int first = -1;
            int last = -1;
            for (int x = 0; x < now.width(); ++x) {
                if ((was[x] ^ is[x]) & 0xffffffu) {
                    if (first < 0)
                        first = x;
                    last = x;
                }
            }
            if (first >= 0)
                changed |= QRect(first, y, last - first + 1, 1);
        }
        return changed;
    }

    // Waits until the screen shows the panel opened by `open`, laid out, where the app shows it, and tells
    // where; counts the readings of the docks meanwhile.
    QRect openedBy(const std::function<void()>& open, int& docksRead) {
        const int before = g_docksRead;
        open();
        QRect shown;
        const bool showing = VantorTest::spinUntil(
            [&] {
                if (!panel->isVisible() || !panel->isActive() || QQuickTest::qIsPolishScheduled(panel))
                    return false;
                shown = changedBetween(desktopImage, screenNow());
                return shown == VantorTest::cardShown(*panel);
            },
            20s);
        docksRead = g_docksRead - before;
        EXPECT_TRUE(showing) << "the screen shows " << rectText(shown) << ", the app "
                             << rectText(VantorTest::cardShown(*panel));
        return shown;
    }

    // Puts the panel away and waits until the screen shows the desktop as it was.
    void hideAndWait() {
        lifecycle->tray()->hidePanel();
        ASSERT_TRUE(
            VantorTest::spinUntil([&] { return changedBetween(desktopImage, screenNow()).isEmpty(); }, 10s))
            << "the desktop never shows again";
    }

    // Waits until the screen shows the desktop: the bar (black) where the icon is, the desktop's picture at
    // `inFreeArea`; takes it as the desktop beneath the panel.
    bool desktopShown(QPoint inFreeArea) {
        return VantorTest::spinUntil(
            [&] {
                desktopImage = screenNow();
                return !desktopImage.isNull() && (desktopImage.pixel(icon) & 0xffffffu) == 0 &&
                       (desktopImage.pixel(inFreeArea) & 0xffffffu) ==
                           VantorTest::FakeXDesktop::wallpaperPixel(inFreeArea.x(), inFreeArea.y());
            },
            10s);
    }
};

class PanelBarOnRealDesktopTest : public BarOnDesktop, public ::testing::WithParamInterface<Bar> {
protected:
    // Under i3, the bar of the case at the top or the bottom of the screen, 27 rows, in a frame of i3's that
    // bypasses it, no free area published, and the app beside it; the docks' readings counted.
    void setUpBarUnderI3() {
        QLoggingCategory::setFilterRules(QStringLiteral("dev.vantor.app.popup.debug=true"));
        g_nextHandler = qInstallMessageHandler(countDocksRead);
        desktop.emplace(qEnvironmentVariable("DISPLAY"));
        ASSERT_TRUE(desktop->isConnected());
        desktop->setWallpaper();
        const bool bottom = GetParam().bottom;
        bar = bottom ? QRect(0, 1053, 1920, 27) : QRect(0, 0, 1920, 27);
        barWindow = desktop->createBar(bar, !bottom);
        icon = QPoint(1792, bar.center().y());
        // The premise: the bar in a frame of i3's, which bypasses it, and no free area published.
        xcb_connection_t* c = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] {
                const VantorTest::XReply<xcb_query_tree_reply_t> tree(
                    xcb_query_tree_reply(c, xcb_query_tree(c, barWindow), nullptr));
                if (!tree || tree->parent == tree->root)
                    return false;
                const VantorTest::XReply<xcb_get_window_attributes_reply_t> frame(
                    xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, tree->parent), nullptr));
                return frame && frame->override_redirect && desktop->viewable(barWindow);
            },
            10s))
            << "the bar is in no frame that bypasses the window manager";
        QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_EQ(screen->availableGeometry(), screen->geometry()) << "a free area is published";
        // The desktop, once the screen shows the bar and the picture beside it.
        ASSERT_TRUE(desktopShown(inFreeArea));
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_EQ(margin, 0) << "no compositor, no shadow";
    }

    // Whether the screen shows each pixel of `rect` black, as the test's bars are. Reads that part alone: the
    // app, waiting for its window's new geometry meanwhile, runs on the same thread.
    bool shownBlack(const QRect& rect) {
        xcb_connection_t* c = x11->connection();
        const QImage now =
            VantorTest::readDrawable(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, rect);
        if (now.isNull())
            return false;
        for (int y = 0; y < now.height(); ++y) {
            const auto* row = reinterpret_cast<const uint32_t*>(now.constScanLine(y));
            for (int x = 0; x < now.width(); ++x) {
                if (row[x] & 0xffffffu)
                    return false;
            }
        }
        return true;
    }

    const QPoint inFreeArea{200, 540};
    QRect bar;
    xcb_window_t barWindow = XCB_NONE;
};

TEST_P(PanelBarOnRealDesktopTest, TheCardLiesClearOfTheBarOnTheSamePixelsFromTheMenuAndByTheIcon) {
    const Bar& b = GetParam();
    VantorTest::XServerSetup setup;
    setup.manager = VantorTest::WindowManager::i3;
    if (runOnXServer(setup))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpBarUnderI3());
    // The menu, which the tray opens from the icon into the free area.
    const QPoint onMenu(1760, b.bottom ? bar.top() - 50 : bar.bottom() + 50);

    int docksRead = 0;
    pointAt(onMenu);
    const QRect fromMenu = openedBy([&] { lifecycle->tray()->showPanel(true); }, docksRead);
    EXPECT_EQ(docksRead, 0) << "the docks read " << docksRead << " times as the panel opened from the menu";
    EXPECT_FALSE(fromMenu.intersects(bar)) << "the card " << rectText(fromMenu) << " covers the bar";

    ASSERT_NO_FATAL_FAILURE(hideAndWait());

    const QRect byIcon = openedBy(
        [&] {
            desktop->click(icon);
            lifecycle->tray()->togglePanel();
        },
        docksRead);
    EXPECT_EQ(docksRead, 0) << "the docks read " << docksRead << " times as the panel opened by the icon";
    EXPECT_FALSE(byIcon.intersects(bar)) << "the card " << rectText(byIcon) << " covers the bar";
    EXPECT_EQ(byIcon, fromMenu) << "by the icon at " << rectText(byIcon) << ", from the menu at "
                                << rectText(fromMenu);
    panel->hide();
}

// While the panel shows, the bar grows to twice its height (its new struts and geometry set as a real bar
// sets them), and then another bar appears at the other edge: the card moves clear of the bar, and the room
// the panel may take keeps clear of both, as the screen shows them.
TEST_P(PanelBarOnRealDesktopTest, TheCardKeepsClearOfABarThatGrowsOrAppearsWhileItShows) {
    const Bar& b = GetParam();
    VantorTest::XServerSetup setup;
    setup.manager = VantorTest::WindowManager::i3;
    if (runOnXServer(setup))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpBarUnderI3());
    int docksRead = 0;
    const QRect opened = openedBy(
        [&] {
            desktop->click(icon);
            lifecycle->tray()->togglePanel();
        },
        docksRead);
    ASSERT_FALSE(opened.intersects(bar)) << "the card " << rectText(opened) << " covers the bar";

    const QRect grown = b.bottom ? QRect(0, 1026, 1920, 54) : QRect(0, 0, 1920, 54);
    const QRect other = b.bottom ? QRect(0, 0, 1920, 27) : QRect(0, 1053, 1920, 27);
    struct Change {
        const char* name;
        std::function<void()> make;
        std::vector<QRect> bars;
    };
    const std::vector<Change> changes = {
        {"the bar grows", [&] { desktop->moveBar(barWindow, grown, !b.bottom); }, {grown}},
        {"another bar appears", [&] { desktop->createBar(other, b.bottom); }, {grown, other}},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const int before = g_docksRead;
        change.make();
        // The screen shows the bars whole, and neither the card nor the room the panel may take (its window)
        // reaches over them.
        QRect card;
        QRect room;
        const bool clear = VantorTest::spinUntil(
            [&] {
                card = VantorTest::cardShown(*panel);
                room = desktop->rootGeometry(window).value_or(QRect());
                const auto overBar = [&](const QRect& shown) {
                    return card.intersects(shown) || room.intersects(shown);
                };
                // The screen's pixels only once the places are right.
                return desktop->rootGeometry(barWindow) == grown && !QQuickTest::qIsPolishScheduled(panel) &&
                       std::none_of(change.bars.begin(), change.bars.end(), overBar) &&
                       std::all_of(change.bars.begin(), change.bars.end(),
                                   [&](const QRect& shown) { return shownBlack(shown); });
            },
            10s);
        EXPECT_TRUE(clear) << "the card at " << rectText(card) << ", its room at " << rectText(room);
        EXPECT_TRUE(panel->isVisible());
        EXPECT_GE(g_docksRead - before, 1) << "the docks not read again";
    }
    // The card still by the icon: beside the grown bar, above or below the icon.
    const QRect card = VantorTest::cardShown(*panel);
    EXPECT_LE(b.bottom ? grown.top() - card.bottom() : card.top() - grown.bottom(), 16)
        << "the card " << rectText(card) << " far from the bar " << rectText(grown);
    EXPECT_TRUE(card.left() <= icon.x() && icon.x() <= card.right())
        << "the card " << rectText(card) << " not by the icon at " << icon.x();
    panel->hide();
}

INSTANTIATE_TEST_SUITE_P(I3, PanelBarOnRealDesktopTest,
                         ::testing::Values(Bar{"BottomBar", true}, Bar{"TopBar", false}),
                         VantorTest::caseName<Bar>);

// A window manager the screen changes size under, and the size the app starts at: it shrinks and grows back,
// or grows and shrinks back.
struct Resize {
    const char* name;
    VantorTest::WindowManager manager;
    bool startsLarger;
};

void PrintTo(const Resize& resize, std::ostream* out) {
    *out << resize.name;
}

class PanelScreenResizeTest : public BarOnDesktop, public ::testing::WithParamInterface<Resize> {};

TEST_P(PanelScreenResizeTest, TheCardLiesByTheIconClearOfTheBarAfterTheScreenChangesSize) {
    const Resize& r = GetParam();
    // Xvfb lets its screen grow back to the size it started with, no larger.
    const QSize larger(2560, 1440);
    const QSize smaller(1920, 1080);
    const std::vector<QSize> sizes =
        r.startsLarger ? std::vector{larger, smaller, larger} : std::vector{smaller, larger, smaller};
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::XServerSetup setup;
        setup.manager = r.manager;
        setup.softwareRenderer = false;
        // The size the app connects at, which its connection's setup keeps.
        if (sizes.front() != larger)
            setup.screenAtStart = sizes.front();
        VantorTest::runCurrentTestOnXServer(larger, setup);
        return;
    }
    desktop.emplace(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(desktop->isConnected());
    desktop->setWallpaper();
    const int thickness = 27;
    const auto barAt = [&](QSize screen) {
        return QRect(0, screen.height() - thickness, screen.width(), thickness);
    };
    const xcb_window_t barWindow = desktop->createBar(barAt(sizes.front()), false);
    const bool publishes = r.manager != VantorTest::WindowManager::i3;
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_EQ(margin, 0) << "no compositor, no shadow";
    QScreen* screen = QGuiApplication::primaryScreen();

    for (const QSize size : sizes) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        const QRect bar = barAt(size);
        if (VantorTest::rootSizeNow(x11->connection()) != size) {
            const std::string refused = desktop->resizeScreen(size);
            ASSERT_TRUE(refused.empty()) << refused;
            desktop->moveBar(barWindow, bar, false);
        }
        // The bar at the new bottom, Qt's screen of the new size, and the free area the manager publishes
        // beside the bar (none under i3).
        const QRect free(0, 0, size.width(), size.height() - thickness);
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] {
                return desktop->rootGeometry(barWindow) == bar && desktop->viewable(barWindow) &&
                       screen->geometry() == QRect(QPoint(), size) &&
                       screen->availableGeometry() == (publishes ? free : screen->geometry());
            },
            20s))
            << "the bar at " << rectText(desktop->rootGeometry(barWindow).value_or(QRect()))
            << ", the screen " << rectText(screen->geometry()) << ", free "
            << rectText(screen->availableGeometry());
        icon = QPoint(size.width() - 128, bar.center().y());
        ASSERT_TRUE(desktopShown(QPoint(200, size.height() / 2)));

        // The first opening since the change, from the tray's menu, which the tray opens from the icon into
        // the free area; then by a click on the icon.
        int docksRead = 0;
        pointAt(QPoint(icon.x() - 32, bar.top() - 50));
        const QRect fromMenu = openedBy([&] { lifecycle->tray()->showPanel(true); }, docksRead);
        ASSERT_NO_FATAL_FAILURE(hideAndWait());
        const QRect byIcon = openedBy(
            [&] {
                desktop->click(icon);
                lifecycle->tray()->togglePanel();
            },
            docksRead);
        ASSERT_NO_FATAL_FAILURE(hideAndWait());
        for (const auto& [how, card] :
             {std::pair{"from the menu", fromMenu}, std::pair{"by the icon", byIcon}}) {
            SCOPED_TRACE(how);
            EXPECT_FALSE(card.intersects(bar)) << "the card " << rectText(card) << " covers the bar";
            EXPECT_GE(card.bottom(), bar.top() - 16)
                << "the card " << rectText(card) << " far above the bar at " << bar.top();
            EXPECT_TRUE(card.left() <= icon.x() && icon.x() <= card.right())
                << "the card " << rectText(card) << " not above the icon at " << icon.x();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Managers, PanelScreenResizeTest,
                         ::testing::Values(Resize{"Xfwm4Shrinking", VantorTest::WindowManager::xfwm4, true},
                                           Resize{"Xfwm4Growing", VantorTest::WindowManager::xfwm4, false},
                                           Resize{"I3Shrinking", VantorTest::WindowManager::i3, true},
                                           Resize{"I3Growing", VantorTest::WindowManager::i3, false}),
                         VantorTest::caseName<Resize>);

// The screen grows or shrinks while the panel shows, and the bar moves to the new bottom.
struct ChangeWhileShown {
    const char* name;
    VantorTest::WindowManager manager;
    bool grows;
};

void PrintTo(const ChangeWhileShown& change, std::ostream* out) {
    *out << change.name;
}

class PanelScreenChangeWhileShownTest : public BarOnDesktop,
                                        public ::testing::WithParamInterface<ChangeWhileShown> {
protected:
    // The card as the server shows it: where the window is, within its shape (an opaque window, shaped to the
    // card), once its first and last rows halfway across are the card's outline; none before.
    std::optional<QRect> cardOnServer() {
        const VantorTest::XPicture picture = VantorTest::pictureOf(*reader, window);
        const QImage& image = picture.image;
        if (image.isNull() || image.height() < 2 || !isServerRect(panel->geometry(), picture.window))
            return std::nullopt;
        const auto outlined = [&](int y) {
            return (image.pixel(image.width() / 2, y) & 0xffffffu) == (outline.rgb() & 0xffffffu);
        };
        if (!outlined(0) || !outlined(image.height() - 1))
            return std::nullopt;
        return picture.geometry;
    }

    // Whether `card` lies above the icon at `iconX`, clear of `bar` and close to it.
    static bool aboveIcon(const QRect& card, const QRect& bar, int iconX) {
        return !card.intersects(bar) && bar.top() - card.bottom() <= 16 && card.left() <= iconX &&
               iconX <= card.right();
    }
};

TEST_P(PanelScreenChangeWhileShownTest, TheCardFollowsTheIconOnceTheAppPlacedItForTheNewSize) {
    const ChangeWhileShown& c = GetParam();
    // Xvfb lets its screen grow back to the size it started with, no larger.
    const QSize larger(2560, 1440);
    const QSize smaller(1920, 1080);
    const QSize from = c.grows ? smaller : larger;
    const QSize to = c.grows ? larger : smaller;
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::XServerSetup setup;
        setup.manager = c.manager;
        setup.softwareRenderer = false;
        if (from != larger)
            setup.screenAtStart = from;
        VantorTest::runCurrentTestOnXServer(larger, setup);
        return;
    }
    desktop.emplace(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(desktop->isConnected());
    desktop->setWallpaper();
    const auto barAt = [](QSize screen) {
        return QRect(0, screen.height() - 27, screen.width(), 27);
    };
    const auto iconAt = [&](QSize screen) {
        return QPoint(screen.width() - 128, barAt(screen).center().y());
    };
    const xcb_window_t barWindow = desktop->createBar(barAt(from), false);
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_EQ(margin, 0) << "no compositor, no shadow";
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] {
            return desktop->rootGeometry(barWindow) == barAt(from) && desktop->viewable(barWindow) &&
                   screen->geometry() == QRect(QPoint(), from);
        },
        20s));

    // Opened by the icon: above it, clear of the bar.
    icon = iconAt(from);
    pointAt(icon);
    desktop->click(icon);
    lifecycle->tray()->togglePanel();
    std::optional<QRect> card;
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] {
            card = cardOnServer();
            return panel->isVisible() && card && aboveIcon(*card, barAt(from), icon.x());
        },
        20s))
        << "the card at " << rectText(card.value_or(QRect())) << ", not above the icon at " << icon.x();

    // The screen changes size, and the bar moves to its new bottom.
    const std::string refused = desktop->resizeScreen(to);
    ASSERT_TRUE(refused.empty()) << refused;
    desktop->moveBar(barWindow, barAt(to), false);
    const QRect bar = barAt(to);
    icon = iconAt(to);
    // Once Qt's screen has the new size, the bar its new place, and the app has placed the card there (the
    // server shows the window where the app has it, and the card's outline in it): above the icon.
    const bool followed = VantorTest::spinUntil(
        [&] {
            card = cardOnServer();
            return screen->geometry() == QRect(QPoint(), to) && desktop->rootGeometry(barWindow) == bar &&
                   panel->isVisible() && !QQuickTest::qIsPolishScheduled(panel) && card &&
                   aboveIcon(*card, bar, icon.x());
        },
        20s);
    EXPECT_TRUE(followed) << "the card at " << rectText(card.value_or(QRect())) << ", the bar at "
                          << rectText(desktop->rootGeometry(barWindow).value_or(QRect())) << ", the icon at "
                          << icon.x() << "," << icon.y() << ", the screen " << rectText(screen->geometry());
    panel->hide();
}

INSTANTIATE_TEST_SUITE_P(
    Managers, PanelScreenChangeWhileShownTest,
    ::testing::Values(ChangeWhileShown{"Xfwm4Growing", VantorTest::WindowManager::xfwm4, true},
                      ChangeWhileShown{"Xfwm4Shrinking", VantorTest::WindowManager::xfwm4, false},
                      ChangeWhileShown{"OpenboxGrowing", VantorTest::WindowManager::openbox, true},
                      ChangeWhileShown{"OpenboxShrinking", VantorTest::WindowManager::openbox, false}),
    VantorTest::caseName<ChangeWhileShown>);

// Two monitors side by side under a window manager: the bar's, the shorter one, on the left or the right.
struct Monitors {
    const char* name;
    VantorTest::WindowManager manager;
    bool barOnTheLeft;
};

void PrintTo(const Monitors& monitors, std::ostream* out) {
    *out << monitors.name;
}

class PanelMonitorsTest : public BarOnDesktop, public ::testing::WithParamInterface<Monitors> {};

TEST_P(PanelMonitorsTest, TheCardLiesByTheIconClearOfABarOnTheShorterMonitor) {
    const Monitors& m = GetParam();
    const QRect shorter(m.barOnTheLeft ? 0 : 1920, 0, 1920, 1080);
    const QRect taller(m.barOnTheLeft ? 1920 : 0, 0, 1920, 1200);
    const QRect bar(shorter.x(), shorter.bottom() - 26, shorter.width(), 27);
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::XServerSetup setup;
        setup.manager = m.manager;
        setup.softwareRenderer = false;
        setup.monitors = {shorter, taller};
        // The bar is there before the app, as at a login, and the manager has taken it into the free area it
        // publishes (one rectangle for the whole root, which Qt takes for no screen of several).
        std::optional<VantorTest::FakeXDesktop> atLogin;
        setup.beforeApp = [&](const QString& display) {
            atLogin.emplace(display);
            ASSERT_TRUE(atLogin->isConnected());
            ASSERT_TRUE(atLogin->managerCaughtUp());
            const xcb_window_t barWindow = atLogin->createBar(bar, false, shorter.y() + shorter.height());
            ASSERT_TRUE(VantorTest::spinUntil(
                [&] {
                    return atLogin->rootGeometry(barWindow) == bar && atLogin->viewable(barWindow) &&
                           atLogin->workArea().value_or(QRect(QPoint(), QSize(3840, 1200))) !=
                               QRect(QPoint(), QSize(3840, 1200));
                },
                20s))
                << "the bar at " << rectText(atLogin->rootGeometry(barWindow).value_or(QRect()))
                << ", the free area published " << rectText(atLogin->workArea().value_or(QRect()));
        };
        VantorTest::runCurrentTestOnXServer(QSize(3840, 1200), setup);
        return;
    }
    // The premise: Qt's screens are the two monitors, and neither has a free area of the manager's.
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_EQ(screens.size(), 2);
    for (const auto& [screen, geometry] : {std::pair{screens[0], shorter}, std::pair{screens[1], taller}}) {
        EXPECT_EQ(screen->geometry(), geometry) << rectText(screen->geometry());
        EXPECT_EQ(screen->availableGeometry(), geometry) << rectText(screen->availableGeometry());
    }
    desktop.emplace(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(desktop->isConnected());
    desktop->setWallpaper();
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_EQ(margin, 0) << "no compositor, no shadow";
    icon = QPoint(shorter.x() + shorter.width() - 128, bar.center().y());
    // The screen shows the bar (black) where the icon is.
    ASSERT_TRUE(desktopShown(QPoint(shorter.x() + 200, shorter.center().y())));

    // From the tray's menu, which the tray opens from the icon into the free area; then by the icon.
    int docksRead = 0;
    pointAt(QPoint(icon.x() - 32, bar.top() - 50));
    const QRect fromMenu = openedBy([&] { lifecycle->tray()->showPanel(true); }, docksRead);
    ASSERT_NO_FATAL_FAILURE(hideAndWait());
    const QRect byIcon = openedBy(
        [&] {
            desktop->click(icon);
            lifecycle->tray()->togglePanel();
        },
        docksRead);
    ASSERT_NO_FATAL_FAILURE(hideAndWait());
    for (const auto& [how, card] : {std::pair{"from the menu", fromMenu}, std::pair{"by the icon", byIcon}}) {
        SCOPED_TRACE(how);
        EXPECT_FALSE(card.intersects(bar)) << "the card " << rectText(card) << " covers the bar";
        EXPECT_GE(card.bottom(), bar.top() - 16)
            << "the card " << rectText(card) << " far above the bar at " << bar.top();
        EXPECT_TRUE(card.left() <= icon.x() && icon.x() <= card.right())
            << "the card " << rectText(card) << " not above the icon at " << icon.x();
        EXPECT_TRUE(shorter.contains(card)) << "the card " << rectText(card) << " beyond the bar's monitor";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Managers, PanelMonitorsTest,
    ::testing::Values(Monitors{"Xfwm4BarOnTheLeft", VantorTest::WindowManager::xfwm4, true},
                      Monitors{"Xfwm4BarOnTheRight", VantorTest::WindowManager::xfwm4, false},
                      Monitors{"OpenboxBarOnTheLeft", VantorTest::WindowManager::openbox, true},
                      Monitors{"OpenboxBarOnTheRight", VantorTest::WindowManager::openbox, false}),
    VantorTest::caseName<Monitors>);

} // namespace BarOnRealDesktop
