#include "KivoKit/Support/Wakeup.h"

#include "CoroutineTest.h"

#include <QCoroTask>
#include <QProcess>

#include <string>
#include <vector>

using namespace KivoKit;
using namespace std::chrono_literals;
using VantorTest::spinUntil;

namespace {

// Waits on `wake` `times` times, noting its name after each resumption.
QCoro::Task<void> waitOn(std::shared_ptr<WakeSignal> wake, std::string name, int times,
                         std::vector<std::string>* log) {
    for (int i = 0; i < times; ++i) {
        co_await wake->wait();
        wake->reset();
        log->push_back(name);
    }
}

} // namespace

// What the end of the application relies on: queued resumptions run on demand, in the order they were
// queued, and the event loop's own delivery of one that already ran resumes nothing, even when the coroutine
// waits on the same signal again.
TEST(Wakeup, QueuedResumptionsRunOnDemandInOrderAndOnlyOnce) {
    std::vector<std::string> log;
    auto first = WakeSignal::create();
    auto second = WakeSignal::create();
    auto a = waitOn(first, "first", 2, &log);
    auto b = waitOn(second, "second", 1, &log);
    second->signal();
    first->signal();
    EXPECT_TRUE(log.empty()) << "resumed inside signal()";

    EXPECT_EQ(WakeSignal::resumeQueued(), 2);
    EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
    EXPECT_TRUE(b.isReady());
    EXPECT_FALSE(a.isReady()); // waits on `first` again

    // The posted deliveries of both come now and must not resume the second wait.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(log.size(), 2u);
    EXPECT_FALSE(a.isReady());

    first->signal();
    ASSERT_TRUE(spinUntil([&] { return a.isReady(); }, 5s));
    EXPECT_EQ(log, (std::vector<std::string>{"second", "first", "first"}));
    EXPECT_EQ(WakeSignal::resumeQueued(), 0);
}

// A program leaves coroutines whose wake-up is queued (an owner that cancelled its loop when it went, a
// cancelled sleep, the waiter of a gate that went, a chain where each resumption queues the next) and lets
// its application object go without running the event loop again: their frames are freed, not leaked. Under
// the leak checker the child also fails by itself should anything of it leak.
class QueuedResumptionAtExit : public ::testing::TestWithParam<const char*> {};

TEST_P(QueuedResumptionAtExit, FreesTheWaitingFrames) {
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral(QUEUED_RESUMPTION_CHILD), {QString::fromLatin1(GetParam())});
    ASSERT_TRUE(child.waitForFinished(60000)) << "the child did not end";
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("frames left 0")) << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, QueuedResumptionAtExit, ::testing::Values("owner", "sleep", "gate", "chain"));
