#include "VantorMac/App/AppLifecycle.h"
#include "VantorMac/App/SingleInstance.h"
#include "VantorMac/System/CommandRunner.h"

#include <QDir>
#include <QGuiApplication>
#include <QThreadPool>

namespace {
constexpr int idleThreadExpiry = 2000; // ms
} // namespace

int main(int argc, char* argv[]) {
    // One app per Kivo home: a later start hands over to the running app and ends, having made nothing.
    VantorMac::SingleInstance instance(VantorMac::SingleInstance::settingsFor(
        VantorMac::CommandRunner::processEnvironment(), QDir::homePath(), {argv, size_t(argc)}));
    if (!VantorMac::SingleInstance::runs(instance.claim()))
        return 0;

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
    instance.serve(lifecycle);
    QGuiApplication::exec();
    // Probes still waiting when the app stopped never resume; their children must not outlive us.
    VantorMac::CommandRunner::killRunningChildren();
    return 0;
}
