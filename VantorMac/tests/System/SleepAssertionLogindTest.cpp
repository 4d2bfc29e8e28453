/*
 * Runs SleepAssertion with its logind backend against a fake logind that records each request and
 * can grant or refuse it. The tests switch the assertion on and off, then compare the recorded
 * requests with whether the lock behind a read end was dropped.
 */
#include "VantorMac/System/SleepAssertion.h"

#include "VantorMac/tests/Platform/FakeLogind.h"

using VantorMac::SleepAssertion;
using VantorTest::FakeLogind;
using VantorTest::lockDropped;

namespace {

class SleepAssertionLogindTest : public VantorTest::LogindBusTest {};

TEST_F(SleepAssertionLogindTest, HoldsOneSleepInhibitorUntilDropped) {
    SleepAssertion assertion(SleepAssertion::logindBackend(client()));
    ASSERT_TRUE(assertion.setActive(true));
    // Already active, so this succeeds without a second request; the count of one below depends on
    // it.
    EXPECT_TRUE(assertion.setActive(true));

    const auto calls = m_logind.calls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].what, QStringLiteral("sleep"));
    EXPECT_EQ(calls[0].who, QStringLiteral("Vantor"));
    EXPECT_EQ(calls[0].why, QStringLiteral("Vantor daemon is working"));
    EXPECT_EQ(calls[0].mode, QStringLiteral("block"));
    EXPECT_FALSE(lockDropped(m_logind.readEnd(0), 100));

    EXPECT_TRUE(assertion.setActive(false));
    EXPECT_TRUE(lockDropped(m_logind.readEnd(0), 2000));

    // Taken again after a drop, and closed with the object.
    {
        SleepAssertion second(SleepAssertion::logindBackend(client()));
        ASSERT_TRUE(second.setActive(true));
        // The fake counts requests across both assertions, so the second one's lock is at index 1.
        ASSERT_EQ(m_logind.calls().size(), 2);
        EXPECT_FALSE(lockDropped(m_logind.readEnd(1), 100));
    }
    EXPECT_TRUE(lockDropped(m_logind.readEnd(1), 2000));
}

TEST_F(SleepAssertionLogindTest, RefusalLeavesNothingHeldAndIsRetried) {
    SleepAssertion assertion(SleepAssertion::logindBackend(client()));
    m_logind.setMode(FakeLogind::Mode::refuse);
    EXPECT_FALSE(assertion.setActive(true));
    EXPECT_FALSE(assertion.isHeld());
    EXPECT_TRUE(assertion.setActive(false));

    m_logind.setMode(FakeLogind::Mode::grant);
    EXPECT_TRUE(assertion.setActive(true));
    EXPECT_EQ(m_logind.calls().size(), 2);
    EXPECT_TRUE(assertion.setActive(false));
    // Index 0 although two requests were made: the refused one granted no lock, so read ends count
    // grants.
    EXPECT_TRUE(lockDropped(m_logind.readEnd(0), 2000));
}

} // namespace
