#pragma once

#include "VantorMac/Daemon/DaemonLaunchSpec.h"
#include "VantorMac/Daemon/DaemonStatusProbe.h"
#include "VantorMac/System/CommandRunning.h"
#include "VantorMac/System/DependencyProbe.h"

#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Support/Clock.h"

#include <QCoroTask>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace VantorMac {

class PanelModel;
class SleepAssertion;

// The daemon side of the model: turns the supervisor's state reports into the model's state and activity
// lines, starts the daemon on the current credentials, restarts and stops it on the user's request, keeps
// the machine awake while the daemon runs agent sessions (the sleep monitor), and stops within a time limit
// on quit.
class DaemonControl : public QObject {
public:
    // The supervisor as this part uses it.
    struct Supervisor {
        // True when a daemon process of its own was launched; throws DaemonLaunchError.
        std::function<QCoro::Task<bool>(DaemonLaunchSpec)> start;
        std::function<QCoro::Task<void>(bool forceExternal)> stop;
        // The stop on quit: ends the own daemon, granting the terminate request at most `grace` before the
        // kill; empty: `stop(false)`.
        std::function<QCoro::Task<void>(std::chrono::milliseconds grace)> stopWithin;
        // Makes a stop under way kill the daemon now; empty: nothing to hurry.
        std::function<void()> killWithoutGrace;
    };
    // What a launch is made of, besides the model's state.
    struct LaunchSettings {
        QUrl serverURL;
        QString userHomePath;
        QString kivoHomePath;
        std::optional<QString> daemonCommandPath; // none: look the Kivo CLI up
        CommandLocator locateCommand;
        std::function<EnvironmentMap()> environment;          // the app's own, read at each launch
        std::function<EnvironmentMap()> augmentedEnvironment; // its PATH is the daemon's
    };
    // Replaces the daemon stop on quit.
    using TerminationStopper = std::function<QCoro::Task<void>()>;

    // How often the sleep monitor asks the daemon for its sessions.
    static constexpr std::chrono::seconds sleepMonitorInterval{5};
    // What the quit keeps of its time limit for the kill signal and the app's own exit after the daemon's
    // grace.
    static constexpr std::chrono::seconds quitKillReserve{1};

    DaemonControl(PanelModel& state, Supervisor supervisor, DaemonStatusProbe statusProbe,
                  std::shared_ptr<SleepAssertion> sleepAssertion, KivoKit::Clock& clock,
                  LaunchSettings launch, TerminationStopper terminationStopper = {});
    ~DaemonControl() override;

    const DaemonStatusProbe& statusProbe() const { return m_statusProbe; }
    QString credentialsPath() const;

    // The model started the daemon that the supervisor looks after.
    bool daemonOwned() const { return m_daemonOwned; }
    void setDaemonOwned(bool owned) { m_daemonOwned = owned; }
    // The user stopped the daemon: refreshes leave it stopped until the user starts it again or pairs.
    bool isHeldByUser() const { return m_heldByUser; }
    void releaseUserHold() { m_heldByUser = false; }

    // The supervisor's report: into the model's state, the activity log and the sleep monitor.
    void handleDaemonState(const DaemonState& state);
    // Starts or stops the sleep monitor to match the daemon's state and the sleep-prevention switch.
    void updateSleepAssertion();
    void startSleepMonitor();
    bool isSleepMonitorRunning() const { return m_sleepMonitorTask.has_value(); }

    // Launches (or adopts) the daemon for the current credentials. False without credentials, without the
    // Kivo CLI, or when nothing of its own was launched. Throws DaemonLaunchError.
    QCoro::Task<bool> startDaemon(bool forceReplaceExisting);
    DaemonLaunchSpec daemonLaunchSpec(const QString& executablePath, bool forceReplaceExisting) const;
    // The supervisor's stop.
    QCoro::Task<void> stop(bool forceExternal);

    void restartDaemon();
    void stopDaemon();
    // Ends the daemon the app started (or runs the termination stopper instead), at most `timeout` long: the
    // daemon is killed if it has not honoured the terminate request `quitKillReserve` before the time-out.
    // `completion` runs once, when the stop is over or at the time-out.
    void stopForApplicationTermination(KivoKit::Clock::Duration timeout, std::function<void()> completion);
    // A second quit request while stopping: the daemon is killed now instead of at the end of its grace.
    void killDaemonWithoutGrace();

private:
    QCoro::Task<void> runSleepMonitor(KivoKit::CancellationToken token);

    PanelModel& m_state;
    Supervisor m_supervisor;
    DaemonStatusProbe m_statusProbe;
    std::shared_ptr<SleepAssertion> m_sleepAssertion;
    KivoKit::Clock& m_clock;
    LaunchSettings m_launch;
    TerminationStopper m_terminationStopper;

    bool m_daemonOwned = false;
    bool m_heldByUser = false;
    std::optional<KivoKit::CancellationSource> m_sleepMonitorTask;
};

} // namespace VantorMac
