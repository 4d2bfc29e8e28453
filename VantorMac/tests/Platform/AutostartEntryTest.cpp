/*
 * Runs the autostart entry against real desktop files in a temporary folder, then its Exec parsing
 * and its folder lookup on their own. In the fixture tests the state lives on disk: a test plants
 * or registers a file, asks for the status, and reads the file back. The user's file is looked at
 * before the system one, which decides whether unregistering deletes a file or writes a hidden
 * one. The last tests need no fixture; the one on the XDG variables changes the environment of the
 * whole process and puts it back.
 */
#include "VantorMac/Platform/AutostartEntry.h"

#include "KivoKit/Support/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using VantorMac::AutostartEntry;
using VantorMac::AutostartStatus;

namespace {

// Creates the parent folders too, so callers can write to places that do not exist yet. A failed
// assertion in here only leaves this helper; the calling test carries on.
void writeFile(const QString& path, const QByteArray& data) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The data reaches the disk when `file` is destroyed on return, so a caller can read the path
    // straight afterwards.
    file.write(data);
}

// A file that is missing or cannot be opened reads as empty, just like an empty one; whoever must
// tell them apart has to check existence separately.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A temporary config home and system config folder, and an installed binary whose path needs every kind of
// quoting a desktop file has.
class AutostartEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // On disk the folder is named my "odd" $dir`%u\x: a space, quotes, a dollar sign, a
        // backtick, a percent sign that would read as the field code %u, and a backslash.
        m_program = m_dir.filePath(QStringLiteral("opt/my \"odd\" $dir`%u\\x/Vantor App"));
        writeFile(m_program, "#!/bin/sh\n");
        QFile(m_program).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner);
        // Neither folder is created here, so the first registration also has to make the config
        // home and its autostart folder.
        m_locations.configHome = m_dir.filePath(QStringLiteral("config"));
        m_locations.configDirs = {m_dir.filePath(QStringLiteral("xdg"))};
    }
    // The hook is static and outlives the test. Clearing it here covers a test that stops at a
    // fatal assertion while its hook is still set, which would otherwise make writes in later
    // tests fail.
    void TearDown() override { KivoKit::AtomicFile::setFaultHook({}); }

    // Each call builds a new object on the same paths, so what a later one reports has to come
    // from the files.
    AutostartEntry entry() const {
        return AutostartEntry(QStringLiteral("dev.vantor.app"), m_program, m_locations);
    }
    QString userPath() const {
        return m_locations.configHome + QStringLiteral("/autostart/dev.vantor.app.desktop");
    }
    QString systemPath() const {
        return m_locations.configDirs.front() + QStringLiteral("/autostart/dev.vantor.app.desktop");
    }
    // `extra` follows the Exec line and so still belongs to the [Desktop Entry] group, unless it
    // opens a group of its own.
    QByteArray entryFor(const QString& program, const QByteArray& extra = {}) const {
        return "[Desktop Entry]\nType=Application\nName=Vantor\nExec=" +
               AutostartEntry::execValue(program).toUtf8() + "\n" + extra;
    }

    QTemporaryDir m_dir;
    QString m_program;
    AutostartEntry::Locations m_locations;
};

TEST_F(AutostartEntryTest, RegisterAndUnregisterMoveBetweenStates) {
    AutostartEntry e = entry();
    EXPECT_EQ(e.status(), AutostartStatus::notRegistered);
    EXPECT_EQ(e.unregisterApplication(), std::nullopt); // nothing to remove is not an error

    ASSERT_EQ(e.registerApplication(), std::nullopt);
    EXPECT_EQ(e.status(), AutostartStatus::enabled);
    EXPECT_EQ(e.userEntryPath(), userPath());
    // Autostart entries are not secret; 0644 as the desktop's own entries.
    struct stat info {};
    // The mask drops the file type but keeps the set-id and sticky bits, so the comparison covers
    // every permission bit.
    ASSERT_EQ(::stat(QFile::encodeName(userPath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    // QDir::Hidden makes names with a leading dot count as well, which a temporary file could
    // have.
    EXPECT_EQ(
        QDir(m_locations.configHome + QStringLiteral("/autostart")).entryList(QDir::Files | QDir::Hidden),
        QStringList{QStringLiteral("dev.vantor.app.desktop")}); // no temporary file left behind
    EXPECT_EQ(e.registerApplication(), std::nullopt);           // registering twice keeps it enabled
    EXPECT_EQ(e.status(), AutostartStatus::enabled);

    // With no system entry behind it, the user's file is simply deleted; no hidden entry is
    // needed.
    ASSERT_EQ(e.unregisterApplication(), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(userPath()));
    EXPECT_EQ(e.status(), AutostartStatus::notRegistered);
}

// Two layers of escaping add up. A quote in the path becomes \" by Exec quoting and \\" in the
// file; the single backslash becomes two and then four. The percent sign is doubled to %%, so that
// %u is not taken for a field code.
TEST_F(AutostartEntryTest, WrittenEntryIsAStandardDesktopFile) {
    ASSERT_EQ(entry().registerApplication(), std::nullopt);
    const QByteArray text = readFile(userPath());
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    // Quoting of the Exec key, then the file's own escaping of each backslash.
    EXPECT_TRUE(text.contains(("\nExec=\"" + m_dir.path().toUtf8() +
                               "/opt/my \\\\\"odd\\\\\" \\\\$dir\\\\`%%u\\\\\\\\x/Vantor App\"\n")))
        << text.toStdString();
    EXPECT_FALSE(text.contains("Hidden=true"));
}

TEST_F(AutostartEntryTest, StatusOfEntriesFoundOnDisk) {
    // This program exists, so the notFound expected for it comes from being a different program,
    // not a missing one.
    const QString other = m_dir.filePath(QStringLiteral("bin/other"));
    writeFile(other, "#!/bin/sh\n");
    struct Case {
        const char* name;
        QByteArray contents;
        AutostartStatus expected;
    };
    // Three ways of not being enabled are kept apart: switched off is notRegistered, starting
    // something else is notFound, and a file that cannot be understood is unknown. The oversized
    // case is a valid entry followed by 102400 '#' bytes, so only its size can spoil it. A key
    // counts only in its own group, hence Hidden below [Desktop Action x] changes nothing.
    const Case cases[] = {
        {"ours", entryFor(m_program), AutostartStatus::enabled},
        {"ours with CRLF and comments", "# mine\r\n" + entryFor(m_program).replace("\n", "\r\n"),
         AutostartStatus::enabled},
        {"Hidden=true", entryFor(m_program, "Hidden=true\n"), AutostartStatus::notRegistered},
        {"GNOME switch off", entryFor(m_program, "X-GNOME-Autostart-enabled=false\n"),
         AutostartStatus::notRegistered},
        {"Hidden=false", entryFor(m_program, "Hidden=false\n"), AutostartStatus::enabled},
        {"another program", entryFor(other), AutostartStatus::notFound},
        {"program that no longer exists", entryFor(m_dir.filePath(QStringLiteral("gone/Vantor"))),
         AutostartStatus::notFound},
        {"Hidden in another group only", entryFor(m_program, "[Desktop Action x]\nHidden=true\n"),
         AutostartStatus::enabled},
        {"no Desktop Entry group", "[Something]\nExec=x\n", AutostartStatus::unknown},
        {"not an application", entryFor(m_program).replace("Type=Application", "Type=Link"),
         AutostartStatus::unknown},
        {"no Exec", "[Desktop Entry]\nType=Application\n", AutostartStatus::unknown},
        {"unterminated quote", "[Desktop Entry]\nExec=\"/usr/bin/x\n", AutostartStatus::unknown},
        {"invalid UTF-8", entryFor(m_program, "Name=\xff\xfe\n"), AutostartStatus::unknown},
        {"too large", entryFor(m_program, QByteArray(100 * 1024, '#')), AutostartStatus::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the file of the case before. No system entry exists in this test, so this
        // file alone decides the status.
        writeFile(userPath(), c.contents);
        EXPECT_EQ(entry().status(), c.expected);
    }
}

TEST_F(AutostartEntryTest, UserEntryShadowsSystemEntry) {
    writeFile(systemPath(), entryFor(m_program));
    AutostartEntry e = entry();
    EXPECT_EQ(e.status(), AutostartStatus::enabled); // installed system-wide, nothing of the user's

    // Removing nothing would leave the system entry in force: unregistering writes a hidden entry instead.
    ASSERT_EQ(e.unregisterApplication(), std::nullopt);
    // The newlines on both sides make this match a whole line, not part of another key or value.
    EXPECT_TRUE(readFile(userPath()).contains("\nHidden=true\n"));
    EXPECT_EQ(e.status(), AutostartStatus::notRegistered);
    EXPECT_EQ(readFile(systemPath()), entryFor(m_program)); // never touched

    // Registering has to lift the hidden entry written above, or it would go on shadowing the
    // system one.
    ASSERT_EQ(e.registerApplication(), std::nullopt);
    EXPECT_EQ(e.status(), AutostartStatus::enabled);
    EXPECT_FALSE(readFile(userPath()).contains("Hidden"));

    // A broken user entry decides too; the system one behind it does not count.
    writeFile(userPath(), "garbage");
    EXPECT_EQ(e.status(), AutostartStatus::unknown);
}

TEST_F(AutostartEntryTest, FailuresAreReportedAndLeaveTheEntryAlone) {
    AutostartEntry e = entry();
    ASSERT_EQ(e.registerApplication(), std::nullopt);
    const QByteArray before = readFile(userPath());

    // A failed rename: the old entry stays as it was.
    KivoKit::AtomicFile::setFaultHook([](const QString& step, const QString&) { return step != "rename"; });
    // With a system entry present, unregistering has to write a hidden entry, and so gets to the
    // rename that the hook fails; without it the user's file would just be deleted. writeFile uses
    // QFile directly, so the hook does not affect this line.
    writeFile(systemPath(), entryFor(m_program));
    const auto hideError = e.unregisterApplication();
    ASSERT_TRUE(hideError.has_value());
    EXPECT_FALSE(hideError->isEmpty());
    EXPECT_EQ(readFile(userPath()), before);
    // From here on the failures come from the file system itself. Without the system entry,
    // unregistering deletes again instead of writing.
    KivoKit::AtomicFile::setFaultHook({});
    QFile::remove(systemPath());

    // The entry's path is a folder: it can be neither removed nor replaced.
    QFile::remove(userPath());
    ASSERT_TRUE(QDir().mkpath(userPath()));
    const auto removeError = e.unregisterApplication();
    ASSERT_TRUE(removeError.has_value());
    EXPECT_TRUE(removeError->contains(userPath()));
    EXPECT_TRUE(e.registerApplication().has_value());
    // Something is at the path but cannot be read as an entry, which is not the same as having
    // none.
    EXPECT_EQ(e.status(), AutostartStatus::unknown);

    // The autostart folder is a file (root ignores permissions, so no chmod here).
    QDir(m_locations.configHome).removeRecursively();
    // writeFile makes the config home anew and puts a plain file where the autostart folder
    // belongs.
    writeFile(m_locations.configHome + QStringLiteral("/autostart"), "not a folder");
    EXPECT_TRUE(e.registerApplication().has_value());
    // Nothing can exist below a plain file, so the entry counts as absent, unlike the folder at
    // the entry's own path above.
    EXPECT_EQ(e.status(), AutostartStatus::notRegistered);
}

TEST(AutostartExec, QuotedProgramsReadBackUnchanged) {
    const QString programs[] = {
        QStringLiteral("/usr/bin/vantor"),      QStringLiteral("/opt/Vantor App/bin/vantor"),
        QStringLiteral("/a\"b/`c`/$HOME/x"),    QStringLiteral("/back\\slash/100%/%f"),
        QStringLiteral("/tab\there/new\nline"), QStringLiteral("/中文/路径"),
    };
    for (const QString& program : programs) {
        SCOPED_TRACE(program.toStdString());
        const QString value = AutostartEntry::execValue(program);
        // A desktop file has one key per line, so a raw newline from the path would cut the value
        // short.
        EXPECT_FALSE(value.contains(u'\n'));
        EXPECT_EQ(AutostartEntry::execProgram(value), program);
    }
    // Pins the written form itself: the round trip above would also pass if writing and reading
    // shared the same mistake.
    EXPECT_EQ(AutostartEntry::execValue(QStringLiteral("/a b/c")), QStringLiteral("\"/a b/c\""));
}

// Leading spaces are skipped, arguments dropped and %% read as one percent sign. In the escaped
// form, the file's escaping is undone first, turning \\" into \", and the quoting next, leaving a
// plain quote. A closing quote must be followed by a separator or the end, and an empty program
// counts as none.
TEST(AutostartExec, ProgramOfHandWrittenExecValues) {
    const std::pair<const char*, std::optional<QString>> cases[] = {
        {"/usr/bin/vantor", QStringLiteral("/usr/bin/vantor")},
        {"  /usr/bin/vantor --hidden %U", QStringLiteral("/usr/bin/vantor")},
        {"\"/opt/Vantor App/vantor\" --flag", QStringLiteral("/opt/Vantor App/vantor")},
        {"\"/a\\\\\"b\"", QStringLiteral("/a\"b")}, // the escaped form
        {"\"/a\\\"b\"", QStringLiteral("/a\"b")},   // a common hand-written form
        {"/opt/100%%/vantor", QStringLiteral("/opt/100%/vantor")},
        {"\"/unterminated", std::nullopt},
        {"\"/a\"glued", std::nullopt},
        {"   ", std::nullopt},
        {"\"\"", std::nullopt},
    };
    for (const auto& [raw, expected] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(AutostartEntry::execProgram(QString::fromUtf8(raw)), expected);
    }
}

TEST(AutostartLocations, FollowTheXdgVariables) {
    const QByteArray savedHome = qgetenv("XDG_CONFIG_HOME");
    const QByteArray savedDirs = qgetenv("XDG_CONFIG_DIRS");
    // qgetenv returns an empty array for an unset variable as well as for an empty one, so these
    // flags are needed to restore the right one of the two.
    const bool hadHome = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    const bool hadDirs = qEnvironmentVariableIsSet("XDG_CONFIG_DIRS");
    struct Case {
        const char* home; // nullptr: unset
        const char* dirs;
        QString expectedHome;
        QStringList expectedDirs;
    };
    const QString fallbackHome = QDir::homePath() + QStringLiteral("/.config");
    // A trailing slash is dropped, and relative or empty parts are ignored: "rel:/c::" leaves only
    // /c. A variable that is empty, or a home that is relative, gives the same default as an unset
    // one.
    const Case cases[] = {
        {nullptr, nullptr, fallbackHome, {QStringLiteral("/etc/xdg")}},
        {"/tmp/cfg/", "/a:/b/", QStringLiteral("/tmp/cfg"), {QStringLiteral("/a"), QStringLiteral("/b")}},
        {"relative/cfg", "rel:/c::", fallbackHome, {QStringLiteral("/c")}},
        {"", "", fallbackHome, {QStringLiteral("/etc/xdg")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home ? c.home : "(unset)");
        // Both variables are set or unset on every pass, so nothing carries over from the case
        // before.
        c.home ? qputenv("XDG_CONFIG_HOME", c.home) : qunsetenv("XDG_CONFIG_HOME");
        c.dirs ? qputenv("XDG_CONFIG_DIRS", c.dirs) : qunsetenv("XDG_CONFIG_DIRS");
        const auto locations = AutostartEntry::Locations::fromEnvironment();
        EXPECT_EQ(locations.configHome, c.expectedHome);
        EXPECT_EQ(locations.configDirs, c.expectedDirs);
    }
    // The loop above has only non-fatal checks, so a failing case still gets here and later tests
    // see the environment they started with.
    hadHome ? qputenv("XDG_CONFIG_HOME", savedHome) : qunsetenv("XDG_CONFIG_HOME");
    hadDirs ? qputenv("XDG_CONFIG_DIRS", savedDirs) : qunsetenv("XDG_CONFIG_DIRS");
}

} // namespace
