/*
 * Retires the launchd agent of an older installation: launchd is asked to drop the job before its
 * plist is deleted.
 */
#include "VantorMac/App/LaunchAgentMigration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace VantorMac::LaunchAgentMigration {

const QString& legacyPlistPath() {
    static const QString path =
        QDir::homePath() + QStringLiteral("/Library/LaunchAgents/dev.vantor.kivo-daemon.plist");
    return path;
}

bool removeLegacyDaemon(CommandRunning& runner, const QString& plistPath) {
    // exists() follows links, so a dangling symlink is found only by the second test.
    if (!QFileInfo(plistPath).exists() && !QFileInfo(plistPath).isSymLink())
        return false;
    const QString launchctl = QStringLiteral("/bin/launchctl");
    const CommandOutcome bootout =
        runner.syncRun(launchctl, {QStringLiteral("bootout"),
                                   QStringLiteral("gui/%1/dev.vantor.kivo-daemon").arg(::getuid())});
    // unload is the fallback; whatever its result, the file is deleted.
    if (bootout.exitCode != 0)
        runner.syncRun(launchctl, {QStringLiteral("unload"), plistPath});
    return QFile::remove(plistPath);
}

} // namespace VantorMac::LaunchAgentMigration
