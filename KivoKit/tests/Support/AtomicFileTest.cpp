/*
 * Tests replacing a file as a whole: a write either puts the new content in place with the asked
 * permissions or fails with the old file untouched. The fault hook makes a chosen step fail, and
 * the tests then look at the content, the mode and the directory listing. Each test works in its
 * own temporary directory.
 */
#include "KivoKit/Support/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace KivoKit;

namespace {

// Returns 0 when the path cannot be read, which matches none of the modes expected below.
mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // The mask keeps the permission bits with setuid, setgid and sticky, and removes the file
    // type.
    return info.st_mode & 07777;
}

QByteArray contentOf(const QString& path) {
    QFile file(path);
    // The marker keeps a file that cannot be opened apart from an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class AtomicFileTest : public ::testing::Test {
protected:
    // The hook is static and would affect later tests. TearDown also runs after a failed ASSERT,
    // so it is cleared in that case too.
    void TearDown() override { AtomicFile::setFaultHook({}); }
    QTemporaryDir dir;
};

} // namespace

TEST_F(AtomicFileTest, NewFileAndNewParentsAreOwnerOnly) {
    const mode_t oldMask = ::umask(0); // a permissive umask must not widen the file
    const QString path = dir.filePath(QStringLiteral("a/b/secret.json"));
    QString error;
    // The result is stored first because the umask belongs to the whole process and must be
    // restored before ASSERT_TRUE can leave the test.
    const bool ok = AtomicFile::write(path, "{}", &error);
    ::umask(oldMask);
    ASSERT_TRUE(ok) << error.toStdString();
    EXPECT_EQ(contentOf(path), "{}");
    EXPECT_EQ(modeOf(path), mode_t(0600));
    EXPECT_EQ(modeOf(dir.filePath(QStringLiteral("a"))), mode_t(0700));
    EXPECT_EQ(modeOf(dir.filePath(QStringLiteral("a/b"))), mode_t(0700));

    // Replacing keeps the asked mode even if the old file was wider.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    ASSERT_TRUE(AtomicFile::write(path, "new"));
    EXPECT_EQ(modeOf(path), mode_t(0600));
    EXPECT_EQ(contentOf(path), "new");

    const QString shared = dir.filePath(QStringLiteral("shared.txt"));
    // Owner read and write (0600) plus group read (0040) give 0640.
    ASSERT_TRUE(AtomicFile::write(shared, "x", nullptr, AtomicFile::ownerOnly | QFileDevice::ReadGroup));
    EXPECT_EQ(modeOf(shared), mode_t(0640));
}

TEST_F(AtomicFileTest, FailureAtEachStepLeavesOldContentAndNoTemporaryFile) {
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    ASSERT_TRUE(AtomicFile::write(path, "old"));
    for (const char* failing : {"open", "write", "fsync", "rename"}) {
        SCOPED_TRACE(failing);
        // The hook is asked before a step counts as done: true lets it go on, false makes it fail.
        AtomicFile::setFaultHook(
            [&](const QString& step, const QString&) { return step != QLatin1String(failing); });
        QString error;
        EXPECT_FALSE(AtomicFile::write(path, "new content", &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(contentOf(path), "old");
        // Hidden files are listed as well, so a leftover temporary file with a leading dot would
        // be noticed.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                  QStringList{QStringLiteral("settings.json")});
    }
}

TEST_F(AtomicFileTest, ParentThatIsAFileFailsCleanly) {
    const QString blocker = dir.filePath(QStringLiteral("blocker"));
    ASSERT_TRUE(AtomicFile::write(blocker, "file"));
    QString error;
    // "blocker" is a file, so no folder "sub" can be made below it, and the write fails before any
    // content is placed.
    EXPECT_FALSE(AtomicFile::write(blocker + QStringLiteral("/sub/f"), "x", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(contentOf(blocker), "file");
    // A path naming a folder cannot be replaced by a file either.
    EXPECT_FALSE(AtomicFile::write(dir.path() + QStringLiteral("/"), "x"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("blocker")});
}
