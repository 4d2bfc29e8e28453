/*
 * Builds the panel's model out of its collaborators and hands each operation to the part that owns
 * it. The constructor makes the parts in dependency order, because daemon control goes by
 * reference into the credential store, the refresh and the pairing flow; it then loads the
 * credentials and asks for the first readings. The destructor takes the parts down the other way
 * round. Static helpers settle the Kivo home folder from the environment, an override or the
 * default, and tell whether it is isolated, which decides if the test hook may act.
 */
#include "VantorMac/App/VantorModel.h"

#include "VantorMac/System/CommandRunner.h"

#include "VantorBuildConfig.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>

namespace VantorMac {

namespace {

// Expands a lone "~" or a leading "~/" and nothing else: with the home "/home/u", "~/k" becomes
// "/home/u/k", as mid(1) keeps the slash, while "~other/k" comes back unchanged.
QString expandTilde(const QString& path, const QString& userHomePath) {
    if (path == QLatin1String("~"))
        return userHomePath;
    if (path.startsWith(QLatin1String("~/")))
        return userHomePath + path.mid(1);
    return path;
}

// Links resolved where the path exists, then standardised.
QString resolvedPath(const QString& path) {
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    // Empty for a path that does not exist. Without the fallback below, two different missing
    // folders would both resolve to "" and compare as equal.
    const QString canonical = QFileInfo(absolute).canonicalFilePath();
    return canonical.isEmpty() ? absolute : canonical;
}

} // namespace

// `c` is emptied piece by piece, so values moved in the initialiser list are read from the members
// afterwards, not from `c`. `c.statusProbe` must be set: it is dereferenced without a check.
VantorModel::VantorModel(Collaborators c, QObject* parent)
    : PanelModel(std::move(c.wallClock), parent), m_serverURL(std::move(c.serverURL)),
      m_userHomePath(std::move(c.userHomePath)), m_kivoHomePath(std::move(c.kivoHomePath)),
      m_environment(std::move(c.environment)), m_network(std::move(c.network)),
      m_supervisor(std::move(c.supervisor)) {
    // Set before the migration check below, which reads it back through uiPreviewEnabled().
    setUiPreviewEnabled(c.uiPreviewEnabled);
    KivoKit::Clock& clock = c.clock ? *c.clock : KivoKit::Clock::system();

    DaemonControl::LaunchSettings launch{m_serverURL,           m_userHomePath,   m_kivoHomePath,
                                         c.daemonCommandPath,   c.commandLocator, m_environment,
                                         c.augmentedEnvironment};
    m_daemonControl =
        std::make_unique<DaemonControl>(*this, std::move(c.supervisorLink), *c.statusProbe, c.sleepAssertion,
                                        clock, std::move(launch), std::move(c.terminationStopper));
    m_credentials = std::make_unique<CredentialFileStore>(*this, m_kivoHomePath, m_serverURL,
                                                          std::move(c.protectFile), *m_daemonControl);
    m_refresh = std::make_unique<SystemRefresh>(
        *this, c.dependencyProbe, c.loginItemManager, c.permissionProbe, c.defaults, *m_daemonControl,
        SystemRefresh::Options{c.uiPreviewEnabled, c.autostartDaemon, c.automaticallyRegisterLoginItem,
                               c.holdRefreshes});
    m_pairing = std::make_unique<PairingFlow>(*this, c.pairingClient, *m_credentials, *m_refresh,
                                              *m_daemonControl, clock, std::move(c.pasteboardWriter));
    // The callback holds a bare `this`; the model owns the installer and ends it first in the
    // destructor.
    m_installer = std::make_unique<ComponentInstaller>(
        *this, c.installRunner, c.terminalCommandOpener, c.commandLocator, c.augmentedEnvironment,
        std::move(c.urlOpener), ComponentInstaller::Settings{m_kivoHomePath, c.toolchainInstallCommand},
        [this] { refreshSystemState(); });

    loadCredentials();
    // The migration itself is the last operand, so it does not run in a UI preview, and the
    // activity line appears only when it returns true.
    if (c.migrateLegacyLaunchAgent && !uiPreviewEnabled() && c.migrateLegacyLaunchAgent())
        appendActivity(QStringLiteral("已迁移旧的独立 LaunchAgent"));
    // The permissions too, not only as the panel first opens: what they decide (the status screen's readiness
    // line) is then known by its first frame.
    refreshSystemState();
    refreshPermissions();
}

VantorModel::~VantorModel() {
    // The parts end their tasks as they go; the supervisor, which ends a daemon of its own, goes last.
    m_installer.reset();
    // Pairing goes before the credentials, the refresh and daemon control, since it was given
    // references to all three.
    m_pairing.reset();
    m_refresh.reset();
    m_credentials.reset();
    m_daemonControl.reset();
    m_supervisor.reset();
}

const QUrl& VantorModel::productionServerURL() {
    static const QUrl url(QStringLiteral(VANTOR_PRODUCTION_SERVER_URL));
    return url;
}

QString VantorModel::kivoHomePath(const EnvironmentMap& environment,
                                  const std::optional<QString>& homePathOverride,
                                  const QString& userHomePath) {
    // Made absolute against the current folder: the path is handed to the daemon, which may run elsewhere.
    const QString fromEnvironment = environment.value(QStringLiteral("KIVO_HOME_DIR"));
    // An empty variable counts as unset. Started in "/srv", the value "a/../k" gives "/srv/k".
    if (!fromEnvironment.isEmpty())
        return QDir::cleanPath(QDir(expandTilde(fromEnvironment, userHomePath)).absolutePath());
    if (homePathOverride)
        return QDir::cleanPath(QDir(*homePathOverride).absolutePath());
    return QDir::cleanPath(userHomePath + QStringLiteral("/.kivo"));
}

// Both sides are resolved the same way, so the default folder written out in full, or reached
// through a link, still counts as not isolated.
bool VantorModel::hasIsolatedKivoHome(const EnvironmentMap& environment, const QString& userHomePath) {
    const QString value = environment.value(QStringLiteral("KIVO_HOME_DIR"));
    if (value.isEmpty())
        return false;
    return resolvedPath(expandTilde(value, userHomePath)) !=
           resolvedPath(userHomePath + QStringLiteral("/.kivo"));
}

bool VantorModel::hasIsolatedKivoHome() {
    return hasIsolatedKivoHome(CommandRunner::processEnvironment(), QDir::homePath());
}

bool VantorModel::awaitsFirstReadings() const {
    // A refresh held while the app starts counts: it runs once the app is up.
    return !hasFirstReadings() &&
           (m_refresh->isRefreshing() || m_refresh->isReadingPermissions() || m_refresh->isHeld());
}

void VantorModel::selectScreen(Screen screen) {
    setScreen(screen);
    if (screen == Screen::permissions)
        refreshPermissions();
}

void VantorModel::applyQAHook(const QString& value) {
    // Judged by the model's own environment and home folder, which may differ from the process's
    // that the overload without arguments reads.
    if (!hasIsolatedKivoHome(m_environment(), m_userHomePath))
        return;
    if (value == QLatin1String("pairing")) {
        if (!credentialsExist())
            requestPairing();
    } else if (value == QLatin1String("permissions")) {
        selectScreen(Screen::permissions);
    }
}

// Pairing is told to stop first; the time limit is handed on to the daemon's stop alone.
void VantorModel::stopForApplicationTermination(KivoKit::Clock::Duration timeout,
                                                std::function<void()> completion) {
    // The refresh, the sleep monitor and permission reads in flight are left to end on their own.
    m_pairing->stopForTermination();
    m_daemonControl->stopForApplicationTermination(timeout, std::move(completion));
}

} // namespace VantorMac
