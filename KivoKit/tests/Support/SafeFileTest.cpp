/*
 * Tests SafeFile against what can stand at a path: regular files, links, pipes, devices, folders
 * or nothing. Most tests run a table whose rows plant one such thing in a temporary folder, call
 * SafeFile on it and check the outcome. Reading follows a link to a regular file, while opening
 * for appending refuses links. Files and folders that SafeFile creates must give group and others
 * no permissions.
 */
#include "KivoKit/Support/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using KivoKit::SafeFile;
using Status = SafeFile::Status;

namespace {

// The file is flushed and closed when it goes out of scope, so a caller can read it back straight
// away.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that can't be opened gives empty bytes, just like an empty file.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool makeFifo(const QString& path) {
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// Masking a file's permissions with these bits gives 0 exactly when only the owner has access.
QFile::Permissions groupAndOther() {
    return QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
           QFile::ExeOther;
}

// Each test gets its own fixture and so its own folder, which is removed with its contents when
// the test ends. Names can therefore repeat between tests.
class SafeFileTest : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }
    QTemporaryDir dir;
};

// Whatever stands at the path, the read returns at once: a pipe or device is refused, not opened for a
// blocking or endless read.
TEST_F(SafeFileTest, ReadsOnlyRegularFilesWithinTheLimit) {
    const struct {
        const char* name;
        // Puts the row's subject at the given path and returns whether that worked, so a failed
        // setup is not mistaken for a SafeFile result.
        std::function<bool(const QString&)> plant;
        Status status;
        QByteArray bytes;
    } cases[] = {
        {"small file", [](const QString& p) { return writeFile(p, "{\"a\":1}"); }, Status::read, "{\"a\":1}"},
        {"empty file", [](const QString& p) { return writeFile(p, ""); }, Status::read, ""},
        {"exactly the limit", [](const QString& p) { return writeFile(p, QByteArray(64, 'x')); },
         Status::read, QByteArray(64, 'x')},
        {"one byte over",
         [](const QString& p) { return writeFile(p, QByteArray(65, 'x')); },
         Status::tooLarge,
         {}},
        {"nothing", [](const QString&) { return true; }, Status::missing, {}},
        {"dangling link",
         [](const QString& p) { return QFile::link(QStringLiteral("/nonexistent/x"), p); },
         Status::missing,
         {}},
        {"link to a file",
         [this](const QString& p) {
             return writeFile(path("target"), "linked") && QFile::link(path("target"), p);
         },
         Status::read, "linked"},
        {"named pipe", makeFifo, Status::notRegular, {}},
        {"link to /dev/zero",
         [](const QString& p) { return QFile::link(QStringLiteral("/dev/zero"), p); },
         Status::notRegular,
         {}},
        {"folder", [](const QString& p) { return QDir().mkpath(p); }, Status::notRegular, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's name becomes the file name. A slash, as in "link to /dev/zero", would be taken
        // as a folder separator, so it is replaced.
        const QString file =
            dir.filePath(QString::fromUtf8(c.name).replace(QLatin1Char('/'), QLatin1Char('_')));
        ASSERT_TRUE(c.plant(file));
        // The limit is inclusive: the row with 64 bytes is read whole, the one with 65 is tooLarge
        // and returns no bytes, not the first 64.
        const SafeFile::Read read = SafeFile::read(file, 64);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.bytes, c.bytes);
        EXPECT_EQ(read.ok(), c.status == Status::read);
        EXPECT_EQ(read.problem().isEmpty(), c.status == Status::read);
    }
}

TEST_F(SafeFileTest, ReadsFilesWhoseSizeTheSystemDoesNotReport) {
    // /proc files report a size of 0 but have content: the read grows past the reported size.
    const SafeFile::Read read = SafeFile::read(QStringLiteral("/proc/self/status"));
    ASSERT_TRUE(read.ok()) << read.problem().toStdString();
    EXPECT_TRUE(read.bytes.startsWith("Name:"));
    // The limit has to hold for the bytes actually read: a check of the reported size, 0, would
    // let this through.
    EXPECT_EQ(SafeFile::read(QStringLiteral("/proc/self/status"), 8).status, Status::tooLarge);
}

TEST_F(SafeFileTest, OpensForAppendingOnlyARegularFileReachedWithoutALink) {
    const QString target = path("target.log");
    ASSERT_TRUE(writeFile(target, "kept\n"));
    const struct {
        const char* name;
        std::function<bool(const QString&)> plant;
        bool opens;
    } cases[] = {
        {"new file", [](const QString&) { return true; }, true},
        {"existing file",
         [](const QString& p) {
             // Made owner-only here because the permission check after the write covers this row
             // too, and a file fresh from writeFile gets its mode from the umask.
             return writeFile(p, "before\n") &&
                    QFile::setPermissions(p, QFile::ReadOwner | QFile::WriteOwner);
         },
         true},
        {"link", [&](const QString& p) { return QFile::link(target, p); }, false},
        {"named pipe", makeFifo, false},
        {"folder", [](const QString& p) { return QDir().mkpath(p); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file =
            dir.filePath(QString::fromUtf8(c.name).replace(QLatin1Char('/'), QLatin1Char('_')));
        ASSERT_TRUE(c.plant(file));
        // Never opened here when it is a pipe: that would block the test itself.
        const QByteArray before = QFileInfo(file).isFile() ? contents(file) : QByteArray();
        QString error;
        // The caller owns the descriptor and closes it. On refusal it is negative and the error
        // text is filled in.
        const int fd = SafeFile::openForAppend(file, &error);
        EXPECT_EQ(fd >= 0, c.opens) << error.toStdString();
        if (fd < 0) {
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        ASSERT_EQ(::write(fd, "line\n", 5), 5);
        ::close(fd);
        // The old content must still be in front: "before" and then "line" for the existing file,
        // "line" alone for the new one.
        EXPECT_EQ(contents(file), before + "line\n");
        EXPECT_EQ(QFileInfo(file).permissions() & groupAndOther(), 0);
    }
    // The link row pointed here, so unchanged content shows that nothing was written through the
    // link.
    EXPECT_EQ(contents(target), QByteArray("kept\n"));
}

TEST_F(SafeFileTest, CreatesMissingFoldersPrivateAndLeavesExistingOnesAlone) {
    const QString existing = path("existing");
    ASSERT_TRUE(QDir().mkpath(existing));
    // Sets mode 0755 explicitly, whatever the umask. The last permission check needs group and
    // other bits that createFolders could have taken away.
    ASSERT_TRUE(QFile::setPermissions(existing, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                    QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                    QFile::ExeOther));
    const QString nested = existing + QStringLiteral("/kivo/logs");
    // Two levels are missing, kivo and logs. Both must come out private, not just the last one.
    ASSERT_TRUE(SafeFile::createFolders(nested));
    EXPECT_TRUE(QFileInfo(nested).isDir());
    EXPECT_EQ(QFileInfo(existing + QStringLiteral("/kivo")).permissions() & groupAndOther(), 0);
    EXPECT_EQ(QFileInfo(nested).permissions() & groupAndOther(), 0);
    EXPECT_NE(QFileInfo(existing).permissions() & groupAndOther(), 0);

    ASSERT_TRUE(writeFile(path("file"), "x"));
    QString error;
    // A regular file already stands at this path, so no folder can be made there and the call must
    // report why.
    EXPECT_FALSE(SafeFile::createFolders(path("file"), &error));
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
