// The real probes on this machine: every program, file and bus they touch is the real one (the login shell
// and its start-up files, the agents' CLIs, git). They must finish within their bounds and give full
// snapshots; what they find depends on the machine. Slow where the shell and the CLIs start slowly, so they
// run in their own step (label "machine"), not with the default tests.

#include "VantorMac/System/CommandRunner.h"
#include "VantorMac/System/DependencyProbe.h"
#include "VantorMac/System/LoginItemManager.h"
#include "VantorMac/System/PermissionProbe.h"

#include "tests/support/CoroutineTest.h"

#include <gtest/gtest.h>

using namespace VantorMac;
using VantorTest::runTask;

TEST(PermissionAndDependencyProbesOnThisMachine, FinishWithFullSnapshots) {
    DependencyProbe dependencies(CommandRunner::shared());
    const DependencySnapshot components = runTask(dependencies.snapshot(), std::chrono::seconds(50));
    for (const InstallationState& state :
         {components.kivo, components.codex, components.claude, components.git, components.commandLineTools})
        EXPECT_NE(state.kind(), InstallationState::Kind::checking);
    if (!components.commandLineTools.isAvailable()) {
        EXPECT_EQ(components.git, InstallationState::missing());
    }

    LoginItemManager loginItems;
    const PermissionProbe permissions(CommandRunner::shared(), loginItems);
    const PermissionSnapshot snapshot =
        runTask(PermissionProbe(permissions).snapshot(), std::chrono::seconds(60));
    ASSERT_EQ(snapshot.items.size(), 10);
    EXPECT_EQ(snapshot.requiredCount(), 6);
    EXPECT_EQ(snapshot.items[0].state, PermissionState::granted); // no per-application file consent here
    EXPECT_EQ(snapshot.items[2].state, PermissionState::granted); // no developer-mode gate
    EXPECT_EQ(snapshot.items[8].state, PermissionState::unknown); // local network is never probed
}
