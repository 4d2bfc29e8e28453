/*
 * Turns the JSON texts a daemon leaves or replies with into typed values, writes a connection
 * status back as JSON, and reads the daemon's start time from several date forms. Each JSON reader
 * first goes through `parseObject`, then looks up its members. The member helpers share one `ok`
 * flag, which they only ever clear, so a reader can make all its lookups and test the flag once.
 * Malformed input ends in an absent result. Nothing is kept between calls but one compiled
 * pattern.
 */
#include "VantorMac/Daemon/DaemonStatus.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>

#include <nlohmann/json.hpp>

#include <limits>

namespace VantorMac {

namespace {

using nlohmann::json;

std::optional<json> parseObject(const QByteArray& bytes) {
    // With exceptions off, malformed or empty text comes back as a discarded value instead of
    // throwing.
    json value = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

// An integer member: absent when missing or null; `ok` false when present with another type or out of range.
std::optional<std::int64_t> integerMember(const json& object, const char* key, bool& ok) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    // The parser stores non-negative integers as unsigned, and `is_number_integer` is true for
    // those too, so this test must come first. Otherwise 9223372036854775808, one above the signed
    // maximum, would wrap to a negative number. A value such as 1.0 is a float and ends at the
    // bottom as a wrong type.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            ok = false;
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    ok = false;
    return std::nullopt;
}

// Same contract as `integerMember`: a null counts as missing and leaves `ok` alone, while a number
// or an object clears it.
std::optional<QString> stringMember(const json& object, const char* key, bool& ok) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>());
}

QDateTime parseWithFormat(const QString& text, const QString& format) {
    // Parsed as local time: the daemon writes its local wall-clock time.
    return QDateTime::fromString(text, format);
}

// "yyyy-MM-dd'T'HH:mm:ss.SSS" with a zone: "Z", "+hhmm" or "+hh:mm".
QDateTime parseIsoWithMilliseconds(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral(R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3})(?:(Z)|([+-])(\d{2}):?(\d{2}))$)"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return {};
    // The pattern checks only the digit layout; this parse rejects impossible values such as month
    // 13.
    QDateTime date = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (!date.isValid())
        return {};
    int offsetSeconds = 0;
    // Group 2 holds the "Z". When it is empty, the numeric offset matched instead and groups 3 to
    // 5 are filled.
    if (match.captured(2).isEmpty()) {
        const int hours = match.captured(4).toInt();
        const int minutes = match.captured(5).toInt();
        if (hours > 23 || minutes > 59)
            return {};
        // "+05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds; "-0800" gives -28800.
        offsetSeconds = (hours * 3600 + minutes * 60) * (match.captured(3) == QLatin1String("-") ? -1 : 1);
    }
    // Keeps the clock reading and changes the instant it means: 10:00 with "+02:00" stays 10:00 at
    // that offset, which is 08:00 UTC.
    date.setTimeZone(QTimeZone(offsetSeconds));
    return date;
}

} // namespace

std::optional<DaemonConnectionStatus> DaemonConnectionStatus::fromJson(const QByteArray& bytes) {
    const std::optional<json> object = parseObject(bytes);
    if (!object)
        return std::nullopt;
    bool ok = true;
    DaemonConnectionStatus status;
    const auto machineId = stringMember(*object, "machineId", ok);
    const auto cliVersion = stringMember(*object, "cliVersion", ok);
    const auto serverUrl = stringMember(*object, "serverUrl", ok);
    const auto connected = object->find("connected");
    const auto pid = integerMember(*object, "pid", ok);
    if (!ok || !machineId || !cliVersion || !serverUrl || connected == object->end() ||
        !connected->is_boolean())
        return std::nullopt;
    // Checked before the narrowing cast below, which would turn 4294967297 into pid 1. Zero and
    // negative pids pass here.
    if (pid &&
        (*pid < std::numeric_limits<std::int32_t>::min() || *pid > std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    status.machineId = *machineId;
    status.cliVersion = *cliVersion;
    status.serverUrl = *serverUrl;
    status.connected = connected->get<bool>();
    if (pid)
        status.pid = static_cast<std::int32_t>(*pid);
    return status;
}

QByteArray DaemonConnectionStatus::toJson() const {
    json object{{"machineId", machineId.toStdString()},
                {"cliVersion", cliVersion.toStdString()},
                {"serverUrl", serverUrl.toStdString()},
                {"connected", connected}};
    // An absent pid leaves the key out, which `fromJson` reads back as absent.
    if (pid)
        object["pid"] = *pid;
    return QByteArray::fromStdString(object.dump());
}

std::optional<DaemonStateFile> DaemonStateFile::fromJson(const QByteArray& bytes) {
    const std::optional<json> object = parseObject(bytes);
    if (!object)
        return std::nullopt;
    bool ok = true;
    DaemonStateFile file;
    file.pid = integerMember(*object, "pid", ok);
    const auto port = integerMember(*object, "httpPort", ok);
    file.startTime = stringMember(*object, "startTime", ok);
    // Only the port is required. Neither number is range-checked here: a port of 70000 still
    // decodes, so whoever uses the port or narrows the pid must check it first.
    if (!ok || !port)
        return std::nullopt;
    file.httpPort = *port;
    return file;
}

std::optional<int> daemonSessionCount(const QByteArray& bytes) {
    const std::optional<json> object = parseObject(bytes);
    if (!object)
        return std::nullopt;
    const auto children = object->find("children");
    if (children == object->end() || !children->is_array())
        return std::nullopt;
    // Entries are counted whatever their type. An empty array gives 0, which differs from the
    // absent result for a reply without the list.
    return static_cast<int>(children->size());
}

std::optional<QDateTime> parseDaemonDate(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    const QString narrowNoBreak(QChar(0x202F));
    const QString noBreak(QChar(0x00A0));
    // Qt's "AP" reads AM/PM in any case, "h" is the 12-hour hour; like the fixed English formats the daemon
    // uses.
    const QString formats[] = {
        QStringLiteral("M/d/yyyy, h:mm:ss AP"),
        QStringLiteral("M/d/yyyy, h:mm:ss") + narrowNoBreak + QStringLiteral("AP"),
        QStringLiteral("M/d/yyyy, h:mm:ss") + noBreak + QStringLiteral("AP"),
        QStringLiteral("MM/dd/yyyy, h:mm:ss AP"),
        QStringLiteral("M/d/yyyy, HH:mm:ss"),
        QStringLiteral("MM/dd/yyyy, HH:mm:ss"),
    };
    // The first format that fits wins. Month comes before day in all of them, so "3/4/2025,
    // 1:05:09 PM" is 4 March, 13:05:09, even on a system whose locale puts the day first.
    for (const QString& format : formats) {
        if (QDateTime date = parseWithFormat(*text, format); date.isValid())
            return date;
    }
    if (QDateTime date = parseIsoWithMilliseconds(*text); date.isValid())
        return date;

    // Last resort: the system locale's own short date followed by a time with seconds.
    const QLocale locale = QLocale::system();
    const QString localeFormats[] = {
        locale.dateTimeFormat(QLocale::ShortFormat),
        locale.dateFormat(QLocale::ShortFormat) + QStringLiteral(", ") +
            locale.timeFormat(QLocale::ShortFormat),
        locale.dateFormat(QLocale::ShortFormat) + QStringLiteral(" ") +
            locale.timeFormat(QLocale::ShortFormat),
    };
    for (const QString& format : localeFormats) {
        // Read through the locale, not `QDateTime::fromString`, so that its own month names and
        // AM/PM texts are understood.
        QDateTime date = locale.toDateTime(*text, format);
        if (date.isValid())
            return date;
    }
    return std::nullopt;
}

} // namespace VantorMac
