#include "VantorMac/System/SearchPath.h"

#include <QFileInfo>
#include <QSet>

#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace VantorMac::SearchPath {

QStringList standardFolders(const QString& homePath) {
    // The Linux Homebrew prefix stands where the macOS one would.
    return {QStringLiteral("/home/linuxbrew/.linuxbrew/bin"),
            QStringLiteral("/usr/local/bin"),
            homePath + QStringLiteral("/.local/bin"),
            QStringLiteral("/usr/bin"),
            QStringLiteral("/bin"),
            QStringLiteral("/usr/sbin"),
            QStringLiteral("/sbin")};
}

QString joinedPath(const QStringList& entries) {
    QStringList kept;
    QSet<QString> seen;
    for (const QString& entry : entries) {
        if (entry.isEmpty() || seen.contains(entry))
            continue;
        seen.insert(entry);
        kept.append(entry);
    }
    return kept.join(QLatin1Char(':'));
}

QString augmentedPath(const QString& existingPath, const std::optional<QString>& nodeDirectory,
                      const QString& homePath) {
    QStringList entries;
    if (nodeDirectory)
        entries.append(*nodeDirectory);
    entries.append(standardFolders(homePath));
    entries.append(existingPath.split(QLatin1Char(':')));
    return joinedPath(entries);
}

QString loginShell() {
    const QString zsh = QStringLiteral("/bin/zsh");
    if (QFileInfo(zsh).isExecutable())
        return zsh;
    // getpwuid_r: lookups may run on several threads at once.
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_shell && *found->pw_shell) {
        const QString shell = QString::fromLocal8Bit(found->pw_shell);
        if (QFileInfo(shell).isExecutable())
            return shell;
    }
    return QStringLiteral("/bin/sh");
}

} // namespace VantorMac::SearchPath
