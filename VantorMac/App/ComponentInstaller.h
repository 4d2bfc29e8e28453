#pragma once

#include "VantorMac/State/Values.h"
#include "VantorMac/System/CommandRunning.h"
#include "VantorMac/System/DependencyProbe.h"
#include "VantorMac/System/TerminalCommandOpener.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace VantorMac {

class PanelModel;

// Installs what is missing (the Kivo CLI and the agent CLIs with npm, the toolchain in a terminal where the
// user can answer sudo), opens the daemon's log folder, and opens the agents' login commands in a terminal.
class ComponentInstaller : public QObject {
public:
    using UrlOpener = std::function<bool(const QUrl& url)>;

    // How long one install may run (npm downloads, a toolchain install).
    static constexpr std::chrono::milliseconds installTimeout{std::chrono::minutes(10)};

    struct Settings {
        QString kivoHomePath;            // holds the daemon's "logs" folder
        QString toolchainInstallCommand; // run in a terminal for the command line tools
    };

    // `afterInstalls` runs when a run of installs has ended (the model refreshes its view of the system).
    ComponentInstaller(PanelModel& state, std::shared_ptr<CommandRunning> installRunner,
                       std::shared_ptr<TerminalCommandOpening> terminalCommandOpener,
                       CommandLocator locateCommand, std::function<EnvironmentMap()> augmentedEnvironment,
                       UrlOpener urlOpener, Settings settings, std::function<void()> afterInstalls);

    // One run at a time: a call while one runs does nothing.
    void installComponents(const QList<InstallableComponent>& components);
    void installMissingComponents();
    void openLogs();
    // Only the panel's own login commands; anything else is refused.
    void openTerminalLogin(const QString& command);

    static QString displayName(InstallableComponent component);
    static const QStringList& acceptedLoginCommands();
    // The toolchain install command of the distribution described by an os-release text.
    static QString toolchainInstallCommand(const QString& osRelease);
    // This machine's os-release text.
    static QString readOsRelease();

private:
    QCoro::Task<void> runInstalls(QList<InstallableComponent> components, std::optional<QString> npm,
                                  EnvironmentMap environment);

    PanelModel& m_state;
    std::shared_ptr<CommandRunning> m_installRunner;
    std::shared_ptr<TerminalCommandOpening> m_terminalCommandOpener;
    CommandLocator m_locateCommand;
    std::function<EnvironmentMap()> m_augmentedEnvironment;
    UrlOpener m_urlOpener;
    Settings m_settings;
    std::function<void()> m_afterInstalls;
};

} // namespace VantorMac
