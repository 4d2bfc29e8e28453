/*
 * Finds out, by locating programs and running version and login checks, whether the compiler
 * tools, git and three npm programs are ready to use, and turns each answer into an
 * InstallationState. A snapshot primes the Node.js folder from the login shell, settles the
 * command line tools, then lets the npm probes overlap with the git check. Programs are found
 * through the injected locator and run through the injected runner. A program that can't be found
 * or fails its version check becomes a missing state rather than an error.
 */
#include "VantorMac/System/DependencyProbe.h"

#include "VantorMac/State/SemanticVersion.h"
#include "VantorMac/System/CommandRunner.h"
#include "VantorMac/System/InstalledCommand.h"
#include "VantorMac/System/UserAccount.h"

#include "KivoKit/Support/SafeFile.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace VantorMac {

namespace {

// An unreadable file, malformed JSON and a top-level array all give none, so
// installedPackageVersion treats each like an absent file and goes on to the parent folder.
std::optional<QJsonObject> readJsonObject(const QString& path) {
    // Only a regular file of a sane size: a named pipe or device would block or flood the read.
    const KivoKit::SafeFile::Read read = KivoKit::SafeFile::read(path);
    if (!read.ok())
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(read.bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// Built outside the coroutines: GCC 12 miscompiles brace-initialised lists inside a co_await expression.
QStringList versionArguments() {
    return {QStringLiteral("--version")};
}

} // namespace

// The flag must be initialised before the provider is moved from, as a moved-from function may
// test as empty. Members initialise in declaration order, so the header has to keep
// m_looksUpShellFirst ahead of m_nodeDirectoryProvider.
DependencyProbe::DependencyProbe(CommandRunning& runner, NodeDirectoryProvider nodeDirectoryProvider,
                                 CommandLocator locateCommand, QObject* parent)
    : QObject(parent), m_runner(runner), m_looksUpShellFirst(!nodeDirectoryProvider),
      m_nodeDirectoryProvider(nodeDirectoryProvider
                                  ? std::move(nodeDirectoryProvider)
                                  : NodeDirectoryProvider(&CommandRunner::shellNodeDirectory)),
      m_locateCommand(locateCommand ? std::move(locateCommand)
                                    : CommandLocator(&DependencyProbe::locateInstalled)) {}

std::optional<QString> DependencyProbe::locateInstalled(const QString& name) {
    return InstalledCommand::find(name, std::nullopt);
}

QCoro::Task<DependencySnapshot> DependencyProbe::snapshot() {
    // The login shell answers first, without blocking: the program lookups below need its Node.js folder.
    if (m_looksUpShellFirst)
        co_await CommandRunner::lookUpShellNodeDirectory(m_runner, UserAccount::loginShell());
    DependencySnapshot result;
    result.commandLineTools = co_await probeCommandLineTools();

    // Eager tasks: the three npm programs start here and run while git is checked.
    QCoro::Task<InstallationState> kivo = probeKivo();
    QCoro::Task<InstallationState> codex = probeCodex();
    QCoro::Task<InstallationState> claude = probeClaude();

    // No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.
    if (result.commandLineTools.isAvailable())
        result.git = co_await probeGit();
    else
        result.git = InstallationState::missing();
    // The order of these awaits only sets when results are collected: a probe that has already
    // ended gives its result without further waiting.
    result.kivo = co_await std::move(kivo);
    result.codex = co_await std::move(codex);
    result.claude = co_await std::move(claude);
    co_return result;
}

QCoro::Task<std::optional<QString>> DependencyProbe::commandLineToolsVersion(CommandRunning& runner,
                                                                             CommandLocator locateCommand) {
    std::optional<QString> compiler;
    static const QStringList compilers = {QStringLiteral("cc"), QStringLiteral("gcc"),
                                          QStringLiteral("clang")};
    // The first name found wins. If that compiler then fails its version run, the later names are
    // not tried.
    for (const QString& name : compilers) {
        compiler = locateCommand(name);
        if (compiler)
            break;
    }
    // make only has to be found; it is never run.
    if (!compiler || !locateCommand(QStringLiteral("make")))
        co_return std::nullopt;

    const CommandOutcome outcome = co_await runner.run(*compiler, versionArguments());
    const QString text = outcome.standardOutput.trimmed();
    if (outcome.exitCode != 0 || text.isEmpty())
        co_return std::nullopt;
    // An answer of "cc 12.2\nCopyright" gives "cc 12.2"; the second trim also drops a carriage
    // return left before the line break.
    co_return text.section(QLatin1Char('\n'), 0, 0).trimmed();
}

QCoro::Task<InstallationState> DependencyProbe::probeCommandLineTools() {
    const std::optional<QString> version = co_await commandLineToolsVersion(m_runner, m_locateCommand);
    co_return version ? InstallationState::available(*version) : InstallationState::missing();
}

QCoro::Task<InstallationState> DependencyProbe::probeKivo() {
    const std::optional<QString> path = m_locateCommand(QStringLiteral("kivo"));
    if (!path)
        co_return InstallationState::missing();

    // The package file is tried first because it gives the version without starting the program;
    // running it is the fallback.
    std::optional<QString> version = installedPackageVersion(*path, QStringLiteral("kivo"));
    if (!version) {
        const CommandOutcome outcome =
            co_await m_runner.run(*path, versionArguments(), augmentedEnvironment());
        // A program that could not be started lands here too, since the runner reports that as
        // exit code -1.
        if (outcome.exitCode != 0)
            co_return InstallationState::missing();
        version = firstSemanticVersion(outcome.standardOutput);
        if (!version)
            co_return InstallationState::missing();
    }
    // Exactly the pinned version: any other, newer or older, is reinstalled at the pinned one.
    if (*version == QLatin1String(kivoCliVersion))
        co_return InstallationState::available(*version);
    co_return InstallationState::upgradeRequired(*version);
}

// Not a coroutine itself: it hands on probeAgent's task, which has already started when this
// returns.
QCoro::Task<InstallationState> DependencyProbe::probeCodex() {
    return probeAgent(QStringLiteral("codex"), {QStringLiteral("login"), QStringLiteral("status")});
}

QCoro::Task<InstallationState> DependencyProbe::probeClaude() {
    return probeAgent(QStringLiteral("claude"), {QStringLiteral("auth"), QStringLiteral("status")});
}

// The parameters are taken by value so that they live in the coroutine frame; references to the
// callers' temporaries would dangle after the first suspension.
QCoro::Task<InstallationState> DependencyProbe::probeAgent(QString name, QStringList loginArguments) {
    const std::optional<QString> path = m_locateCommand(name);
    if (!path)
        co_return InstallationState::missing();
    const EnvironmentMap environment = augmentedEnvironment();
    const CommandOutcome version = co_await m_runner.run(*path, versionArguments(), environment);
    // Checked before the login so that a broken installation is told apart from a signed-out one:
    // version exit 1 gives missing, version 0 with login 1 gives loginMissing.
    if (version.exitCode != 0)
        co_return InstallationState::missing();
    // Only the exit status of the login check counts; its output is not read.
    const CommandOutcome login = co_await m_runner.run(*path, loginArguments, environment);
    if (login.exitCode != 0)
        co_return InstallationState::loginMissing();
    co_return InstallationState::available(version.standardOutput.trimmed());
}

QCoro::Task<InstallationState> DependencyProbe::probeGit() {
    const std::optional<QString> path = m_locateCommand(QStringLiteral("git"));
    if (!path)
        co_return InstallationState::missing();
    const CommandOutcome outcome = co_await m_runner.run(*path, versionArguments());
    if (outcome.exitCode != 0)
        co_return InstallationState::missing();
    co_return InstallationState::available(outcome.standardOutput.trimmed());
}

// The constructor leaves the provider non-empty, so the runner's own fallback is not used here.
// With the default provider, a probe called outside a snapshot may block here while the login
// shell is asked.
EnvironmentMap DependencyProbe::augmentedEnvironment() const {
    return CommandRunner::augmentedEnvironment(m_nodeDirectoryProvider);
}

std::optional<QString> DependencyProbe::installedPackageVersion(const QString& executablePath,
                                                                const QString& packageName) {
    const QFileInfo executable(executablePath);
    // npm's command entries are usually links into the package, so the walk must start from the
    // target. The canonical path is empty when the file does not exist, hence the fallback to the
    // absolute path.
    const QString resolved = executable.canonicalFilePath();
    QDir folder = QFileInfo(resolved.isEmpty() ? executable.absoluteFilePath() : resolved).absoluteDir();
    // For a target of /opt/lib/node_modules/kivo/dist/bin/cli.js the folders tried are bin, dist,
    // then kivo, where the package file matches on the third pass.
    for (int examined = 0; examined < 4; ++examined) {
        if (const std::optional<QJsonObject> package =
                readJsonObject(folder.filePath(QStringLiteral("package.json")))) {
            const QJsonValue name = package->value(QStringLiteral("name"));
            // A nearer package file may belong to something else, so a different name continues
            // the walk upwards.
            if (name.isString() && name.toString() == packageName) {
                const QJsonValue version = package->value(QStringLiteral("version"));
                if (version.isString())
                    return version.toString();
                // The right package without a text version ends the search; probeKivo then asks
                // the program itself.
                return std::nullopt;
            }
        }
        if (!folder.cdUp())
            break;
    }
    return std::nullopt;
}

} // namespace VantorMac
