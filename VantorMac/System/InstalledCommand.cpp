/*
 * Turns a program name into the path of an executable file by probing folders in a fixed order. A
 * usable override ends the search at once; otherwise find gathers the folders through
 * candidateFolders and leaves the scan to findIn, which stops at the first hit.
 */
#include "VantorMac/System/InstalledCommand.h"

#include "VantorMac/System/CommandRunner.h"
#include "VantorMac/System/SearchPath.h"

#include <QDir>
#include <QFileInfo>

namespace VantorMac::InstalledCommand {

namespace {
// Folders usually carry the execute bit too, so isFile is needed to rule them out.
bool isExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}
} // namespace

QStringList candidateFolders(const std::optional<QString>& nodeDirectory,
                             const std::optional<QString>& binDirectory, const QString& homePath) {
    QStringList folders;
    if (nodeDirectory)
        folders.append(*nodeDirectory);
    if (binDirectory)
        folders.append(*binDirectory);
    folders.append(SearchPath::standardFolders(homePath));
    return folders;
}

std::optional<QString> findIn(const QString& name, const std::optional<QString>& overridePath,
                              const QStringList& folders) {
    if (overridePath && !overridePath->isEmpty() && isExecutableFile(*overridePath))
        return overridePath;
    for (const QString& folder : folders) {
        // Folder "/usr/bin" and name "git" give "/usr/bin/git"; an empty folder would give "/git".
        const QString candidate = folder + QLatin1Char('/') + name;
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::optional<QString> find(const QString& name, const std::optional<QString>& overridePath) {
    // Tested before the folders are gathered, so a usable override needs no shellNodeDirectory
    // call. An unusable one falls through to the search.
    if (overridePath && !overridePath->isEmpty() && isExecutableFile(*overridePath))
        return overridePath;
    std::optional<QString> binDirectory;
    if (!qEnvironmentVariableIsEmpty("VANTOR_BIN_DIR")) // an empty value would search "/"
        binDirectory = qEnvironmentVariable("VANTOR_BIN_DIR");
    return findIn(name, std::nullopt,
                  candidateFolders(CommandRunner::shellNodeDirectory(), binDirectory, QDir::homePath()));
}

} // namespace VantorMac::InstalledCommand
