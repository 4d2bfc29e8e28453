// The popup beside the desktop's bar under i3, a tiling window manager that puts every window, the bar
// included, in a frame of its own that bypasses it, and publishes no free area: the bar keeps its part of the
// screen by its struts alone, which the app reads inside the bar's frame. With the bar at the bottom or the
// top of the screen, the panel opens from the tray's menu (打开面板, the pointer on the menu, which the tray
// opens from the icon into the free area) and by a click on the tray icon: as the whole screen shows it, the
// card lies clear of the bar and its icon, on the same pixels both ways. Each opening reads the desktop's
// docks once.

#include "VantorMac/tests/Shell/PanelShown.h"
#include "VantorMac/tests/Shell/RealDesktop.h"

#include <QLoggingCategory>

#include <atomic>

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

class PanelBarOnRealDesktopTest : public VantorTest::RealDesktop, public ::testing::WithParamInterface<Bar> {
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
};

TEST_P(PanelBarOnRealDesktopTest, TheCardLiesClearOfTheBarOnTheSamePixelsFromTheMenuAndByTheIcon) {
    const Bar& b = GetParam();
    VantorTest::XServerSetup setup;
    setup.manager = VantorTest::WindowManager::i3;
    if (runOnXServer(setup))
        return;
    QLoggingCategory::setFilterRules(QStringLiteral("dev.vantor.app.popup.debug=true"));
    g_nextHandler = qInstallMessageHandler(countDocksRead);
    desktop.emplace(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(desktop->isConnected());
    desktop->setWallpaper();
    const QRect bar = b.bottom ? QRect(0, 1053, 1920, 27) : QRect(0, 0, 1920, 27);
    const xcb_window_t barWindow = desktop->createBar(bar, !b.bottom);
    icon = QPoint(1792, bar.center().y());
    // The menu, which the tray opens from the icon into the free area.
    const QPoint onMenu(1760, b.bottom ? bar.top() - 50 : bar.bottom() + 50);
    const QPoint inFreeArea(200, 540);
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
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] {
            desktopImage = screenNow();
            return !desktopImage.isNull() && (desktopImage.pixel(icon) & 0xffffffu) == 0 &&
                   (desktopImage.pixel(inFreeArea) & 0xffffffu) ==
                       VantorTest::FakeXDesktop::wallpaperPixel(inFreeArea.x(), inFreeArea.y());
        },
        10s));
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_EQ(margin, 0) << "no compositor, no shadow";

    int docksRead = 0;
    pointAt(onMenu);
    const QRect fromMenu = openedBy([&] { lifecycle->tray()->showPanel(true); }, docksRead);
    EXPECT_EQ(docksRead, 1) << "the docks read " << docksRead << " times as the panel opened from the menu";
    EXPECT_FALSE(fromMenu.intersects(bar)) << "the card " << rectText(fromMenu) << " covers the bar";

    lifecycle->tray()->hidePanel();
    ASSERT_TRUE(
        VantorTest::spinUntil([&] { return changedBetween(desktopImage, screenNow()).isEmpty(); }, 10s))
        << "the desktop never shows again";

    const QRect byIcon = openedBy(
        [&] {
            desktop->click(icon);
            lifecycle->tray()->togglePanel();
        },
        docksRead);
    EXPECT_EQ(docksRead, 1) << "the docks read " << docksRead << " times as the panel opened by the icon";
    EXPECT_FALSE(byIcon.intersects(bar)) << "the card " << rectText(byIcon) << " covers the bar";
    EXPECT_EQ(byIcon, fromMenu) << "by the icon at " << rectText(byIcon) << ", from the menu at "
                                << rectText(fromMenu);
    panel->hide();
}

INSTANTIATE_TEST_SUITE_P(I3, PanelBarOnRealDesktopTest,
                         ::testing::Values(Bar{"BottomBar", true}, Bar{"TopBar", false}),
                         [](const ::testing::TestParamInfo<Bar>& param) {
                             return std::string(param.param.name);
                         });

} // namespace BarOnRealDesktop
