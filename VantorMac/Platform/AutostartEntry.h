#pragma once

#include "VantorMac/Platform/AutostartService.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace VantorMac {

// Start at login through an XDG autostart entry: "<id>.desktop" in the autostart folder of the user's config
// home, which also shadows an entry of the same name in the system config folders. An entry with Hidden=true
// (or X-GNOME-Autostart-enabled=false) is one that the desktop skips, so it counts as not registered.
class AutostartEntry final : public AutostartService {
public:
    struct Locations {
        QString configHome;     // $XDG_CONFIG_HOME, else ~/.config
        QStringList configDirs; // $XDG_CONFIG_DIRS, else /etc/xdg
        static Locations fromEnvironment();
    };

    static constexpr const char* defaultId = "dev.vantor.app";

    // `executablePath` is the program the entry starts; empty means this process's own binary.
    explicit AutostartEntry(QString id = QString::fromLatin1(defaultId), QString executablePath = {},
                            Locations locations = Locations::fromEnvironment());

    // The folder the user manages autostart entries in, and this application's entry in it.
    QString userDirectory() const;
    QString userEntryPath() const;

    AutostartStatus status() const override;
    std::optional<QString> registerApplication() override;
    std::optional<QString> unregisterApplication() override;

    // The Exec value that runs `program` with no arguments, quoted and escaped for a desktop file.
    static QString execValue(const QString& program);
    // The program (first argument) of an Exec value as a desktop file holds it; none when malformed.
    static std::optional<QString> execProgram(const QString& rawValue);
    // The whole entry as written to disk.
    static QByteArray entryContents(const QString& program, bool hidden);

private:
    QString entryPathIn(const QString& configDir) const;
    AutostartStatus statusOf(const QString& path) const;

    QString m_id;
    QString m_executablePath;
    Locations m_locations;
};

} // namespace VantorMac
