/*
 * Builds the environment that the daemon is started with. forDaemon passes the app's variables
 * through sanitized, which removes the session keys and forces two switches to "0", and then
 * inserts the values from Inputs over whatever was inherited under the same names. The order
 * matters, since a later insert replaces an earlier one. The functions work on their own copy of
 * the map, so the caller's stays unchanged.
 */
#include "VantorMac/Daemon/DaemonEnvironment.h"

namespace VantorMac::DaemonEnvironment {

const QSet<QString>& sessionScopedKeys() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QSet<QString> keys{
        QStringLiteral("KIVO_RECONNECT_SESSION_ID"),
        QStringLiteral("KIVO_RECONNECT_ENCRYPTION_KEY"),
        QStringLiteral("KIVO_RECONNECT_ENCRYPTION_VARIANT"),
        QStringLiteral("KIVO_RECONNECT_SEQ"),
        QStringLiteral("KIVO_RECONNECT_METADATA_VERSION"),
        QStringLiteral("KIVO_RECONNECT_AGENT_STATE_VERSION"),
        QStringLiteral("KIVO_FORKED_FROM_SESSION_ID"),
        QStringLiteral("KIVO_FORKED_FROM_MESSAGE_ID"),
        QStringLiteral("KIVO_FORK_CLAUDE_SESSION_ID"),
        QStringLiteral("KIVO_FORK_CODEX_THREAD_ID"),
        QStringLiteral("KIVO_SIDE_CHAT"),
        QStringLiteral("CODEX_THREAD_ID"),
    };
    return keys;
}

EnvironmentMap sanitized(EnvironmentMap environment) {
    for (const QString& key : sessionScopedKeys())
        environment.remove(key);
    environment.insert(QStringLiteral("KIVO_BOOT_AGENT"), QStringLiteral("0"));
    environment.insert(QStringLiteral("KIVO_EXPERIMENTAL"), QStringLiteral("0"));
    return environment;
}

EnvironmentMap forDaemon(const Inputs& inputs) {
    EnvironmentMap environment = sanitized(inputs.appEnvironment);
    environment.insert(QStringLiteral("HOME"), inputs.homePath);
    environment.insert(QStringLiteral("KIVO_HOME_DIR"), inputs.kivoHomePath);
    environment.insert(QStringLiteral("KIVO_SERVER_URL"), absoluteText(inputs.serverURL));
    environment.insert(QStringLiteral("SHELL"), inputs.shell);
    environment.insert(QStringLiteral("USER"), inputs.userName);
    // The inherited PATH is replaced in either case: without a search path the system folders are
    // used, while one that is present but empty is taken as it is.
    environment.insert(QStringLiteral("PATH"),
                       inputs.searchPath.value_or(QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin")));
    environment.insert(QStringLiteral("KIVO_DISABLE_CAFFEINATE"), QStringLiteral("1"));
    return environment;
}

QString absoluteText(const QUrl& url) {
    return url.toString(QUrl::FullyEncoded);
}

} // namespace VantorMac::DaemonEnvironment
