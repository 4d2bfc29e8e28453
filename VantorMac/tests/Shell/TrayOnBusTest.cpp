// The tray icon as a desktop's panel sees it: the app on a private session bus with a stand-in watcher,
// everything read and clicked through real D-Bus calls.

#include "VantorMac/App/AppLifecycle.h"
#include "VantorMac/App/TrayController.h"
#include "VantorMac/Popup/PanelWindow.h"
#include "VantorMac/Tray/StatusNotifierItem.h"
#include "VantorMac/Tray/TrayPresence.h"
#include "VantorMac/UI/PanelPalette.h"
#include "VantorMac/UI/PanelPresenter.h"

#include "VantorMac/tests/App/ModelTestSupport.h"
#include "VantorMac/tests/Shell/FakeStatusNotifierWatcher.h"
#include "VantorMac/tests/Shell/FakeXDesktop.h"
#include "VantorMac/tests/Shell/PanelFrames.h"
#include "VantorMac/tests/Shell/PanelShown.h"
#include "tests/support/CaseName.h"

#include <QAccessible>
#include <QCursor>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QPointer>
#include <QProcess>
#include <QQuickItem>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
#include <QtMath>
#include <QtQuickTest/quicktest.h>

#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace {

using namespace VantorMac;
using namespace std::chrono_literals;

const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString menuInterface = QStringLiteral("com.canonical.dbusmenu");

struct MenuItem {
    int id = 0;
    QString label;
    QString type;
    bool hasShortcut = false;
};

// One (ia{sv}av) of the menu layout, read without the app's own types.
MenuItem readMenuItem(const QDBusArgument& argument, QList<MenuItem>* children = nullptr) {
    MenuItem item;
    QVariantMap properties;
    argument.beginStructure();
    argument >> item.id >> properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        if (children)
            children->append(readMenuItem(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    item.label = properties.value(QStringLiteral("label")).toString();
    item.type = properties.value(QStringLiteral("type")).toString();
    item.hasShortcut = properties.contains(QStringLiteral("shortcut"));
    return item;
}

struct IconImage {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};

// a(iiay)
QList<IconImage> readIconImages(const QDBusArgument& argument) {
    QList<IconImage> images;
    argument.beginArray();
    while (!argument.atEnd()) {
        IconImage image;
        argument.beginStructure();
        argument >> image.width >> image.height >> image.bytes;
        argument.endStructure();
        images.append(image);
    }
    argument.endArray();
    return images;
}

class TrayOnBusTest : public ModelTest::ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        const QString failure = bus.start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    }

    void TearDown() override {
        lifecycle.reset();
        ModelFixture::TearDown();
    }

    // The app as main() starts it, following the bus for a tray: without one, it waits `trayWait` for one
    // before the panel shows as a window. Returns once it has made its panel, where `made`.
    TrayController& launch(std::chrono::milliseconds trayWait = 0ms, bool made = true) {
        AppLifecycle::Options o;
        o.model = std::move(options());
        if (!o.model.environment)
            o.model.environment.emplace();
        o.model.environment->insert(QStringLiteral("VANTOR_TRAY_WAIT_MS"), QString::number(trayWait.count()));
        o.terminate = [] {
        };
        o.watchSignals = false;
        appBus = bus.connect(QStringLiteral("app"));
        o.bus = *appBus;
        lifecycle = std::make_unique<AppLifecycle>(std::move(o));
        lifecycle->finishLaunching();
        // The bus answers once the event loop runs: what start-up shows is known then.
        QObject::connect(lifecycle->tray(), &TrayController::startShown, [this](PanelWindow* window) {
            startReported = true;
            windowAtStart = window;
        });
        if (made) {
            EXPECT_TRUE(VantorTest::spinUntil([&] { return lifecycle->tray()->panel() != nullptr; }));
        }
        ModelTest::settle();
        QObject::connect(lifecycle->tray(), &TrayController::quitRequested, [this] { ++quitRequests; });
        return *lifecycle->tray();
    }

    // The service name the item announced to `watcher`.
    static QString announced(const VantorTest::FakeStatusNotifierWatcher& watcher, int count = 1) {
        EXPECT_TRUE(VantorTest::spinUntil([&] { return watcher.registrations().size() >= count; }));
        return watcher.registrations().value(count - 1);
    }

    QDBusMessage call(const QString& service, const QString& path, const QString& interface,
                      const QString& method, const QVariantList& arguments = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        return VantorTest::callAndWait(bus.client(), message);
    }

    QVariantMap itemProperties(const QString& service) {
        const QDBusMessage reply =
            call(service, StatusNotifierItem::itemPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                 QStringLiteral("GetAll"), {itemInterface});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.arguments().isEmpty() ? QVariantMap{}
                                           : qdbus_cast<QVariantMap>(reply.arguments().constFirst());
    }

    void activate(const QString& service, QPoint at) {
        const QDBusMessage reply = call(service, StatusNotifierItem::itemPath, itemInterface,
                                        QStringLiteral("Activate"), {at.x(), at.y()});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        ModelTest::settle();
    }

    // The menu's root and its children, as a host reads them before drawing the menu.
    QList<MenuItem> menuEntries(const QString& service, const QString& menuPath) {
        const QDBusMessage reply =
            call(service, menuPath, menuInterface, QStringLiteral("GetLayout"), {0, -1, QStringList{}});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        QList<MenuItem> children;
        if (reply.arguments().size() == 2) {
            EXPECT_EQ(readMenuItem(reply.arguments().at(1).value<QDBusArgument>(), &children).id, 0);
        }
        return children;
    }

    // What a host sends when the user chooses the menu item `id`.
    QDBusMessage chooseMenuItem(const QString& service, const QString& menuPath, int id) {
        return call(service, menuPath, menuInterface, QStringLiteral("Event"),
                    {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QString())),
                     QVariant::fromValue(0u)});
    }

    // The entry labelled `label`, if the menu has one.
    static std::optional<MenuItem> entryLabelled(const QList<MenuItem>& entries, const QString& label) {
        const auto entry = std::find_if(entries.cbegin(), entries.cend(),
                                        [&](const MenuItem& e) { return e.label == label; });
        return entry == entries.cend() ? std::nullopt : std::optional<MenuItem>(*entry);
    }

    VantorTest::PrivateSessionBus bus;
    std::optional<QDBusConnection> appBus;
    std::unique_ptr<AppLifecycle> lifecycle;
    int quitRequests = 0;
    bool startReported = false;
    PanelWindow* windowAtStart = nullptr;
};

TEST_F(TrayOnBusTest, TheItemAnnouncesItselfAndReadsBackAsATrayIcon) {
    const auto& watcher = bus.startWatcher();
    TrayController& tray = launch();
    ASSERT_TRUE(tray.hasTrayIcon());
    EXPECT_TRUE(VantorTest::isPopup(*tray.panel()));
    EXPECT_FALSE(tray.panel()->isVisible());

    const QString service = announced(watcher);
    // Numbered per item of the process: the first one in a process is "-1".
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^org\\.kde\\.StatusNotifierItem-%1-[1-9][0-9]*$")
                                       .arg(QCoreApplication::applicationPid()))
                    .match(service)
                    .hasMatch())
        << service.toStdString();
    EXPECT_EQ(watcher.senders().value(0), appBus->baseService());
    EXPECT_TRUE(bus.hasService(service));

    const QVariantMap properties = itemProperties(service);
    EXPECT_EQ(properties.value(QStringLiteral("Category")).toString(), QStringLiteral("ApplicationStatus"));
    EXPECT_EQ(properties.value(QStringLiteral("Id")).toString(), QStringLiteral("Vantor"));
    EXPECT_EQ(properties.value(QStringLiteral("Title")).toString(), QStringLiteral("Vantor"));
    EXPECT_EQ(properties.value(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    // The theme's monochrome symbol, never its full-colour "computer"; without it the drawing below.
    const QString iconName = properties.value(QStringLiteral("IconName")).toString();
    EXPECT_TRUE(iconName == QStringLiteral("computer-symbolic") ||
                (iconName.isEmpty() && !QIcon::hasThemeIcon(QStringLiteral("computer-symbolic"))))
        << iconName.toStdString();
    EXPECT_EQ(properties.value(QStringLiteral("ItemIsMenu")), QVariant(false));
    EXPECT_EQ(properties.value(QStringLiteral("Menu")).value<QDBusObjectPath>().path(),
              StatusNotifierItem::menuPath);

    // (sa(iiay)ss): the title is what hosts show on hover.
    {
        const QDBusArgument toolTip = properties.value(QStringLiteral("ToolTip")).value<QDBusArgument>();
        EXPECT_EQ(toolTip.currentSignature(), QStringLiteral("(sa(iiay)ss)"));
        QString toolTipIcon, title, description;
        toolTip.beginStructure();
        toolTip >> toolTipIcon;
        readIconImages(toolTip);
        toolTip >> title >> description;
        toolTip.endStructure();
        EXPECT_EQ(title, QStringLiteral("Vantor"));
    }

    // The drawn monitor, for hosts whose theme lacks the name: opaque strokes of one grey (dark, the panel
    // being light here) on a clear ground, each pixel as A, R, G, B bytes.
    const QDBusArgument pixmapArgument =
        properties.value(QStringLiteral("IconPixmap")).value<QDBusArgument>();
    EXPECT_EQ(pixmapArgument.currentSignature(), QStringLiteral("a(iiay)"));
    const QList<IconImage> images = readIconImages(pixmapArgument);
    ASSERT_FALSE(images.isEmpty());
    bool small = false, large = false;
    for (const IconImage& image : images) {
        SCOPED_TRACE(image.width);
        EXPECT_EQ(image.width, image.height);
        ASSERT_EQ(image.bytes.size(), qsizetype(image.width) * image.height * 4);
        small = small || image.width <= 24;
        large = large || image.width >= 48;
        EXPECT_EQ(image.bytes.left(4), QByteArray(4, '\0')) << "the corner is clear";
        int opaque = 0;
        for (qsizetype i = 0; i < image.bytes.size(); i += 4) {
            if (uchar(image.bytes[i]) != 0xff)
                continue;
            ++opaque;
            ASSERT_EQ(image.bytes.mid(i + 1, 3), QByteArray(3, '\x30')) << "pixel " << i / 4;
        }
        EXPECT_GT(opaque, 0);
    }
    EXPECT_TRUE(small && large) << "hosts pick the size nearest their panel's";

    // A dark desktop gets light strokes.
    tray.panel()->palette()->setSchemeOverride(ColorScheme::dark);
    const QList<IconImage> light =
        readIconImages(itemProperties(service).value(QStringLiteral("IconPixmap")).value<QDBusArgument>());
    ASSERT_FALSE(light.isEmpty());
    for (qsizetype i = 0; i < light.first().bytes.size(); i += 4) {
        if (uchar(light.first().bytes[i]) != 0xff)
            continue;
        ASSERT_EQ(light.first().bytes.mid(i + 1, 3), QByteArray(3, '\xe6')) << "pixel " << i / 4;
    }
}

TEST_F(TrayOnBusTest, AClickTogglesThePanelNextToWhereTheHostSaysItWas) {
    const auto& watcher = bus.startWatcher();
    TrayController& tray = launch();
    const QString service = announced(watcher);
    PanelWindow& panel = *tray.panel();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();

    // A panel along the top: the popup opens below the click, on its side of the screen.
    const QPoint top(screen.right() - 20, screen.top() + 5);
    activate(service, top);
    ASSERT_TRUE(panel.isVisible());
    EXPECT_GT(panel.geometry().top(), top.y());
    EXPECT_GT(panel.geometry().right(), screen.center().x());
    EXPECT_TRUE(screen.contains(panel.geometry())) << "x " << panel.x() << " y " << panel.y();

    activate(service, top);
    EXPECT_FALSE(panel.isVisible());

    // A panel along the bottom, its tray on the left: the popup opens above the click, on the left.
    const QPoint bottom(screen.left() + 20, screen.bottom() - 5);
    activate(service, bottom);
    ASSERT_TRUE(panel.isVisible());
    EXPECT_LT(panel.geometry().bottom(), bottom.y());
    EXPECT_LT(panel.geometry().left(), screen.center().x());
    EXPECT_TRUE(screen.contains(panel.geometry())) << "x " << panel.x() << " y " << panel.y();
}

struct MenuClick {
    const char* label;
    bool opensPanel;
    int quitRequests;
};

class TrayMenuTest : public TrayOnBusTest, public ::testing::WithParamInterface<MenuClick> {};

TEST_P(TrayMenuTest, HoldsThePanelAndQuitAndEachEntryDoesItsJob) {
    const auto& watcher = bus.startWatcher();
    TrayController& tray = launch();
    const QString service = announced(watcher);
    const QString menuPath =
        itemProperties(service).value(QStringLiteral("Menu")).value<QDBusObjectPath>().path();

    const QList<MenuItem> entries = menuEntries(service, menuPath);
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0].label, QStringLiteral("打开面板"));
    EXPECT_EQ(entries[1].type, QStringLiteral("separator"));
    EXPECT_EQ(entries[2].label, QStringLiteral("退出"));
    // Ctrl+Q quits from the panel only: the tray's menu does not offer it.
    EXPECT_FALSE(entries[2].hasShortcut);

    const std::optional<MenuItem> entry = entryLabelled(entries, QString::fromUtf8(GetParam().label));
    ASSERT_TRUE(entry.has_value());
    const QDBusMessage reply = chooseMenuItem(service, menuPath, entry->id);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    ModelTest::settle();
    EXPECT_EQ(tray.panel()->isVisible(), GetParam().opensPanel);
    EXPECT_EQ(quitRequests, GetParam().quitRequests);
}

INSTANTIATE_TEST_SUITE_P(Entries, TrayMenuTest,
                         ::testing::Values(MenuClick{"打开面板", true, 0}, MenuClick{"退出", false, 1}),
                         [](const auto& param) {
                             return std::string(param.param.quitRequests ? "Quit" : "Open");
                         });

// Opened from the tray's menu on an X server, the panel takes the keyboard: its window has the input focus,
// and the first Tab puts the focus, with its ring, on the panel's first control. Qt draws offscreen in this
// program, so the test runs again in a child of it on an X server of its own.
TEST_F(TrayOnBusTest, OpenedFromTheMenuThePanelHasTheKeyboardAndTabStartsAtItsFirstControl) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::runCurrentTestOnXServer(QSize(1920, 1080));
        return;
    }
    VantorTest::FakeXDesktop desktop(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(desktop.isConnected());
    // Every component there: the status screen offers to pair a phone.
    dependencyProbe->result = ModelTest::FakeDependencyProbe::allAvailable();
    const auto& watcher = bus.startWatcher();
    TrayController& tray = launch();
    const QString service = announced(watcher);
    const QString menuPath =
        itemProperties(service).value(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    const QList<MenuItem> entries = menuEntries(service, menuPath);
    const std::optional<MenuItem> open = entryLabelled(entries, QStringLiteral("打开面板"));
    ASSERT_TRUE(open.has_value());
    PanelWindow& panel = *tray.panel();
    ASSERT_FALSE(panel.isVisible());

    const QDBusMessage reply = chooseMenuItem(service, menuPath, open->id);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] {
            return panel.isVisible() && panel.isActive() &&
                   desktop.focusIsOnWindowOf(QCoreApplication::applicationPid());
        },
        10s))
        << "shown " << panel.isVisible() << ", active " << panel.isActive();

    ASSERT_NE(panel.activeFocusItem(), nullptr);
    EXPECT_FALSE(panel.activeFocusItem()->activeFocusOnTab()) << "no control has the focus before the Tab";
    desktop.typeKey(XK_Tab);
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] { return panel.activeFocusItem() && panel.activeFocusItem()->activeFocusOnTab(); }, 10s));
    QQuickItem* first = panel.activeFocusItem();
    EXPECT_EQ(first->objectName(), QStringLiteral("vantor.allowPairing"))
        << first->objectName().toStdString();
    EXPECT_TRUE(first->property("visualFocus").toBool());
    panel.hide();
}

// How the panel is opened from the tray: a click on its icon, where the host says it was, or the icon's menu.
enum class Opening { iconClick, trayMenu };

// The app in its tray on the X server this program runs on, opened as a user opens it.
class TrayOnXServerTest : public TrayOnBusTest {
protected:
    // Runs the test again in a child on an X server under `manager`, and says so; in the child, says no.
    static bool runOnXServer(VantorTest::WindowManager manager) {
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            return false;
        VantorTest::XServerSetup setup;
        setup.manager = manager;
        VantorTest::runCurrentTestOnXServer(QSize(1920, 1080), setup);
        return true;
    }

    // As at a first opening: no control under `root` has the keyboard's focus or reads as focused.
    void expectNoControlFocused(QQuickItem* root) {
        ASSERT_NE(panel->activeFocusItem(), nullptr);
        EXPECT_FALSE(panel->activeFocusItem()->activeFocusOnTab())
            << panel->activeFocusItem()->objectName().toStdString() << " has the focus";
        for (QQuickItem* item : root->findChildren<QQuickItem*>()) {
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
            EXPECT_FALSE(iface && iface->state().focused)
                << item->objectName().toStdString() << " reads as focused";
        }
    }

    // Launches the app with every component there: the status screen offers to pair a phone. `compositor`:
    // the desktop composites, and the panel floats on a shadow.
    void launchOnDesktop(bool compositor = false) {
        desktop.emplace(qEnvironmentVariable("DISPLAY"));
        ASSERT_TRUE(desktop->isConnected());
        server.reset(xcb_connect(qEnvironmentVariable("DISPLAY").toLatin1().constData(), nullptr));
        ASSERT_FALSE(xcb_connection_has_error(server.get()));
        if (compositor)
            desktop->claimCompositor();
        dependencyProbe->result = ModelTest::FakeDependencyProbe::allAvailable();
        const auto& watcher = bus.startWatcher();
        panel = launch().panel();
        service = announced(watcher);
        menuPath = itemProperties(service).value(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
        const std::optional<MenuItem> open =
            entryLabelled(menuEntries(service, menuPath), QStringLiteral("打开面板"));
        ASSERT_TRUE(open.has_value());
        openEntry = open->id;
        ASSERT_FALSE(panel->isVisible());
    }

    // Puts the pointer at `at`, as the user's hand does before a click there.
    void pointAt(QPoint at) {
        QCursor::setPos(at);
        ASSERT_TRUE(VantorTest::spinUntil([&] { return QCursor::pos() == at; }, 10s));
    }

    // Opens the panel and waits until it shows with the keyboard's focus, laid out where the server shows it.
    void open(Opening how, QPoint icon) {
        if (how == Opening::iconClick) {
            activate(service, icon);
        } else {
            const QDBusMessage reply = chooseMenuItem(service, menuPath, openEntry);
            ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        }
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] {
                QQuickItem* root = panel->rootObject();
                return panel->isVisible() && panel->isActive() && serverShowsPanelFocused() &&
                       !QQuickTest::qIsPolishScheduled(panel) &&
                       VantorTest::cardShown(*panel).height() == qCeil(root->implicitHeight());
            },
            10s))
            << "shown " << panel->isVisible() << ", active " << panel->isActive();
    }

    // The server's word on the panel's own window, in a window manager's frame or at the top level: it is
    // viewable where Qt has it, and has the keyboard's focus.
    bool serverShowsPanelFocused() {
        xcb_connection_t* connection = server.get();
        const auto window = xcb_window_t(panel->winId());
        const VantorTest::XReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window),
                                            nullptr));
        const VantorTest::XReply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && focus &&
               focus->focus == window && VantorTest::screenRectOf(connection, window) == panel->geometry();
    }

    // The keyboard's focus is elsewhere, as the server and the app see it: a window manager moved it to
    // another window as the panel went away, or, without one, the server gave it back to the root.
    bool keyboardLeftPanel() {
        const VantorTest::XReply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(server.get(), xcb_get_input_focus(server.get()), nullptr));
        return focus && focus->focus != xcb_window_t(panel->winId()) && !panel->isActive();
    }

    void typeTab() {
        QQuickItem* before = panel->activeFocusItem();
        desktop->typeKey(XK_Tab);
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] {
                QQuickItem* now = panel->activeFocusItem();
                return now && now != before && now->activeFocusOnTab();
            },
            10s));
    }

    std::optional<VantorTest::FakeXDesktop> desktop;
    // The test's own connection, to read what the server holds.
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> server{nullptr, &xcb_disconnect};
    PanelWindow* panel = nullptr;
    QString service;
    QString menuPath;
    int openEntry = 0;
};

// A way of opening the panel again, on a desktop with or without a window manager that moves the keyboard's
// focus as windows come and go.
struct Reopening {
    const char* name;
    VantorTest::WindowManager manager;
    Opening way;
};

void PrintTo(const Reopening& reopening, std::ostream* out) {
    *out << reopening.name;
}

class TrayReopeningTest : public TrayOnXServerTest, public ::testing::WithParamInterface<Reopening> {};

// Used from the keyboard and put away with Esc, the panel opens again as it did the first time: no control
// has the focus, for a screen reader either, none shows a ring, and the first Tab rings its first control.
// So it does whether the window has the keyboard as it shows or gets it only then: by the time the user opens
// it again, the keyboard went elsewhere with the popup, moved by the window manager or, without one, by the
// server itself.
TEST_P(TrayReopeningTest, UsedFromTheKeyboardAndPutAwayItOpensAgainAsAtFirst) {
    const Reopening& r = GetParam();
    if (runOnXServer(r.manager))
        return;
    ASSERT_NO_FATAL_FAILURE(launchOnDesktop());
    const QPoint icon(1792, 13);
    ASSERT_NO_FATAL_FAILURE(open(Opening::trayMenu, icon));
    ASSERT_NO_FATAL_FAILURE(typeTab());
    ASSERT_NO_FATAL_FAILURE(typeTab());
    ASSERT_NO_FATAL_FAILURE(typeTab());
    QQuickItem* used = panel->activeFocusItem();
    ASSERT_TRUE(used->property("visualFocus").toBool());
    desktop->typeKey(XK_Escape);
    // Gone, as the user goes on elsewhere before opening it again: the keyboard moved away with it, and the
    // app knows.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return !panel->isVisible() && keyboardLeftPanel(); }, 10s))
        << "shown " << panel->isVisible() << ", active " << panel->isActive();

    ASSERT_NO_FATAL_FAILURE(open(r.way, icon));
    ASSERT_NO_FATAL_FAILURE(expectNoControlFocused(panel->rootObject()));
    EXPECT_FALSE(used->property("visualFocus").toBool());
    EXPECT_FALSE(panel->presenter()->keyboardNavigation());

    ASSERT_NO_FATAL_FAILURE(typeTab());
    QQuickItem* first = panel->activeFocusItem();
    EXPECT_EQ(first->objectName().toStdString(), "vantor.allowPairing");
    EXPECT_TRUE(first->property("visualFocus").toBool());
    panel->hide();
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, TrayReopeningTest,
    ::testing::Values(Reopening{"NoManagerIconClick", VantorTest::WindowManager::none, Opening::iconClick},
                      Reopening{"NoManagerTrayMenu", VantorTest::WindowManager::none, Opening::trayMenu},
                      Reopening{"Xfwm4IconClick", VantorTest::WindowManager::xfwm4, Opening::iconClick},
                      Reopening{"Xfwm4TrayMenu", VantorTest::WindowManager::xfwm4, Opening::trayMenu},
                      Reopening{"OpenboxIconClick", VantorTest::WindowManager::openbox, Opening::iconClick},
                      Reopening{"OpenboxTrayMenu", VantorTest::WindowManager::openbox, Opening::trayMenu}),
    VantorTest::caseName<Reopening>);

class TrayMenuLeftOpenTest : public TrayOnXServerTest, public ::testing::WithParamInterface<Reopening> {};

// The "更多设置" menu opened from the keyboard, and a press on the bare desktop puts the panel away: it opens
// again as it did the first time, with no menu and nothing focused.
TEST_P(TrayMenuLeftOpenTest, AMenuOpenAsAPressElsewherePutsThePanelAwayIsGoneAtTheNextOpening) {
    const Reopening& r = GetParam();
    if (runOnXServer(r.manager))
        return;
    ASSERT_NO_FATAL_FAILURE(launchOnDesktop());
    const QPoint icon(1792, 13);
    ASSERT_NO_FATAL_FAILURE(open(r.way, icon));
    const auto menu = [&] {
        return panel->rootObject()->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup"));
    };
    for (int tabs = 0;
         tabs < 20 && panel->activeFocusItem()->objectName() != QLatin1String("vantor.moreMenu"); ++tabs)
        ASSERT_NO_FATAL_FAILURE(typeTab());
    ASSERT_EQ(panel->activeFocusItem()->objectName().toStdString(), "vantor.moreMenu");
    desktop->typeKey(XK_space);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return menu() && menu()->property("opened").toBool(); }, 10s));

    desktop->click(QPoint(900, 700));
    ASSERT_TRUE(VantorTest::spinUntil([&] { return !panel->isVisible(); }, 10s));

    // Opened again after the press, as a user does: a new click on the icon.
    if (r.way == Opening::iconClick)
        desktop->click(icon);
    ASSERT_NO_FATAL_FAILURE(open(r.way, icon));
    EXPECT_FALSE(menu() && menu()->property("visible").toBool()) << "the menu is still open";
    ASSERT_NO_FATAL_FAILURE(expectNoControlFocused(panel->contentItem()));
    ASSERT_NO_FATAL_FAILURE(typeTab());
    EXPECT_EQ(panel->activeFocusItem()->objectName().toStdString(), "vantor.allowPairing");
    panel->hide();
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, TrayMenuLeftOpenTest,
    ::testing::Values(Reopening{"NoManagerIconClick", VantorTest::WindowManager::none, Opening::iconClick},
                      Reopening{"Xfwm4TrayMenu", VantorTest::WindowManager::xfwm4, Opening::trayMenu},
                      Reopening{"OpenboxIconClick", VantorTest::WindowManager::openbox, Opening::iconClick}),
    VantorTest::caseName<Reopening>);

std::string geometryText(const QRect& rect) {
    return QStringLiteral("%1x%2+%3+%4")
        .arg(rect.width())
        .arg(rect.height())
        .arg(rect.x())
        .arg(rect.y())
        .toStdString();
}

struct Bar {
    const char* name;
    QRect workArea;
    QPoint icon;
    // Where the pointer is as 打开面板 is chosen: on the menu, which the host opens from the icon into the
    // free area.
    QPoint onMenu;
    Opening first;
    bool compositor;
};

void PrintTo(const Bar& bar, std::ostream* out) {
    *out << bar.name;
}

class TrayPlacementTest : public TrayOnXServerTest, public ::testing::WithParamInterface<Bar> {};

// Opened from the tray's menu, the panel takes the place a click on the icon gives it, by the icon: after a
// click on the icon, and, with the icon at the bar's end, as the very first opening too.
TEST_P(TrayPlacementTest, FromTheMenuThePanelOpensWhereAClickOnTheIconOpensIt) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::runCurrentTestOnXServer(QSize(1920, 1080));
        return;
    }
    const Bar& b = GetParam();
    ASSERT_NO_FATAL_FAILURE(launchOnDesktop(b.compositor));
    ASSERT_EQ(panel->shadowMargin() > 0, b.compositor);
    desktop->setWorkArea(b.workArea);
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] { return QGuiApplication::primaryScreen()->availableGeometry() == b.workArea; }, 10s));

    QRect shown[2];
    const Opening ways[2] = {b.first, b.first == Opening::iconClick ? Opening::trayMenu : Opening::iconClick};
    for (int i = 0; i < 2; ++i) {
        ASSERT_NO_FATAL_FAILURE(pointAt(ways[i] == Opening::iconClick ? b.icon : b.onMenu));
        ASSERT_NO_FATAL_FAILURE(open(ways[i], b.icon));
        shown[i] = VantorTest::cardShown(*panel);
        panel->hide();
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] { return !desktop->shownWindowOf(QCoreApplication::applicationPid()); }, 10s));
    }
    EXPECT_TRUE(shown[1] == shown[0]) << geometryText(shown[1]) << " after " << geometryText(shown[0]);
    EXPECT_TRUE(b.workArea.contains(shown[0]));
}

INSTANTIATE_TEST_SUITE_P(
    Bars, TrayPlacementTest,
    ::testing::Values(Bar{"TopBarIconFirst", QRect(0, 27, 1920, 1053), QPoint(1200, 13), QPoint(1240, 41),
                          Opening::iconClick, true},
                      Bar{"BottomBarIconFirst", QRect(0, 0, 1920, 1040), QPoint(1200, 1060),
                          QPoint(1240, 1000), Opening::iconClick, false},
                      Bar{"TopBarMenuFirst", QRect(0, 27, 1920, 1053), QPoint(1792, 13), QPoint(1760, 41),
                          Opening::trayMenu, false},
                      Bar{"BottomBarMenuFirst", QRect(0, 0, 1920, 1040), QPoint(1792, 1060),
                          QPoint(1760, 1000), Opening::trayMenu, true}),
    VantorTest::caseName<Bar>);

// What hosts ask besides the whole layout: some properties of some items, and items that are not there.
TEST_F(TrayOnBusTest, TheMenuAnswersPartialQueriesAndRefusesUnknownItems) {
    const auto& watcher = bus.startWatcher();
    launch();
    const QString service = announced(watcher);
    const QString menuPath = StatusNotifierItem::menuPath;
    const QList<MenuItem> entries = menuEntries(service, menuPath);
    ASSERT_EQ(entries.size(), 3);

    const QDBusMessage group = call(service, menuPath, menuInterface, QStringLiteral("GetGroupProperties"),
                                    {QVariant::fromValue(QList<int>{entries[0].id, entries[2].id}),
                                     QStringList{QStringLiteral("label")}});
    ASSERT_EQ(group.type(), QDBusMessage::ReplyMessage) << group.errorMessage().toStdString();
    const QDBusArgument items = group.arguments().value(0).value<QDBusArgument>();
    QStringList labels;
    items.beginArray();
    while (!items.atEnd()) {
        int id = 0;
        QVariantMap properties;
        items.beginStructure();
        items >> id >> properties;
        items.endStructure();
        EXPECT_EQ(properties.keys(), QStringList{QStringLiteral("label")}) << id;
        labels.append(properties.value(QStringLiteral("label")).toString());
    }
    items.endArray();
    EXPECT_EQ(labels, (QStringList{QStringLiteral("打开面板"), QStringLiteral("退出")}));

    const int unknown = 4242;
    const QDBusMessage layout =
        call(service, menuPath, menuInterface, QStringLiteral("GetLayout"), {unknown, -1, QStringList{}});
    EXPECT_EQ(layout.type(), QDBusMessage::ErrorMessage);
    const QDBusMessage event = chooseMenuItem(service, menuPath, unknown);
    EXPECT_EQ(event.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(quitRequests, 0);
}

// No watcher, or one with no host that draws items: no tray, and the panel is a normal window once the wait
// for one is over.
class NoTrayTest : public TrayOnBusTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NoTrayTest, ThePanelOpensAsAWindow) {
    const bool watcherWithoutHost = GetParam();
    if (watcherWithoutHost)
        bus.startWatcher(/*hostRegistered=*/false);
    TrayController& tray = launch(100ms);
    EXPECT_FALSE(tray.hasTrayIcon());
    EXPECT_FALSE(VantorTest::isPopup(*tray.panel()));
    EXPECT_TRUE(tray.panel()->isVisible());
    const QStringList names = bus.client().interface()->registeredServiceNames().value();
    for (const QString& name : names)
        EXPECT_FALSE(name.startsWith(QLatin1String("org.kde.StatusNotifierItem"))) << name.toStdString();
}

INSTANTIATE_TEST_SUITE_P(WatcherOrNot, NoTrayTest, ::testing::Bool(), [](const auto& param) {
    return std::string(param.param ? "WatcherWithoutHost" : "NoWatcher");
});

// Counts the windows that show, of whatever kind.
class WindowsShown : public QObject {
public:
    WindowsShown() { qApp->installEventFilter(this); }
    ~WindowsShown() override { qApp->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->isWindowType())
            ++count;
        return false;
    }
};

// The desktop's tray comes after the app: a watcher that appears with a host, or a host that registers with
// a watcher there from the start; while the app waits for a tray, or once it has shown the panel as a window.
struct TrayComesLater {
    const char* name;
    bool watcherWithoutHost;
    bool afterTheWait;
};

void PrintTo(const TrayComesLater& c, std::ostream* out) {
    *out << c.name;
}

class TrayComesLaterTest : public TrayOnBusTest, public ::testing::WithParamInterface<TrayComesLater> {};

// The icon appears, the panel is its popup and opens by it, and no window is left: none shows where the tray
// came during the wait, and the one shown after the wait goes.
TEST_P(TrayComesLaterTest, TheIconAppearsAndThePanelBecomesItsPopup) {
    const TrayComesLater& c = GetParam();
    const VantorTest::FakeStatusNotifierWatcher* watcher =
        c.watcherWithoutHost ? &bus.startWatcher(/*hostRegistered=*/false) : nullptr;
    const WindowsShown shown;
    TrayController& tray = launch(c.afterTheWait ? 0ms : 1h, c.afterTheWait);
    const QPointer<PanelWindow> window = tray.panel();
    if (c.afterTheWait) {
        ASSERT_TRUE(window);
        EXPECT_FALSE(VantorTest::isPopup(*window));
        EXPECT_TRUE(window->isVisible());
    } else {
        // The bus said there is no tray: the app waits for one, showing nothing.
        ASSERT_TRUE(VantorTest::spinUntil([&] { return startReported; }));
        EXPECT_EQ(windowAtStart, nullptr);
        EXPECT_EQ(tray.panel(), nullptr);
    }
    EXPECT_FALSE(tray.hasTrayIcon());

    if (c.watcherWithoutHost)
        ASSERT_NO_FATAL_FAILURE(bus.registerHost());
    else
        watcher = &bus.startWatcher();
    const QString service = announced(*watcher);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return tray.hasTrayIcon(); }));
    EXPECT_EQ(service, tray.trayIcon()->serviceName());
    ASSERT_NE(tray.panel(), nullptr);
    EXPECT_TRUE(VantorTest::isPopup(*tray.panel()));
    EXPECT_FALSE(tray.panel()->isVisible());
    EXPECT_FALSE(window && window != tray.panel()) << "the window is still there";
    for (const QWindow* shownWindow : QGuiApplication::topLevelWindows())
        EXPECT_FALSE(shownWindow->isVisible()) << shownWindow->metaObject()->className();
    EXPECT_EQ(shown.count, c.afterTheWait ? 1 : 0);

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QPoint icon(screen.right() - 20, screen.top() + 5);
    activate(service, icon);
    ASSERT_TRUE(tray.panel()->isVisible());
    EXPECT_TRUE(VantorTest::isPopup(*tray.panel()));
    EXPECT_GT(tray.panel()->geometry().top(), icon.y());
    EXPECT_GT(tray.panel()->geometry().right(), screen.center().x());
    EXPECT_EQ(quitRequests, 0);
}

INSTANTIATE_TEST_SUITE_P(Tray, TrayComesLaterTest,
                         ::testing::Values(TrayComesLater{"WatcherDuringTheWait", false, false},
                                           TrayComesLater{"HostDuringTheWait", true, false},
                                           TrayComesLater{"WatcherAfterTheWait", false, true},
                                           TrayComesLater{"HostAfterTheWait", true, true}),
                         VantorTest::caseName<TrayComesLater>);

// At login the app may wait seconds for a tray before it makes its panel as a window; the desktop's settings
// portal is read as the app starts all the same, so that the window is dark from its first frame on a dark
// desktop whose portal answered meanwhile.
TEST_F(TrayOnBusTest, TheDesktopsSchemeIsReadAsTheAppStartsForAPanelMadeLater) {
    // The session's portal, on the tray's bus, logging when it answers.
    QTemporaryDir folder;
    const QString log = folder.filePath(QStringLiteral("portal.log"));
    const auto logged = [&](const QByteArray& step) {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) && file.readAll().contains(step + ' ');
    };
    QProcess portal;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DBUS_STARTER_ADDRESS"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    portal.setProcessEnvironment(environment);
    portal.start(QStringLiteral(VANTOR_FAKE_SETTINGS_PORTAL_PATH), {QStringLiteral("--log"), log});
    ASSERT_TRUE(VantorTest::spinUntil([&] { return logged("owns"); }, 20s))
        << "the portal never took its name";

    TrayController& tray = launch(1h, /*made=*/false);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return startReported; }));
    ASSERT_EQ(windowAtStart, nullptr) << "the app did not wait for a tray";
    ASSERT_TRUE(VantorTest::spinUntil([&] { return logged("answered"); }, 20s))
        << "the portal was not asked while the app waited for a tray";
    EXPECT_EQ(tray.panel(), nullptr);
    // The portal answers the app's reads in turn: once a later one on the app's connection is answered, so
    // is every read before it, and the app has had those answers.
    QDBusMessage read = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("ReadOne"));
    read << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    ASSERT_EQ(VantorTest::callAndWait(*appBus, read).type(), QDBusMessage::ReplyMessage);
    ModelTest::settle();

    // Opened while it waits: the window is made now, with the scheme it draws its first frame in.
    tray.showPanel();
    ASSERT_NE(tray.panel(), nullptr);
    EXPECT_FALSE(VantorTest::isPopup(*tray.panel()));
    EXPECT_TRUE(tray.panel()->palette()->dark()) << "a panel made after the portal answered starts light";
    portal.kill();
    portal.waitForFinished();
}

// How the desktop's tray goes and comes back.
enum class TrayReturn {
    restarted, // the desktop's panel ends, and starts again
    replaced,  // a panel started anew takes the watcher's name from the one running
    hostAgain, // the watcher stays; its host leaves it, and comes back
};

struct TrayComingBack {
    const char* name;
    TrayReturn way;
};

void PrintTo(const TrayComingBack& c, std::ostream* out) {
    *out << c.name;
}

class TrayComesAndGoesTest : public TrayOnBusTest, public ::testing::WithParamInterface<TrayComingBack> {};

// Many times over, as a user restarting the desktop's panel does: the app follows the tray all along, shows
// nothing while it is away, and each time it comes back the icon is in it, announced once to each new
// watcher, and opens and closes the panel as its popup.
TEST_P(TrayComesAndGoesTest, TheIconIsBackEachTimeAndOpensThePanel) {
    const TrayComingBack& c = GetParam();
    const VantorTest::FakeStatusNotifierWatcher* watcher = &bus.startWatcher();
    const WindowsShown shown;
    TrayController& tray = launch();
    const QString service = announced(*watcher);
    PanelWindow* const panel = tray.panel();
    const TrayPresence* presence = tray.findChild<TrayPresence*>();
    ASSERT_NE(presence, nullptr) << "the tray is no longer followed once the icon is there";
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QPoint icon(screen.right() - 20, screen.top() + 5);
    constexpr int rounds = 30;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(round);
        const QString before = bus.watcherOwner();
        if (c.way == TrayReturn::replaced) {
            watcher = &bus.replaceWatcher();
        } else {
            if (c.way == TrayReturn::restarted)
                bus.stopWatcher();
            else
                ASSERT_NO_FATAL_FAILURE(bus.registerHost(false));
            ASSERT_TRUE(VantorTest::spinUntil([&] { return presence->available() == false; }))
                << "the app never heard that the tray went";
            ModelTest::settle();
            for (const QWindow* window : QGuiApplication::topLevelWindows())
                ASSERT_FALSE(window->isVisible())
                    << "shown without a tray: " << window->metaObject()->className();
            if (c.way == TrayReturn::restarted)
                watcher = &bus.startWatcher();
            else
                ASSERT_NO_FATAL_FAILURE(bus.registerHost());
        }
        ASSERT_TRUE(VantorTest::spinUntil([&] { return presence->available() == true; }));
        if (c.way != TrayReturn::hostAgain) {
            ASSERT_NE(bus.watcherOwner(), before);
            EXPECT_EQ(announced(*watcher), service);
        }
        EXPECT_TRUE(tray.hasTrayIcon());
        EXPECT_EQ(tray.panel(), panel);

        activate(service, icon);
        ASSERT_TRUE(panel->isVisible()) << "the icon no longer opens the panel";
        EXPECT_TRUE(VantorTest::isPopup(*panel));
        EXPECT_GT(panel->geometry().top(), icon.y());
        EXPECT_GT(panel->geometry().right(), screen.center().x());
        activate(service, icon);
        EXPECT_FALSE(panel->isVisible());
        // Once to each watcher: a host could draw an icon announced twice twice.
        EXPECT_EQ(watcher->registrations(), QStringList{service});
    }
    // The openings, and nothing else.
    EXPECT_EQ(shown.count, rounds);
    EXPECT_EQ(quitRequests, 0);
}

INSTANTIATE_TEST_SUITE_P(Tray, TrayComesAndGoesTest,
                         ::testing::Values(TrayComingBack{"Restarted", TrayReturn::restarted},
                                           TrayComingBack{"Replaced", TrayReturn::replaced},
                                           TrayComingBack{"HostAgain", TrayReturn::hostAgain}),
                         VantorTest::caseName<TrayComingBack>);

} // namespace
