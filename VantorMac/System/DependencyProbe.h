#pragma once

#include "VantorMac/KivoCli.h"

#include "VantorMac/State/InstallationState.h"
#include "VantorMac/System/CommandRunning.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace VantorMac {

// How the model holds the dependency probe; faked in tests.
class DependencyProbing {
public:
    virtual ~DependencyProbing() = default;
    // Never throws: every failure is a state of its component.
    virtual QCoro::Task<DependencySnapshot> snapshot() = 0;
};

// Finds a program by name; the app uses the installed-program lookup.
using CommandLocator = std::function<std::optional<QString>(const QString& name)>;
// The folder of the Node.js installation, or none.
using NodeDirectoryProvider = std::function<std::optional<QString>()>;

// Locates and checks the components. Lives on the thread of its event loop; its probes interleave only where
// they wait for a program. Reads files and runs read-only commands; changes nothing.
class DependencyProbe : public QObject, public DependencyProbing {
    Q_OBJECT

public:
    // `runner` must outlive the probe. An empty provider or locator means the app's default; with the default
    // provider every snapshot begins with the login shell's answer, asked through `runner`.
    explicit DependencyProbe(CommandRunning& runner, NodeDirectoryProvider nodeDirectoryProvider = {},
                             CommandLocator locateCommand = {}, QObject* parent = nullptr);

    // The command line tools first; then the three npm programs concurrently, while git is checked.
    QCoro::Task<DependencySnapshot> snapshot() override;

    QCoro::Task<InstallationState> probeKivo();
    QCoro::Task<InstallationState> probeCodex();
    QCoro::Task<InstallationState> probeClaude();
    QCoro::Task<InstallationState> probeGit();
    QCoro::Task<InstallationState> probeCommandLineTools();

    // The "version" of the package named `packageName` whose package file sits in the folder of the
    // (link-resolved) executable or one of its three nearest ancestors.
    static std::optional<QString> installedPackageVersion(const QString& executablePath,
                                                          const QString& packageName);

    // The toolchain check that stands for the command line tools: a C compiler and make must be found, and
    // the compiler must answer "--version". Gives the first line of that answer, or none. The permission
    // probe uses the same check.
    static QCoro::Task<std::optional<QString>> commandLineToolsVersion(CommandRunning& runner,
                                                                       CommandLocator locateCommand);

    // The app's program lookup (no override path).
    static std::optional<QString> locateInstalled(const QString& name);

private:
    QCoro::Task<InstallationState> probeAgent(QString name, QStringList loginArguments);
    EnvironmentMap augmentedEnvironment() const;

    CommandRunning& m_runner;
    // With the default provider, each snapshot first asks the login shell through the runner.
    const bool m_looksUpShellFirst;
    const NodeDirectoryProvider m_nodeDirectoryProvider;
    const CommandLocator m_locateCommand;
};

} // namespace VantorMac
