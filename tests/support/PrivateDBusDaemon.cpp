#include "tests/support/PrivateDBusDaemon.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <sys/types.h>
#include <vector>

namespace VantorTest {

namespace {

// The activation file that this machine's session buses read for the bus name `name`, searched where they
// look (the XDG data folders' dbus-1/services); empty when none names it.
QString machineActivationFile(const QString& name) {
    const QByteArray nameLine = "Name=" + name.toUtf8();
    for (const QString& data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        const QDir folder(data + QStringLiteral("/dbus-1/services"));
        for (const QString& entry : folder.entryList({QStringLiteral("*.service")}, QDir::Files)) {
            QFile file(folder.filePath(entry));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            // The file's name is often, but not always, the bus name: dunst's is not.
            for (const QByteArray& line : file.readAll().split('\n')) {
                if (line.trimmed() == nameLine)
                    return file.fileName();
            }
        }
    }
    return {};
}

// The processes the bus at `address` started: it gives each the address in DBUS_STARTER_ADDRESS.
std::vector<pid_t> servicesStartedBy(const QString& address) {
    std::vector<pid_t> started;
    if (address.isEmpty())
        return started;
    const QByteArray entry = "DBUS_STARTER_ADDRESS=" + address.toUtf8();
    const QDir processes(QStringLiteral("/proc"));
    for (const QString& name : processes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isProcess = false;
        const pid_t pid = name.toInt(&isProcess);
        if (!isProcess)
            continue;
        QFile environment(processes.filePath(name + QStringLiteral("/environ")));
        if (environment.open(QIODevice::ReadOnly) && environment.readAll().split('\0').contains(entry))
            started.push_back(pid);
    }
    return started;
}

// Whether `pid` has ended (gone, or a zombie left for its parent to reap).
bool hasEnded(pid_t pid) {
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = status.readAll();
    const qsizetype afterName = line.lastIndexOf(") ");
    return afterName < 0 || line.mid(afterName + 2, 1) == "Z";
}

} // namespace

PrivateDBusDaemon::PrivateDBusDaemon() {
    if (m_dir.isValid())
        QDir(m_dir.path()).mkdir(QStringLiteral("services"));
}

QString PrivateDBusDaemon::servicesFolder() const {
    return m_dir.isValid() ? m_dir.filePath(QStringLiteral("services")) : QString();
}

QString PrivateDBusDaemon::start(const QStringList& machineServices, const QString& servicesConfigHome) {
    if (!m_dir.isValid())
        return QStringLiteral("no temporary folder");
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        return QStringLiteral("dbus-daemon is needed for these tests");
    for (const QString& name : machineServices) {
        const QString installed = machineActivationFile(name);
        if (installed.isEmpty())
            return name + QStringLiteral(" is not installed here (scripts/setup.sh installs it)");
        const QString copy = servicesFolder() + QLatin1Char('/') + name + QStringLiteral(".service");
        if (!QFile::exists(copy) && !QFile::copy(installed, copy))
            return QStringLiteral("cannot copy ") + installed;
    }
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // No <standard_session_servicedirs/>: the only services the bus can start are those in its own folder.
    file.write(
        QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%2</servicedir>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
            .arg(m_dir.path(), servicesFolder())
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
    const std::vector<pid_t> started = servicesStartedBy(m_address);
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(5000)) {
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }
    // The services it started outlive it a moment: they see the bus go and then save what they hold, into
    // the settings folder the test gave them (xfconfd writes its channels there), which the test removes
    // next. They are given 5 s to end, and then ended.
    for (int waited = 0; waited < 500; ++waited) {
        if (std::all_of(started.begin(), started.end(), hasEnded))
            return;
        QThread::msleep(10);
    }
    for (const pid_t pid : started) {
        if (!hasEnded(pid))
            ::kill(pid, SIGKILL);
    }
}

} // namespace VantorTest
