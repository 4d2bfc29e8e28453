// Installing missing components, the daemon's log folder, and the agents' login commands in a terminal.

#include "VantorMac/App/ComponentInstaller.h"

#include "VantorMac/KivoCli.h"
#include "VantorMac/State/ModelDerivations.h"
#include "VantorMac/State/PanelModel.h"

#include "KivoKit/Support/SafeFile.h"

#include <QFile>
#include <QPointer>

#include <algorithm>

namespace VantorMac {

namespace {

// The end of a failed install's error output that the banner shows.
constexpr qsizetype failureTailLength = 200;

// Decides the install route: a component with a package name goes through npm, and nullopt sends
// it to the terminal. Only kivo is pinned to a version; the other two names carry none, so npm
// picks its default release.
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
    return QStringLiteral("正在安装 ") + ComponentInstaller::displayName(component) + QStringLiteral("…");
}

QString failureLine(InstallableComponent component, const QString& detail) {
    return ComponentInstaller::displayName(component) + QStringLiteral("：") + detail;
}

QString failureSummary(const QStringList& failures) {
    return QStringLiteral("以下组件安装失败：") + failures.join(QStringLiteral("；"));
}

// A time-out wins over whatever the command printed. Otherwise the end of the error output is
// kept: of 1000 characters the last 200, of 50 all of them, and a generic text when there was
// none.
QString failureDetail(const CommandOutcome& outcome) {
    if (outcome.timedOut)
        return QStringLiteral("超时");
    const QString tail = outcome.standardError.right(failureTailLength);
    return tail.isEmpty() ? QStringLiteral("安装失败") : tail;
}

} // namespace

// The panel state is held by reference, so it must outlive the installer; the other collaborators
// are owned or shared.
ComponentInstaller::ComponentInstaller(PanelModel& state, std::shared_ptr<CommandRunning> installRunner,
                                       std::shared_ptr<TerminalCommandOpening> terminalCommandOpener,
                                       CommandLocator locateCommand,
                                       std::function<EnvironmentMap()> augmentedEnvironment,
                                       UrlOpener urlOpener, Settings settings,
                                       std::function<void()> afterInstalls)
    : m_state(state), m_installRunner(std::move(installRunner)),
      m_terminalCommandOpener(std::move(terminalCommandOpener)), m_locateCommand(std::move(locateCommand)),
      m_augmentedEnvironment(std::move(augmentedEnvironment)), m_urlOpener(std::move(urlOpener)),
      m_settings(std::move(settings)), m_afterInstalls(std::move(afterInstalls)) {}

QString ComponentInstaller::displayName(InstallableComponent component) {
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

void ComponentInstaller::installMissingComponents() {
    const QList<InstallableComponent> components =
        ModelDerivations::installableComponents(m_state.dependencies());
    if (components.isEmpty()) {
        m_state.setStatusMessage(QStringLiteral("没有需要安装的组件"));
        return;
    }
    installComponents(components);
}

void ComponentInstaller::installComponents(const QList<InstallableComponent>& components) {
    if (m_state.isWorking())
        return;
    const std::optional<QString> npm = m_locateCommand(QStringLiteral("npm"));
    // A list holding just the command line tools goes ahead without npm. With npm missing, Codex
    // plus the tools is refused as a whole, before the working flag is set, so nothing is left
    // half done.
    const bool needsNpm = std::any_of(components.begin(), components.end(),
                                      [](InstallableComponent c) { return npmPackage(c).has_value(); });
    if (needsNpm && !npm) {
        m_state.setErrorMessage(
            QStringLiteral("未找到 npm。请先安装 Node.js（https://nodejs.org），再回来点击安装。"));
        return;
    }
    const EnvironmentMap environment = needsNpm ? m_augmentedEnvironment() : EnvironmentMap();
    // Raised before the coroutine starts: this flag is what turns away a second call, and
    // runInstalls() lowers it at the end.
    m_state.setIsWorking(true);
    m_state.setErrorMessage(std::nullopt);
    // The returned task is dropped, yet the coroutine runs on, which is why it has to watch for
    // the installer's destruction itself.
    runInstalls(components, npm, environment);
}

// Takes its arguments by value: they must live in the coroutine's frame, since the caller has
// returned by the time an install finishes.
QCoro::Task<void> ComponentInstaller::runInstalls(QList<InstallableComponent> components,
                                                  std::optional<QString> npm, EnvironmentMap environment) {
    // Turns null when the installer is destroyed. It has to be tested after a wait and before a
    // member is touched.
    QPointer<ComponentInstaller> self(this);
    // These copies keep the runner and the opener alive across a wait, even if the installer goes
    // away meanwhile.
    const auto runner = m_installRunner;
    const auto opener = m_terminalCommandOpener;
    QStringList failures;
    for (const InstallableComponent component : components) {
        if (!self)
            co_return;
        m_state.setStatusMessage(progressText(component));
        if (const auto package = npmPackage(component)) {
            // Dereferencing npm relies on installComponents(), which refuses a list with a
            // packaged component when npm was not found. Waiting here runs the installs one after
            // another.
            const CommandOutcome outcome =
                co_await runner->run(*npm, npmArguments(*package), environment, installTimeout);
            // A failure is noted and the loop goes on, so one broken component does not keep the
            // rest from being tried.
            if (outcome.exitCode != 0)
                failures << failureLine(component, failureDetail(outcome));
        } else {
            // The toolchain needs the system package manager and the user's password: it runs in a terminal
            // where the user can answer sudo, as the platform installer would show its own window.
            try {
                // Only a terminal that could not be opened counts as a failure here; how the
                // command itself ends is not looked at.
                opener->open(m_settings.toolchainInstallCommand);
            } catch (const TerminalOpenError& e) {
                failures << failureLine(component, e.description);
            }
        }
    }
    // Covers the wait of the last component, after which the check at the top of the loop is not
    // reached again.
    if (!self)
        co_return;
    m_state.setIsWorking(false);
    m_state.setStatusMessage(QString());
    if (!failures.isEmpty())
        m_state.setErrorMessage(failureSummary(failures));
    // Runs after failures too, as other components of the same run may have been installed. The
    // working flag is already down by now.
    if (m_afterInstalls)
        m_afterInstalls();
}

void ComponentInstaller::openLogs() {
    const QString folder = m_settings.kivoHomePath + QStringLiteral("/logs");
    // The daemon's log may name the account: the folders are private when we create them.
    KivoKit::SafeFile::createFolders(folder);
    // Without a file manager the desktop only complains on stderr: the banner says it instead.
    if (!m_urlOpener(QUrl::fromLocalFile(folder)))
        m_state.setErrorMessage(QStringLiteral("无法打开日志文件夹：") + folder);
}

void ComponentInstaller::openTerminalLogin(const QString& command) {
    // The command becomes shell text in the script: only the panel's own fixed commands may get there.
    if (!acceptedLoginCommands().contains(command)) {
        m_state.setErrorMessage(QStringLiteral("无法打开终端登录：") +
                                QStringLiteral("Unsupported login command."));
        return;
    }
    try {
        // Throws when no terminal could be opened, so the success text below is skipped.
        m_terminalCommandOpener->open(command);
        m_state.setStatusMessage(QStringLiteral("已在终端打开登录命令"));
    } catch (const TerminalOpenError& e) {
        m_state.setErrorMessage(QStringLiteral("无法打开终端登录：") + e.description);
    }
}

// Collects the distribution's own id and the families it names, then picks the package manager.
// ID="rocky" with ID_LIKE="rhel centos fedora" gives four ids, and "rhel" selects dnf although
// "rocky" is not listed here.
QString ComponentInstaller::toolchainInstallCommand(const QString& osRelease) {
    QStringList ids;
    for (const QString& line : osRelease.split(QLatin1Char('\n'))) {
        // Matching at the start of the line keeps VERSION_ID= from being taken for ID=.
        for (const QLatin1String key : {QLatin1String("ID="), QLatin1String("ID_LIKE=")}) {
            if (line.startsWith(key)) {
                QString value = line.mid(key.size()).trimmed();
                value.remove(QLatin1Char('"'));
                value.remove(QLatin1Char('\''));
                ids << value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            }
        }
    }
    // Compares whole ids: "opensuse-leap" does not match "opensuse" and is recognised by its
    // ID_LIKE entries instead.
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

const QStringList& ComponentInstaller::acceptedLoginCommands() {
    static const QStringList commands{QStringLiteral("codex login"), QStringLiteral("claude auth login")};
    return commands;
}

// The first file that opens is used, /etc before /usr/lib. When neither does, the empty text makes
// toolchainInstallCommand() fall back to apt-get.
QString ComponentInstaller::readOsRelease() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly))
            return QString::fromUtf8(file.readAll());
    }
    return {};
}

} // namespace VantorMac
