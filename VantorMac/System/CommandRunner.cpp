#include "VantorMac/System/CommandRunner.h"

#include "KivoKit/Support/Await.h"
#include "VantorMac/System/SearchPath.h"
#include "VantorMac/System/UserAccount.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringDecoder>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

namespace VantorMac {

namespace {

// At least 1 ms (a zero time-out means "none" to the awaiting helpers), at most what a timer can hold.
std::chrono::milliseconds bounded(std::chrono::milliseconds timeout) {
    return std::clamp(timeout, std::chrono::milliseconds(1), std::chrono::milliseconds(2147483647));
}

void configure(QProcess& process, const QString& executablePath, const QStringList& arguments,
               const std::optional<EnvironmentMap>& environment) {
    process.setProgram(executablePath);
    process.setArguments(arguments);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    if (environment) {
        // A default-constructed QProcessEnvironment is empty, not "inherit": an empty map gives no variables.
        QProcessEnvironment env;
        for (auto it = environment->cbegin(); it != environment->cend(); ++it)
            env.insert(it.key(), it.value());
        process.setProcessEnvironment(env);
    }
}

// Starts the configured process; on failure returns the outcome that reports it.
std::optional<CommandOutcome> startProcess(QProcess& process) {
    process.start(QIODevice::ReadOnly);
    // Only waits for the exec hand-shake, not for the program.
    if (process.waitForStarted(-1))
        return std::nullopt;
    return CommandOutcome{-1, QString(), process.errorString(), false};
}

CommandOutcome finishedOutcome(QProcess& process, bool timedOut) {
    // On a crash exit Qt reports the signal number as the exit code.
    return CommandOutcome{process.exitCode(), decodeOutputStream(process.readAllStandardOutput()),
                          decodeOutputStream(process.readAllStandardError()), timedOut};
}

QMutex& pathLock() {
    static QMutex lock;
    return lock;
}

std::optional<QString>& cachedNodeDirectory() {
    static std::optional<QString> cached;
    return cached;
}

// Set when the last asynchronous lookup found no Node.js: the blocking lookups of the same refresh take that
// answer instead of asking the shell once per program they locate.
bool& knownAbsent() {
    static bool absent = false;
    return absent;
}

} // namespace

QString decodeOutputStream(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return QString();
    return text;
}

CommandRunner::CommandRunner(std::chrono::milliseconds timeout, std::chrono::milliseconds killGrace)
    : m_timeout(timeout), m_killGrace(killGrace) {}

namespace {

// Children of asynchronous runs that have not ended yet; asynchronous runs live on the main thread.
std::set<QProcess*>& runningChildren() {
    static std::set<QProcess*> children;
    return children;
}

bool& quittingFlag() {
    static bool quitting = false;
    return quitting;
}

} // namespace

CommandRunner::RunningChild::RunningChild(QProcess* process) : m_process(process) {
    runningChildren().insert(process);
}

CommandRunner::RunningChild::~RunningChild() {
    runningChildren().erase(m_process);
}

void CommandRunner::killRunningChildren() {
    const std::vector<QProcess*> children(runningChildren().begin(), runningChildren().end());
    for (QProcess* process : children) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->kill();
        // Reaped here, not by a later turn of the event loop that may never come (the quit ends it soon): the
        // run waiting for the child is woken now, so it ends and its coroutine is freed with the app.
        process->waitForFinished(1000);
    }
}

void CommandRunner::setQuitting(bool quitting) {
    quittingFlag() = quitting;
    if (quitting)
        killRunningChildren();
}

CommandRunner& CommandRunner::shared() {
    static CommandRunner runner(sharedTimeout);
    return runner;
}

CommandOutcome CommandRunner::syncRun(const QString& executablePath, const QStringList& arguments,
                                      const std::optional<EnvironmentMap>& environment) {
    QProcess process;
    configure(process, executablePath, arguments, environment);
    if (auto failure = startProcess(process))
        return *failure;

    // waitForFinished keeps draining both pipes, so large output never stalls the child.
    bool timedOut = false;
    if (!process.waitForFinished(static_cast<int>(bounded(m_timeout).count())) &&
        process.state() != QProcess::NotRunning) {
        timedOut = true;
        process.terminate();
        if (!process.waitForFinished(static_cast<int>(m_killGrace.count())) &&
            process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(-1);
        }
    }
    return finishedOutcome(process, timedOut);
}

QCoro::Task<CommandOutcome> CommandRunner::run(QString executablePath, QStringList arguments,
                                               std::optional<EnvironmentMap> environment,
                                               std::optional<std::chrono::milliseconds> timeoutOverride) {
    if (quittingFlag())
        co_return CommandOutcome{-1, QString(), QStringLiteral("not started: the app is quitting"), false};
    const std::chrono::milliseconds timeout = bounded(timeoutOverride.value_or(m_timeout));
    auto process = std::make_unique<QProcess>();
    configure(*process, executablePath, arguments, environment);
    if (auto failure = startProcess(*process))
        co_return *failure;
    RunningChild registration(process.get());

    // awaitProcess returns only once the child has ended (terminate at the time-out, kill after the grace),
    // so the QProcess is never destroyed with a live child.
    const KivoKit::WaitResult result =
        co_await KivoKit::awaitProcess(process.get(), {}, timeout, m_killGrace);
    co_return finishedOutcome(*process, result == KivoKit::WaitResult::timedOut);
}

namespace {

QStringList nodeLookupArguments() {
    return {QStringLiteral("-lic"), QStringLiteral("command -v node")};
}

// The Node.js folder in the shell's answer to `command -v node`.
std::optional<QString> nodeDirectoryFromAnswer(const CommandOutcome& outcome) {
    if (outcome.exitCode != 0)
        return std::nullopt;
    // The whole trimmed output is taken as one path: a shell greeting before it makes the answer unusable.
    const QString nodePath = outcome.standardOutput.trimmed();
    if (nodePath.isEmpty() || !QDir::isAbsolutePath(nodePath))
        return std::nullopt;
    const QString folder = QFileInfo(nodePath).path();
    const QFileInfo node(folder + QStringLiteral("/node"));
    if (!node.isFile() || !node.isExecutable())
        return std::nullopt;
    return folder;
}

} // namespace

std::optional<QString> CommandRunner::nodeDirectoryFromShell(CommandRunning& runner, const QString& shell) {
    return nodeDirectoryFromAnswer(runner.syncRun(shell, nodeLookupArguments(), processEnvironment()));
}

QCoro::Task<std::optional<QString>> CommandRunner::lookUpShellNodeDirectory(CommandRunning& runner,
                                                                            QString shell) {
    {
        QMutexLocker locker(&pathLock());
        if (cachedNodeDirectory())
            co_return cachedNodeDirectory();
    }
    const CommandOutcome outcome = co_await runner.run(shell, nodeLookupArguments(), processEnvironment());
    std::optional<QString> found = nodeDirectoryFromAnswer(outcome);
    QMutexLocker locker(&pathLock());
    // A folder found meanwhile by another caller stays; an absent answer holds until the next lookup.
    if (!cachedNodeDirectory())
        cachedNodeDirectory() = found;
    knownAbsent() = !cachedNodeDirectory().has_value();
    co_return cachedNodeDirectory();
}

std::optional<QString> CommandRunner::shellNodeDirectory() {
    {
        QMutexLocker locker(&pathLock());
        if (cachedNodeDirectory() || knownAbsent())
            return cachedNodeDirectory();
    }
    // The lock is not held while the shell runs; two first callers may both ask, the last one stores.
    std::optional<QString> found = nodeDirectoryFromShell(shared(), UserAccount::loginShell());
    QMutexLocker locker(&pathLock());
    cachedNodeDirectory() = found;
    return found;
}

EnvironmentMap CommandRunner::processEnvironment() {
    EnvironmentMap map;
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QStringList keys = env.keys();
    for (const QString& key : keys)
        map.insert(key, env.value(key));
    return map;
}

EnvironmentMap CommandRunner::augmentedEnvironment(const NodeDirectoryProvider& nodeDirectoryProvider) {
    EnvironmentMap environment = processEnvironment();
    const std::optional<QString> nodeDirectory =
        nodeDirectoryProvider ? nodeDirectoryProvider() : shellNodeDirectory();
    environment.insert(QStringLiteral("PATH"),
                       SearchPath::augmentedPath(environment.value(QStringLiteral("PATH")), nodeDirectory,
                                                 QDir::homePath()));
    return environment;
}

} // namespace VantorMac
