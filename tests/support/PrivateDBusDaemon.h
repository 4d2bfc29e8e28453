#pragma once

// A dbus-daemon of the test's own, on a socket in a temporary folder: a session bus that knows only the
// services the test puts on it (no activation of the desktop's own).

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace VantorTest {

class PrivateDBusDaemon {
public:
    PrivateDBusDaemon() = default;
    PrivateDBusDaemon(const PrivateDBusDaemon&) = delete;
    PrivateDBusDaemon& operator=(const PrivateDBusDaemon&) = delete;
    ~PrivateDBusDaemon() { stop(); }

    // Starts the daemon: empty when it runs, else the reason it does not. `startsServices`: it starts the
    // services installed on the system when they are first called, as a desktop's session bus does, with
    // `servicesConfigHome` as their settings folder (XDG_CONFIG_HOME) where one is given.
    QString start(bool startsServices = false, const QString& servicesConfigHome = {});

    QString address() const { return m_address; }

    // Ends the daemon; connections to it should be closed first.
    void stop();

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
};

} // namespace VantorTest
