#pragma once

// The app binary of this build, and the environment it gets when a test starts it the way a desktop session
// would, but in a throw-away home: its own home and XDG folders, an isolated Kivo home, nothing of the real
// user's session (no session bus, no display) until the test adds its own.

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

namespace VantorTest {

struct AppFolders {
    QString home;
    QString kivoHome;
    QString bin; // VANTOR_BIN_DIR: the fake outside programs
    QString runtime;
};

// `checkLeaks`: under the sanitizers the app runs with the leak checker as the tests do, and its report
// fails the app's exit. Otherwise the checker is off in the app: its scan at exit takes seconds on a loaded
// machine, which the quit bounds some tests measure must not count.
inline QProcessEnvironment appEnvironment(const AppFolders& folders, bool checkLeaks = false) {
    QProcessEnvironment environment;
    const QProcessEnvironment parent = QProcessEnvironment::systemEnvironment();
    for (const QString& name : {QStringLiteral("ASAN_OPTIONS"), QStringLiteral("UBSAN_OPTIONS"),
                                QStringLiteral("LSAN_OPTIONS"), QStringLiteral("LANG")}) {
        if (parent.contains(name))
            environment.insert(name, parent.value(name));
    }
    if (!checkLeaks && environment.contains(QStringLiteral("ASAN_OPTIONS")))
        environment.insert(QStringLiteral("ASAN_OPTIONS"), environment.value(QStringLiteral("ASAN_OPTIONS")) +
                                                               QStringLiteral(":detect_leaks=0"));
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("HOME"), folders.home);
    environment.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/sh"));
    environment.insert(QStringLiteral("USER"), QStringLiteral("vantor-test"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folders.home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), folders.home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), folders.home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folders.runtime);
    environment.insert(QStringLiteral("KIVO_HOME_DIR"), folders.kivoHome);
    environment.insert(QStringLiteral("VANTOR_BIN_DIR"), folders.bin);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                       QStringLiteral("dev.vantor.app.shell.info=true\ndev.vantor.app.popup.info=true\n"
                                      "dev.vantor.app.refresh.debug=true"));
    return environment;
}

// The app binary, checked to be there.
inline QString appBinary() {
    const QString binaryDir = qEnvironmentVariable("VANTOR_BINARY_DIR");
    EXPECT_FALSE(binaryDir.isEmpty()) << "VANTOR_BINARY_DIR is not set";
    const QString app = binaryDir + QStringLiteral("/VantorMac/VantorMac");
    EXPECT_TRUE(QFileInfo(app).isExecutable()) << app.toStdString();
    return app;
}

} // namespace VantorTest
