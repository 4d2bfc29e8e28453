// The panel follows the desktop's colour scheme as a desktop's settings portal publishes it: a stand-in
// portal on a private session bus answers the reads and announces changes, as GNOME's and KDE's do.

#include "VantorMac/UI/DesktopAppearance.h"
#include "VantorMac/UI/PanelPalette.h"
#include "VantorMac/UI/PanelPresenter.h"
#include "VantorMac/UI/PanelPreviewModel.h"
#include "VantorMac/UI/PanelView.h"

#include "tests/support/CoroutineTest.h"
#include "tests/support/PrivateDBusDaemon.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QObject>
#include <QPalette>

#include <gtest/gtest.h>

using namespace VantorMac;
using namespace std::chrono_literals;

namespace {

const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// org.freedesktop.portal.Settings with one setting of its own. An older portal knows only Read, which
// wraps the value in a second variant; a newer one also has ReadOne. Held, it answers no read until it is
// released, as a portal that is still starting at login answers only seconds later.
class FakeSettingsPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    FakeSettingsPortal(bool hasReadOne, uint colorScheme)
        : m_hasReadOne(hasReadOne), m_colorScheme(colorScheme) {}

    // Changes the setting and announces it.
    void setColorScheme(uint value) {
        m_colorScheme = value;
        Q_EMIT SettingChanged(appearance, colorSchemeKey, QDBusVariant(value));
    }

    void hold() { m_held = true; }
    // Answers every read it holds, in the order they came, and every later one at once.
    void release() {
        m_held = false;
        for (const HeldRead& read : std::as_const(m_waiting))
            read.bus.send(answer(read));
        m_waiting.clear();
    }
    // From now on it ends on each read before it answers, as a broken portal does; the bus then tells the
    // caller at once that no answer will come.
    void endOnEachRead() { m_endsOnEachRead = true; }
    // How many reads of the colour scheme have come, answered or not.
    int colorSchemeReads() const { return m_colorSchemeReads; }

public Q_SLOTS:
    QDBusVariant ReadOne(const QString&, const QString&) {
        if (!m_hasReadOne) {
            sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                           QStringLiteral("no ReadOne"));
            return {};
        }
        take(false);
        return {};
    }
    QDBusVariant Read(const QString&, const QString&) {
        take(true);
        return {};
    }

Q_SIGNALS:
    void SettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    struct HeldRead {
        QDBusConnection bus;
        QDBusMessage call;
        bool wrappedTwice;
    };

    void take(bool wrappedTwice) {
        setDelayedReply(true);
        const HeldRead read{connection(), message(), wrappedTwice};
        if (read.call.arguments().value(0) == appearance && read.call.arguments().value(1) == colorSchemeKey)
            ++m_colorSchemeReads;
        if (m_endsOnEachRead)
            read.bus.send(read.call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
                                                     QStringLiteral("ended without replying")));
        else if (m_held)
            m_waiting.append(read);
        else
            read.bus.send(answer(read));
    }

    QDBusMessage answer(const HeldRead& read) const {
        if (read.call.arguments().value(0) != appearance || read.call.arguments().value(1) != colorSchemeKey)
            return read.call.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                              QStringLiteral("no such setting"));
        const QDBusVariant value(m_colorScheme);
        return read.call.createReply(
            QVariant::fromValue(read.wrappedTwice ? QDBusVariant(QVariant::fromValue(value)) : value));
    }

    bool m_hasReadOne;
    uint m_colorScheme;
    bool m_held = false;
    bool m_endsOnEachRead = false;
    QList<HeldRead> m_waiting;
    int m_colorSchemeReads = 0;
};

class DesktopAppearanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString failure = m_daemon.start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    }
    void TearDown() override {
        for (const QString& name : std::as_const(m_connections))
            QDBusConnection::disconnectFromBus(name);
    }

    QDBusConnection connect(const QString& role) {
        static int counter = 0;
        const QString name = QStringLiteral("appearance-%1-%2").arg(role).arg(counter++);
        m_connections << name;
        return QDBusConnection::connectToBus(m_daemon.address(), name);
    }

    // Puts the portal on the bus, as the desktop does at login.
    void startPortal(FakeSettingsPortal& portal) {
        QDBusConnection bus = connect(QStringLiteral("portal"));
        ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }

    VantorTest::PrivateDBusDaemon m_daemon;
    QStringList m_connections;
};

QColor windowColour(PanelView& view) {
    // A corner of the panel shows its background.
    const QImage image = view.grabWindow();
    return image.pixelColor(2, image.height() / 2);
}

} // namespace

class PanelFollowsThePortal : public DesktopAppearanceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PanelFollowsThePortal, ColourSchemeAsTheDesktopChangesIt) {
    const bool hasReadOne = GetParam();
    FakeSettingsPortal portal(hasReadOne, 1 /* dark */);
    startPortal(portal);

    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("unpaired"));
    PanelView view(&model, nullptr, connect(QStringLiteral("app")));
    view.presenter()->setReduceMotion(true);
    view.show();
    const QColor dark = panelColors(ColorScheme::dark).window;
    const QColor light = panelColors(ColorScheme::light).window;
    ASSERT_TRUE(VantorTest::spinUntil([&] { return windowColour(view) == dark; }, 20s))
        << windowColour(view).name().toStdString();

    // The user switches the desktop to light and back; then it states no preference, and the application's
    // own palette decides again (light here).
    portal.setColorScheme(2);
    EXPECT_TRUE(VantorTest::spinUntil([&] { return windowColour(view) == light; }, 20s));
    portal.setColorScheme(1);
    EXPECT_TRUE(VantorTest::spinUntil([&] { return windowColour(view) == dark; }, 20s));
    portal.setColorScheme(0);
    EXPECT_TRUE(VantorTest::spinUntil([&] { return windowColour(view) == light; }, 20s));
}

class AppearanceFromThePortal : public DesktopAppearanceTest, public ::testing::WithParamInterface<bool> {};

// At login the portal is often still starting and answers after the app has stopped waiting for that read:
// the answer still sets the scheme, without a change on the desktop to bring it.
TEST_P(AppearanceFromThePortal, AnAnswerThatComesLateStillCounts) {
    FakeSettingsPortal portal(GetParam(), 1 /* dark */);
    portal.hold();
    startPortal(portal);
    DesktopAppearance appearance(connect(QStringLiteral("app")), nullptr, 50ms);
    // The app asks again once its first read has outlived the bound.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return portal.colorSchemeReads() >= 2; }, 20s));
    EXPECT_EQ(appearance.colorScheme(), std::nullopt);

    portal.release();
    EXPECT_TRUE(VantorTest::spinUntil([&] { return appearance.colorScheme() == ColorScheme::dark; }, 20s));
}

// A portal that ends on each read, which the bus reports at once, is asked again only once the time the read
// was allowed has passed, twice as long each turn: the app does not keep the bus starting it.
TEST_P(AppearanceFromThePortal, APortalThatEndsOnEachReadIsAskedAgainOnlyAfterTheBound) {
    FakeSettingsPortal portal(GetParam(), 1 /* dark */);
    portal.endOnEachRead();
    startPortal(portal);
    QElapsedTimer elapsed;
    elapsed.start();
    DesktopAppearance appearance(connect(QStringLiteral("app")), nullptr, 50ms);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return portal.colorSchemeReads() >= 3; }, 20s));
    // 50 ms before the second read, and 100 ms more before the third.
    EXPECT_GE(elapsed.elapsed(), 150);
    EXPECT_EQ(appearance.colorScheme(), std::nullopt);
}

const auto portalVersionName = [](const ::testing::TestParamInfo<bool>& param) {
    return param.param ? "WithReadOne" : "WithReadOnly";
};
INSTANTIATE_TEST_SUITE_P(PortalVersions, PanelFollowsThePortal, ::testing::Bool(), portalVersionName);
INSTANTIATE_TEST_SUITE_P(PortalVersions, AppearanceFromThePortal, ::testing::Bool(), portalVersionName);

// Without a portal the panel keeps to the application palette, as a qt6ct palette sets it, and follows it.
TEST_F(DesktopAppearanceTest, WithoutAPortalThePanelFollowsTheApplicationPalette) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("unpaired"));
    PanelView view(&model, nullptr, connect(QStringLiteral("app")));
    view.presenter()->setReduceMotion(true);
    view.show();
    const QPalette before = QGuiApplication::palette();
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] { return windowColour(view) == panelColors(ColorScheme::light).window; }, 20s));

    QPalette dark = before;
    dark.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    QGuiApplication::setPalette(dark);
    EXPECT_TRUE(VantorTest::spinUntil(
        [&] { return windowColour(view) == panelColors(ColorScheme::dark).window; }, 20s));
    QGuiApplication::setPalette(before);
    EXPECT_TRUE(VantorTest::spinUntil(
        [&] { return windowColour(view) == panelColors(ColorScheme::light).window; }, 20s));
}

TEST_F(DesktopAppearanceTest, WithoutAPortalNothingIsKnown) {
    DesktopAppearance appearance(connect(QStringLiteral("app")));
    int changes = 0;
    QObject::connect(&appearance, &DesktopAppearance::colorSchemeChanged, [&] { ++changes; });
    // Give the unanswered reads time to fail.
    VantorTest::spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(appearance.colorScheme(), std::nullopt);
    EXPECT_FALSE(appearance.reduceMotion());
    EXPECT_EQ(changes, 0);
}

TEST(DesktopAppearanceValues, ColourSchemeAndMotionFromPortalValues) {
    const auto scheme = [](const QVariant& value) {
        return DesktopAppearance::colorSchemeFrom(appearance, colorSchemeKey, value);
    };
    using Preference = DesktopAppearance::SchemePreference;
    EXPECT_EQ(scheme(1u), Preference::dark);
    EXPECT_EQ(scheme(QVariant::fromValue(QDBusVariant(2u))), Preference::light);
    EXPECT_EQ(scheme(0u), Preference::none);
    EXPECT_EQ(scheme(7u), Preference::none); // a value of a later portal version
    EXPECT_EQ(
        DesktopAppearance::colorSchemeFrom(QStringLiteral("org.gnome.desktop.interface"), colorSchemeKey, 1u),
        std::nullopt);

    const QString gnome = QStringLiteral("org.gnome.desktop.interface");
    const QString kde = QStringLiteral("org.kde.kdeglobals.KDE");
    EXPECT_EQ(DesktopAppearance::reduceMotionFrom(gnome, QStringLiteral("enable-animations"), false), true);
    EXPECT_EQ(DesktopAppearance::reduceMotionFrom(gnome, QStringLiteral("enable-animations"), true), false);
    EXPECT_EQ(DesktopAppearance::reduceMotionFrom(gnome, QStringLiteral("enable-animations"),
                                                  QVariant::fromValue(QDBusVariant(QVariant(false)))),
              true);
    EXPECT_EQ(DesktopAppearance::reduceMotionFrom(kde, QStringLiteral("AnimationDurationFactor"), 0.0), true);
    EXPECT_EQ(DesktopAppearance::reduceMotionFrom(kde, QStringLiteral("AnimationDurationFactor"), 0.5),
              false);
    EXPECT_EQ(DesktopAppearance::reduceMotionFrom(gnome, QStringLiteral("font-name"), QStringLiteral("x")),
              std::nullopt);
}

#include "DesktopAppearanceTest.moc"
