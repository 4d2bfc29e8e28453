#pragma once

// A dbus-daemon of the test's own, on a socket in a temporary folder: a session bus that knows only the
// services the test puts on it. A daemon started with the machine's session configuration would also offer
// every service installed here (a notification daemon, a portal, a keyring), which would then be "there"
// before the test puts it there; this one reads a configuration of its own, whose only folder of activation
// files is its own.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace VantorTest {

class PrivateDBusDaemon {
public:
    PrivateDBusDaemon();
    PrivateDBusDaemon(const PrivateDBusDaemon&) = delete;
    PrivateDBusDaemon& operator=(const PrivateDBusDaemon&) = delete;
    ~PrivateDBusDaemon() { stop(); }

    // Starts the daemon: empty when it runs, else the reason it does not. It starts, when first called, the
    // services whose activation files are in servicesFolder() by then, and those of `machineServices`: bus
    // names of services installed on this machine (as a desktop's session bus would start them), with
    // `servicesConfigHome` as their settings folder (XDG_CONFIG_HOME) where one is given. A name of
    // `machineServices` that nothing installed here provides is a reason not to start.
    QString start(const QStringList& machineServices = {}, const QString& servicesConfigHome = {});

    // The bus's own folder of activation files (D-Bus ".service" files); empty when there is no temporary
    // folder. What a test puts here before start() the bus can start.
    QString servicesFolder() const;

    QString address() const { return m_address; }

    // Ends the daemon, and waits (5 s at most) for the services it started to end, so that what they write
    // as they go is written before the test removes their folders; connections to it should be closed first.
    void stop();

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
};

} // namespace VantorTest
