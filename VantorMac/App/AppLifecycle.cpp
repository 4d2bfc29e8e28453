#include "VantorMac/App/AppLifecycle.h"

#include "VantorMac/App/AppLogging.h"
#include "VantorMac/App/LaunchAgentMigration.h"
#include "VantorMac/App/SignalWatcher.h"
#include "VantorMac/App/TrayController.h"
#include "VantorMac/Popup/PanelWindow.h"
#include "VantorMac/System/CommandRunner.h"
#include "VantorMac/System/DependencyProbe.h"
#include "VantorMac/System/InstalledCommand.h"
#include "VantorMac/System/JoiningCommandRunner.h"
#include "VantorMac/System/LoginItemManager.h"
#include "VantorMac/System/PermissionProbe.h"
#include "VantorMac/System/TerminalCommandOpener.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSettings>
#include <QTimer>

namespace VantorMac {

namespace {

// The shared runner lives for the whole process; the model only borrows it.
std::shared_ptr<CommandRunning> sharedRunner() {
    return std::shared_ptr<CommandRunning>(&CommandRunner::shared(), [](CommandRunning*) {});
}

// The probes' runner: a program that two probes ask for at the same time runs once (at start both check the
// toolchain and ask the login shell). It and the runner beneath it live as long as the last probe on them.
struct ProbeRunners {
    explicit ProbeRunners(std::shared_ptr<CommandRunning> runner) : base(std::move(runner)), joining(*base) {}
    std::shared_ptr<CommandRunning> base;
    JoiningCommandRunner joining;
};

template <typename Probe> struct ProbeOnRunners {
    template <typename... Args>
    explicit ProbeOnRunners(std::shared_ptr<ProbeRunners> r, Args&&... args)
        : runners(std::move(r)), probe(runners->joining, std::forward<Args>(args)...) {}
    std::shared_ptr<ProbeRunners> runners;
    Probe probe;
};

template <typename Probe, typename Interface, typename... Args>
std::shared_ptr<Interface> probeOn(const std::shared_ptr<ProbeRunners>& runners, Args&&... args) {
    auto holder = std::make_shared<ProbeOnRunners<Probe>>(runners, std::forward<Args>(args)...);
    return std::shared_ptr<Interface>(holder, &holder->probe);
}

bool writeToClipboard(const QString& text) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
    return clipboard->text() == text;
}

// How long the first refresh waits for the panel's first frame before it starts regardless.
constexpr std::chrono::milliseconds firstFrameBackstop{1000};

// Extra time after the quit time-out before the app ends regardless, should the stop never report back.
constexpr std::chrono::milliseconds quitBackstop{1000};

} // namespace

AppLifecycle::AppLifecycle(Options options, QObject* parent)
    : QObject(parent), m_environment(options.model.environment),
      m_userHomePath(options.model.userHomePath.isEmpty() ? QDir::homePath() : options.model.userHomePath),
      m_quitTimeout(options.quitTimeout), m_terminate(std::move(options.terminate)),
      m_bus(std::move(options.bus)) {
    if (!m_terminate)
        m_terminate = [] {
            QCoreApplication::exit(0);
        };
    // The first refresh waits until launching has finished and the first frame is up (finishLaunching).
    options.model.holdRefreshes = true;
    m_model = makeModel(std::move(options.model));

    if (options.watchSignals) {
        m_signals = std::make_unique<SignalWatcher>();
        if (!m_signals->isValid())
            qCWarning(lcShell) << "could not watch SIGTERM and SIGINT";
        connect(m_signals.get(), &SignalWatcher::signalReceived, this, [this](int signalNumber) {
            if (m_phase == QuitPhase::stopping) {
                // Asked again while stopping: no more patience for the daemon, but it is never left behind.
                qCInfo(lcShell) << "received signal" << signalNumber << "again - ending the daemon now";
                m_model->daemonControl().killDaemonWithoutGrace();
            } else {
                qCInfo(lcShell) << "received signal" << signalNumber << "- quitting";
            }
            requestQuit();
        });
    }

    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // The end of the desktop session arrives here too: the session manager's commit request may still be
        // cancelled by the user, so nothing stops there; when the session really ends Qt quits the event
        // loop. Anyone else who ends the event loop gets the same orderly stop.
        connect(app, &QCoreApplication::aboutToQuit, this, &AppLifecycle::stopAndWait);
    }
}

std::unique_ptr<VantorModel> AppLifecycle::makeModel(VantorModelOptions o) {
    VantorModel::Collaborators c;
    const std::optional<EnvironmentMap> environment = o.environment;
    const auto currentEnvironment = [environment] {
        return environment ? *environment : CommandRunner::processEnvironment();
    };
    const EnvironmentMap startEnvironment = currentEnvironment();

    // The settings, in the order the model takes them: server, homes, preview.
    c.serverURL = o.serverURLOverride.value_or(VantorModel::productionServerURL());
    c.userHomePath = o.userHomePath.isEmpty() ? QDir::homePath() : o.userHomePath;
    c.kivoHomePath = VantorModel::kivoHomePath(startEnvironment, o.homePathOverride, c.userHomePath);
    c.uiPreviewEnabled = !startEnvironment.value(QStringLiteral("VANTOR_UI_PREVIEW_STATE")).isEmpty();
    const bool isolated = VantorModel::hasIsolatedKivoHome(startEnvironment, c.userHomePath);
    c.autostartDaemon = o.autostartDaemon;
    c.automaticallyRegisterLoginItem = o.automaticallyRegisterLoginItem.value_or(!isolated);
    c.holdRefreshes = o.holdRefreshes;
    c.daemonCommandPath = o.daemonCommandPath;
    c.toolchainInstallCommand =
        o.toolchainInstallCommand.isEmpty()
            ? ComponentInstaller::toolchainInstallCommand(ComponentInstaller::readOsRelease())
            : o.toolchainInstallCommand;
    c.environment = currentEnvironment;
    c.augmentedEnvironment = o.augmentedEnvironment ? std::move(o.augmentedEnvironment) : [] {
        return CommandRunner::augmentedEnvironment();
    };

    // The probes on the shared runner, finding Node.js through the login shell.
    const auto probeRunners =
        std::make_shared<ProbeRunners>(o.probeRunner ? std::move(o.probeRunner) : sharedRunner());
    c.dependencyProbe = o.dependencyProbe ? std::move(o.dependencyProbe)
                                          : probeOn<DependencyProbe, DependencyProbing>(probeRunners);
    c.loginItemManager =
        o.loginItemManager ? std::move(o.loginItemManager) : std::make_shared<LoginItemManager>();
    // The permission probe borrows the login item manager: the model keeps both for its whole life.
    c.permissionProbe = o.permissionProbe
                            ? std::move(o.permissionProbe)
                            : probeOn<PermissionProbe, PermissionProbing>(probeRunners, *c.loginItemManager);
    c.terminalCommandOpener = o.terminalCommandOpener ? std::move(o.terminalCommandOpener)
                                                      : std::make_shared<TerminalCommandOpener>();
    c.defaults = o.defaults ? std::move(o.defaults) : std::make_shared<QSettings>();
    c.installRunner = o.installRunner ? std::move(o.installRunner)
                                      : std::make_shared<CommandRunner>(ComponentInstaller::installTimeout);
    c.commandLocator = o.commandLocator ? std::move(o.commandLocator) : [](const QString& name) {
        return InstalledCommand::find(name);
    };
    c.sleepAssertion = o.sleepAssertion ? std::move(o.sleepAssertion) : std::make_shared<SleepAssertion>();
    c.clock = o.clock ? o.clock : &KivoKit::Clock::system();
    c.wallClock = std::move(o.wallClock);
    c.protectFile = o.protectFile ? std::move(o.protectFile) : [](const QString& path) {
        return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    };
    c.pasteboardWriter = o.pasteboardWriter ? std::move(o.pasteboardWriter) : writeToClipboard;
    c.urlOpener = o.urlOpener ? std::move(o.urlOpener) : [](const QUrl& url) {
        return QDesktopServices::openUrl(url);
    };
    c.terminationStopper = std::move(o.terminationStopper);

    // The relay server's pairing endpoints.
    c.network = std::make_shared<QNetworkAccessManager>();
    c.pairingClient = o.pairingClient ? std::move(o.pairingClient)
                                      : std::make_shared<TerminalPairingClient>(c.serverURL, c.network.get());

    // Where a legacy launch agent would be (once per process), removed unless the home is isolated.
    if (o.migrateLegacyLaunchAgent.value_or(!isolated)) {
        std::shared_ptr<CommandRunning> runner =
            o.migrationRunner ? std::move(o.migrationRunner) : sharedRunner();
        const QString plist = o.legacyLaunchAgentPlistPath.value_or(LaunchAgentMigration::legacyPlistPath());
        c.migrateLegacyLaunchAgent = [runner, plist] {
            return LaunchAgentMigration::removeLegacyDaemon(*runner, plist);
        };
    }

    // The daemon's status probe and its supervisor. The supervisor reports from its own coroutines; each
    // report reaches the model as a task of its own on the main thread, and never after the model is gone.
    c.statusProbe.emplace(c.kivoHomePath, nullptr, DaemonStatusProbe::defaultProcessTerminator(),
                          DaemonStatusProbe::defaultProcessIsAlive(), o.statusProbeGracePeriod, c.clock);
    auto target = std::make_shared<QPointer<VantorModel>>();
    auto handler = [target](const DaemonState& state) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target, state] {
                if (*target)
                    (*target)->handleDaemonState(state);
            },
            Qt::QueuedConnection);
    };
    if (!o.supervisorConfiguration.clock)
        o.supervisorConfiguration.clock = c.clock;
    c.supervisor = std::make_unique<DaemonSupervisor>(o.supervisorConfiguration, *c.statusProbe,
                                                      std::move(handler), std::move(o.processFactory));
    DaemonSupervisor* supervisor = c.supervisor.get();
    c.supervisorLink.start = o.daemonStart ? std::move(o.daemonStart) : [supervisor](DaemonLaunchSpec spec) {
        return supervisor->start(std::move(spec));
    };
    if (o.daemonStop) {
        c.supervisorLink.stop = std::move(o.daemonStop);
    } else {
        c.supervisorLink.stop = [supervisor](bool forceExternal) {
            return supervisor->stop(forceExternal);
        };
        c.supervisorLink.stopWithin = [supervisor](std::chrono::milliseconds grace) {
            return supervisor->stop(false, grace);
        };
        c.supervisorLink.killWithoutGrace = [supervisor] {
            supervisor->killWithoutGrace();
        };
    }

    auto model = std::make_unique<VantorModel>(std::move(c));
    *target = model.get();
    return model;
}

AppLifecycle::~AppLifecycle() {
    // The tray and the panel read the model: they go first. The signal watcher goes last: until the model has
    // ended the daemon, a SIGTERM or SIGINT must not end the app and leave the daemon orphaned.
    m_tray.reset();
    m_model.reset();
    m_signals.reset();
    CommandRunner::setQuitting(false);
}

void AppLifecycle::finishLaunching(std::optional<bool> trayAvailable) {
    if (m_tray)
        return;
    m_tray = m_bus ? std::make_unique<TrayController>(*m_model, *m_bus)
                   : std::make_unique<TrayController>(*m_model);
    connect(m_tray.get(), &TrayController::quitRequested, this, &AppLifecycle::requestQuit);

    // The first refresh starts a dozen programs: they wait until the panel shown at start has its first
    // frame on screen, or, with the panel waiting in the tray or nothing shown while the app waits for a
    // tray, until the event loop runs.
    QPointer<AppLifecycle> self(this);
    const auto release = [self] {
        if (self && self->m_model)
            self->m_model->releaseRefreshes();
    };
    connect(m_tray.get(), &TrayController::startShown, this, [this, release](PanelWindow* window) {
        if (window && window->isVisible()) {
            connect(window, &QQuickWindow::frameSwapped, this, release,
                    Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
            QTimer::singleShot(firstFrameBackstop, this, release);
        } else {
            QTimer::singleShot(0, this, release);
        }
    });

    const EnvironmentMap environment = m_environment ? *m_environment : CommandRunner::processEnvironment();
    m_tray->install(trayAvailable, trayWaitSetting(environment));
    m_tray->applyQAHookIfRequested(environment, m_userHomePath);
}

std::optional<std::chrono::milliseconds> AppLifecycle::trayWaitSetting(const EnvironmentMap& environment) {
    bool isNumber = false;
    const int wait = environment.value(QStringLiteral("VANTOR_TRAY_WAIT_MS")).toInt(&isNumber);
    if (!isNumber || wait < 0)
        return std::nullopt;
    return std::chrono::milliseconds(wait);
}

void AppLifecycle::requestQuit() {
    switch (m_phase) {
    case QuitPhase::stopped:
        m_terminate();
        return;
    case QuitPhase::stopping:
        m_terminateWhenStopped = true;
        return;
    case QuitPhase::running:
        m_terminateWhenStopped = true;
        beginStop();
        return;
    }
}

void AppLifecycle::stopAndWait() {
    if (m_phase == QuitPhase::running)
        beginStop();
    if (m_phase == QuitPhase::stopped)
        return;
    QEventLoop loop;
    connect(this, &AppLifecycle::stopFinished, &loop, &QEventLoop::quit);
    loop.exec();
}

void AppLifecycle::beginStop() {
    m_phase = QuitPhase::stopping;
    // The probes still waiting for a program end now, while the event loop runs to finish them.
    CommandRunner::setQuitting(true);
    if (m_tray)
        m_tray->hidePanel();
    QPointer<AppLifecycle> self(this);
    // The model answers within the time-out; the backstop covers a stop that never reports at all.
    QTimer::singleShot(m_quitTimeout + quitBackstop, this, [self] {
        if (self && self->m_phase == QuitPhase::stopping) {
            qCWarning(lcShell) << "the stop did not report back; quitting anyway";
            self->finishStop();
        }
    });
    m_model->stopForApplicationTermination(m_quitTimeout, [self] {
        if (self && self->m_phase == QuitPhase::stopping)
            self->finishStop();
    });
}

void AppLifecycle::finishStop() {
    m_phase = QuitPhase::stopped;
    Q_EMIT stopFinished();
    if (m_terminateWhenStopped)
        m_terminate();
}

} // namespace VantorMac
