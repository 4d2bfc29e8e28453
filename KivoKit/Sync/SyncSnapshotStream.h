#pragma once

// One subscriber's stream of SyncSnapshot values. The coordinator feeds it from its own thread; the
// subscriber reads it on the thread that asked for it, so that a user interface on another thread than the
// coordinator can follow the engine. Unbounded: every published snapshot stays buffered until it is read.

#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Sync/SyncRecords.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <utility>

class QObject;

namespace KivoKit {

namespace detail {
struct SnapshotStreamState;
}

// The producer end. Thread-safe.
class SyncSnapshotFeed {
public:
    // Dropped once the reader has gone or the feed has finished.
    void push(const SyncSnapshot& snapshot) const;
    // The reader sees the end after it has read what is buffered.
    void finish() const;
    // The reader dropped its end; the feed can be forgotten.
    bool isDetached() const;

private:
    friend class SyncSnapshotStream;
    explicit SyncSnapshotFeed(std::shared_ptr<detail::SnapshotStreamState> state)
        : m_state(std::move(state)) {}
    std::shared_ptr<detail::SnapshotStreamState> m_state;
};

// The reader end.
class SyncSnapshotStream {
public:
    SyncSnapshotStream(); // fed by nothing: finished at once
    SyncSnapshotStream(SyncSnapshotStream&& other) noexcept;
    SyncSnapshotStream& operator=(SyncSnapshotStream&& other) noexcept;
    // Dropping the stream unsubscribes it. Destroy it on the thread that made it.
    ~SyncSnapshotStream();

    // A stream read on the calling thread, and the feed that fills it.
    static std::pair<SyncSnapshotStream, SyncSnapshotFeed> make();

    // The next snapshot; none once the feed finished and every snapshot sent before was read. Use on the
    // thread that made the stream (it resumes through that thread's event loop). Throws CancelledError when
    // `token` is cancelled while it waits.
    QCoro::Task<std::optional<SyncSnapshot>> next(CancellationToken token = {});
    // The next buffered snapshot without waiting.
    std::optional<SyncSnapshot> tryNext();
    // True once nothing can come any more.
    bool isFinished() const;

private:
    void release();

    std::shared_ptr<detail::SnapshotStreamState> m_state;
    QObject* m_context = nullptr; // lives on the stream's thread; resumptions are posted to it
};

} // namespace KivoKit
