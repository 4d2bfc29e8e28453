/*
 * Checks the diagnostics log from the outside: what its scrubbing removes, what it keeps in memory
 * and on disk, and how its text report reads. The redaction tests call the static scrubbers on
 * plain strings, while the DiagnosticsLog tests record events into a log backed by a file in a
 * temporary folder. An event is scrubbed as it is recorded, kept in a list of at most 200, and may
 * reach the JSON file later, so tests call flush() or end the log's scope before they read that
 * file. The last test steers the default file location through environment variables.
 */
#include "KivoKit/Diagnostics/KivoDiagnostics.h"

#include "KivoKit/HTTP/URLError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>
#include <sys/stat.h>
#include <thread>

using namespace KivoKit;

namespace {

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A failed ASSERT leaves this helper but not the calling test, and it needs the helper to
    // return void. The bytes are written out by the time the function returns, because the QFile
    // closes as it goes out of scope.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The mask drops the file type, so a private regular file gives 0600. A failed stat gives 0, which
// matches none of the modes expected here.
unsigned modeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0u;
}

KivoDiagnosticEvent eventAt(std::int64_t msSince1970, const QString& kind) {
    KivoDiagnosticEvent event;
    event.id = QUuid::createUuid();
    event.timestamp = QDateTime::fromMSecsSinceEpoch(msSince1970, Qt::UTC);
    event.kind = kind;
    return event;
}

// Restores an environment variable when the test ends.
struct EnvGuard {
    QByteArray name;
    QByteArray old;
    // qgetenv returns an empty array both for an unset variable and for one set to nothing; this
    // flag tells the two apart when restoring.
    bool had;
    explicit EnvGuard(const char* n) : name(n), old(qgetenv(n)), had(qEnvironmentVariableIsSet(n)) {}
    ~EnvGuard() { had ? qputenv(name, old) : qunsetenv(name); }
};

} // namespace

TEST(DiagnosticsRedaction, PathsLoseQueryAndLongHexSegments) {
    // The rows bracket the rule: 15 hex digits stay, while runs of 16, 17 and 32 are replaced as a
    // whole by one <id>, in either letter case. User info, host, port, query and fragment are gone
    // from the results.
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/v3/sessions/0123456789abcdef0123456789abcdef/messages?limit=100",
         "/v3/sessions/<id>/messages"},
        {"https://h/v1/machines/0123456789abcde", "/v1/machines/0123456789abcde"}, // 15 digits stay
        {"https://h/0123456789abcdefXYZ", "/<id>XYZ"}, // no boundary after the run
        {"https://h/a/0123456789ABCDEF0/b#frag", "/a/<id>/b"},
        {"https://h/v1/kv/a%20b%2Fc", "/v1/kv/a b/c"}, // percent-decoded
        {"https://user:pw@h:8080/x?token=abc", "/x"},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(KivoDiagnostics::redactedPath(QUrl(QString::fromUtf8(url))), QString::fromUtf8(expected))
            << url;
}

TEST(DiagnosticsRedaction, ReasonsLoseBearerTokensAndSecretValues) {
    // A comma ends a Bearer token, and an ampersand or white space ends a key's value; what
    // follows is kept. Unlike the Bearer keyword, key names match in upper, lower or mixed case
    // and keep their own spelling in the output.
    const std::pair<const char*, const char*> cases[] = {
        {"Authorization: Bearer abc.def, then more", "Authorization: Bearer <redacted>, then more"},
        {"Bearer \t  tok", "Bearer <redacted>"},
        {"bearer abc", "bearer abc"}, // the keyword is case-sensitive
        {"GET /x?Token=s3cr3t&x=1", "GET /x?Token=<redacted>&x=1"},
        {"secret=abc def", "secret=<redacted> def"},
        {"api_key=1&accessToken=2", "api_key=<redacted>&accessToken=<redacted>"},
        {"KEY=v\u3000rest", "KEY=<redacted>\u3000rest"}, // Unicode white space ends a value
        {"Bearer\u00a0tok", "Bearer <redacted>"},
        {"nothing to hide", "nothing to hide"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(KivoDiagnostics::redactedReason(QString::fromUtf8(input)), QString::fromUtf8(expected))
            << input;
}

// A lone surrogate anywhere in the text once made the patterns match nothing, so the token went through.
TEST(DiagnosticsRedaction, ALoneSurrogateDoesNotShieldASecret) {
    for (const char16_t lone : {u'\xD83D', u'\xDC68'}) {
        // The text is put together from UTF-16 pieces because fromUtf8 cannot produce a lone
        // surrogate.
        const QString text =
            QStringLiteral("Bearer abc token=s3cr3t ") + QChar(lone) + QStringLiteral(" end");
        EXPECT_EQ(KivoDiagnostics::redactedReason(text),
                  QStringLiteral("Bearer <redacted> token=<redacted> \uFFFD end"));
    }
    // A valid pair is kept as it is.
    const QString pair = QString::fromUtf8("token=x \U0001F468");
    EXPECT_EQ(KivoDiagnostics::redactedReason(pair), QString::fromUtf8("token=<redacted> \U0001F468"));
}

TEST(DiagnosticsRedaction, ReasonsAreCutAtFiveHundredCharacters) {
    EXPECT_EQ(KivoDiagnostics::redactedReason(QString(600, QLatin1Char('a'))),
              QString(500, QLatin1Char('a')));
    // A family emoji is one character of eleven UTF-16 units: the cut counts characters, not units or bytes.
    const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
    QString many;
    for (int i = 0; i < 501; ++i)
        many += family;
    const QString cut = KivoDiagnostics::redactedReason(many);
    // Four emoji of two units plus three joiners make 11 units, so 500 characters are 5500 units.
    // Counting units would have kept 45 families and a part of another.
    EXPECT_EQ(cut.size(), 500 * family.size());
    EXPECT_TRUE(many.startsWith(cut));
    // Scrubbing comes first: the redacted text is what is cut.
    const QString longToken = QStringLiteral("token=") + QString(700, QLatin1Char('x'));
    EXPECT_EQ(KivoDiagnostics::redactedReason(longToken), QStringLiteral("token=<redacted>"));
}

// Qt's finder reports a boundary inside every surrogate pair of a text holding a Myanmar letter; a cut there
// left a lone high surrogate, which a second scrub turned into U+FFFD.
TEST(DiagnosticsRedaction, TheCutNeverSplitsACodePoint) {
    QString text = QString::fromUtf8("\u100D");
    for (int i = 0; i < 600; ++i)
        text += QString::fromUtf8("\U0001F468");
    const QString cut = KivoDiagnostics::redactedReason(text);
    // The Myanmar letter is one unit and takes the first of the 500 places, leaving 499 emoji of
    // two units: 999 units in all.
    EXPECT_EQ(cut.size(), 1 + 499 * 2);
    EXPECT_TRUE(cut.back().isLowSurrogate());
    EXPECT_EQ(KivoDiagnostics::redactedReason(cut), cut);
}

// GoogleTest builds a new fixture for each test, so each starts with an empty folder of its own.
// That folder outlives the logs declared in the test body and is still there when their
// destructors write.
class DiagnosticsLog : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("Vantor/diagnostics.json")); }
};

// record() runs the reason rules over the path, not the URL rules: the 20 hex digits stay, and the
// query stays with just its token value replaced. A caller that has a URL gets the stricter path
// through recordHTTP().
TEST_F(DiagnosticsLog, RecordScrubsPathAndReasonWithTheReasonRules) {
    KivoDiagnostics log(path());
    KivoDiagnosticEvent event = eventAt(0, QStringLiteral("http"));
    event.path = QStringLiteral("/v1/0123456789abcdef0123?token=abc");
    event.rawReason = QStringLiteral("Bearer xyz failed");
    const KivoDiagnosticEvent stored = log.record(event);
    EXPECT_EQ(stored.path, QStringLiteral("/v1/0123456789abcdef0123?token=<redacted>"));
    EXPECT_EQ(stored.rawReason, QStringLiteral("Bearer <redacted> failed"));
    ASSERT_EQ(log.events().size(), 1u);
    EXPECT_EQ(log.events()[0], stored);
}

TEST_F(DiagnosticsLog, KeepsTheNewestTwoHundredInMemoryAndFile) {
    KivoDiagnostics log(path());
    // 201 records are one too many: step0 falls out and step1 becomes the oldest.
    for (int i = 0; i < 201; ++i)
        log.recordRealtime(QStringLiteral("step%1").arg(i));
    const auto events = log.events();
    ASSERT_EQ(events.size(), 200u);
    EXPECT_EQ(events.front().kind, QStringLiteral("realtime.step1"));
    EXPECT_EQ(events.back().kind, QStringLiteral("realtime.step200"));
    log.flush();
    const nlohmann::json file = nlohmann::json::parse(readFile(path()).toStdString());
    ASSERT_EQ(file.size(), 200u);
    EXPECT_EQ(file.back()["kind"], "realtime.step200");
    EXPECT_EQ(modeOf(path()), 0600u);

    KivoDiagnostics reloaded(path());
    EXPECT_EQ(reloaded.events(), events);
}

TEST_F(DiagnosticsLog, FileFormUsesThe2001EpochAndUpperCaseIds) {
    KivoDiagnostics log(path());
    // 978307200000 ms after 1970 is 2001-01-01T00:00:00Z. An event 1500 ms later is therefore
    // stored as 1.5 seconds.
    KivoDiagnosticEvent event = eventAt(978307200000LL + 1500, QStringLiteral("pairing.auth.started"));
    event.id = QUuid::fromString(QStringLiteral("0a1b2c3d-4e5f-6a7b-8c9d-aabbccddeeff"));
    log.record(event);
    log.flush();
    const nlohmann::json file = nlohmann::json::parse(readFile(path()).toStdString());
    // Comparing parsed JSON ignores spacing and key order but not extra keys, so fields without a
    // value must be left out, not written as null.
    EXPECT_EQ(file, nlohmann::json::parse(R"([{"id":"0A1B2C3D-4E5F-6A7B-8C9D-AABBCCDDEEFF","timestamp":1.5,
                                               "kind":"pairing.auth.started"}])"));
}

TEST_F(DiagnosticsLog, LoadingTakesTheLastTwoHundredAndDropsABadFileWhole) {
    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 250; ++i)
        many.push_back({{"id", QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString()},
                        {"timestamp", 100.25 + i},
                        {"kind", "http"},
                        {"statusCode", i},
                        {"method", nullptr}});
    writeFile(path(), QByteArray::fromStdString(many.dump()));
    const auto loaded = KivoDiagnostics(path()).events();
    ASSERT_EQ(loaded.size(), 200u);
    EXPECT_EQ(loaded.front().statusCode, 50);
    EXPECT_FALSE(loaded.front().method.has_value());
    // The first entry kept is number 250 - 200 = 50. Its time is 100.25 + 50 = 150.25 s, or 150250
    // ms after the 2001 epoch.
    EXPECT_EQ(loaded.front().timestamp, QDateTime::fromMSecsSinceEpoch(978307200000LL + 150250, Qt::UTC));

    // In order: text that is no JSON, a JSON value that is no array, a good entry followed by one
    // without id and time, an id that is no UUID, and a time given as a string. The third shows
    // that one bad entry costs the good ones too.
    const QByteArray bad[] = {
        "not json",
        "{}",
        R"([{"id":"0A1B2C3D-4E5F-6A7B-8C9D-AABBCCDDEEFF","timestamp":1,"kind":"http"},{"kind":"http"}])",
        R"([{"id":"nope","timestamp":1,"kind":"http"}])",
        R"([{"id":"0A1B2C3D-4E5F-6A7B-8C9D-AABBCCDDEEFF","timestamp":"1","kind":"http"}])",
    };
    for (const QByteArray& bytes : bad) {
        writeFile(path(), bytes);
        EXPECT_TRUE(KivoDiagnostics(path()).events().empty()) << bytes.constData();
    }
}

TEST_F(DiagnosticsLog, HttpEventsCarryCodeDomainReasonAndRoundedDuration) {
    KivoDiagnostics log(path());
    const QUrl url(QStringLiteral("https://h/v1/kv/x?secret=1"));
    const URLError timeout(URLError::timedOut);
    const std::runtime_error other("Bearer abc broke");

    // 0.2346 s is 234.6 ms and rounds up to 235; the next call's 0.2344 s is 234.4 ms and rounds
    // down to 234.
    const auto withUrlError = log.recordHTTP(QStringLiteral("GET"), url, std::nullopt, &timeout, 0.2346);
    EXPECT_EQ(withUrlError.errorCode, -1001);
    EXPECT_EQ(withUrlError.errorDomain, QStringLiteral("NSURLErrorDomain"));
    EXPECT_TRUE(withUrlError.rawReason.has_value());
    EXPECT_EQ(withUrlError.durationMilliseconds, 235);
    EXPECT_EQ(withUrlError.path, QStringLiteral("/v1/kv/x"));

    const auto withOther = log.recordHTTP(QStringLiteral("POST"), url, std::nullopt, &other, 0.2344);
    EXPECT_FALSE(withOther.errorCode.has_value());
    EXPECT_FALSE(withOther.errorDomain.has_value());
    EXPECT_EQ(withOther.rawReason, QStringLiteral("Bearer <redacted> broke"));
    EXPECT_EQ(withOther.durationMilliseconds, 234);

    const auto plain = log.recordHTTP(QStringLiteral("GET"), url, 200, nullptr, 0.0005);
    EXPECT_EQ(plain.statusCode, 200);
    EXPECT_FALSE(plain.errorCode || plain.errorDomain || plain.rawReason);
    EXPECT_EQ(plain.durationMilliseconds, 1); // half away from zero
    // format() leaves out the duration, though this event has one of 1 ms; the lines of text()
    // append it.
    EXPECT_EQ(KivoDiagnostics::format(plain), QStringLiteral("http GET /v1/kv/x status=200"));
}

TEST_F(DiagnosticsLog, TextReportHasHeaderAndTheLastFiftyEvents) {
    KivoDiagnostics log(path());
    EXPECT_EQ(log.text(), QStringLiteral("Vantor 连接诊断\n服务器: 未配置\n网络: 未知"));

    KivoDiagnosticEvent event = eventAt(1738310709000LL, QStringLiteral("http"));
    event.method = QStringLiteral("GET");
    event.path = QStringLiteral("/v2/sessions");
    event.statusCode = 500;
    event.errorCode = -1;
    event.rawReason = QStringLiteral("boom");
    event.durationMilliseconds = 12;
    log.record(event);
    log.setServerURL(QUrl(QStringLiteral("https://relay.example/api")));
    const KivoNetworkPathSnapshot network{QStringLiteral("satisfied"), QStringLiteral("wifi"), false, true};
    EXPECT_EQ(
        log.text(std::nullopt, network),
        QStringLiteral("Vantor 连接诊断\n服务器: https://relay.example/api\n"
                       "网络: satisfied, wifi, expensive=false, constrained=true\n"
                       "2025-01-31T08:05:09Z http GET /v2/sessions status=500 code=-1 reason=boom 12ms"));
    EXPECT_TRUE(
        log.text(QUrl(QStringLiteral("http://other"))).contains(QStringLiteral("服务器: http://other\n")));

    for (int i = 0; i < 60; ++i)
        log.record(eventAt(1738310709000LL, QStringLiteral("realtime.n%1").arg(i)));
    const QStringList lines = log.text().split(QLatin1Char('\n'));
    // The log now holds 61 events, and the report takes the last 50, n10 to n59. With three header
    // lines that makes 53, and lines[3] is the first event.
    ASSERT_EQ(lines.size(), 53);
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral("realtime.n10")));
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("realtime.n59")));
}

TEST_F(DiagnosticsLog, ClearLeavesAnEmptyArray) {
    KivoDiagnostics log(path());
    log.recordPairing(QStringLiteral("auth.started"));
    log.clear();
    EXPECT_TRUE(log.events().empty());
    log.flush();
    // The cleared log is written out as an empty array; the file is neither deleted nor left with
    // its old event.
    EXPECT_EQ(readFile(path()), "[]");
}

TEST_F(DiagnosticsLog, ConcurrentRecordersLeaveOneConsistentFile) {
    KivoDiagnostics log(path());
    std::vector<std::thread> threads;
    // Four threads with 60 records each make 240, so 40 are dropped along the way. t is captured
    // by value because the loop changes it, and log by reference because it outlives the joined
    // threads.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 60; ++i)
                log.recordRealtime(QStringLiteral("t%1").arg(t), QStringLiteral("token=%1").arg(i));
        });
    for (auto& thread : threads)
        thread.join();
    const auto events = log.events();
    EXPECT_EQ(events.size(), 200u);
    for (const auto& event : events)
        EXPECT_EQ(event.rawReason, QStringLiteral("token=<redacted>"));
    log.flush();
    EXPECT_EQ(KivoDiagnostics(path()).events(), events);
}

TEST_F(DiagnosticsLog, TheEndOfTheLogWritesWhatIsStillPending) {
    std::vector<KivoDiagnosticEvent> recorded;
    {
        // The inner scope ends the log without a flush(), so its destructor has to write the file
        // before the next log reads it.
        KivoDiagnostics log(path());
        for (int i = 0; i < 30; ++i)
            log.recordRealtime(QStringLiteral("step%1").arg(i));
        recorded = log.events();
    }
    EXPECT_EQ(KivoDiagnostics(path()).events(), recorded);
}

TEST(DiagnosticsLocation, FallsBackToPrivateFoldersWhenTheDataFolderIsUnusable) {
    // The guards stand before the first qputenv so that they save the original values. TMPDIR is
    // set below to a folder that is removed at the end, so restoring it matters to later tests in
    // the same process.
    EnvGuard dataHome("XDG_DATA_HOME"), runtime("XDG_RUNTIME_DIR"), tmp("TMPDIR");
    QTemporaryDir dir;
    const QString blocker = dir.filePath(QStringLiteral("file"));
    writeFile(blocker, "x");
    // A path below a regular file cannot be created even by root, so the fallback does not depend
    // on who runs the test.
    qputenv("XDG_DATA_HOME", QFile::encodeName(blocker + QStringLiteral("/data"))); // below a file: unusable

    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
    EXPECT_EQ(KivoDiagnostics::defaultFilePath(), dir.path() + QStringLiteral("/Vantor/diagnostics.json"));

    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(dir.path()));
    // This call also creates the per-user folder, which the mode check below relies on.
    const QString fallback = KivoDiagnostics::defaultFilePath();
    const QString own = dir.path() + QStringLiteral("/vantor-%1").arg(::getuid());
    EXPECT_EQ(fallback, own + QStringLiteral("/Vantor/diagnostics.json"));
    EXPECT_EQ(modeOf(own), 0700u);

    // A folder of that name that others can enter is not ours to use: no file rather than a shared one.
    ::chmod(QFile::encodeName(own).constData(), 0777);
    EXPECT_TRUE(KivoDiagnostics::defaultFilePath().isEmpty());
    // Braces are needed, because QString() in these parentheses would make the line declare a
    // function. With an empty path the log still keeps its events in memory.
    KivoDiagnostics log(QString{});
    EXPECT_NO_THROW(log.recordRealtime(QStringLiteral("x")));
    EXPECT_EQ(log.events().size(), 1u);
}
