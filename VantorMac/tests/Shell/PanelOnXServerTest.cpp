// The real app on a real X server, in a tray the test plays (a bar at the top of the screen, its icon calling
// the app's StatusNotifierItem as a tray host does), beside another application's window and the bare
// desktop. The user's hand is XTest.

#include "VantorMac/tests/Shell/AppInTray.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

const QRect otherWindowRect(200, 300, 400, 300);

std::string describe(const std::optional<QRect>& rect) {
    if (!rect)
        return "not shown";
    return std::to_string(rect->x()) + "," + std::to_string(rect->y()) + " " + std::to_string(rect->width()) +
           "x" + std::to_string(rect->height());
}

class PanelOnXServerTest : public ::testing::Test, protected VantorTest::AppInTray {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startDesktop());
        otherWindow = desktop->createWindow(otherWindowRect, false);
    }

    // The window manager the tray stands beside gives the focus to an application window that is clicked.
    void buttonElsewhere(xcb_window_t window, bool pressed, QPoint) override {
        if (window == otherWindow && pressed)
            desktop->focus(otherWindow);
    }

    // `qaPanel`: the test hook's value, none to wait in the tray. `scale`: the device pixels per pixel of the
    // panel's own sizes.
    void startApp(const QString& qaPanel = {}, const QString& scale = QStringLiteral("1")) {
        QProcessEnvironment environment = appEnvironmentOnDesktop();
        if (!qaPanel.isEmpty())
            environment.insert(QStringLiteral("VANTOR_QA_PANEL"), qaPanel);
        environment.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
        AppInTray::startApp(environment);
    }

    bool waitShown() {
        return VantorTest::spinUntil([&] { return panel().has_value(); }, 30s);
    }
    bool waitHidden() {
        return VantorTest::spinUntil([&] { return !panel().has_value(); }, 10s);
    }
    // Waits for the app to log `line` after the first `from` bytes of its output.
    bool waitForOutput(const QByteArray& line, qsizetype from) {
        return VantorTest::spinUntil([&] { return output.indexOf(line, from) >= 0; }, 10s);
    }

    xcb_window_t otherWindow = XCB_NONE;
};

// The popover is transient: a press anywhere beside it closes it, also where the press takes no focus (the
// bar, the bare desktop), while a press on the tray icon closes it exactly once.
TEST_F(PanelOnXServerTest, APressBesideThePanelClosesItAndTheTrayIconTogglesIt) {
    startApp();
    desktop->click(trayIcon.center());
    ASSERT_TRUE(waitShown()) << output.toStdString();
    const std::optional<QRect> opened = panel();
    EXPECT_TRUE(topBarArea.contains(*opened)) << describe(opened);

    // A press on the panel itself leaves it open: the tray's own click, which follows, closes it.
    const qsizetype before = output.size();
    desktop->click(opened->topLeft() + QPoint(60, 60));
    activate(trayIcon.center());
    EXPECT_TRUE(waitForOutput("panel hidden: tray icon clicked", before)) << output.toStdString();
    ASSERT_TRUE(waitHidden());

    const struct {
        const char* name;
        QPoint at;
    } elsewhere[] = {
        {"another application's window", otherWindowRect.center()},
        {"the bar beside the icon", QPoint(900, 13)},
        {"the bare desktop", QPoint(1000, 900)},
    };
    for (const auto& place : elsewhere) {
        SCOPED_TRACE(place.name);
        desktop->click(trayIcon.center());
        ASSERT_TRUE(waitShown()) << output.toStdString();
        desktop->click(place.at);
        EXPECT_TRUE(waitHidden()) << output.toStdString();
    }

    // Open, then the icon again: the press closes it, and the tray's click that follows does not reopen it.
    desktop->click(trayIcon.center());
    ASSERT_TRUE(waitShown()) << output.toStdString();
    const qsizetype opens = 5;
    ASSERT_TRUE(VantorTest::spinUntil([&] { return output.count("panel shown") == opens; }, 10s))
        << output.toStdString();
    const qsizetype closing = output.size();
    desktop->click(trayIcon.center());
    // However the press and the tray's click meet in the app: closed by one, and the other left alone.
    EXPECT_TRUE(VantorTest::spinUntil(
        [&] {
            desktop->pump();
            return output.indexOf("tray click left alone", closing) >= 0 ||
                   output.indexOf("panel hidden: tray icon clicked", closing) >= 0;
        },
        10s))
        << output.toStdString();
    EXPECT_TRUE(waitHidden());
    EXPECT_EQ(output.count("panel shown"), opens) << output.toStdString();
}

class PanelOnXServerScaleTest : public PanelOnXServerTest,
                                public ::testing::WithParamInterface<const char*> {};

// The test hook's panel stays open whatever is pressed beside it, and keeps inside the free area as the
// desktop's panels move: first a top bar, then one at the bottom, then docks at each side; at one device
// pixel per pixel and at a fractional scale, where the free area's edges fall between the panel's pixels.
TEST_P(PanelOnXServerScaleTest, TheHooksPanelStaysOpenAndInsideTheFreeArea) {
    startApp(QStringLiteral("permissions"), QString::fromLatin1(GetParam()));
    // The permission screen fills in once the permissions are read: it grows while shown, taller than the
    // free area, and is capped to it: the window, the room for its shadow included, spans the free height (to
    // a pixel at a fractional scale), not just some height it passes on the way.
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] {
            const std::optional<QRect> shown = panel();
            return shown && topBarArea.contains(*shown) && shown->top() - topBarArea.top() <= 1 &&
                   topBarArea.bottom() - shown->bottom() <= 1;
        },
        30s))
        << describe(panel()) << "\n"
        << output.toStdString();
    std::optional<QRect> placed = panel();
    // Each of these areas changes where the panel goes, or how tall it may be: the wait is for the panel the
    // app placed for the new area, not for the one it had, which may lie inside the new area too.
    const QRect areas[] = {QRect(0, 0, 1920, 1040), QRect(48, 0, 1872, 1080), QRect(0, 0, 1872, 1080)};
    for (const QRect& area : areas) {
        desktop->setWorkArea(area);
        EXPECT_TRUE(VantorTest::spinUntil(
            [&] {
                const std::optional<QRect> shown = panel();
                return shown && shown != placed && area.contains(*shown);
            },
            10s))
            << "free area " << describe(area) << ", panel " << describe(panel());
        placed = panel();
    }

    desktop->click(QPoint(1000, 900));
    desktop->click(QPoint(900, 13));
    const qsizetype before = output.size();
    activate(trayIcon.center());
    EXPECT_TRUE(waitForOutput("panel hidden: tray icon clicked", before)) << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Scale, PanelOnXServerScaleTest, ::testing::Values("1", "1.5"));

} // namespace
