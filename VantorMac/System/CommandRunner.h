#pragma once

#include "VantorMac/System/CommandRunning.h"

#include <chrono>
#include <functional>
#include <optional>

class QProcess;

namespace VantorMac {

// Runs short-lived outside programs with a time-out and hands back the exit code and both output streams.
// A program that ignores the terminate request sent at the time-out is killed after `killGrace`, so a run
// always returns.
class CommandRunner final : public CommandRunning {
public:
    // `killGrace`: how long a child may take to honour the terminate request before it is killed.
    explicit CommandRunner(std::chrono::milliseconds timeout,
                           std::chrono::milliseconds killGrace = defaultKillGrace);

    // The time-out of the app's shared runner, which the probes and most one-off checks use.
    static constexpr std::chrono::milliseconds sharedTimeout{std::chrono::seconds(4)};
    // The app's shared runner.
    static CommandRunner& shared();

    std::chrono::milliseconds timeout() const { return m_timeout; }

    CommandOutcome syncRun(const QString& executablePath, const QStringList& arguments,
                           const std::optional<EnvironmentMap>& environment = std::nullopt) override;
    QCoro::Task<CommandOutcome>
    run(QString executablePath, QStringList arguments,
        std::optional<EnvironmentMap> environment = std::nullopt,
        std::optional<std::chrono::milliseconds> timeoutOverride = std::nullopt) override;

    // The folder that holds `node` as the user's login shell finds it. A found folder is kept for the life of
    // the app; an absent answer is not, so the next call asks the shell again, unless the last
    // lookUpShellNodeDirectory found none. May block up to the shared runner's time-out.
    static std::optional<QString> shellNodeDirectory();

    // The same lookup without blocking: runs `shell` through `runner` unless a folder is already known, and
    // keeps the answer for shellNodeDirectory, an absent one until the next call here. The probes call it as
    // they begin, so the blocking lookups behind them never wait for the shell on the main thread.
    static QCoro::Task<std::optional<QString>> lookUpShellNodeDirectory(CommandRunning& runner,
                                                                        QString shell);

    // The uncached lookup: asks `shell` ("-lic", "command -v node") through `runner`.
    static std::optional<QString> nodeDirectoryFromShell(CommandRunning& runner, const QString& shell);

    using NodeDirectoryProvider = std::function<std::optional<QString>()>;
    // The app's own environment with PATH replaced by the augmented search path. Without a provider the
    // login shell's Node.js folder is used.
    static EnvironmentMap augmentedEnvironment(const NodeDirectoryProvider& nodeDirectoryProvider = {});

    // The app's own environment as a map.
    static EnvironmentMap processEnvironment();

    static constexpr std::chrono::milliseconds defaultKillGrace{5000};

    // Kills and reaps every child that an asynchronous run is still waiting for, so that the run is woken at
    // once. Called once the app has stopped too: a child started late in the quit would otherwise outlive it.
    static void killRunningChildren();

    // While quitting, asynchronous runs fail at once without starting their program, and turning it on kills
    // the children of the runs under way. The app quits this way as its stop begins, while its event loop
    // still runs: the waiting probes then end and free their coroutines instead of staying suspended (and
    // leaked) when the loop is gone, and none starts a new child meanwhile. Off again for a new app object.
    static void setQuitting(bool quitting);

private:
    // Registers a started child of `run` for killRunningChildren while it lives.
    class RunningChild {
    public:
        explicit RunningChild(QProcess* process);
        ~RunningChild();
        RunningChild(const RunningChild&) = delete;
        RunningChild& operator=(const RunningChild&) = delete;

    private:
        QProcess* m_process;
    };

    std::chrono::milliseconds m_timeout;
    std::chrono::milliseconds m_killGrace;
};

// Outcome text decoding: the whole stream as UTF-8, or empty text when it is not valid UTF-8.
QString decodeOutputStream(const QByteArray& bytes);

} // namespace VantorMac
