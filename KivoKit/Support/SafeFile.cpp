#include "KivoKit/Support/SafeFile.h"

#include "KivoKit/Support/SecretBytes.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KivoKit {

namespace {

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Closes the descriptor when it goes.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

QString SafeFile::Read::problem() const {
    switch (status) {
    case Status::read:
        return QString();
    case Status::missing:
        return QStringLiteral("it does not exist");
    case Status::notRegular:
        return QStringLiteral("it is not a regular file");
    case Status::tooLarge:
        return QStringLiteral("it is too large");
    case Status::unreadable:
        return QStringLiteral("it cannot be read (%1)").arg(systemError(error));
    }
    return QString();
}

SafeFile::Read SafeFile::read(const QString& path, qint64 maxSize) {
    Read result;
    const QByteArray native = QFile::encodeName(path);
    auto failed = [&](Status status, int error = 0) {
        result.status = status;
        result.error = error;
        wipeSecret(result.bytes); // a part of a credentials file read so far
        return result;
    };

    // Look before opening: opening some devices has effects of its own, and a pipe must not be opened at all.
    struct stat info {};
    if (::stat(native.constData(), &info) != 0)
        return failed(errno == ENOENT || errno == ENOTDIR ? Status::missing : Status::unreadable, errno);
    if (!S_ISREG(info.st_mode))
        return failed(Status::notRegular);

    // The file may have been swapped since: O_NONBLOCK keeps a pipe put there meanwhile from blocking the
    // open, and fstat judges what was actually opened.
    Descriptor file;
    file.fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0)
        return failed(errno == ENOENT ? Status::missing : Status::unreadable, errno);
    if (::fstat(file.fd, &info) != 0)
        return failed(Status::unreadable, errno);
    if (!S_ISREG(info.st_mode))
        return failed(Status::notRegular);
    if (info.st_size > maxSize)
        return failed(Status::tooLarge);

    // The size may still change while we read: room for one byte beyond the limit notices a file that grew.
    result.bytes.resize(qsizetype(std::min<qint64>(info.st_size, maxSize) + 1));
    qsizetype filled = 0;
    for (;;) {
        if (filled == result.bytes.size()) {
            if (filled > maxSize)
                return failed(Status::tooLarge);
            result.bytes.resize(qsizetype(std::min<qint64>(qint64(filled) * 2, maxSize + 1)));
        }
        const ssize_t n = ::read(file.fd, result.bytes.data() + filled, size_t(result.bytes.size() - filled));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failed(Status::unreadable, errno);
        }
        if (n == 0)
            break;
        filled += n;
    }
    result.bytes.truncate(filled);
    result.status = Status::read;
    return result;
}

bool SafeFile::createFolders(const QString& path, QString* error) {
    QString ignored;
    QString& message = error ? *error : ignored;
    const QString clean = QDir::cleanPath(path);
    QString built;
    const QStringList parts = clean.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0)
            built += QLatin1Char('/');
        built += parts[i];
        if (built.isEmpty() || parts[i].isEmpty())
            continue;
        if (::mkdir(QFile::encodeName(built).constData(), 0700) != 0 && errno != EEXIST) {
            message = QStringLiteral("cannot create folder %1: %2").arg(built, systemError(errno));
            return false;
        }
    }
    struct stat info {};
    if (::stat(QFile::encodeName(clean).constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        message = QStringLiteral("not a folder: %1").arg(clean);
        return false;
    }
    return true;
}

int SafeFile::openForAppend(const QString& path, QString* error) {
    QString ignored;
    QString& message = error ? *error : ignored;
    // O_NONBLOCK: a named pipe without a reader fails at once instead of blocking the open.
    const int fd =
        ::open(QFile::encodeName(path).constData(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        message = errno == ELOOP ? QStringLiteral("%1 is a symbolic link").arg(path)
                                 : QStringLiteral("cannot open %1: %2").arg(path, systemError(errno));
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        message = QStringLiteral("%1 is not a regular file").arg(path);
        return -1;
    }
    // Writes to a regular file never block anyway; the flag would only surprise whoever inherits it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

} // namespace KivoKit
