/*
 * Exercises the two ends that SyncSnapshotStream::make() returns, a stream to read and a feed to
 * push into. The readAll coroutine drains the stream into a Reader owned by the test, while the
 * test pushes, finishes, cancels or destroys from outside. Each test then hands the task to
 * runTask before it checks how the reading ended, by a normal end or by a cancelled wait.
 */
#include "KivoKit/Sync/SyncSnapshotStream.h"

#include "CoroutineTest.h"

#include <gtest/gtest.h>

using namespace KivoKit;
using VantorTest::runTask;
using VantorTest::spinUntil;

namespace {

SyncSnapshot refreshing(bool value) {
    SyncSnapshot snapshot;
    snapshot.isRefreshing = value;
    return snapshot;
}

// Reads until the end, recording what it got; `done` is set when the stream ends or the wait throws.
struct Reader {
    std::vector<SyncSnapshot> got;
    bool ended = false;
    bool cancelled = false;
};

// Takes raw pointers, so the Reader must outlive the task. The stream may die during a wait,
// because the loop leaves on an empty result without touching it again.
QCoro::Task<void> readAll(SyncSnapshotStream* stream, CancellationToken token, Reader* reader) {
    try {
        for (;;) {
            std::optional<SyncSnapshot> snapshot = co_await stream->next(token);
            if (!snapshot)
                break;
            reader->got.push_back(std::move(*snapshot));
        }
        reader->ended = true;
    } catch (const CancelledError&) {
        reader->cancelled = true;
    }
}

TEST(SyncSnapshotStream, DeliversInOrderThenEndsAfterWhatWasBuffered) {
    auto [stream, feed] = SyncSnapshotStream::make();
    feed.push(refreshing(true));
    feed.push(refreshing(false));
    Reader reader;
    auto reading = readAll(&stream, {}, &reader);
    // Both snapshots must arrive before finish() is called, which shows that delivery does not
    // depend on the end.
    ASSERT_TRUE(spinUntil([&] { return reader.got.size() == 2; }));
    EXPECT_FALSE(reader.ended);
    feed.push(refreshing(true));
    feed.finish();
    feed.push(refreshing(false)); // after the end: dropped
    runTask(std::move(reading));
    ASSERT_EQ(reader.got.size(), 3u);
    EXPECT_TRUE(reader.got[0].isRefreshing);
    EXPECT_FALSE(reader.got[1].isRefreshing);
    EXPECT_TRUE(reader.got[2].isRefreshing);
    EXPECT_TRUE(reader.ended);
    EXPECT_TRUE(stream.isFinished());
}

TEST(SyncSnapshotStream, ACancelledWaitThrows) {
    auto [stream, feed] = SyncSnapshotStream::make();
    CancellationSource cancel;
    Reader reader;
    auto reading = readAll(&stream, cancel.token(), &reader);
    cancel.cancel();
    runTask(std::move(reading));
    EXPECT_TRUE(reader.cancelled);
    feed.push(refreshing(true)); // the stream itself is still usable
    EXPECT_TRUE(stream.tryNext().has_value());
}

TEST(SyncSnapshotStream, DroppingTheStreamEndsAWaitAndDetachesTheFeed) {
    auto [made, feed] = SyncSnapshotStream::make();
    // Held by pointer so that the test can destroy the stream while the reading task still exists.
    auto stream = std::make_unique<SyncSnapshotStream>(std::move(made));
    Reader reader;
    auto reading = readAll(stream.get(), {}, &reader);
    EXPECT_FALSE(feed.isDetached());
    stream.reset();
    EXPECT_TRUE(feed.isDetached());
    runTask(std::move(reading));
    EXPECT_TRUE(reader.ended);
    EXPECT_TRUE(reader.got.empty());
}

} // namespace
