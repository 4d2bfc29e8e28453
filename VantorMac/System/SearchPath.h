#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace VantorMac::SearchPath {

// Folders where programs that the app needs usually live, in the order they are preferred. The login
// shell's Node.js folder, when known, comes before all of them.
QStringList standardFolders(const QString& homePath);

// Skips empty entries, keeps the first occurrence of each (exact text), joins with ":".
QString joinedPath(const QStringList& entries);

// The search path children get: the Node.js folder (when known) and the standard folders first, then the
// entries of `existingPath` that are not already listed.
QString augmentedPath(const QString& existingPath, const std::optional<QString>& nodeDirectory,
                      const QString& homePath);

} // namespace VantorMac::SearchPath
