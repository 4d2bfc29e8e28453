#include "VantorMac/App/AppLifecycle.h"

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
    return 0;
}
