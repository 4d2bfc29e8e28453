/*
 * Checks that the monitor calls its handler when the network path flips between usable and
 * unusable, and stays silent on the first report after a start. ScriptedPath supplies the
 * monitor's source and lets a test send reports by hand, while the handlers just count. Calls are
 * queued, so the event loop has to run, through settle(), before a count can be expected to rise.
 */
#include "KivoKit/Sync/NetworkPathMonitor.h"

#include "CoroutineTest.h"
#include "ScriptedPath.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace KivoKit;
using SyncTest::ScriptedPath;

namespace {

// Lets queued handler calls run.
void settle() {
    // Several passes, so that a call queued during one pass still runs in a later one.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

TEST(NetworkPathMonitor, CallsTheHandlerOncePerFlipAfterTheFirstReport) {
    struct Case {
        const char* name;
        std::vector<bool> reports;
        int calls;
    };
    // The expected count is the number of neighbouring reports that differ: true, true, false,
    // false, true changes at the third and the fifth report, so 2.
    const Case cases[] = {
        {"first report is silent", {false}, 0},
        {"repeats are no change", {true, true, true}, 0},
        {"usable, usable, unusable, unusable, usable", {true, true, false, false, true}, 2},
        {"every report flips", {false, true, false, true}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPath path;
        int calls = 0;
        KivoNetworkPathMonitor monitor([&] { ++calls; }, path.factory());
        monitor.start();
        for (const bool usable : c.reports)
            ASSERT_TRUE(path.report(usable));
        settle();
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(NetworkPathMonitor, HandlerRunsOnALaterTurnOfTheEventLoop) {
    ScriptedPath path;
    int calls = 0;
    KivoNetworkPathMonitor monitor([&] { ++calls; }, path.factory());
    monitor.start();
    path.report(true);
    path.report(false);
    EXPECT_EQ(calls, 0); // never inside the source's report
    settle();
    EXPECT_EQ(calls, 1);
}

TEST(NetworkPathMonitor, StopForgetsThePathSoTheNextStartIsSilentAgain) {
    ScriptedPath path;
    int calls = 0;
    KivoNetworkPathMonitor monitor([&] { ++calls; }, path.factory());
    monitor.start();
    path.report(true);
    // Stopping must also drop the last value seen. That was true; if it were kept, the false after
    // the restart would count as a flip.
    monitor.stop();
    EXPECT_FALSE(path.running());
    EXPECT_FALSE(path.report(false)); // the stopped source hears nothing

    monitor.start();
    path.report(false); // first report of the new start, though it differs from the last one seen before
    settle();
    EXPECT_EQ(calls, 0);
    path.report(true);
    settle();
    EXPECT_EQ(calls, 1);
}

TEST(NetworkPathMonitor, SecondStartKeepsTheRunningSource) {
    ScriptedPath path;
    int calls = 0;
    KivoNetworkPathMonitor monitor([&] { ++calls; }, path.factory());
    monitor.start();
    path.report(true);
    monitor.start();
    // A second source would begin with a silent first report, and the flip below would be lost.
    EXPECT_EQ(path.starts(), 1);
    path.report(false); // still the same run: a flip
    settle();
    EXPECT_EQ(calls, 1);
}

TEST(NetworkPathMonitor, ReplacedHandlerTakesTheNextFlip) {
    ScriptedPath path;
    int first = 0;
    int second = 0;
    KivoNetworkPathMonitor monitor([&] { ++first; }, path.factory());
    monitor.start();
    path.report(true);
    path.report(false);
    // Delivers the first flip before the handler is replaced, so that it is counted in `first`.
    settle();
    monitor.setHandler([&] { ++second; });
    path.report(true);
    settle();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(NetworkPathMonitor, AFlipQueuedBeforeTheMonitorIsDestroyedIsDropped) {
    ScriptedPath path;
    int calls = 0;
    {
        // The inner scope destroys the monitor while the call for the true-to-false flip is still
        // queued; no event loop runs in between.
        KivoNetworkPathMonitor monitor([&] { ++calls; }, path.factory());
        monitor.start();
        path.report(true);
        path.report(false);
    }
    settle();
    EXPECT_EQ(calls, 0);
}

// Whatever this machine offers (NetworkManager, GLib's monitor, or nothing), the system source gives its
// first report on its own and none after stop().
TEST(NetworkPathMonitor, SystemSourceReportsTheCurrentPathAndStopsOnRequest) {
    SystemNetworkPathSource source;
    int reports = 0;
    source.start([&](bool) { ++reports; });
    // The first report must not arrive inside start() itself.
    EXPECT_EQ(reports, 0);
    EXPECT_TRUE(VantorTest::spinUntil([&] { return reports >= 1; }, std::chrono::seconds(5)));
    source.stop();
    // Taken after stop(), because the system may have reported more than once by then.
    const int seen = reports;
    settle();
    EXPECT_EQ(reports, seen);
}

} // namespace
