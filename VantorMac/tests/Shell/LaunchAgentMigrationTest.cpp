/*
 * Checks the removal of a legacy launch agent against a fake runner and a temporary home, so
 * neither launchctl nor the real home's files are touched. Each case sets up the path, queues exit
 * codes, then compares the returned flag, the commands run and what is left on disk.
 */
#include "VantorMac/App/LaunchAgentMigration.h"

#include "VantorMac/tests/App/ModelTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace VantorMac;

enum class Legacy { absent, file, undeletable };

struct Case {
    const char* name;
    Legacy legacy;
    std::optional<int> bootoutExit; // none: nothing may run
    bool unloadRuns;
    // Both the expected return value and, where a command runs, whether the path is gone
    // afterwards.
    bool removed;
};

TEST(LaunchAgentMigration, RemovesTheLegacyAgentOnlyWhenItsFileExists) {
    const Case cases[] = {
        {"no legacy file", Legacy::absent, std::nullopt, false, false},
        {"bootout succeeds", Legacy::file, 0, false, true},
        {"bootout fails", Legacy::file, 1, true, true},
        // Where launchctl does not exist (Linux) the runs fail to start; the file still goes.
        {"launchctl missing", Legacy::file, -1, true, true},
        // A path that cannot be deleted as a file: reported as not migrated, so the next start tries again.
        {"deletion fails", Legacy::undeletable, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        const QString plist =
            home.filePath(QStringLiteral("Library/LaunchAgents/dev.vantor.kivo-daemon.plist"));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(plist).path()));
        if (c.legacy == Legacy::file) {
            // Closed at the end of this block, so the content is on disk before the removal
            // starts.
            QFile file(plist);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("<plist/>");
        } else if (c.legacy == Legacy::undeletable) {
            // Makes the plist path itself a directory with a child, which a plain file removal
            // can't delete.
            ASSERT_TRUE(QDir().mkpath(plist + QStringLiteral("/inner")));
        }

        ModelTest::FakeRunner runner;
        if (c.bootoutExit)
            runner.outcomes.push_back({*c.bootoutExit, {}, {}, false});
        // The answer for unload, a failure too: in "bootout fails" both commands exit with 1 and
        // the file must still go.
        runner.outcomes.push_back({1, {}, {}, false});

        EXPECT_EQ(LaunchAgentMigration::removeLegacyDaemon(runner, plist), c.removed);

        if (!c.bootoutExit) {
            EXPECT_TRUE(runner.calls.empty());
            // The last check would fail here: `removed` is false, yet no file exists.
            continue;
        }
        ASSERT_GE(runner.calls.size(), 1u);
        EXPECT_EQ(runner.calls[0].executable, QStringLiteral("/bin/launchctl"));
        // For user id 501 the target is gui/501/dev.vantor.kivo-daemon; unload takes the plist's
        // path instead.
        EXPECT_EQ(runner.calls[0].arguments,
                  (QStringList{QStringLiteral("bootout"),
                               QStringLiteral("gui/%1/dev.vantor.kivo-daemon").arg(::getuid())}));
        if (c.unloadRuns) {
            // Fatal, since calls[1] is read next.
            ASSERT_EQ(runner.calls.size(), 2u);
            EXPECT_EQ(runner.calls[1].arguments, (QStringList{QStringLiteral("unload"), plist}));
        } else {
            EXPECT_EQ(runner.calls.size(), 1u);
        }
        EXPECT_EQ(QFileInfo::exists(plist), !c.removed);
    }
}

TEST(LaunchAgentMigration, LegacyPathIsUnderTheHomeFolder) {
    EXPECT_EQ(LaunchAgentMigration::legacyPlistPath(),
              QDir::homePath() + QStringLiteral("/Library/LaunchAgents/dev.vantor.kivo-daemon.plist"));
}

} // namespace
