/*
 * Builds a colon-separated search path by laying lists of folders end to end and then dropping
 * blanks and repeats in one pass, so the place in the combined list decides which of two equal
 * folders survives.
 */
#include "VantorMac/System/SearchPath.h"

#include <QSet>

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
    // An empty path splits into one empty entry, which joinedPath drops. From "/usr/bin:/opt/x"
    // only "/opt/x" is added, at the end.
    entries.append(existingPath.split(QLatin1Char(':')));
    return joinedPath(entries);
}

} // namespace VantorMac::SearchPath
