#pragma once

#include "VantorMac/KivoCli.h"

#include "VantorMac/System/CommandRunning.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace VantorMac {

// How far one command-line component is installed.
class InstallationState {
public:
    enum class Kind {
        available,       // installed and usable; version() is the text its check produced
        upgradeRequired, // Kivo CLI only: installed at another version than the pinned one
        checking,        // placeholder before the first snapshot; the probe never returns it
        missing,         // not found, or its check failed
        loginMissing,    // Codex and Claude Code only: installed, but not logged in
    };

    static InstallationState available(QString version) { return {Kind::available, std::move(version)}; }
    static InstallationState upgradeRequired(QString version) {
        return {Kind::upgradeRequired, std::move(version)};
    }
    static InstallationState checking() { return {Kind::checking}; }
    static InstallationState missing() { return {Kind::missing}; }
    static InstallationState loginMissing() { return {Kind::loginMissing}; }

    InstallationState() = default; // checking

    Kind kind() const { return m_kind; }
    // The version text of `available` and `upgradeRequired`; empty otherwise.
    const QString& version() const { return m_version; }
    bool isAvailable() const { return m_kind == Kind::available; }

    bool operator==(const InstallationState&) const = default;

private:
    InstallationState(Kind kind, QString version = {}) : m_kind(kind), m_version(std::move(version)) {}

    Kind m_kind = Kind::checking;
    QString m_version;
};

// The installation state of each component remote work needs.
struct DependencySnapshot {
    InstallationState kivo;
    InstallationState codex;
    InstallationState claude;
    InstallationState git;
    InstallationState commandLineTools; // the C toolchain: a compiler and make

    bool operator==(const DependencySnapshot&) const = default;
};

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
    // `runner` must outlive the probe. An empty provider or locator means the app's default.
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
    const NodeDirectoryProvider m_nodeDirectoryProvider;
    const CommandLocator m_locateCommand;
};

} // namespace VantorMac
