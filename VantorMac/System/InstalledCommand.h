#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace VantorMac::InstalledCommand {

// The absolute path of the executable `name`: `overridePath` when it names an executable file, else the
// first hit in the login shell's Node.js folder, $VANTOR_BIN_DIR and the standard folders.
std::optional<QString> find(const QString& name, const std::optional<QString>& overridePath = std::nullopt);

// The folders `find` searches, in order, given the Node.js folder and the VANTOR_BIN_DIR value.
QStringList candidateFolders(const std::optional<QString>& nodeDirectory,
                             const std::optional<QString>& binDirectory, const QString& homePath);

// `find` over explicit folders.
std::optional<QString> findIn(const QString& name, const std::optional<QString>& overridePath,
                              const QStringList& folders);

} // namespace VantorMac::InstalledCommand
