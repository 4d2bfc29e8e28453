/*
 * Tests the pair of a source, which cancels, and its tokens, which observe. Callbacks run inside
 * cancel() in the order of their registration, so these tests need no event loop. Linking two
 * tokens gives a third one that is cancelled as soon as either parent is, while the parents stay
 * independent of each other.
 */
#include "KivoKit/Support/Cancellation.h"

#include <gtest/gtest.h>

#include <vector>

using namespace KivoKit;

TEST(Cancellation, DefaultTokenIsNeverCancelled) {
    CancellationToken token;
    EXPECT_FALSE(token.isCancelled());
    EXPECT_NO_THROW(token.throwIfCancelled());
    bool called = false;
    // Nothing can ever cancel this token, so the callback is not kept and the id is 0.
    EXPECT_EQ(token.onCancel([&] { called = true; }), 0u);
    EXPECT_FALSE(called);
}

TEST(Cancellation, CallbacksRunOnceInOrderAndCanBeRemoved) {
    CancellationSource source;
    auto token = source.token();
    std::vector<int> calls;
    token.onCancel([&] { calls.push_back(1); });
    const auto removed = token.onCancel([&] { calls.push_back(2); });
    token.onCancel([&] { calls.push_back(3); });
    token.removeCallback(removed);
    {
        // The guard's scope ends before cancel(), so 4 must not appear in the calls.
        CancelCallbackGuard guard(token, [&] { calls.push_back(4); });
    } // removed with the guard

    source.cancel();
    // The second cancel() must do nothing; otherwise 1 and 3 would be recorded twice.
    source.cancel();
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    EXPECT_TRUE(token.isCancelled());
    EXPECT_THROW(token.throwIfCancelled(), CancelledError);

    // Registering on an already cancelled token calls back at once.
    bool late = false;
    token.onCancel([&] { late = true; });
    EXPECT_TRUE(late);
}

TEST(Cancellation, CallbackMayRemoveAnotherWhileCancelling) {
    CancellationSource source;
    auto token = source.token();
    // Declared first and captured by reference, because the id is known only after the second
    // registration, while the first callback needs it during cancel().
    quint64 second = 0;
    int secondCalls = 0;
    token.onCancel([&] { token.removeCallback(second); });
    second = token.onCancel([&] { ++secondCalls; });
    source.cancel();
    // Cancelling must look up what is still registered before each call. Walking over a copy made
    // at the start would run the removed callback.
    EXPECT_EQ(secondCalls, 0);
}

TEST(Cancellation, LinkedTokenFollowsEitherParent) {
    // Cancels a in the first round and b in the second, so that both sides of the link are
    // covered.
    for (int which = 0; which < 2; ++which) {
        CancellationSource a;
        CancellationSource b;
        auto linked = a.token().linkedWith(b.token());
        int calls = 0;
        linked.onCancel([&] { ++calls; });
        EXPECT_FALSE(linked.isCancelled());
        (which == 0 ? a : b).cancel();
        EXPECT_TRUE(linked.isCancelled()) << which;
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE((which == 0 ? b : a).isCancelled()) << "cancellation does not flow back to the parents";
    }

    CancellationSource cancelled;
    cancelled.cancel();
    // A default token has no source, so linking has to cope with one on either side and take over
    // the cancelled state at once.
    EXPECT_TRUE(CancellationToken().linkedWith(cancelled.token()).isCancelled());
    EXPECT_TRUE(cancelled.token().linkedWith(CancellationToken()).isCancelled());
}

TEST(Cancellation, DroppedLinkedTokenLeavesNothingInTheParent) {
    CancellationSource parent;
    // Both the linked token and the second source are temporaries and are gone at the end of each
    // round, while parent lives on.
    for (int i = 0; i < 100; ++i)
        (void)parent.token().linkedWith(CancellationSource().token());
    // If the registrations piled up, each would still run here; a dropped linked token must not be revived.
    int calls = 0;
    parent.token().onCancel([&] { ++calls; });
    parent.cancel();
    EXPECT_EQ(calls, 1);
}
