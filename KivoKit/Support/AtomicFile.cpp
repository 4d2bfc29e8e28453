/*
 * Replaces a file's content in one step: the data goes to a temporary file in the target's own
 * folder, which is then renamed over the target, so a reader finds either the old content or the
 * new, never a partial mix. The order is create, set mode, write, flush, close, rename; a failure
 * up to the rename removes the temporary file and leaves the target as it was. A process-wide hook
 * can refuse a step, which then fails with EIO like a real disk error.
 */
#include "KivoKit/Support/AtomicFile.h"

#include "KivoKit/Support/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KivoKit {

namespace {

AtomicFile::FaultHook& faultHook() {
    static AtomicFile::FaultHook hook;
    return hook;
}

// With no hook set every step is allowed. The hook sees the absolute target path, not the
// temporary one.
bool stepAllowed(const char* step, const QString& path) {
    const auto& hook = faultHook();
    return !hook || hook(QString::fromLatin1(step), path);
}

// Owner read and write give 0600. Flags outside the table, such as ReadUser, add nothing.
mode_t modeFor(QFileDevice::Permissions permissions) {
    mode_t mode = 0;
    const std::pair<QFileDevice::Permission, mode_t> bits[] = {
        {QFileDevice::ReadOwner, S_IRUSR},  {QFileDevice::WriteOwner, S_IWUSR},
        {QFileDevice::ExeOwner, S_IXUSR},   {QFileDevice::ReadGroup, S_IRGRP},
        {QFileDevice::WriteGroup, S_IWGRP}, {QFileDevice::ExeGroup, S_IXGRP},
        {QFileDevice::ReadOther, S_IROTH},  {QFileDevice::WriteOther, S_IWOTH},
        {QFileDevice::ExeOther, S_IXOTH},
    };
    for (const auto& [permission, bit] : bits)
        if (permissions.testFlag(permission))
            mode |= bit;
    return mode;
}

QString systemError(const char* what, const QString& path, int error) {
    return QStringLiteral("%1 %2: %3")
        .arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(error)));
}

// write() may take fewer bytes than asked: if 4 of 10 are taken, p moves on by 4 and the loop goes
// round for the other 6. Empty data succeeds without a call.
bool writeAll(int fd, const QByteArray& data) {
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

QString temporaryName(const QString& dir, const QString& fileName) {
    // The number is padded to eight hex digits, so 255 for b.json in /a gives
    // /a/.b.json.tmp-000000ff.
    return QStringLiteral("%1/.%2.tmp-%3")
        .arg(dir, fileName)
        .arg(randombytes_uniform(0x7fffffff), 8, 16, QLatin1Char('0'));
}

} // namespace

void AtomicFile::setFaultHook(FaultHook hook) {
    faultHook() = std::move(hook);
}

bool AtomicFile::write(const QString& path, const QByteArray& data, QString* error,
                       QFileDevice::Permissions permissions, Durability durability) {
    QString ignored;
    QString& message = error ? *error : ignored;
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    const QString target = info.absoluteFilePath();
    // A path ending in a slash has no file name.
    if (info.fileName().isEmpty()) {
        message = QStringLiteral("no file name in %1").arg(path);
        return false;
    }
    if (!SafeFile::createFolders(dir, &message))
        return false;
    // Must come before temporaryName() draws a random number. Repeated calls are harmless:
    // libsodium returns 1 once it is initialised.
    if (sodium_init() < 0) {
        message = QStringLiteral("random source unavailable");
        return false;
    }

    const mode_t mode = modeFor(permissions);
    QString temp;
    int fd = -1;
    if (!stepAllowed("open", target)) {
        message = systemError("cannot create a temporary file for", target, EIO);
        return false;
    }
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = temporaryName(dir, info.fileName());
        // O_EXCL makes an existing file or symlink of that name fail with EEXIST, which is the one
        // error worth trying another name for.
        fd = ::open(QFile::encodeName(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        message = systemError("cannot create a temporary file for", target, errno);
        return false;
    }
    const QByteArray nativeTemp = QFile::encodeName(temp);
    // Callers pass errno by value, so close() and unlink() here can't overwrite the error that
    // gets reported.
    auto fail = [&](const char* what, int err) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(nativeTemp.constData());
        message = systemError(what, target, err);
        return false;
    };

    // The umask may have taken bits away; the file gets exactly the asked mode (it was never wider).
    if (::fchmod(fd, mode) != 0)
        return fail("cannot set the mode of", errno);
    if (!stepAllowed("write", target))
        return fail("cannot write", EIO);
    if (!writeAll(fd, data))
        return fail("cannot write", errno);
    if (!stepAllowed("fsync", target))
        return fail("cannot flush", EIO);
    // The data has to reach the disk before the rename does, or a crash could leave the target's
    // name on incomplete content.
    if (durability == Durability::synced && ::fsync(fd) != 0)
        return fail("cannot flush", errno);
    const int closeResult = ::close(fd);
    // Cleared before the result is checked, so that fail() doesn't close the same descriptor
    // twice.
    fd = -1;
    if (closeResult != 0)
        return fail("cannot close", errno);
    if (!stepAllowed("rename", target))
        return fail("cannot replace", EIO);
    if (::rename(nativeTemp.constData(), QFile::encodeName(target).constData()) != 0)
        return fail("cannot replace", errno);

    if (durability == Durability::unsynced)
        return true;
    // Make the rename itself durable. Some file systems cannot sync a folder; the new content is in place
    // either way, so this is best effort.
    const int dirFd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace KivoKit
