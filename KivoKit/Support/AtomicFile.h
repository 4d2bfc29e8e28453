#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <functional>

namespace KivoKit {

// Writes whole files so that a reader sees either the old or the new content, never a part: a temporary file
// in the same folder (created with the final permissions, 0600 by default), write, fsync, rename, fsync of
// the folder. Missing parent folders are created with 0700.
struct AtomicFile {
    static constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

    // Whether the new content must have reached the disk when write() returns (fsync of file and folder).
    // Without it the replacement is still atomic, but a crash right after may lose it (or leave an empty
    // file on some file systems): fit for a log rewritten often, not for data that must survive.
    enum class Durability { synced, unsynced };

    // Returns false and sets `error` (if given) on failure; the target is then unchanged and no temporary
    // file is left behind.
    static bool write(const QString& path, const QByteArray& data, QString* error = nullptr,
                      QFileDevice::Permissions permissions = ownerOnly,
                      Durability durability = Durability::synced);

    // Test seam: called before each step ("open", "write", "fsync", "rename"); returning false fails that
    // step. Not thread-safe; set only from tests.
    using FaultHook = std::function<bool(const QString& step, const QString& path)>;
    static void setFaultHook(FaultHook hook);
};

} // namespace KivoKit
