#include "VantorMac/App/AppLifecycle.h"
#include "VantorMac/System/CommandRunner.h"

#include <QApplication>
#include <QThreadPool>

namespace {
constexpr int idleThreadExpiry = 2000; // ms
} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vantor"));
    QApplication::setOrganizationName(QStringLiteral("Vantor"));
    // A tray app: hiding the panel must not end it; quitting goes through the orderly stop.
    QApplication::setQuitOnLastWindowClosed(false);
    // Qt's raster painter borrows the shared pool's threads for large fills and images, which by default
    // then wait half a minute for more. The app idles for hours between paints: let them go soon.
    QThreadPool::globalInstance()->setExpiryTimeout(idleThreadExpiry);

    VantorMac::AppLifecycle lifecycle;
    lifecycle.finishLaunching();
    QApplication::exec();
    // Probes still waiting when the app stopped never resume; their children must not outlive us.
    VantorMac::CommandRunner::killRunningChildren();
    return 0;
}
