#pragma once

#include "VantorMac/System/CommandRunning.h"

#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>

namespace VantorMac::DaemonEnvironment {

// Variables that tie a process to one agent session; a daemon started from such a process must not inherit
// them.
const QSet<QString>& sessionScopedKeys();

// `environment` without the session-scoped variables, with KIVO_BOOT_AGENT and KIVO_EXPERIMENTAL forced to
// "0".
EnvironmentMap sanitized(EnvironmentMap environment);

// What the daemon is started with, in layers where a later one wins over an earlier one.
struct Inputs {
    EnvironmentMap appEnvironment;     // the app's own environment
    QString homePath;                  // HOME
    QString kivoHomePath;              // KIVO_HOME_DIR
    QUrl serverURL;                    // KIVO_SERVER_URL
    QString shell;                     // SHELL
    QString userName;                  // USER
    std::optional<QString> searchPath; // PATH of the augmented environment, when it has one
};
EnvironmentMap forDaemon(const Inputs& inputs);

// The text a server URL is handed to the daemon as, and compared with what the daemon reports.
QString absoluteText(const QUrl& url);

} // namespace VantorMac::DaemonEnvironment
