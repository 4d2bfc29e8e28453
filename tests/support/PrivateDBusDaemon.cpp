#include "tests/support/PrivateDBusDaemon.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>

namespace VantorTest {

QString PrivateDBusDaemon::start(bool startsServices, const QString& servicesConfigHome) {
    if (!m_dir.isValid())
        return QStringLiteral("no temporary folder");
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        return QStringLiteral("dbus-daemon is needed for these tests");
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    file.write(
        QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>%2
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
            .arg(m_dir.path(),
                 startsServices ? QStringLiteral("\n  <standard_session_servicedirs/>") : QString())
            .toUtf8());
    file.close();
    if (!servicesConfigHome.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), servicesConfigHome);
        m_daemon.setProcessEnvironment(environment);
    }
    m_daemon.setProgram(daemon);
    m_daemon.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--print-address"),
                           QStringLiteral("--nofork")});
    m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
    m_daemon.start();
    if (!m_daemon.waitForStarted(5000))
        return m_daemon.errorString();
    while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(5000)) {
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    if (m_address.isEmpty())
        return QString::fromUtf8(m_daemon.readAllStandardError());
    return {};
}

void PrivateDBusDaemon::stop() {
    if (m_daemon.state() == QProcess::NotRunning)
        return;
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(5000)) {
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }
}

} // namespace VantorTest
