// The panel follows the desktop's colour scheme as a desktop's settings portal publishes it: a stand-in
// portal on a private session bus answers the reads and announces changes, as GNOME's and KDE's do. Where
// the portal comes after the app (at login), the stand-in is a program of its own (tests/fixtures), which
// the bus starts from an activation file or the test starts as the session would, and which logs when it
// answered.

#include "VantorMac/UI/DesktopAppearance.h"
#include "VantorMac/UI/PanelPalette.h"
#include "VantorMac/UI/PanelPresenter.h"
#include "VantorMac/UI/PanelPreviewModel.h"
#include "VantorMac/UI/PanelView.h"

#include "tests/support/CoroutineTest.h"
#include "tests/support/PrivateDBusDaemon.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QObject>
#include <QPalette>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

using namespace VantorMac;
using namespace std::chrono_literals;

namespace {

const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
const QString gnomeInterface = QStringLiteral("org.gnome.desktop.interface");
const QString gnomeAnimationsKey = QStringLiteral("enable-animations");

// org.freedesktop.portal.Settings with the colour scheme and GNOME's animations (off). An older portal knows
// only Read, which wraps the value in a second variant; a newer one also has ReadOne. Held, it answers no
// read until it is released, as a portal that is still starting at login answers only seconds later.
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
    // caller at once that no answer will come. Or it answers again.
    void endOnEachRead(bool end = true) { m_endsOnEachRead = end; }
    // Answers each read with an error, or again with the setting, as a portal whose own backend is not
    // ready yet does.
    void failEachRead(bool fail) { m_failsEachRead = fail; }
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
        else if (m_failsEachRead)
            read.bus.send(read.call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                                     QStringLiteral("settings not ready")));
        else if (m_held)
            m_waiting.append(read);
        else
            read.bus.send(answer(read));
    }

    QDBusMessage answer(const HeldRead& read) const {
        const QString nameSpace = read.call.arguments().value(0).toString();
        const QString key = read.call.arguments().value(1).toString();
        QDBusVariant value;
        if (nameSpace == appearance && key == colorSchemeKey)
            value = QDBusVariant(m_colorScheme);
        else if (nameSpace == gnomeInterface && key == gnomeAnimationsKey)
            value = QDBusVariant(false);
        else
            return read.call.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                              QStringLiteral("no such setting"));
        return read.call.createReply(
            QVariant::fromValue(read.wrappedTwice ? QDBusVariant(QVariant::fromValue(value)) : value));
    }

    bool m_hasReadOne;
    uint m_colorScheme;
    bool m_held = false;
    bool m_endsOnEachRead = false;
    bool m_failsEachRead = false;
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

    // Puts the portal on the bus, as the desktop does at login, or, `replacing`, takes the name from the one
    // there, as a portal started with its replace option does. Either lets the next one take it. `process`:
    // the portal's own name on the bus.
    void startPortal(FakeSettingsPortal& portal, bool replacing = false, QString* process = nullptr) {
        QDBusConnection bus = connect(QStringLiteral("portal"));
        ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> taken =
            bus.interface()->registerService(QStringLiteral("org.freedesktop.portal.Desktop"),
                                             replacing ? QDBusConnectionInterface::ReplaceExistingService
                                                       : QDBusConnectionInterface::DontQueueService,
                                             QDBusConnectionInterface::AllowReplacement);
        ASSERT_EQ(taken.value(), QDBusConnectionInterface::ServiceRegistered)
            << taken.error().message().toStdString();
        if (process)
            *process = bus.baseService();
    }

    // Lets the bus start the portal program from now on, as installing a portal does: its activation file,
    // and the bus told to read its folders again. `command` is what the bus runs.
    void makePortalStartable(const QString& command) {
        QFile file(m_daemon.servicesFolder() + QStringLiteral("/portal.service"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=" + command.toUtf8() + '\n');
        file.close();
        QDBusConnection bus = connect(QStringLiteral("reload"));
        const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReloadConfig")));
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    // The portal program, logging its steps to portalLog().
    QString portalCommand(const QString& arguments = {}) const {
        return QStringLiteral(VANTOR_FAKE_SETTINGS_PORTAL_PATH " --log ") + portalLog() +
               (arguments.isEmpty() ? QString() : QLatin1Char(' ') + arguments);
    }
    QString portalLog() const { return m_portalFolder.filePath(QStringLiteral("portal.log")); }
    // When the portal program first took `step` ("started", "owns", "answered"), in ms of the steady clock.
    std::optional<qint64> portalStep(const QByteArray& step) const {
        QFile file(portalLog());
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.startsWith(step + ' '))
                return line.mid(step.size() + 1).toLongLong();
        }
        return std::nullopt;
    }

    // What came of the reads `app` sent so far, as a read sent after them on the same connection shows: the
    // bus, and the portal, take a connection's calls in turn, so once this one is answered, so are they.
    // Empty when the portal answered. `to`: the process asked, the portal's name's owner unless given.
    static QString howTheBusAnswers(QDBusConnection app,
                                    const QString& to = QStringLiteral("org.freedesktop.portal.Desktop")) {
        QDBusMessage read = QDBusMessage::createMethodCall(
            to, QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("ReadOne"));
        read << appearance << colorSchemeKey;
        // Waiting in an event loop, as a portal in this process answers only from there.
        return app.call(read, QDBus::BlockWithGui, 20000).errorName();
    }

    VantorTest::PrivateDBusDaemon m_daemon;
    QStringList m_connections;
    QTemporaryDir m_portalFolder;
};

// What the app logs of its questions to the portal and their answers, from the moment it is made.
class AppearanceLog {
public:
    AppearanceLog() {
        QLoggingCategory::setFilterRules(QStringLiteral("dev.vantor.app.appearance.debug=true"));
        s_lines.clear();
        s_previous = qInstallMessageHandler(&AppearanceLog::handle);
    }
    ~AppearanceLog() {
        qInstallMessageHandler(s_previous);
        QLoggingCategory::setFilterRules(QString());
    }
    AppearanceLog(const AppearanceLog&) = delete;
    AppearanceLog& operator=(const AppearanceLog&) = delete;

    // The lines that hold `words`.
    int count(const QString& words) const {
        return int(std::count_if(s_lines.cbegin(), s_lines.cend(),
                                 [&](const QString& line) { return line.contains(words); }));
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (qstrcmp(context.category, "dev.vantor.app.appearance") == 0)
            s_lines.append(message);
        else
            s_previous(type, context, message);
    }

    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

// What the app says when it stops asking a portal it could not read, until a process takes its name.
const QString askedNoMore = QStringLiteral("read again when a process takes its name");

qint64 steadyNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
// was allowed has passed, twice as long each turn (up to a bound): the app does not keep the bus starting it.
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

// However long a portal ended on each read, which makes the app wait longer each turn, the app asks it again
// within seconds once it answers again: the waits stop growing at four times the first one.
TEST_P(AppearanceFromThePortal, APortalThatAnswersAgainIsReadWithinSecondsHoweverLongItFailed) {
    FakeSettingsPortal portal(GetParam(), 1 /* dark */);
    portal.endOnEachRead();
    startPortal(portal);
    QElapsedTimer elapsed;
    elapsed.start();
    DesktopAppearance appearance(connect(QStringLiteral("app")), nullptr, 100ms);
    // Seven reads: waits of 100, 200, then 400 ms each, where doubling would have reached 6.4 s.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return portal.colorSchemeReads() >= 7; }, 20s));
    EXPECT_GE(elapsed.elapsed(), 1900);

    portal.endOnEachRead(false);
    elapsed.restart();
    ASSERT_TRUE(VantorTest::spinUntil([&] { return appearance.colorScheme() == ColorScheme::dark; }, 20s));
    EXPECT_LE(elapsed.elapsed(), 2000);
}

const auto portalVersionName = [](const ::testing::TestParamInfo<bool>& param) {
    return param.param ? "WithReadOne" : "WithReadOnly";
};
INSTANTIATE_TEST_SUITE_P(PortalVersions, PanelFollowsThePortal, ::testing::Bool(), portalVersionName);
INSTANTIATE_TEST_SUITE_P(PortalVersions, AppearanceFromThePortal, ::testing::Bool(), portalVersionName);

// How the portal comes after the app, as it does at login.
enum class PortalComes {
    installedLater, // its activation file is added later: the bus can start it from then on
    startedLater,   // the session starts it later, with no activation file
    slowToStart,    // the bus starts it for the app's first read, and it takes its name only later
};

struct LatePortal {
    const char* name;
    PortalComes comes;
    // The app's first time allowed for a read: short where the app is to have asked before the portal
    // comes, a minute where only the portal's name appearing can bring the answer in time.
    std::chrono::milliseconds replyTimeout;
};

void PrintTo(const LatePortal& row, std::ostream* out) {
    *out << row.name;
}

class PanelWithALatePortal : public DesktopAppearanceTest,
                             public ::testing::WithParamInterface<LatePortal> {};

// On a dark desktop whose portal comes after the app, the panel is dark within 2 s of the portal's first
// answer, which comes within 2 s of the portal being there, and follows the desktop's changes from then on.
TEST_P(PanelWithALatePortal, IsDarkOnceThePortalAnswersAndFollowsItsChanges) {
    const LatePortal row = GetParam();
    if (row.comes == PortalComes::slowToStart) {
        ASSERT_NO_FATAL_FAILURE(makePortalStartable(portalCommand(QStringLiteral("--start-after 1500"))));
    }
    QDBusConnection app = connect(QStringLiteral("app"));
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("unpaired"));
    PanelView view(&model, nullptr, app, row.replyTimeout);
    view.presenter()->setReduceMotion(true);
    view.show();
    const QColor dark = panelColors(ColorScheme::dark).window;
    const QColor light = panelColors(ColorScheme::light).window;

    QProcess session;
    std::optional<qint64> there;
    if (row.comes == PortalComes::slowToStart) {
        ASSERT_TRUE(VantorTest::spinUntil([&] { return portalStep("owns").has_value(); }, 20s))
            << "the portal never took its name";
        // The app's read, sent before the bus started the portal, had run out by the time it took its name.
        EXPECT_GT(*portalStep("owns") - *portalStep("started"), row.replyTimeout.count());
        there = portalStep("owns");
    } else {
        // Light while there is no portal (the application palette is light here), and the app's first reads
        // are answered: there is nobody to ask.
        ASSERT_TRUE(VantorTest::spinUntil([&] { return windowColour(view) == light; }, 20s));
        ASSERT_EQ(howTheBusAnswers(app), QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"));
        if (row.comes == PortalComes::installedLater) {
            ASSERT_NO_FATAL_FAILURE(makePortalStartable(portalCommand()));
            there = steadyNow();
        } else {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.remove(QStringLiteral("DBUS_STARTER_ADDRESS"));
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_daemon.address());
            session.setProcessEnvironment(environment);
            session.start(QStringLiteral(VANTOR_FAKE_SETTINGS_PORTAL_PATH),
                          {QStringLiteral("--log"), portalLog()});
            ASSERT_TRUE(VantorTest::spinUntil([&] { return portalStep("owns").has_value(); }, 20s))
                << "the portal never took its name";
            there = portalStep("owns");
        }
    }

    ASSERT_TRUE(VantorTest::spinUntil([&] { return portalStep("answered").has_value(); }, 20s))
        << "the portal was never asked";
    const qint64 answered = *portalStep("answered");
    EXPECT_LE(answered - *there, 2000)
        << "the portal was asked only " << answered - *there << " ms after it was there";
    // Timed on the panel's colours, which the next frame draws: how long a busy machine takes to draw and
    // read back that frame is not the app's delay.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return view.palette()->dark(); }, 20s));
    EXPECT_LE(steadyNow() - answered, 2000);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return windowColour(view) == dark; }, 20s))
        << windowColour(view).name().toStdString();

    // The user switches the desktop to light: the portal announces it, and the panel follows.
    QDBusMessage change = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/control"),
        QStringLiteral("org.vantor.test.SettingsPortalControl"), QStringLiteral("SetColorScheme"));
    change << 2u;
    const QDBusMessage changed = connect(QStringLiteral("control")).call(change);
    ASSERT_EQ(changed.type(), QDBusMessage::ReplyMessage) << changed.errorMessage().toStdString();
    EXPECT_TRUE(VantorTest::spinUntil([&] { return windowColour(view) == light; }, 20s));
}

INSTANTIATE_TEST_SUITE_P(AtLogin, PanelWithALatePortal,
                         ::testing::Values(LatePortal{"InstalledLater", PortalComes::installedLater, 100ms},
                                           LatePortal{"StartedLater", PortalComes::startedLater, 60s},
                                           LatePortal{"SlowToStart", PortalComes::slowToStart, 200ms}),
                         [](const ::testing::TestParamInfo<LatePortal>& param) { return param.param.name; });

// What made a read fail.
enum class PortalFault {
    cannotBeStarted,    // the bus cannot start the portal program
    answersWithAnError, // the portal is there, but answers with an error
};

struct FailingPortal {
    const char* name;
    PortalFault fault;
    const char* error; // what the bus or the portal answers
};

void PrintTo(const FailingPortal& row, std::ostream* out) {
    *out << row.name;
}

class AppearanceAfterAFailedRead : public DesktopAppearanceTest,
                                   public ::testing::WithParamInterface<FailingPortal> {};

// Whatever made a read fail, the app asks again until the portal answers, for every setting alike.
TEST_P(AppearanceAfterAFailedRead, IsReadOnceThePortalCanAnswer) {
    const FailingPortal row = GetParam();
    FakeSettingsPortal portal(true, 1 /* dark */);
    if (row.fault == PortalFault::cannotBeStarted) {
        ASSERT_NO_FATAL_FAILURE(makePortalStartable(QStringLiteral("/bin/false")));
    } else {
        portal.failEachRead(true);
        startPortal(portal);
    }
    QDBusConnection app = connect(QStringLiteral("app"));
    DesktopAppearance appearance(app, nullptr, 50ms);
    ASSERT_EQ(howTheBusAnswers(app), QString::fromLatin1(row.error));
    EXPECT_EQ(appearance.colorScheme(), std::nullopt);

    if (row.fault == PortalFault::cannotBeStarted) {
        ASSERT_NO_FATAL_FAILURE(makePortalStartable(portalCommand()));
    } else {
        portal.failEachRead(false);
    }
    EXPECT_TRUE(VantorTest::spinUntil([&] { return appearance.colorScheme() == ColorScheme::dark; }, 20s));
    // GNOME's animations are off on both portals.
    EXPECT_TRUE(VantorTest::spinUntil([&] { return appearance.reduceMotion(); }, 20s));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AppearanceAfterAFailedRead,
    ::testing::Values(FailingPortal{"CannotBeStarted", PortalFault::cannotBeStarted,
                                    "org.freedesktop.DBus.Error.Spawn.ChildExited"},
                      FailingPortal{"AnswersWithAnError", PortalFault::answersWithAnError,
                                    "org.freedesktop.DBus.Error.Failed"}),
    [](const ::testing::TestParamInfo<FailingPortal>& param) { return param.param.name; });

// A portal started with its replace option takes the name from the one running, which lets it go and may
// still answer what it was asked before: the app reads the new one, follows its changes, and takes nothing
// more from the old one, neither a late answer nor a change it announces.
TEST_F(DesktopAppearanceTest, APortalThatTakesTheNameFromAnotherIsReadAndFollowed) {
    FakeSettingsPortal before(true, 2 /* light */);
    // It answers only once it has gone: its first read stays under way until then.
    before.hold();
    QString beforeProcess;
    ASSERT_NO_FATAL_FAILURE(startPortal(before, false, &beforeProcess));
    QDBusConnection app = connect(QStringLiteral("app"));
    DesktopAppearance appearance(app, nullptr, 20s);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return before.colorSchemeReads() >= 1; }, 20s));

    FakeSettingsPortal after(true, 1 /* dark */);
    ASSERT_NO_FATAL_FAILURE(startPortal(after, true));
    EXPECT_TRUE(VantorTest::spinUntil([&] { return appearance.colorScheme() == ColorScheme::dark; }, 20s))
        << "the portal that took the name was never read";
    EXPECT_TRUE(VantorTest::spinUntil([&] { return appearance.reduceMotion(); }, 20s));

    // The old one answers its read, light, and announces a change: once a read of the app's sent after them
    // is answered, the app has had both.
    before.release();
    before.setColorScheme(2);
    ASSERT_EQ(howTheBusAnswers(app, beforeProcess), QString());
    VantorTest::spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(appearance.colorScheme(), ColorScheme::dark) << "what the old portal said counted";

    after.setColorScheme(2);
    EXPECT_TRUE(VantorTest::spinUntil([&] { return appearance.colorScheme() == ColorScheme::light; }, 20s));
}

// While nothing holds the portal's name, the app looks for it again every time allowed, during its first
// minute (two seconds here): a portal installed meanwhile is started then. After that it asks no more,
// starting nothing, until a process takes the name (here one that another application's question starts),
// which is read at once.
TEST_F(DesktopAppearanceTest, WithoutAPortalItLooksForOneOnlyInItsFirstMinute) {
    const AppearanceLog log;
    QElapsedTimer elapsed;
    elapsed.start();
    DesktopAppearance appearance(connect(QStringLiteral("app")), nullptr, 50ms, 2s);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return log.count(askedNoMore) > 0; }, 20s));
    EXPECT_GE(elapsed.elapsed(), 2000);
    const QString lookUp =
        QStringLiteral("asked the settings portal for org.freedesktop.appearance color-scheme");
    const int lookUps = log.count(lookUp);
    // At the start and every 50 ms for two seconds; fewer where a busy machine makes each turn longer.
    EXPECT_GE(lookUps, 3);
    EXPECT_LE(lookUps, 42);
    EXPECT_EQ(log.count(askedNoMore), 1);

    // Installed now, it is not started by the app: twenty look-ups' time pass without one.
    ASSERT_NO_FATAL_FAILURE(makePortalStartable(portalCommand()));
    VantorTest::spinUntil([] { return false; }, 1s);
    EXPECT_EQ(log.count(lookUp), lookUps);
    EXPECT_FALSE(portalStep("started").has_value()) << "the app started the portal after its first minute";

    EXPECT_EQ(howTheBusAnswers(connect(QStringLiteral("another-application"))), QString());
    EXPECT_TRUE(VantorTest::spinUntil([&] { return appearance.colorScheme() == ColorScheme::dark; }, 20s));
}

// A portal the bus cannot start (its program fails at once) is started again during the app's first minute,
// after a growing wait and once for all settings, then no more: the app does not keep starting a broken
// program for its whole life. Mended, and started by another application's question, it is read.
TEST_F(DesktopAppearanceTest, APortalThatCannotBeStartedIsNotStartedAgainAfterTheFirstMinute) {
    const AppearanceLog log;
    const QString attempts = m_portalFolder.filePath(QStringLiteral("attempts"));
    const auto started = [&] {
        QFile file(attempts);
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    };
    ASSERT_NO_FATAL_FAILURE(
        makePortalStartable(QStringLiteral("/bin/sh -c \"echo >> %1; exit 1\"").arg(attempts)));
    DesktopAppearance appearance(connect(QStringLiteral("app")), nullptr, 50ms, 2s);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return log.count(askedNoMore) > 0; }, 20s));
    const int attemptsInTheFirstMinute = started();
    // Waits of 50, 100, then 200 ms each, one read for all three settings: about a dozen in two seconds,
    // fewer where a busy machine takes long to start the program.
    EXPECT_GE(attemptsInTheFirstMinute, 2);
    EXPECT_LE(attemptsInTheFirstMinute, 14);

    // Five of the longest waits pass without another start.
    VantorTest::spinUntil([] { return false; }, 1s);
    EXPECT_EQ(started(), attemptsInTheFirstMinute) << "the broken portal is started again and again";
    EXPECT_EQ(appearance.colorScheme(), std::nullopt);

    ASSERT_NO_FATAL_FAILURE(makePortalStartable(portalCommand()));
    EXPECT_EQ(howTheBusAnswers(connect(QStringLiteral("another-application"))), QString());
    EXPECT_TRUE(VantorTest::spinUntil([&] { return appearance.colorScheme() == ColorScheme::dark; }, 20s));
    EXPECT_TRUE(VantorTest::spinUntil([&] { return appearance.reduceMotion(); }, 20s));
}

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
