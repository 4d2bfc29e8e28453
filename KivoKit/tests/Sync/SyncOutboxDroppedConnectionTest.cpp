// A batch whose connection the relay drops before answering is one failed attempt: the next one waits the
// outbox's back-off, whether or not the relay had stored the batch.

#include "SyncTestSupport.h"

#include "RelayMessageStore.h"

#include "KivoKit/Support/Clock.h"

#include <gtest/gtest.h>

using namespace KivoKit;
using namespace SyncTest;
using VantorTest::RelayMessageStore;
using VantorTest::runTask;
using VantorTest::spinUntil;
using Fault = RelayMessageStore::Fault;
using namespace std::chrono_literals;

// Both faults go through the same schedule, each with its own harness and relay store, so post and
// message counts start from zero in each round.
TEST(SyncOutboxDroppedConnectionTest, TheBatchIsPostedOnceAndResentOnlyAfterItsBackOff) {
    const QString sessionId = QStringLiteral("s1");
    for (const Fault fault : {Fault::drop, Fault::commitThenDrop}) {
        Harness h;
        const DataKey key{h.account};
        h.serve({keyedSession(sessionId, key)}, {});
        RelayMessageStore store{h.relay};
        store.serve(sessionId);
        const auto clock = std::make_shared<ManualClock>();
        h.coordinator = SyncCoordinator::create(
            KivoAPI(h.account.credentials(h.relay.url()), ApiTest::loopbackSession()),
            h.account.credentials(h.relay.url()), h.transport, h.folder.path(), h.path.factory(), clock);
        h.refresh();
        store.queueFault(fault);

        runTask(h.coordinator->send(QStringLiteral("hello"), sessionId));
        // The pending sleep shows that the failure has been handled and the back-off has begun;
        // advancing the clock before that would not count towards it.
        ASSERT_TRUE(spinUntil([&] { return clock->pendingSleeps() == 1; })) << "no back-off after the drop";
        EXPECT_EQ(store.posts(sessionId), 1);

        clock->advance(999ms);
        // The condition is never true, so this gives a premature resend 50 ms of real time to
        // reach the relay.
        spinUntil([] { return false; }, 50ms);
        EXPECT_EQ(store.posts(sessionId), 1) << "sent again before the first back-off was over";

        // 999 ms + 1 ms completes the first back-off of 1 s.
        clock->advance(1ms);
        ASSERT_TRUE(spinUntil([&] { return h.coordinator->pendingOutboxCount(sessionId) == 0; }));
        EXPECT_EQ(store.posts(sessionId), 2);
        // After commitThenDrop the relay has received the message twice, but it deduplicates by
        // localId, so one copy remains.
        EXPECT_EQ(store.messages(sessionId).size(), 1u);
    }
}
