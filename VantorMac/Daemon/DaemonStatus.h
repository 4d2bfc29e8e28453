#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace VantorMac {

// The reply of the daemon's "/status".
struct DaemonConnectionStatus {
    QString machineId;
    QString cliVersion;
    QString serverUrl;
    bool connected = false;
    std::optional<std::int32_t> pid;

    bool operator==(const DaemonConnectionStatus&) const = default;

    // Absent unless `json` is an object with the four required keys of the right types (and "pid", when
    // present and not null, a 32-bit integer).
    static std::optional<DaemonConnectionStatus> fromJson(const QByteArray& json);
    QByteArray toJson() const;
};

// What the app expects of a daemon it adopts or declares ready.
struct DaemonIdentity {
    QUrl serverURL;
    QString cliVersion;
    std::optional<QString> machineID;

    bool operator==(const DaemonIdentity&) const = default;
};

// "daemon.state.json" as the daemon writes it into the Kivo home folder.
struct DaemonStateFile {
    std::optional<std::int64_t> pid;
    std::int64_t httpPort = 0;
    std::optional<QString> startTime;

    // Absent when the text is not an object with an integer "httpPort", or a present key has the wrong type.
    static std::optional<DaemonStateFile> fromJson(const QByteArray& json);
};

// The number of entries of the "/list" reply's "children", or absent when the reply has no such list.
std::optional<int> daemonSessionCount(const QByteArray& json);

// The daemon's "startTime" as local time: the English month/day/year forms the daemon writes (12- and
// 24-hour, with a plain, no-break or narrow no-break space before AM/PM), ISO 8601 with milliseconds and an
// offset, and finally the system locale's short date with a time.
std::optional<QDateTime> parseDaemonDate(const std::optional<QString>& text);

} // namespace VantorMac
