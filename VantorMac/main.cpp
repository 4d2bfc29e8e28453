#include "VantorMac/App/AppLifecycle.h"
#include "VantorMac/System/CommandRunner.h"

#include <QGuiApplication>
#include <QThreadPool>

namespace {
constexpr int idleThreadExpiry = 2000; // ms
} // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Vantor"));
    QGuiApplication::setOrganizationName(QStringLiteral("Vantor"));
    // A tray app: hiding the panel must not end it; quitting goes through the orderly stop.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // Qt's raster painter borrows the shared pool's threads for large fills and images, which by default
    // then wait half a minute for more. The app idles for hours between paints: let them go soon.
    QThreadPool::globalInstance()->setExpiryTimeout(idleThreadExpiry);

    VantorMac::AppLifecycle lifecycle;
    lifecycle.finishLaunching();
    QGuiApplication::exec();
    // Probes still waiting when the app stopped never resume; their children must not outlive us.
    VantorMac::CommandRunner::killRunningChildren();
    return 0;
}
