#pragma once

#include "VantorMac/App/VantorModel.h"

#include <QDBusConnection>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace VantorMac {

class SignalWatcher;
class TrayController;

struct AppLifecycleOptions {
    // Collaborators left empty get the application's real ones. Its environment, when given, is also the one
    // the test hook reads.
    VantorModelOptions model;
    std::chrono::milliseconds quitTimeout = std::chrono::seconds(5);
    // Ends the application once the stop is over; default: QCoreApplication::exit(0).
    std::function<void()> terminate;
    // Turn SIGTERM and SIGINT into a quit.
    bool watchSignals = true;
    // Where the tray is looked for; default: the user's session bus.
    std::optional<QDBusConnection> bus;
};

// The application's start-up and quit. Builds the object graph (makeModel), installs the tray and the
// panel once launching has finished, and routes every way of quitting (tray menu, panel quit button and
// Ctrl+Q, SIGTERM/SIGINT, the end of the desktop session) through one orderly stop bounded by a time-out.
class AppLifecycle : public QObject {
    Q_OBJECT

public:
    using Options = AppLifecycleOptions;

    enum class QuitPhase { running, stopping, stopped };

    explicit AppLifecycle(Options options = {}, QObject* parent = nullptr);
    ~AppLifecycle() override;

    // The composition root: the model with the application's collaborators (runners, probes, login item,
    // terminal opener, pairing client, daemon supervisor), each one given in `options` in place of the real
    // one. The model loads the credentials, removes a legacy launch agent and starts its first refresh.
    static std::unique_ptr<VantorModel> makeModel(VantorModelOptions options);

    VantorModel& model() { return *m_model; }
    TrayController* tray() const { return m_tray.get(); }
    QuitPhase quitPhase() const { return m_phase; }

    // Installs the tray icon and the panel, then arms the test hook. `trayAvailable` absent: follows the bus,
    // waiting for a tray where there is none yet as long as VANTOR_TRAY_WAIT_MS says (trayWaitSetting()),
    // else as long as the desktop session's age does (TrayController::trayWait()).
    void finishLaunching(std::optional<bool> trayAvailable = std::nullopt);

    // How long the environment says to wait for a tray at start, in milliseconds; none where it says nothing
    // or nothing that is a count of them.
    static std::optional<std::chrono::milliseconds> trayWaitSetting(const EnvironmentMap& environment);

    // Deferred quit: stop pairing and the daemon the app runs (at most the quit time-out), then end the
    // application. Further requests while stopping change nothing.
    void requestQuit();

    // The same stop, waited for in place: for the end of the session and for a quit that did not come
    // through requestQuit(). Returns at once when the stop is already over.
    void stopAndWait();

Q_SIGNALS:
    void stopFinished();

private:
    void beginStop();
    void finishStop();

    std::optional<EnvironmentMap> m_environment; // the model's, when it was given one
    QString m_userHomePath;                      // the model's, so the test hook judges isolation as it does
    std::unique_ptr<VantorModel> m_model;
    std::unique_ptr<TrayController> m_tray;
    std::unique_ptr<SignalWatcher> m_signals;
    std::chrono::milliseconds m_quitTimeout;
    std::function<void()> m_terminate;
    std::optional<QDBusConnection> m_bus;
    QuitPhase m_phase = QuitPhase::running;
    bool m_terminateWhenStopped = false;
};

} // namespace VantorMac
