/*
 * Tests SleepAssertion's own bookkeeping without a real system service. Each test switches an
 * assertion on and off over a fake backend, which writes counters into a shared block, and then
 * reads that block to see which calls got through.
 */
#include "VantorMac/System/SleepAssertion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using VantorMac::SleepAssertion;

namespace {

// Counts what reaches the system and checks that calls never overlap or stack up.
class FakeBackend final : public SleepAssertion::Backend {
public:
    // Held by shared_ptr because the assertion owns the backend: the counters must still be
    // readable once both are destroyed.
    struct Shared {
        std::atomic<int> creates{0};
        std::atomic<int> releases{0};
        std::atomic<int> held{0};
        std::atomic<int> maxHeld{0};
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::atomic<bool> failCreate{false};
        std::atomic<bool> failRelease{false};
        std::atomic<int> lastHandle{-1};
        // Not atomic, so it relies on backend calls running one at a time.
        QString lastName;
    };
    explicit FakeBackend(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    int create(const QString& name) override {
        Enter enter(*m_shared);
        // Counted before the failure check, so a refused attempt counts too: one failure and one
        // success give 2.
        ++m_shared->creates;
        m_shared->lastName = name;
        if (m_shared->failCreate)
            return -1;
        const int held = ++m_shared->held;
        m_shared->maxHeld = std::max(m_shared->maxHeld.load(), held);
        // Each lock gets its own number, 101 for the first create and 102 for the second, so
        // release() can tell a stale handle from the current one.
        m_shared->lastHandle = 100 + m_shared->creates;
        return m_shared->lastHandle;
    }
    bool release(int handle) override {
        Enter enter(*m_shared);
        ++m_shared->releases;
        EXPECT_EQ(handle, m_shared->lastHandle.load());
        // The lock counts as gone even when failRelease makes the call report failure.
        --m_shared->held;
        return !m_shared->failRelease;
    }

private:
    // Marks a backend call as running for its scope. A second call entering meanwhile raises
    // inside to 2 and sets overlapped, which stays set for the test to read at the end.
    struct Enter {
        explicit Enter(Shared& s) : shared(s) {
            if (++shared.inside > 1)
                shared.overlapped = true;
        }
        ~Enter() { --shared.inside; }
        Shared& shared;
    };
    std::shared_ptr<Shared> m_shared;
};

struct Fixture {
    // Must be declared before assertion, whose initializer copies this pointer into the backend.
    std::shared_ptr<FakeBackend::Shared> shared = std::make_shared<FakeBackend::Shared>();
    SleepAssertion assertion{std::make_unique<FakeBackend>(shared)};
};

TEST(SleepAssertion, HoldsAtMostOneLockAndDropsIdempotently) {
    Fixture f;
    EXPECT_TRUE(f.assertion.setActive(false)); // nothing held: no system call
    EXPECT_EQ(f.shared->releases, 0);

    EXPECT_TRUE(f.assertion.setActive(true));
    EXPECT_TRUE(f.assertion.setActive(true));
    EXPECT_EQ(f.shared->creates, 1);
    EXPECT_EQ(f.shared->lastName, QStringLiteral("Vantor daemon is working"));
    EXPECT_TRUE(f.assertion.isHeld());

    EXPECT_TRUE(f.assertion.setActive(false));
    EXPECT_TRUE(f.assertion.setActive(false));
    EXPECT_EQ(f.shared->releases, 1);
    EXPECT_FALSE(f.assertion.isHeld());
}

TEST(SleepAssertion, FailedCreateIsRetriedNextTime) {
    Fixture f;
    f.shared->failCreate = true;
    EXPECT_FALSE(f.assertion.setActive(true));
    EXPECT_FALSE(f.assertion.isHeld());
    EXPECT_TRUE(f.assertion.setActive(false)); // nothing was held
    EXPECT_EQ(f.shared->releases, 0);

    f.shared->failCreate = false;
    EXPECT_TRUE(f.assertion.setActive(true));
    EXPECT_EQ(f.shared->creates, 2);
}

TEST(SleepAssertion, FailedReleaseForgetsTheLock) {
    Fixture f;
    ASSERT_TRUE(f.assertion.setActive(true));
    f.shared->failRelease = true;
    EXPECT_FALSE(f.assertion.setActive(false));
    EXPECT_FALSE(f.assertion.isHeld());
    EXPECT_TRUE(f.assertion.setActive(false)); // no second release of the same lock
    EXPECT_EQ(f.shared->releases, 1);
    EXPECT_TRUE(f.assertion.setActive(true)); // and a new one can be taken
    EXPECT_EQ(f.shared->creates, 2);
}

TEST(SleepAssertion, DestroyingItClosesAHeldLock) {
    auto shared = std::make_shared<FakeBackend::Shared>();
    {
        SleepAssertion assertion(std::make_unique<FakeBackend>(shared));
        ASSERT_TRUE(assertion.setActive(true));
    }
    EXPECT_EQ(shared->releases, 1);
    EXPECT_EQ(shared->held, 0);
}

TEST(SleepAssertion, CallsFromManyThreadsNeverStackLocks) {
    Fixture f;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&f, t] {
            // Two of three calls activate, and t shifts the pattern: thread 0 drops at i = 0, 3,
            // 6, thread 1 at i = 2, 5, 8. Takes and drops from different threads thus mix.
            for (int i = 0; i < 500; ++i)
                f.assertion.setActive((i + t) % 3 != 0);
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Which call came last depends on scheduling, so a lock may still be held; dropping it lets
    // creates and releases balance.
    f.assertion.setActive(false);
    EXPECT_FALSE(f.shared->overlapped);
    EXPECT_EQ(f.shared->maxHeld, 1);
    EXPECT_EQ(f.shared->held, 0);
    EXPECT_EQ(f.shared->creates, f.shared->releases);
}

} // namespace
