#include "VantorMac/App/VantorModel.h"

#include "VantorMac/App/LaunchAgentMigration.h"
#include "VantorMac/App/ModelDerivations.h"
#include "VantorMac/System/CommandRunner.h"
#include "VantorMac/System/InstalledCommand.h"
#include "VantorMac/System/LoginItemManager.h"

#include "VantorBuildConfig.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QPointer>

namespace VantorMac {

namespace {

EnvironmentMap environmentOf(const VantorModel::Options& options) {
    return options.environment ? *options.environment : CommandRunner::processEnvironment();
}

QString userHomeOf(const VantorModel::Options& options) {
    return options.userHomePath.isEmpty() ? QDir::homePath() : options.userHomePath;
}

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
    const QString canonical = QFileInfo(absolute).canonicalFilePath();
    return canonical.isEmpty() ? absolute : canonical;
}

QString installStateName(InstallationState::Kind kind) {
    switch (kind) {
    case InstallationState::Kind::available:
        return QStringLiteral("available");
    case InstallationState::Kind::upgradeRequired:
        return QStringLiteral("upgradeRequired");
    case InstallationState::Kind::checking:
        return QStringLiteral("checking");
    case InstallationState::Kind::missing:
        return QStringLiteral("missing");
    case InstallationState::Kind::loginMissing:
        return QStringLiteral("loginMissing");
    }
    return QStringLiteral("checking");
}

QString permissionStateName(PermissionState state) {
    switch (state) {
    case PermissionState::granted:
        return QStringLiteral("granted");
    case PermissionState::denied:
        return QStringLiteral("denied");
    case PermissionState::optional:
        return QStringLiteral("optional");
    case PermissionState::unknown:
        return QStringLiteral("unknown");
    }
    return QStringLiteral("unknown");
}

QVariantMap installStateValue(const InstallationState& state) {
    return {{QStringLiteral("state"), installStateName(state.kind())},
            {QStringLiteral("version"), state.version()}};
}

QString readOsRelease() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly))
            return QString::fromUtf8(file.readAll());
    }
    return {};
}

} // namespace

// ---- Construction ----

VantorModel::VantorModel(Options options, QObject* parent)
    : QObject(parent), m_environmentOverride(options.environment),
      m_serverURL(options.serverURLOverride.value_or(productionServerURL())),
      m_userHomePath(userHomeOf(options)),
      m_kivoHomePath(kivoHomePath(environmentOf(options), options.homePathOverride, m_userHomePath)),
      m_uiPreviewEnabled(!environmentOf(options).value(QStringLiteral("VANTOR_UI_PREVIEW_STATE")).isEmpty()),
      m_autostartDaemon(options.autostartDaemon),
      m_automaticallyRegisterLoginItem(options.automaticallyRegisterLoginItem.value_or(
          !hasIsolatedKivoHome(environmentOf(options), m_userHomePath))),
      m_daemonCommandPath(options.daemonCommandPath), m_network(new QNetworkAccessManager(this)),
      m_pairingClient(std::move(options.pairingClient)),
      m_dependencyProbe(std::move(options.dependencyProbe)),
      m_loginItemManager(std::move(options.loginItemManager)),
      m_permissionProbe(std::move(options.permissionProbe)),
      m_terminalCommandOpener(std::move(options.terminalCommandOpener)),
      m_defaults(std::move(options.defaults)), m_installRunner(std::move(options.installRunner)),
      m_commandLocator(std::move(options.commandLocator)),
      m_terminationStopper(std::move(options.terminationStopper)),
      m_sleepAssertion(std::move(options.sleepAssertion)), m_clock(options.clock),
      m_wallClock(std::move(options.wallClock)),
      m_augmentedEnvironment(std::move(options.augmentedEnvironment)),
      m_protectFile(std::move(options.protectFile)), m_pasteboardWriter(std::move(options.pasteboardWriter)),
      m_urlOpener(std::move(options.urlOpener)), m_toolchainInstallCommand(options.toolchainInstallCommand),
      m_daemonStatusProbe(m_kivoHomePath, nullptr, DaemonStatusProbe::defaultProcessTerminator(),
                          DaemonStatusProbe::defaultProcessIsAlive(), options.statusProbeGracePeriod,
                          options.clock) {
    if (!m_clock)
        m_clock = &KivoKit::Clock::system();
    if (!m_pairingClient)
        m_pairingClient = std::make_shared<TerminalPairingClient>(m_serverURL, m_network);
    if (!m_loginItemManager)
        m_loginItemManager = std::make_shared<LoginItemManager>();
    if (!m_dependencyProbe)
        m_dependencyProbe = std::make_shared<DependencyProbe>(CommandRunner::shared());
    if (!m_permissionProbe)
        m_permissionProbe = std::make_shared<PermissionProbe>(CommandRunner::shared(), *m_loginItemManager);
    if (!m_terminalCommandOpener)
        m_terminalCommandOpener = std::make_shared<TerminalCommandOpener>();
    if (!m_defaults)
        m_defaults = std::make_shared<QSettings>();
    if (!m_installRunner)
        m_installRunner = std::make_shared<CommandRunner>(installTimeout);
    if (!m_commandLocator)
        m_commandLocator = [](const QString& name) {
            return InstalledCommand::find(name);
        };
    if (!m_sleepAssertion)
        m_sleepAssertion = std::make_shared<SleepAssertion>();
    if (!m_wallClock)
        m_wallClock = [] {
            return QDateTime::currentDateTime();
        };
    if (!m_augmentedEnvironment)
        m_augmentedEnvironment = [] {
            return CommandRunner::augmentedEnvironment();
        };
    if (!m_protectFile) {
        m_protectFile = [](const QString& path) {
            return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        };
    }
    if (!m_pasteboardWriter) {
        m_pasteboardWriter = [](const QString& text) {
            auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
            if (!app)
                return false;
            QClipboard* clipboard = QGuiApplication::clipboard();
            clipboard->clear();
            clipboard->setText(text);
            return clipboard->text() == text;
        };
    }
    if (!m_urlOpener)
        m_urlOpener = [](const QUrl& url) {
            return QDesktopServices::openUrl(url);
        };
    if (m_toolchainInstallCommand.isEmpty())
        m_toolchainInstallCommand = toolchainInstallCommand(readOsRelease());

    // The supervisor reports from its own coroutines; each report reaches the model as a task of its own on
    // the main thread, and never after the model is gone.
    QPointer<VantorModel> weak(this);
    auto handler = [weak](const DaemonState& state) {
        if (!weak)
            return;
        QMetaObject::invokeMethod(
            weak.data(),
            [weak, state] {
                if (weak)
                    weak->handleDaemonState(state);
            },
            Qt::QueuedConnection);
    };
    m_daemon = std::make_unique<DaemonSupervisor>(options.supervisorConfiguration, m_daemonStatusProbe,
                                                  std::move(handler), std::move(options.processFactory));
    m_daemonStart = std::move(options.daemonStart);
    m_daemonStop = std::move(options.daemonStop);

    m_derived = computeDerived();
    loadCredentials();

    const bool migrate = options.migrateLegacyLaunchAgent.value_or(
        !hasIsolatedKivoHome(environmentOf(options), m_userHomePath));
    if (migrate && !m_uiPreviewEnabled) {
        std::shared_ptr<CommandRunning> runner = options.migrationRunner;
        CommandRunning& migrationRunner = runner ? *runner : CommandRunner::shared();
        const QString plist =
            options.legacyLaunchAgentPlistPath.value_or(LaunchAgentMigration::legacyPlistPath());
        if (LaunchAgentMigration::removeLegacyDaemon(migrationRunner, plist))
            appendActivity(QStringLiteral("已迁移旧的独立 LaunchAgent"));
    }

    refreshSystemState();
}

VantorModel::~VantorModel() {
    // Wake every task that still waits so it sees the model gone and ends.
    m_lifetime.cancel();
    for (auto* task : {&m_pairingTask, &m_timerTask, &m_refreshTask, &m_sleepMonitorTask}) {
        if (*task)
            (*task)->cancel();
    }
    m_daemon.reset();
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
    if (!fromEnvironment.isEmpty())
        return QDir::cleanPath(QDir(expandTilde(fromEnvironment, userHomePath)).absolutePath());
    if (homePathOverride)
        return QDir::cleanPath(QDir(*homePathOverride).absolutePath());
    return QDir::cleanPath(userHomePath + QStringLiteral("/.kivo"));
}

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

QString VantorModel::toolchainInstallCommand(const QString& osRelease) {
    QStringList ids;
    for (const QString& line : osRelease.split(QLatin1Char('\n'))) {
        for (const QLatin1String key : {QLatin1String("ID="), QLatin1String("ID_LIKE=")}) {
            if (line.startsWith(key)) {
                QString value = line.mid(key.size()).trimmed();
                value.remove(QLatin1Char('"'));
                value.remove(QLatin1Char('\''));
                ids << value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            }
        }
    }
    const auto has = [&](const char* id) {
        return ids.contains(QLatin1String(id));
    };
    if (has("fedora") || has("rhel") || has("centos"))
        return QStringLiteral("sudo dnf install gcc make git");
    if (has("arch"))
        return QStringLiteral("sudo pacman -S --needed base-devel git");
    if (has("suse") || has("opensuse"))
        return QStringLiteral("sudo zypper install gcc make git");
    // Debian, Ubuntu and their derivatives, and the fallback.
    return QStringLiteral("sudo apt-get install build-essential git");
}

const QStringList& VantorModel::acceptedLoginCommands() {
    static const QStringList commands{QStringLiteral("codex login"), QStringLiteral("claude auth login")};
    return commands;
}

std::optional<VantorModel::Screen> VantorModel::screenFromRawValue(const QString& raw) {
    if (raw == QLatin1String("status"))
        return Screen::status;
    if (raw == QLatin1String("setup"))
        return Screen::setup;
    if (raw == QLatin1String("permissions"))
        return Screen::permissions;
    return std::nullopt;
}

QString VantorModel::rawValue(Screen screen) {
    switch (screen) {
    case Screen::status:
        return QStringLiteral("status");
    case Screen::setup:
        return QStringLiteral("setup");
    case Screen::permissions:
        return QStringLiteral("permissions");
    }
    return QStringLiteral("status");
}

QString VantorModel::accessKeyPath() const {
    return m_kivoHomePath + QStringLiteral("/access.key");
}

QString VantorModel::settingsPath() const {
    return m_kivoHomePath + QStringLiteral("/settings.json");
}

QDateTime VantorModel::now() const {
    return m_wallClock();
}

EnvironmentMap VantorModel::environment() const {
    return m_environmentOverride ? *m_environmentOverride : CommandRunner::processEnvironment();
}

bool VantorModel::daemonIsUp() const {
    return m_daemonState.is(DaemonState::Kind::running) || m_daemonState.is(DaemonState::Kind::external);
}

// ---- Property plumbing ----

void VantorModel::setScreen(Screen screen) {
    assign(m_screen, screen, &VantorModel::screenChanged);
}
void VantorModel::setCredentialsExist(bool on) {
    assign(m_credentialsExist, on, &VantorModel::credentialsExistChanged);
}
void VantorModel::setAccountFingerprint(QString fingerprint) {
    assign(m_accountFingerprint, std::move(fingerprint), &VantorModel::accountFingerprintChanged);
}
void VantorModel::setIsPairing(bool on) {
    assign(m_isPairing, on, &VantorModel::isPairingChanged);
}
void VantorModel::setAccountReplacementPending(bool pending) {
    assign(m_isAccountReplacementPending, pending, &VantorModel::isAccountReplacementPendingChanged);
}
void VantorModel::setPairingCode(std::optional<QString> code) {
    assign(m_pairingCode, std::move(code), &VantorModel::pairingCodeChanged);
}
void VantorModel::setPairingURL(std::optional<QString> url) {
    assign(m_pairingURL, std::move(url), &VantorModel::pairingURLChanged);
}
void VantorModel::setQrImage(QImage image) {
    // Images compare by identity, not by pixels: a new QR code of the same text is still a new image.
    if (m_qrImage.cacheKey() == image.cacheKey() || (m_qrImage.isNull() && image.isNull()))
        return;
    m_qrImage = std::move(image);
    Q_EMIT qrImageChanged();
    updateDerived();
}
void VantorModel::setPairingExpiresAt(QDateTime at) {
    assign(m_pairingExpiresAt, std::move(at), &VantorModel::pairingExpiresAtChanged);
}
void VantorModel::setSecondsRemaining(int seconds) {
    assign(m_secondsRemaining, seconds, &VantorModel::secondsRemainingChanged);
}
void VantorModel::setCodeUnavailable(bool on) {
    assign(m_codeUnavailable, on, &VantorModel::codeUnavailableChanged);
}
void VantorModel::setErrorMessage(std::optional<QString> message) {
    assign(m_errorMessage, std::move(message), &VantorModel::errorMessageChanged);
}
void VantorModel::setStatusMessage(QString message) {
    assign(m_statusMessage, std::move(message), &VantorModel::statusMessageChanged);
}
void VantorModel::setCopied(bool on) {
    assign(m_copied, on, &VantorModel::copiedChanged);
}
void VantorModel::setDaemonState(DaemonState state) {
    assign(m_daemonState, std::move(state), &VantorModel::daemonStateChanged);
}
void VantorModel::setActiveSessionCount(std::optional<int> count) {
    assign(m_activeSessionCount, count, &VantorModel::activeSessionCountChanged);
}
void VantorModel::setMachineID(QString id) {
    assign(m_machineID, std::move(id), &VantorModel::machineIDChanged);
}
void VantorModel::setDependencies(DependencySnapshot snapshot) {
    assign(m_dependencies, std::move(snapshot), &VantorModel::dependenciesChanged);
}
void VantorModel::setPermissions(PermissionSnapshot snapshot) {
    assign(m_permissions, std::move(snapshot), &VantorModel::permissionsChanged);
}
void VantorModel::setLoginItem(LoginItemStatus status) {
    assign(m_loginItem, std::move(status), &VantorModel::loginItemChanged);
}
void VantorModel::setPreventSleep(bool on) {
    assign(m_preventSleep, on, &VantorModel::preventSleepChanged);
}
void VantorModel::setIsWorking(bool on) {
    assign(m_isWorking, on, &VantorModel::isWorkingChanged);
}
void VantorModel::setBoundSince(std::optional<QDateTime> since) {
    assign(m_boundSince, std::move(since), &VantorModel::boundSinceChanged);
}

VantorModel::Derived VantorModel::computeDerived() const {
    Derived derived;
    derived.formattedCode = formattedCode();
    derived.canAllowPairing = canAllowPairing();
    derived.statusTitle = statusTitle();
    derived.needsSetup = needsSetup();
    derived.accountFingerprintDisplay = accountFingerprintDisplay();
    derived.boundDaysText = boundDaysText();
    derived.needsPermissionAttention = needsPermissionAttention();
    derived.hasInstallableComponents = hasInstallableComponents();
    return derived;
}

void VantorModel::updateDerived() {
    Derived next = computeDerived();
    Derived previous = std::exchange(m_derived, next);
    if (previous.formattedCode != next.formattedCode)
        Q_EMIT formattedCodeChanged();
    if (previous.canAllowPairing != next.canAllowPairing)
        Q_EMIT canAllowPairingChanged();
    if (previous.statusTitle != next.statusTitle)
        Q_EMIT statusTitleChanged();
    if (previous.needsSetup != next.needsSetup)
        Q_EMIT needsSetupChanged();
    if (previous.accountFingerprintDisplay != next.accountFingerprintDisplay)
        Q_EMIT accountFingerprintDisplayChanged();
    if (previous.boundDaysText != next.boundDaysText)
        Q_EMIT boundDaysTextChanged();
    if (previous.needsPermissionAttention != next.needsPermissionAttention)
        Q_EMIT needsPermissionAttentionChanged();
    if (previous.hasInstallableComponents != next.hasInstallableComponents)
        Q_EMIT hasInstallableComponentsChanged();
}

// ---- QML views ----

QString VantorModel::daemonStateName() const {
    switch (m_daemonState.kind) {
    case DaemonState::Kind::running:
        return QStringLiteral("running");
    case DaemonState::Kind::external:
        return QStringLiteral("external");
    case DaemonState::Kind::restarting:
        return QStringLiteral("restarting");
    case DaemonState::Kind::failed:
        return QStringLiteral("failed");
    case DaemonState::Kind::stopped:
        return QStringLiteral("stopped");
    case DaemonState::Kind::starting:
        return QStringLiteral("starting");
    case DaemonState::Kind::disconnected:
        return QStringLiteral("disconnected");
    case DaemonState::Kind::stopping:
        return QStringLiteral("stopping");
    }
    return QStringLiteral("stopped");
}

QString VantorModel::loginItemName() const {
    switch (m_loginItem.kind()) {
    case LoginItemStatus::Kind::enabled:
        return QStringLiteral("enabled");
    case LoginItemStatus::Kind::requiresApproval:
        return QStringLiteral("requiresApproval");
    case LoginItemStatus::Kind::disabled:
        return QStringLiteral("disabled");
    case LoginItemStatus::Kind::unavailable:
        return QStringLiteral("unavailable");
    }
    return QStringLiteral("disabled");
}

QVariant VantorModel::pairingCodeValue() const {
    return m_pairingCode ? QVariant(*m_pairingCode) : QVariant();
}
QVariant VantorModel::pairingURLValue() const {
    return m_pairingURL ? QVariant(*m_pairingURL) : QVariant();
}
QVariant VantorModel::errorMessageValue() const {
    return m_errorMessage ? QVariant(*m_errorMessage) : QVariant();
}
QVariant VantorModel::activeSessionCountValue() const {
    return m_activeSessionCount ? QVariant(*m_activeSessionCount) : QVariant();
}
QVariant VantorModel::boundSinceValue() const {
    return m_boundSince ? QVariant(*m_boundSince) : QVariant();
}

QVariantMap VantorModel::dependenciesValue() const {
    return {{QStringLiteral("kivo"), installStateValue(m_dependencies.kivo)},
            {QStringLiteral("codex"), installStateValue(m_dependencies.codex)},
            {QStringLiteral("claude"), installStateValue(m_dependencies.claude)},
            {QStringLiteral("git"), installStateValue(m_dependencies.git)},
            {QStringLiteral("commandLineTools"), installStateValue(m_dependencies.commandLineTools)}};
}

QVariantMap VantorModel::permissionsValue() const {
    QVariantList items;
    for (const PermissionItem& item : m_permissions.items) {
        QVariantList subitems;
        for (const PermissionSubitem& sub : item.subitems) {
            subitems << QVariantMap{{QStringLiteral("id"), sub.id},
                                    {QStringLiteral("title"), sub.title},
                                    {QStringLiteral("state"), permissionStateName(sub.state)}};
        }
        items << QVariantMap{
            {QStringLiteral("id"), item.id},
            {QStringLiteral("title"), item.title},
            {QStringLiteral("detail"), item.detail},
            {QStringLiteral("required"), item.required},
            {QStringLiteral("state"), permissionStateName(item.state)},
            {QStringLiteral("settingsURL"), item.settingsUrl ? item.settingsUrl->toString() : QString()},
            {QStringLiteral("supportsAuthorizationRequest"), item.supportsAuthorizationRequest},
            {QStringLiteral("subitems"), subitems},
        };
    }
    return {{QStringLiteral("items"), items},
            {QStringLiteral("requiredCount"), m_permissions.requiredCount()},
            {QStringLiteral("grantedRequiredCount"), m_permissions.grantedRequiredCount()}};
}

// ---- Derived values ----

QString VantorModel::formattedCode() const {
    return ModelDerivations::formattedCode(m_pairingCode);
}
bool VantorModel::canAllowPairing() const {
    return ModelDerivations::canAllowPairing(m_isPairing, m_dependencies);
}
QString VantorModel::statusTitle() const {
    return ModelDerivations::statusTitle(m_isPairing, needsSetup(), m_credentialsExist, m_daemonState);
}
bool VantorModel::needsSetup() const {
    return ModelDerivations::needsSetup(m_dependencies);
}
QString VantorModel::accountFingerprintDisplay() const {
    return ModelDerivations::accountFingerprintDisplay(m_accountFingerprint);
}
QString VantorModel::boundDaysText() const {
    return ModelDerivations::boundDaysText(m_boundSince, now());
}
bool VantorModel::needsPermissionAttention() const {
    return ModelDerivations::needsPermissionAttention(m_permissions);
}
bool VantorModel::hasInstallableComponents() const {
    return !ModelDerivations::installableComponents(m_dependencies).isEmpty();
}

// ---- Activity, screens, test hook ----

void VantorModel::appendActivity(const QString& text) {
    QStringList lines = m_recentActivity;
    lines.prepend(now().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral(" \u00B7 ") + text);
    while (lines.size() > 8)
        lines.removeLast();
    assign(m_recentActivity, lines, &VantorModel::recentActivityChanged);
}

void VantorModel::selectScreen(Screen screen) {
    setScreen(screen);
    if (screen == Screen::permissions)
        refreshPermissions();
}

void VantorModel::selectScreen(const QString& rawScreen) {
    if (const auto screen = screenFromRawValue(rawScreen))
        selectScreen(*screen);
}

void VantorModel::applyQAHook(const QString& value) {
    if (!hasIsolatedKivoHome(environment(), m_userHomePath))
        return;
    if (value == QLatin1String("pairing")) {
        if (!m_credentialsExist)
            requestPairing();
    } else if (value == QLatin1String("permissions")) {
        selectScreen(Screen::permissions);
    }
}

} // namespace VantorMac
