#pragma once

// The Node.js test peers: independent implementations the interop tests check the toolkit against. They
// need node (VANTOR_NODE) and npm packages installed from the committed lock file into node_modules.

#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

namespace VantorTest {

// Why the Node peers cannot run on this machine, or nothing when they can. Tests skip with this text.
inline std::optional<std::string> nodePeerMissing(const QStringList& packages) {
    const QString node = qEnvironmentVariable("VANTOR_NODE");
    if (node.isEmpty() || !QFileInfo(node).isExecutable())
        return "node is not available (VANTOR_NODE); scripts/setup.sh installs it";
    const QString modules = qEnvironmentVariable("VANTOR_SOURCE_DIR") + QStringLiteral("/node_modules/");
    for (const QString& package : packages) {
        if (!QFileInfo(modules + package + QStringLiteral("/package.json")).isFile())
            return "the Node package " + package.toStdString() +
                   " is not installed; run `npm ci` (or scripts/setup.sh) in the source folder";
    }
    return std::nullopt;
}

} // namespace VantorTest
