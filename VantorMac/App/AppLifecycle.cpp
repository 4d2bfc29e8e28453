#include "VantorMac/App/AppLifecycle.h"

#include "VantorMac/App/LaunchAgentMigration.h"
#include "VantorMac/App/SignalWatcher.h"
#include "VantorMac/App/TrayController.h"
#include "VantorMac/System/CommandRunner.h"
#include "VantorMac/System/DependencyProbe.h"
#include "VantorMac/System/LoginItemManager.h"
#include "VantorMac/System/PermissionProbe.h"
#include "VantorMac/System/TerminalCommandOpener.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QSettings>
#include <QTimer>

Q_DECLARE_LOGGING_CATEGORY(lcShell)

namespace VantorMac {

namespace {

// The shared runner lives for the whole process; the model only borrows it.
std::shared_ptr<CommandRunning> sharedRunner() {
    return std::shared_ptr<CommandRunning>(&CommandRunner::shared(), [](CommandRunning*) {});
}

// Extra time after the quit time-out before the app ends regardless, should the stop never report back.
constexpr std::chrono::milliseconds quitBackstop{1000};

} // namespace

AppLifecycle::AppLifecycle(Options options, QObject* parent)
    : QObject(parent), m_environment(options.model.environment),
      m_userHomePath(options.model.userHomePath.isEmpty() ? QDir::homePath() : options.model.userHomePath),
      m_quitTimeout(options.quitTimeout), m_terminate(std::move(options.terminate)) {
    if (!m_terminate)
        m_terminate = [] {
            QCoreApplication::exit(0);
        };

    VantorModelOptions& model = options.model;
    // 1. The shared 4 s runner and the dependency probe on it, finding Node.js through the login shell.
    if (!model.dependencyProbe)
        model.dependencyProbe = std::make_shared<DependencyProbe>(
            CommandRunner::shared(), [] { return CommandRunner::shellNodeDirectory(); });
    // 2. Where a legacy launch agent would be (once per process).
    if (!model.legacyLaunchAgentPlistPath)
        model.legacyLaunchAgentPlistPath = LaunchAgentMigration::legacyPlistPath();
    if (!model.migrationRunner)
        model.migrationRunner = sharedRunner();
    // 3. Settings store, install runner, login item, permission probe, terminal opener.
    if (!model.defaults)
        model.defaults = std::make_shared<QSettings>();
    if (!model.installRunner)
        model.installRunner = std::make_shared<CommandRunner>(installTimeout);
    if (!model.loginItemManager)
        model.loginItemManager = std::make_shared<LoginItemManager>();
    if (!model.permissionProbe)
        model.permissionProbe =
            std::make_shared<PermissionProbe>(CommandRunner::shared(), *model.loginItemManager);
    if (!model.terminalCommandOpener)
        model.terminalCommandOpener = std::make_shared<TerminalCommandOpener>();
    // 4. The model: it settles the server and the Kivo home, makes its supervisor, loads the credentials,
    // removes a legacy launch agent and starts its first refresh.
    m_model = std::make_unique<VantorModel>(std::move(options.model));

    if (options.watchSignals) {
        m_signals = std::make_unique<SignalWatcher>();
        if (!m_signals->isValid())
            qCWarning(lcShell) << "could not watch SIGTERM and SIGINT";
        connect(m_signals.get(), &SignalWatcher::signalReceived, this, [this](int signalNumber) {
            qCInfo(lcShell) << "received signal" << signalNumber << "- quitting";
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

AppLifecycle::~AppLifecycle() {
    // The tray and the panel read the model: they go first.
    m_tray.reset();
    m_signals.reset();
    m_model.reset();
}

void AppLifecycle::finishLaunching(std::optional<bool> trayAvailable) {
    if (m_tray)
        return;
    m_tray = std::make_unique<TrayController>(*m_model);
    connect(m_tray.get(), &TrayController::quitRequested, this, &AppLifecycle::requestQuit);
    m_tray->install(trayAvailable);
    m_tray->applyQAHookIfRequested(m_environment ? *m_environment : CommandRunner::processEnvironment(),
                                   m_userHomePath);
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
