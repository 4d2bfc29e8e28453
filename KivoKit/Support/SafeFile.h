#pragma once

#include <QByteArray>
#include <QString>

namespace KivoKit {

// Reading and creating files in folders that other programs write too (the Kivo home, the user's
// configuration). Whoever can write there can put a named pipe, a device, a huge file or a symbolic link
// where a small file is expected; none of them may block the caller, exhaust its memory or redirect what it
// writes.
struct SafeFile {
    // What a credentials, settings or state file may weigh.
    static constexpr qint64 defaultMaxSize = 1024 * 1024;

    enum class Status {
        read,       // `bytes` holds the whole file
        missing,    // no such file (a dangling link counts as none)
        notRegular, // a directory, named pipe, socket or device; refused without blocking
        tooLarge,   // more than the allowed size
        unreadable, // could not be opened or read (`error` says why)
    };

    struct Read {
        Status status = Status::missing;
        QByteArray bytes;
        int error = 0; // errno, for `unreadable`

        bool ok() const { return status == Status::read; }
        // Why the file could not be used, for a log line; never the content.
        QString problem() const;
    };

    // The whole file at `path` when it is a regular file of at most `maxSize` bytes. A symbolic link is
    // followed, but only to a regular file. Never blocks on a named pipe or device.
    static Read read(const QString& path, qint64 maxSize = defaultMaxSize);

    // Creates `path` and its missing parents with mode 0700; folders that exist keep their mode. False (and
    // `error`, if given) when a folder cannot be created or `path` is not a folder.
    static bool createFolders(const QString& path, QString* error = nullptr);

    // Opens `path` for appending, creating it with mode 0600: a regular file only, and never through a
    // symbolic link in its last component (so a planted link cannot send the output elsewhere) nor into a
    // named pipe. Returns the descriptor (close-on-exec) or -1 with `error` set.
    static int openForAppend(const QString& path, QString* error = nullptr);
};

} // namespace KivoKit
