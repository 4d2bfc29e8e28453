#include "VantorMac/App/AppLifecycle.h"
#include "VantorMac/System/CommandRunner.h"

#include <QGuiApplication>

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Vantor"));
    QGuiApplication::setOrganizationName(QStringLiteral("Vantor"));
    // A tray app: hiding the panel must not end it; quitting goes through the orderly stop.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    VantorMac::AppLifecycle lifecycle;
    lifecycle.finishLaunching();
    QGuiApplication::exec();
    // Probes still waiting when the app stopped never resume; their children must not outlive us.
    VantorMac::CommandRunner::killRunningChildren();
    return 0;
}
