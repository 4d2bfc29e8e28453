#pragma once

#include "VantorMac/Daemon/DaemonLaunchSpec.h"
#include "VantorMac/Daemon/DaemonStatusProbe.h"

#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Support/Clock.h"

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QProcess;

namespace VantorMac {

// The daemon could not be started; `description` is the platform's reason.
struct DaemonLaunchError : std::exception {
    explicit DaemonLaunchError(QString reason)
        : description(std::move(reason)), m_what(description.toStdString()) {}
    const char* what() const noexcept override { return m_what.c_str(); }
    QString description;

private:
    std::string m_what;
};

// Keeps the Kivo CLI daemon running while the app wants it: adopts a running daemon of the right identity,
// launches its own otherwise (output appended to the log file), waits for it to report itself connected,
// checks its health, relaunches it with back-off after exits and gives up after a run of them, and stops it.
//
// Lives on one event-loop thread (the main thread) and behaves as an actor: its coroutines interleave only at
// their suspensions, and after each they re-check `generation`, the stop count and whether a daemon is still
// wanted. Every state change goes through the state handler, synchronously, never twice the same in a row.
class DaemonSupervisor : public QObject {
    Q_OBJECT
public:
    using Duration = std::chrono::milliseconds;

    struct Configuration {
        Duration restartDelay =
            std::chrono::seconds(2); // before the first relaunch; doubled per exit in a row
        Duration restartDelayCap = std::chrono::seconds(60);
        int maximumConsecutiveFailures = 5;
        Duration startupTimeout = std::chrono::seconds(30); // of readiness polling
        Duration monitorInterval = std::chrono::seconds(5); // between health checks
        int maximumStatusFailures = 2;                      // failed health checks in a row before a relaunch
        Duration readinessPollInterval = std::chrono::milliseconds(250);
        Duration terminateGrace =
            std::chrono::seconds(5); // for an own process to honour the terminate request
        Duration exitPollInterval = std::chrono::milliseconds(50);
        KivoKit::Clock* clock = &KivoKit::Clock::system();
    };
    using StateHandler = std::function<void(const DaemonState&)>;
    using ProcessFactory = std::function<std::unique_ptr<QProcess>()>;

    DaemonSupervisor(Configuration configuration, DaemonStatusProbe statusProbe, StateHandler stateHandler,
                     ProcessFactory processFactory = {}, QObject* parent = nullptr);
    // Ends an own daemon that still runs before the process object goes: terminate, grace, kill; when a stop
    // already sent the terminate request (its grace is spent, as when a quit ran out of time) it is killed at
    // once.
    ~DaemonSupervisor() override;

    DaemonState state() const { return m_currentState; }

    // True: launched an own daemon (state `starting`). False: adopted a matching daemon (state `external`),
    // or the start was overtaken by a stop or a newer start and launched nothing. Throws DaemonLaunchError
    // when the launch failed (state `failed`). A start with a spec equal to the one in progress joins it; a
    // start with another spec makes the one in progress give up, waits for it, then runs.
    QCoro::Task<bool> start(DaemonLaunchSpec spec);

    // Ends the own daemon; with `forceExternal` also an adopted one that this supervisor did not launch. The
    // own daemon's process group gets the terminate request, and the kill signal once `terminateGrace` (by
    // default the configured one) has passed; children it leaves behind are killed with it.
    QCoro::Task<void> stop(bool forceExternal = false, std::optional<Duration> terminateGrace = std::nullopt);

    // A stop under way kills the own daemon now instead of granting it the rest of its grace (a second quit
    // signal); so does a stop that starts later, until the next start.
    void killWithoutGrace();

    struct Diagnostics {
        int failureCount;
        DaemonState current;
    };
    Diagnostics diagnostics() const { return {m_consecutiveFailures, m_currentState}; }

    // The wait before the relaunch after the n-th exit in a row.
    Duration restartDelay(int failureCount) const;

    static QString exitFailureMessage(int exitCode);
    // Whether `status` is a connected daemon of `identity`.
    static bool matches(const std::optional<DaemonConnectionStatus>& status,
                        const std::optional<DaemonIdentity>& identity);

private:
    struct StartOperation;
    using ProcessHandle = std::shared_ptr<QProcess>;

    QCoro::Task<bool> performStart(DaemonLaunchSpec spec, KivoKit::CancellationToken token);
    void launch(const DaemonLaunchSpec& spec, quint64 generation);
    QCoro::Task<void> waitForReadiness(ProcessHandle process, DaemonLaunchSpec spec, quint64 generation,
                                       KivoKit::CancellationToken token);
    QCoro::Task<void> processDidExit(ProcessHandle process, quint64 generation, DaemonLaunchSpec spec,
                                     int exitCode);
    QCoro::Task<void> relaunchAfterDelay(int failureCount, DaemonLaunchSpec spec, quint64 stopEpoch,
                                         KivoKit::CancellationToken token);
    void startMonitoring(const DaemonLaunchSpec& spec);
    QCoro::Task<void> monitorStatus(DaemonLaunchSpec spec, quint64 monitorId,
                                    KivoKit::CancellationToken token);
    QCoro::Task<void> terminate(ProcessHandle process, std::optional<Duration> grace = std::nullopt);
    // True once the process has ended; false at the time-out, or as soon as killWithoutGrace() is asked when
    // `hurryable`.
    QCoro::Task<bool> waitUntilExit(ProcessHandle process, std::optional<Duration> timeout,
                                    bool hurryable = false);
    // Advances `generation` and launches, unless the own daemon still runs.
    void launchNewGeneration(const DaemonLaunchSpec& spec);
    // launchNewGeneration; a failure is reported with the restart message.
    void relaunchNow(const DaemonLaunchSpec& spec);
    void fail(const QString& message);
    void setState(const DaemonState& state);
    ProcessHandle makeProcess();
    QCoro::Task<void> sleep(std::chrono::milliseconds duration, KivoKit::CancellationToken token = {});

    Configuration m_configuration;
    DaemonStatusProbe m_statusProbe;
    StateHandler m_stateHandler;
    ProcessFactory m_processFactory;

    ProcessHandle m_process;
    quint64 m_generation = 0;
    bool m_desiredRunning = false;
    int m_consecutiveFailures = 0;
    std::optional<KivoKit::CancellationSource> m_restartTask;
    std::optional<KivoKit::CancellationSource> m_readinessTask;
    std::optional<KivoKit::CancellationSource> m_monitorTask;
    quint64 m_monitorId = 0; // which monitor m_monitorTask belongs to
    std::shared_ptr<StartOperation> m_startTask;
    std::optional<DaemonLaunchSpec> m_activeSpec;
    DaemonState m_currentState = DaemonState::stopped();
    quint64 m_stopEpoch = 0; // advanced by every stop; work begun before a stop gives up
    bool m_killWithoutGrace = false;
};

} // namespace VantorMac
