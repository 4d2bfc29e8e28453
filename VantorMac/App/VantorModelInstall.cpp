// Installing missing components, the daemon's log folder, and the agents' login commands in a terminal.

#include "VantorMac/App/ModelDerivations.h"
#include "VantorMac/App/VantorModel.h"

#include <QDir>
#include <QPointer>
#include <QUrl>

#include <algorithm>

namespace VantorMac {

namespace {

// The end of a failed install's error output that the banner shows.
constexpr qsizetype failureTailLength = 200;

// An empty result marks a component that npm does not install. installComponents uses this to
// decide whether npm must be present, and runInstalls uses it to choose between npm and the
// terminal. A new npm component therefore needs only its package name here, and one without a
// package goes to the terminal branch.
std::optional<QString> npmPackage(InstallableComponent component) {
    switch (component) {
    case InstallableComponent::kivo:
        return QStringLiteral("kivo@") + QString::fromLatin1(kivoCliVersion);
    case InstallableComponent::codex:
        return QStringLiteral("@openai/codex");
    case InstallableComponent::claude:
        return QStringLiteral("@anthropic-ai/claude-code");
    case InstallableComponent::commandLineTools:
        return std::nullopt;
    }
    return std::nullopt;
}

QStringList npmArguments(const QString& package) {
    return {QStringLiteral("install"), QStringLiteral("-g"), package};
}

QString progressText(InstallableComponent component) {
    return QStringLiteral("正在安装 ") + VantorModel::displayName(component) + QStringLiteral("…");
}

QString failureLine(InstallableComponent component, const QString& detail) {
    return VantorModel::displayName(component) + QStringLiteral("：") + detail;
}

QString failureSummary(const QStringList& failures) {
    return QStringLiteral("以下组件安装失败：") + failures.join(QStringLiteral("；"));
}

// A timeout takes precedence over the error output. Otherwise the end of the output is used, as
// the last lines usually name the cause: 350 characters are cut to the last 200, while 80 are kept
// whole. Empty output falls back to a general text, so the banner line has something after its
// colon.
QString failureDetail(const CommandOutcome& outcome) {
    if (outcome.timedOut)
        return QStringLiteral("超时");
    const QString tail = outcome.standardError.right(failureTailLength);
    return tail.isEmpty() ? QStringLiteral("安装失败") : tail;
}

} // namespace

QString VantorModel::displayName(InstallableComponent component) {
    switch (component) {
    case InstallableComponent::kivo:
        return QStringLiteral("kivo");
    case InstallableComponent::codex:
        return QStringLiteral("Codex");
    case InstallableComponent::claude:
        return QStringLiteral("Claude Code");
    case InstallableComponent::commandLineTools:
        return QStringLiteral("命令行工具");
    }
    return {};
}

// Matches the identifiers exactly and by case, not the display names: "codex" gives a component,
// "Codex" gives nullopt.
std::optional<InstallableComponent> VantorModel::componentFromName(const QString& name) {
    if (name == QLatin1String("kivo"))
        return InstallableComponent::kivo;
    if (name == QLatin1String("codex"))
        return InstallableComponent::codex;
    if (name == QLatin1String("claude"))
        return InstallableComponent::claude;
    if (name == QLatin1String("commandLineTools"))
        return InstallableComponent::commandLineTools;
    return std::nullopt;
}

void VantorModel::installMissingComponents() {
    const QList<InstallableComponent> components = ModelDerivations::installableComponents(m_dependencies);
    if (components.isEmpty()) {
        setStatusMessage(QStringLiteral("没有需要安装的组件"));
        return;
    }
    installComponents(components);
}

// Names that componentFromName does not know are dropped, and a list with no known name ends
// without a message. The final call picks the overload for component values, so this is not
// recursion.
void VantorModel::installComponents(const QStringList& components) {
    QList<InstallableComponent> list;
    for (const QString& name : components) {
        if (const auto component = componentFromName(name))
            list << *component;
    }
    if (!list.isEmpty())
        installComponents(list);
}

void VantorModel::installComponents(const QList<InstallableComponent>& components) {
    if (m_isWorking)
        return;
    // npm is looked up before the working flag is raised, so the early return below leaves no flag
    // behind that would block the next attempt.
    const std::optional<QString> npm = m_commandLocator(QStringLiteral("npm"));
    const bool needsNpm = std::any_of(components.begin(), components.end(),
                                      [](InstallableComponent c) { return npmPackage(c).has_value(); });
    if (needsNpm && !npm) {
        setErrorMessage(
            QStringLiteral("未找到 npm。请先安装 Node.js（https://nodejs.org），再回来点击安装。"));
        return;
    }
    const EnvironmentMap environment = needsNpm ? m_augmentedEnvironment() : EnvironmentMap();
    // Raised before the coroutine starts, because the check at the top relies on it to keep a
    // second run out. runInstalls lowers it when the last component is done.
    setIsWorking(true);
    clearError();
    runInstalls(components, npm, environment);
}

// The arguments are taken by value because the coroutine is still suspended on an install after
// installComponents has returned; references would dangle by then.
QCoro::Task<void> VantorModel::runInstalls(QList<InstallableComponent> components, std::optional<QString> npm,
                                           EnvironmentMap environment) {
    QPointer<VantorModel> self(this);
    // Local copies, so that nothing has to be read through the model right after a suspension,
    // when it may already be gone.
    const auto runner = m_installRunner;
    const auto opener = m_terminalCommandOpener;
    QStringList failures;
    for (const InstallableComponent component : components) {
        // Tested on each pass, since the model can be destroyed while the previous install was
        // awaited.
        if (!self)
            co_return;
        setStatusMessage(progressText(component));
        if (const auto package = npmPackage(component)) {
            // npm holds a value here: installComponents returns early when a component has a
            // package and npm was not found.
            const CommandOutcome outcome =
                co_await runner->run(*npm, npmArguments(*package), environment, installTimeout);
            // A failure is noted and the loop goes on, so one broken package does not keep the
            // others from being installed.
            if (outcome.exitCode != 0)
                failures << failureLine(component, failureDetail(outcome));
        } else {
            // The toolchain needs the system package manager and the user's password: it runs in a terminal
            // where the user can answer sudo, as the platform installer would show its own window.
            try {
                // No exit code comes back from the terminal, so the only failure recorded for this
                // component is that the terminal could not be opened.
                opener->open(m_toolchainInstallCommand);
            } catch (const TerminalOpenError& e) {
                failures << failureLine(component, e.description);
            }
        }
    }
    if (!self)
        co_return;
    setIsWorking(false);
    setStatusMessage(QString());
    // All failures go into one message, because setting one per component would leave just the
    // last one visible. A timeout of Codex and a silent failure of Claude Code read
    // "Codex：超时；Claude Code：安装失败" after the prefix.
    if (!failures.isEmpty())
        setErrorMessage(failureSummary(failures));
    refreshSystemState();
}

void VantorModel::openLogs() {
    const QString folder = m_kivoHomePath + QStringLiteral("/logs");
    // Creates missing parent folders too and accepts a folder that already exists, so the logs can
    // be opened before the daemon has written any.
    QDir().mkpath(folder);
    m_urlOpener(QUrl::fromLocalFile(folder));
}

void VantorModel::openTerminalLogin(const QString& command) {
    // The command becomes shell text in the script: only the panel's own fixed commands may get there.
    if (!acceptedLoginCommands().contains(command)) {
        setErrorMessage(QStringLiteral("无法打开终端登录：") + QStringLiteral("Unsupported login command."));
        return;
    }
    try {
        m_terminalCommandOpener->open(command);
        setStatusMessage(QStringLiteral("已在终端打开登录命令"));
    } catch (const TerminalOpenError& e) {
        setErrorMessage(QStringLiteral("无法打开终端登录：") + e.description);
    }
}

} // namespace VantorMac
