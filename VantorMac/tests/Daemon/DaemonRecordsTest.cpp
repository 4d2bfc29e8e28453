/*
 * Checks the plain data the daemon code trades in: the environment map for a daemon process, the
 * JSON records for its status, state file and session list, and the date strings it writes. Each
 * test runs a table of inputs through one conversion and compares the results. An empty optional
 * stands for a rejected document or an absent field, so failures are values here and not
 * exceptions. The tests share no fixture, files or processes.
 */
#include "VantorMac/Daemon/DaemonEnvironment.h"
#include "VantorMac/Daemon/DaemonStatus.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace VantorMac;

namespace {

TEST(DaemonEnvironmentTest, LayersWinOverTheUsersOwnValues) {
    // Every key the daemon must not inherit is seeded first, so the absence check further down
    // tests removal and not a key that was never there.
    EnvironmentMap app;
    for (const QString& key : DaemonEnvironment::sessionScopedKeys())
        app.insert(key, QStringLiteral("from-session"));
    app.insert(QStringLiteral("KIVO_EXPERIMENTAL"), QStringLiteral("1"));
    app.insert(QStringLiteral("KIVO_BOOT_AGENT"), QStringLiteral("1"));
    app.insert(QStringLiteral("HOME"), QStringLiteral("/elsewhere"));
    app.insert(QStringLiteral("KIVO_SERVER_URL"), QStringLiteral("https://old.example"));
    app.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/fish"));
    app.insert(QStringLiteral("PATH"), QStringLiteral("/mine"));
    app.insert(QStringLiteral("KIVO_DISABLE_CAFFEINATE"), QStringLiteral("0"));
    app.insert(QStringLiteral("LANG"), QStringLiteral("zh_CN.UTF-8"));
    // Resembles a session variable by name but is not in sessionScopedKeys(), so it has to pass
    // through like LANG. Filtering by a name pattern instead of the exact list would lose it.
    app.insert(QStringLiteral("KIVO_RECONNECT_SESSION"), QStringLiteral("not-session-scoped"));

    DaemonEnvironment::Inputs inputs{app,
                                     QStringLiteral("/home/ana"),
                                     QStringLiteral("/home/ana/.kivo"),
                                     QUrl(QStringLiteral("https://relay.example/")),
                                     QStringLiteral("/bin/zsh"),
                                     QStringLiteral("ana"),
                                     QStringLiteral("/node/bin:/usr/bin")};
    const EnvironmentMap env = DaemonEnvironment::forDaemon(inputs);

    // Pins the size of the list, since the two loops over it would pass without checking anything
    // if it were empty. Adding or removing a key means updating this number.
    EXPECT_EQ(DaemonEnvironment::sessionScopedKeys().size(), 12);
    for (const QString& key : DaemonEnvironment::sessionScopedKeys())
        EXPECT_FALSE(env.contains(key)) << key.toStdString();
    const std::pair<const char*, const char*> expected[] = {
        {"KIVO_EXPERIMENTAL", "0"},
        {"KIVO_BOOT_AGENT", "0"},
        {"HOME", "/home/ana"},
        {"KIVO_HOME_DIR", "/home/ana/.kivo"},
        {"KIVO_SERVER_URL", "https://relay.example/"},
        {"SHELL", "/bin/zsh"},
        {"USER", "ana"},
        {"PATH", "/node/bin:/usr/bin"},
        {"KIVO_DISABLE_CAFFEINATE", "1"},
        {"LANG", "zh_CN.UTF-8"},
        {"KIVO_RECONNECT_SESSION", "not-session-scoped"},
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(env.value(QString::fromUtf8(key)), QString::fromUtf8(value)) << key;

    // Without a search path the result is a fixed system PATH; the app's own /mine is not used as
    // the fallback.
    inputs.searchPath.reset();
    EXPECT_EQ(DaemonEnvironment::forDaemon(inputs).value(QStringLiteral("PATH")),
              QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin"));
}

TEST(DaemonRecordsTest, ConnectionStatusDecoding) {
    struct Case {
        const char* json;
        std::optional<DaemonConnectionStatus> expected;
    };
    const DaemonConnectionStatus base{QStringLiteral("m1"), QStringLiteral("1.2.5"),
                                      QStringLiteral("https://r"), true, std::nullopt};
    DaemonConnectionStatus withPid = base;
    withPid.pid = 42;
    // Unknown keys such as x are ignored, while a missing or wrongly typed known key rejects the
    // whole document. The pid may be absent or null but is still checked when present: 4294967296
    // is 2^32, too large for 32 bits, and yields no record at all rather than one without a pid.
    const Case cases[] = {
        {R"({"machineId":"m1","cliVersion":"1.2.5","serverUrl":"https://r","connected":true})", base},
        {R"({"machineId":"m1","cliVersion":"1.2.5","serverUrl":"https://r","connected":true,"pid":42,"x":[1]})",
         withPid},
        {R"({"machineId":"m1","cliVersion":"1.2.5","serverUrl":"https://r","connected":true,"pid":null})",
         base},
        {R"({"machineId":"m1","cliVersion":"1.2.5","serverUrl":"https://r"})", std::nullopt},
        {R"({"machineId":"m1","cliVersion":"1.2.5","serverUrl":"https://r","connected":"yes"})",
         std::nullopt},
        {R"({"machineId":1,"cliVersion":"1.2.5","serverUrl":"https://r","connected":true})", std::nullopt},
        {R"({"machineId":"m1","cliVersion":"1.2.5","serverUrl":"https://r","connected":true,"pid":4294967296})",
         std::nullopt},
        {R"({"machineId":"m1","cliVersion":"1.2.5","serverUrl":"https://r","connected":true,"pid":"42"})",
         std::nullopt},
        {R"([1,2])", std::nullopt},
        {R"(not json)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(DaemonConnectionStatus::fromJson(QByteArray(c.json)), c.expected);
    }
    EXPECT_EQ(DaemonConnectionStatus::fromJson(withPid.toJson()), withPid);
    EXPECT_EQ(DaemonConnectionStatus::fromJson(base.toJson()), base);
}

TEST(DaemonRecordsTest, StateFileAndSessionListDecoding) {
    struct StateCase {
        const char* json;
        bool decodes;
        std::optional<std::int64_t> pid;
        // Not optional, unlike the other two: a state file without httpPort does not decode.
        std::int64_t port;
        std::optional<QString> startTime;
    };
    // The decoder accepts port 0; it is the status probe that sends no request for it. A pid or
    // startTime of the wrong type fails the document, whereas leaving either out does not.
    const StateCase states[] = {
        {R"({"pid":12,"httpPort":8080,"startTime":"1/2/2024, 3:04:05 PM","other":true})", true, 12, 8080,
         QStringLiteral("1/2/2024, 3:04:05 PM")},
        {R"({"httpPort":0})", true, std::nullopt, 0, std::nullopt},
        {R"({"pid":12})", false, {}, 0, {}},
        {R"({"pid":"12","httpPort":1})", false, {}, 0, {}},
        {R"({"httpPort":1,"startTime":5})", false, {}, 0, {}},
        {R"("httpPort")", false, {}, 0, {}},
    };
    for (const StateCase& c : states) {
        SCOPED_TRACE(c.json);
        const auto file = DaemonStateFile::fromJson(QByteArray(c.json));
        ASSERT_EQ(file.has_value(), c.decodes);
        if (!file)
            continue;
        EXPECT_EQ(file->pid, c.pid);
        EXPECT_EQ(file->httpPort, c.port);
        EXPECT_EQ(file->startTime, c.startTime);
    }

    // Elements are counted whatever they hold, so null, an object and a string make 3. An empty
    // array is a valid 0, distinct from the missing or non-array children that give no count.
    const std::pair<const char*, std::optional<int>> lists[] = {
        {R"({"children":[null,{"id":1},"x"]})", 3},
        {R"({"children":[]})", 0},
        {R"({"sessions":[1]})", std::nullopt},
        {R"({"children":{}})", std::nullopt},
        {R"(oops)", std::nullopt},
    };
    for (const auto& [json, count] : lists) {
        SCOPED_TRACE(json);
        EXPECT_EQ(daemonSessionCount(QByteArray(json)), count);
    }
}

TEST(DaemonRecordsTest, DaemonDateFormats) {
    // Built without a time zone, so it is local time, which is how the slash formats are read.
    const QDateTime afternoon(QDate(2024, 1, 2), QTime(15, 4, 5));
    // Day 25 cannot be a month, which fixes the order as month first, and 12:04:05 AM has to
    // become 00:04:05, not noon.
    const QDateTime december(QDate(2024, 12, 25), QTime(0, 4, 5));
    // Locale data may put a narrow no-break space (U+202F) or a no-break space (U+00A0) before AM
    // or PM, so both have to parse like a plain space.
    const QString narrow(QChar(0x202F));
    const QString noBreak(QChar(0x00A0));
    struct Case {
        QString text;
        std::optional<QDateTime> expected;
    };
    // Offsets are subtracted to reach UTC: 15:04:05.250 at +0800 is 07:04:05.250, and at -05:30 it
    // is 20:34:05.250. The offset is accepted with and without a colon. An hour of 13 next to PM
    // is refused rather than read as 24-hour time.
    const Case cases[] = {
        {QStringLiteral("1/2/2024, 3:04:05 PM"), afternoon},
        {QStringLiteral("1/2/2024, 3:04:05") + narrow + QStringLiteral("PM"), afternoon},
        {QStringLiteral("1/2/2024, 3:04:05") + noBreak + QStringLiteral("PM"), afternoon},
        {QStringLiteral("01/02/2024, 3:04:05 pm"), afternoon},
        {QStringLiteral("12/25/2024, 12:04:05 AM"), december},
        {QStringLiteral("1/2/2024, 15:04:05"), afternoon},
        {QStringLiteral("01/02/2024, 15:04:05"), afternoon},
        {QStringLiteral("2024-01-02T15:04:05.000Z"),
         QDateTime(QDate(2024, 1, 2), QTime(15, 4, 5), QTimeZone::utc())},
        {QStringLiteral("2024-01-02T15:04:05.250+0800"),
         QDateTime(QDate(2024, 1, 2), QTime(7, 4, 5, 250), QTimeZone::utc())},
        {QStringLiteral("2024-01-02T15:04:05.250-05:30"),
         QDateTime(QDate(2024, 1, 2), QTime(20, 34, 5, 250), QTimeZone::utc())},
        {QStringLiteral("1/2/2024, 13:04:05 PM"), std::nullopt},
        {QStringLiteral("yesterday"), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const std::optional<QDateTime> parsed = parseDaemonDate(c.text);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->toMSecsSinceEpoch(), c.expected->toMSecsSinceEpoch());
        }
    }
    EXPECT_EQ(parseDaemonDate(std::nullopt), std::nullopt);
}

} // namespace
