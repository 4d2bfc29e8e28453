#pragma once

// The real app on a test X server, in a tray the test plays: a bar at the top of the screen whose icon, when
// clicked, activates the app's StatusNotifierItem on the release as a tray host does, and a compositor (so
// the panel has its shadow). A fixture mixes this in beside its gtest base; the user's hand is XTest, through
// the desktop's connection.

#include "VantorMac/tests/Shell/AppEnvironment.h"
#include "VantorMac/tests/Shell/FakeStatusNotifierWatcher.h"
#include "VantorMac/tests/Shell/FakeXDesktop.h"
#include "tests/support/CoroutineTest.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace VantorTest {

class AppInTray {
public:
    // The desktop: a 1920x1080 screen, the bar across its top, the tray icon near the bar's right end.
    static inline const QSize screenSize{1920, 1080};
    static inline const QRect barRect{0, 0, 1920, 27};
    static inline const QRect topBarArea{0, 27, 1920, 1053};
    static inline const QRect trayIcon{1780, 2, 24, 24};

protected:
    AppInTray() = default;
    AppInTray(const AppInTray&) = delete;
    AppInTray& operator=(const AppInTray&) = delete;
    virtual ~AppInTray() { stopApp(); }

    // The app's folders, the X server with the bar and the compositor, the session bus with its tray watcher.
    // Its checks are fatal failures: call it through ASSERT_NO_FATAL_FAILURE.
    void startDesktop() {
        ASSERT_TRUE(root.isValid());
        for (const QString& folder : {folders.home, folders.kivoHome, folders.bin, folders.runtime})
            ASSERT_TRUE(QDir().mkpath(folder));
        QFile::setPermissions(folders.runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        const QString server = xvfb.start(screenSize);
        ASSERT_TRUE(server.isEmpty()) << server.toStdString();
        desktop.emplace(xvfb.display());
        ASSERT_TRUE(desktop->isConnected()) << xvfb.display().toStdString();
        const QString busFailure = bus.start();
        ASSERT_TRUE(busFailure.isEmpty()) << busFailure.toStdString();
        if (layout.trayAtStart)
            startTray();
        desktop->claimCompositor();
        desktop->onButton([this](xcb_window_t window, bool pressed, QPoint at) {
            if (window == bar && !pressed && layout.icon.contains(at))
                activate(at);
            else
                buttonElsewhere(window, pressed, at);
        });
    }

    // Where startDesktop() puts the bar and its icon, and the free area beside the bar that the window
    // manager publishes. None published: the bar keeps its part of the screen by its struts alone, as under a
    // manager that publishes no free area (a tiling one). A fixture may change it before startDesktop().
    struct Layout {
        QRect bar = barRect;
        QRect icon = trayIcon;
        std::optional<QRect> workArea = topBarArea;
        // The desktop's panel, the bar with its tray, is there as the desktop starts; else it comes with
        // startTray(), as at a login where it starts after the app.
        bool trayAtStart = true;
    };
    Layout layout;

    // The desktop's panel comes: its tray's watcher with a host on the session bus, and its bar.
    void startTray() {
        watcher = &bus.startWatcher();
        if (layout.workArea) {
            bar = desktop->createWindow(layout.bar, true);
            desktop->setWorkArea(*layout.workArea);
        } else {
            bar = desktop->createBar(layout.bar, layout.bar.top() == 0);
        }
    }

    // A button pressed or released on one of the test's windows other than the tray icon.
    virtual void buttonElsewhere(xcb_window_t /*window*/, bool /*pressed*/, QPoint /*at*/) {}

    // The environment of an app on this desktop: its display in $DISPLAY, its session bus, and the software
    // renderer (the panel's drawing is not what these tests look at; it needs no GL on the server).
    QProcessEnvironment appEnvironmentOnDesktop() const {
        QProcessEnvironment environment = appEnvironment(folders);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), xvfb.display());
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        return environment;
    }

    // Starts the app and waits until it has put its item in the tray. Its checks are fatal failures.
    void startApp(const QProcessEnvironment& environment, const QStringList& arguments = {}) {
        ASSERT_NO_FATAL_FAILURE(launchApp(environment, arguments));
        ASSERT_NO_FATAL_FAILURE(waitForItem());
    }

    // Starts the app. Its checks are fatal failures.
    void launchApp(const QProcessEnvironment& environment, const QStringList& arguments = {}) {
        app.setProcessEnvironment(environment);
        app.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&app, &QProcess::readyRead, [this] { output += app.readAll(); });
        app.start(appBinary(), arguments);
        ASSERT_TRUE(app.waitForStarted(5000)) << app.errorString().toStdString();
    }

    // Waits until the app has put its item in the tray. Its checks are fatal failures.
    void waitForItem() {
        ASSERT_NE(watcher, nullptr) << "no tray";
        using namespace std::chrono_literals;
        ASSERT_TRUE(spinUntil([&] { return !watcher->registrations().isEmpty(); }, 30s))
            << output.toStdString();
        item = watcher->registrations().constFirst();
    }

    void stopApp() {
        if (app.state() != QProcess::NotRunning) {
            app.kill();
            app.waitForFinished(5000);
        }
    }

    // What the tray host calls for a click at `at`.
    void activate(QPoint at) {
        QDBusMessage call = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                           QStringLiteral("org.kde.StatusNotifierItem"),
                                                           QStringLiteral("Activate"));
        call.setArguments({at.x(), at.y()});
        bus.client().asyncCall(call);
    }

    // The panel's window where the server shows it, its shadow included; none while it is hidden.
    std::optional<QRect> panel() { return desktop->shownWindowOf(app.processId()); }

    QTemporaryDir root;
    const AppFolders folders{root.filePath(QStringLiteral("home")), root.filePath(QStringLiteral("kivo")),
                             root.filePath(QStringLiteral("bin")), root.filePath(QStringLiteral("runtime"))};
    XvfbServer xvfb;
    std::optional<FakeXDesktop> desktop;
    PrivateSessionBus bus;
    const FakeStatusNotifierWatcher* watcher = nullptr;
    xcb_window_t bar = XCB_NONE;
    QProcess app;
    QByteArray output;
    QString item;
};

} // namespace VantorTest
