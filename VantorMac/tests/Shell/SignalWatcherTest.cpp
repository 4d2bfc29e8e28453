/*
 * Raises real signals in the test process and checks that a watcher passes them on through the
 * event loop, that a second watcher is refused while the first lives, and that the earlier handler
 * is back once both are gone.
 */
#include "VantorMac/App/SignalWatcher.h"

#include "tests/support/CoroutineTest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

namespace {

using VantorMac::SignalWatcher;

// The handlers only write into a pipe; the Qt signal arrives later, on the event loop.
TEST(SignalWatcher, DeliversTerminateAndInterruptThroughTheEventLoop) {
    SignalWatcher watcher;
    // Fatal, since SIGTERM raised without a handler would by default end the whole test process.
    ASSERT_TRUE(watcher.isValid());
    std::vector<int> received;
    QObject::connect(&watcher, &SignalWatcher::signalReceived,
                     [&](int number) { received.push_back(number); });

    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    // raise() returns only after the handler has run, so an entry here could not have come through
    // the event loop.
    EXPECT_TRUE(received.empty()) << "delivered inside the handler";
    ASSERT_TRUE(VantorTest::spinUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));
}

TEST(SignalWatcher, OneAtATimeAndHandlersRestoredWhenGone) {
    struct sigaction before = {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
    {
        SignalWatcher first({SIGTERM});
        EXPECT_TRUE(first.isValid());
        SignalWatcher second({SIGTERM});
        EXPECT_FALSE(second.isValid());
    }
    // Read after the block, when both watchers, the refused one first, have been destroyed.
    struct sigaction after = {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);

    // A new watcher works after the old one went.
    SignalWatcher again({SIGTERM});
    EXPECT_TRUE(again.isValid());
    bool received = false;
    QObject::connect(&again, &SignalWatcher::signalReceived, [&](int) { received = true; });
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(VantorTest::spinUntil([&] { return received; }));
}

} // namespace
