// A compositor that starts or stops while the app runs. The popup shows as the desktop is then: with an alpha
// channel, its shadow and clear room beyond the card where a compositor runs, opaque and shaped to its card
// where none does; its window is made anew for it. With Qt's threaded render loop and with its basic one,
// which draws every window with one graphics context made for the first window's format.
//
// Between openings, on the test's desktop. And while the panel shows, under xfwm4, whose compositor is
// switched off and on again through its settings as a user does: once the app has drawn a frame after the
// change, every picture of the screen is a whole card with the desktop beyond it, and the panel keeps the
// keyboard.

#include "VantorMac/tests/Shell/RealDesktop.h"

#include <QGuiApplication>
#include <QPointer>
#include <QProcess>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using VantorTest::rectText;

const char* const renderLoops[] = {"threaded", "basic"};

class PanelCompositorChangeTest : public VantorTest::PanelOnXServer,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(PanelCompositorChangeTest, ThePanelOpensAsTheDesktopIsNow) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::XServerSetup setup;
        setup.softwareRenderer = false;
        setup.renderLoop = GetParam();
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
                last = {0, true, VantorTest::pictureOf(*reader, window, margin, shadowDrop), {}, {}};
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

INSTANTIATE_TEST_SUITE_P(RenderLoops, PanelCompositorChangeTest, ::testing::ValuesIn(renderLoops),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param);
                         });

class PanelCompositorChangeWhileShownTest : public VantorTest::RealDesktop,
                                            public ::testing::WithParamInterface<const char*> {
protected:
    // Sets one of xfwm4's settings, as its settings dialog does.
    void setXfwm4(const QString& property, bool value) {
        QProcess query;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           qEnvironmentVariable("VANTOR_TEST_SETTINGS_BUS"));
        query.setProcessEnvironment(environment);
        query.setProcessChannelMode(QProcess::MergedChannels);
        query.start(QStringLiteral("xfconf-query"),
                    {QStringLiteral("-c"), QStringLiteral("xfwm4"), QStringLiteral("-p"), property,
                     QStringLiteral("-n"), QStringLiteral("-t"), QStringLiteral("bool"), QStringLiteral("-s"),
                     value ? QStringLiteral("true") : QStringLiteral("false")});
        ASSERT_TRUE(query.waitForFinished(20000)) << query.errorString().toStdString();
        ASSERT_EQ(query.exitCode(), 0) << query.readAll().toStdString();
    }

    // Switches xfwm4's compositor on or off through its settings, and waits until it did.
    void setCompositing(bool on) {
        ASSERT_NO_FATAL_FAILURE(setXfwm4(QStringLiteral("/general/use_compositing"), on));
        xcb_connection_t* c = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
        ASSERT_TRUE(
            VantorTest::spinUntil([&] { return VantorTest::selectionOwned(c, "_NET_WM_CM_S0") == on; }, 20s))
            << "xfwm4's compositor did not " << (on ? "start" : "stop");
    }
};

TEST_P(PanelCompositorChangeWhileShownTest, TheOpenPanelFollowsAsXfwm4sCompositorStopsAndStarts) {
    VantorTest::XServerSetup setup;
    setup.manager = VantorTest::WindowManager::xfwm4;
    setup.compositor = VantorTest::Compositor::xfwm4;
    setup.renderLoop = GetParam();
    if (runOnXServer(setup))
        return;
    // The shadow xfwm4's compositor draws under the desktop's bar comes back or not as it starts again; the
    // desktop the panel must leave as it was is the same throughout without it.
    ASSERT_NO_FATAL_FAILURE(setXfwm4(QStringLiteral("/general/show_dock_shadow"), false));
    ASSERT_NO_FATAL_FAILURE(setUpRealDesktop(false));
    // The desktop as each look shows it.
    ASSERT_NO_FATAL_FAILURE(setCompositing(false));
    const QImage plain = settledDesktop();
    ASSERT_NO_FATAL_FAILURE(setCompositing(true));
    const QImage composited = settledDesktop();
    ASSERT_FALSE(plain.isNull() || composited.isNull());
    desktopImage = composited;
    ASSERT_NO_FATAL_FAILURE(launch());
    record();

    step = 0;
    desktop->click(icon);
    lifecycle->tray()->togglePanel();
    ASSERT_TRUE(VantorTest::spinUntil([&] { return panel->isVisible() && panel->isActive(); }, 20s));
    takeStep();
    ASSERT_TRUE(waitUntilSettled()) << lastUnsettled;
    ASSERT_GT(margin, 0);
    expectEverythingWhole([](int, bool cardShown) { return !cardShown; });

    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "the compositor starts" : "the compositor stops");
        ++step;
        desktopImage = on ? composited : plain;
        const QPointer<VantorMac::PanelWindow> before = lifecycle->tray()->panel();
        ASSERT_NO_FATAL_FAILURE(setCompositing(on));
        // Made anew, and shown where it was.
        ASSERT_TRUE(
            VantorTest::spinUntil([&] { return !before && recorded == lifecycle->tray()->panel(); }, 20s));
        ASSERT_TRUE(VantorTest::spinUntil([&] { return panel->isVisible(); }, 20s));
        takeStep();
        ASSERT_TRUE(waitUntilSettled()) << lastUnsettled;
        EXPECT_EQ(margin > 0, on);
        EXPECT_TRUE(VantorTest::spinUntil(
            [&] { return panel->isActive() && desktop->keyboardFocus() == window; }, 10s))
            << "the panel made anew has no keyboard";
        expectEverythingWhole([](int, bool) { return false; }, true);
    }
    panel->hide();
}

INSTANTIATE_TEST_SUITE_P(RenderLoops, PanelCompositorChangeWhileShownTest, ::testing::ValuesIn(renderLoops),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param);
                         });

} // namespace
