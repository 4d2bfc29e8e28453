#include "VantorMac/App/AppLifecycle.h"
#include "VantorMac/System/CommandRunner.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vantor"));
    QApplication::setOrganizationName(QStringLiteral("Vantor"));
    // A tray app: hiding the panel must not end it; quitting goes through the orderly stop.
    QApplication::setQuitOnLastWindowClosed(false);

    VantorMac::AppLifecycle lifecycle;
    lifecycle.finishLaunching();
    QApplication::exec();
    // Probes still waiting when the app stopped never resume; their children must not outlive us.
    VantorMac::CommandRunner::killRunningChildren();
    return 0;
}
