// A compositor that starts or stops while the app runs: the popup opens next time as the desktop is then,
// with an alpha channel, its shadow and clear room beyond the card where a compositor runs, opaque and shaped
// to its card where none does. On the app's default render loop and backend, whose window is made anew.

#include "VantorMac/tests/Shell/PanelOnXServer.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using VantorTest::rectText;

class PanelCompositorChangeTest : public VantorTest::PanelOnXServer {};

TEST_F(PanelCompositorChangeTest, ThePanelOpensAsTheDesktopIsNow) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::XServerSetup setup;
        setup.softwareRenderer = false;
        VantorTest::runCurrentTestOnXServer(QSize(1920, 1080), setup);
        return;
    }
    ASSERT_NO_FATAL_FAILURE(setUpDesktop(QRect(0, 27, 1920, 1053), QPoint(1792, 13), false));
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_EQ(panel->shadowMargin(), 0);

    // Opens, shows the card whole as the server holds the window, and goes away again.
    const auto openAndLook = [&](bool composited) {
        SCOPED_TRACE(composited ? "with a compositor" : "without one");
        lifecycle->tray()->togglePanel();
        ASSERT_NO_FATAL_FAILURE(findPanel());
        ASSERT_TRUE(panel->isVisible());
        EXPECT_EQ(margin > 0, composited);
        VantorTest::Shown last{};
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] {
                last = {
                    0, true, VantorTest::pictureOf(x11->connection(), window, margin, shadowDrop), {}, {}};
                return !QQuickTest::qIsPolishScheduled(panel) &&
                       last.picture.geometry.height() == qCeil(root->implicitHeight()) &&
                       cardShown(last, false).fault.empty();
            },
            20s))
            << cardShown(last, false).fault << " in " << rectText(last.picture.geometry) << " of "
            << rectText(last.picture.window);
        EXPECT_EQ(last.picture.image.hasAlphaChannel(), composited);
        // Only what shows takes the pointer: the card's surface.
        const std::optional<QRect> input =
            VantorTest::inputPartOf(x11->connection(), window, QRect(QPoint(), last.picture.window.size()));
        if (composited) {
            ASSERT_TRUE(input.has_value());
            EXPECT_EQ(*input, last.picture.shown.adjusted(margin, margin, -margin, -margin));
        } else {
            EXPECT_LT(last.picture.shown.height(), last.picture.window.height()) << "the window is shaped";
        }
        panel->hide();
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] { return !desktop->shownWindowOf(QCoreApplication::applicationPid()); }, 10s));
    };
    ASSERT_NO_FATAL_FAILURE(openAndLook(false));
    desktop->claimCompositor();
    ASSERT_NO_FATAL_FAILURE(openAndLook(true));
    desktop->releaseCompositor();
    ASSERT_NO_FATAL_FAILURE(openAndLook(false));
}

} // namespace
