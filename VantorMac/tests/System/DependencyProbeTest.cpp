/*
 * Checks how DependencyProbe turns installed programs into installation states, without starting a
 * real program. A locator says which programs exist, and a FakeRunner gives prepared outcomes and
 * records each run with its environment, order and overlap. Package files are real ones in
 * temporary folders, because the kivo version is read from there first and its version command is
 * only the fallback. The snapshot tests join the parts: the toolchain is checked first, and its
 * result decides whether git is checked at all.
 */
#include "DependencyTestFakes.h"

#include "VantorMac/State/SemanticVersion.h"
#include "VantorMac/System/DependencyProbe.h"
#include "tests/support/CoroutineTest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace VantorMac;
using namespace VantorTest;

namespace {

const QStringList toolchain = {QStringLiteral("cc"), QStringLiteral("make")};

// Missing parent folders are created, and Truncate drops old contents, so a path can be written
// again. The file is closed on return, so the probe reads it complete. A failed ASSERT leaves only
// this function, not the test that called it.
void writeFile(const QString& path, const QByteArray& contents) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(contents);
}

// Name and version are pasted in without escaping, so they must not contain quotes or backslashes.
QByteArray package(const char* name, const char* version) {
    return QByteArray("{\"name\": \"") + name + "\", \"version\": \"" + version + "\"}";
}

// A runner whose toolchain, git and agent checks all succeed; tests change single answers.
FakeRunner healthyRunner() {
    FakeRunner runner;
    runner.answers = {
        {"cc --version", exits(0, "cc (Debian 12.2.0-14) 12.2.0\nCopyright (C) 2022\n")},
        {"git --version", exits(0, "git version 2.39.5\n")},
        {"kivo --version", exits(0, "1.2.5\n")},
        {"codex --version", exits(0, "codex-cli 0.46.0\n")},
        {"codex login status", exits(0)},
        {"claude --version", exits(0, "2.0.14 (Claude Code)\n")},
        {"claude auth status", exits(0)},
    };
    return runner;
}

// gcc is left out, so a locator built from this list offers cc as the only compiler.
const QStringList everything = {"cc", "make", "git", "kivo", "codex", "claude"};

} // namespace

TEST(FirstSemanticVersion, FindsTheFirstDottedTripleOfAsciiDigits) {
    const struct {
        const char* text;
        std::optional<QString> expected;
    } cases[] = {
        {"1.2.5", "1.2.5"},
        {"kivo version 1.10.0 (build 4.5.6)", "1.10.0"},
        {"v2.0.14-beta.1", "2.0.14"},
        {"x1.2.3y", "1.2.3"},
        {"1.2.3.4", "1.2.3"},
        {"12.3.x then 4.5.6", "4.5.6"},
        {"1..2.3 1.2. 7.8.9", "7.8.9"},
        {"v1.2.", std::nullopt},
        {"1.2", std::nullopt},
        {"version 1.2 only", std::nullopt},
        {"", std::nullopt},
        {"\u0661.\u0662.\u0665", std::nullopt}, // Arabic-Indic digits are not a version number
    };
    for (const auto& c : cases) {
        EXPECT_EQ(firstSemanticVersion(QString::fromUtf8(c.text)), c.expected) << c.text;
    }
}

class PackageVersionTest : public ::testing::Test {
protected:
    // A new folder for each test, removed along with the fixture, so package files of one test
    // can't answer for another.
    QTemporaryDir root;
    QString path(const QString& relative) const { return root.filePath(relative); }
};

TEST_F(PackageVersionTest, FollowsTheLinkIntoTheInstalledPackage) {
    // The npm layout: bin/kivo links to lib/node_modules/kivo/dist/cli.js.
    writeFile(path("lib/node_modules/kivo/package.json"), package("kivo", "1.2.5"));
    writeFile(path("lib/node_modules/kivo/dist/cli.js"), "#!/usr/bin/env node\n");
    // Creating a link doesn't create its folder, so bin has to exist first.
    QDir().mkpath(path("bin"));
    ASSERT_TRUE(QFile::link(path("lib/node_modules/kivo/dist/cli.js"), path("bin/kivo")));

    // The link must be resolved before the walk begins. From its target the walk looks in dist and
    // then in kivo, where package.json lies; starting from bin it would never enter lib.
    EXPECT_EQ(DependencyProbe::installedPackageVersion(path("bin/kivo"), "kivo"), QString("1.2.5"));
}

TEST_F(PackageVersionTest, WalksAtMostFourFoldersAndSkipsOtherPackages) {
    const QString executable = path("a/b/c/d/kivo");
    writeFile(executable, "");
    // The walk starts in a/b/c/d and climbs through a/b/c and a/b to a, which makes four folders.
    // A file with the right name but without a version string gives no version: the number 125 is
    // not converted.
    const struct {
        const char* packagePath;
        QByteArray contents;
        std::optional<QString> expected;
    } cases[] = {
        {"a/b/c/d/package.json", package("kivo", "1.2.6"), "1.2.6"}, // the executable's own folder
        {"a/package.json", package("kivo", "1.2.4"), "1.2.4"},       // third ancestor: the last one examined
        {"package.json", package("kivo", "1.2.5"), std::nullopt},    // fourth ancestor: never read
        {"a/b/package.json", "{\"name\": \"kivo\"}", std::nullopt},  // matching package without a version
        {"a/b/package.json", "{\"name\": \"kivo\", \"version\": 125}", std::nullopt},
    };
    for (const auto& c : cases) {
        writeFile(path(c.packagePath), c.contents);
        EXPECT_EQ(DependencyProbe::installedPackageVersion(executable, "kivo"), c.expected) << c.packagePath;
        // Removed at once, or this file could answer for the next case from a nearer folder.
        QFile::remove(path(c.packagePath));
    }

    // Another package's file, a broken file and an array stand in the way: the walk goes on past them.
    writeFile(path("a/b/c/d/package.json"), package("kivo-helper", "9.9.9"));
    writeFile(path("a/b/c/package.json"), "{not json");
    writeFile(path("a/b/package.json"), "[\"kivo\"]");
    writeFile(path("a/package.json"), package("kivo", "1.2.5"));
    EXPECT_EQ(DependencyProbe::installedPackageVersion(executable, "kivo"), QString("1.2.5"));
    // The executable itself need not exist: the walk then goes by the path as given, through the
    // same four folders.
    EXPECT_EQ(DependencyProbe::installedPackageVersion(path("a/b/c/d/missing"), "kivo"), QString("1.2.5"));
}

TEST(DependencyProbeKivo, VersionFromPackageFileOrVersionCommand) {
    // Among these versions only 1.2.5 counts as available: 1.2.4 is too old, and the newer 1.2.6
    // and 1.10.0 ask for a change just the same. Where a package file is present the command is
    // set to fail, so the version can't have come from it. Output of a failed or timed-out command
    // is ignored, even if it holds a fitting version.
    const struct {
        const char* name;
        std::optional<QByteArray> packageVersion; // none: no package file
        CommandOutcome versionOutcome;
        InstallationState expected;
    } cases[] = {
        {"package 1.2.5", "1.2.5", exits(1), InstallationState::available("1.2.5")},
        {"package 1.2.6", "1.2.6", exits(1), InstallationState::upgradeRequired("1.2.6")},
        {"command 1.2.5", std::nullopt, exits(0, "kivo/1.2.5 linux-x64 node-v20\n"),
         InstallationState::available("1.2.5")},
        {"command 1.10.0", std::nullopt, exits(0, "1.10.0\n"), InstallationState::upgradeRequired("1.10.0")},
        {"command 1.2.4", std::nullopt, exits(0, "v1.2.4"), InstallationState::upgradeRequired("1.2.4")},
        {"only two groups", std::nullopt, exits(0, "kivo 1.2\n"), InstallationState::missing()},
        {"command fails", std::nullopt, exits(1, "1.2.5\n"), InstallationState::missing()},
        {"stopped at time-out", std::nullopt, exits(15, "1.2.5\n", {}, true), InstallationState::missing()},
        // Only the exit status decides: noise on standard error does not fail a check that exited with 0.
        {"warning on stderr", std::nullopt, exits(0, "1.2.5\n", "npm WARN config"),
         InstallationState::available("1.2.5")},
    };
    for (const auto& c : cases) {
        QTemporaryDir root;
        // The executable lies in kivo/bin and the package file, if the case has one, a folder
        // above, within reach of the walk. Without that file the probe must fall back to the
        // version command.
        const QString executable = root.filePath("kivo/bin/kivo");
        writeFile(executable, "");
        if (c.packageVersion)
            writeFile(root.filePath("kivo/package.json"), package("kivo", c.packageVersion->constData()));
        FakeRunner runner;
        runner.answers.insert("kivo --version", c.versionOutcome);
        DependencyProbe probe(
            runner, [] { return std::nullopt; },
            [&](const QString& name) -> std::optional<QString> {
                if (name == "kivo")
                    return executable;
                return std::nullopt;
            });
        EXPECT_EQ(runTask(probe.probeKivo()), c.expected) << c.name;
        // A version from the package file means the program is not started at all.
        EXPECT_EQ(runner.runs.isEmpty(), c.packageVersion.has_value()) << c.name;
    }
}

TEST(DependencyProbeKivo, NotFoundRunsNothing) {
    // The healthy runner would report version 1.2.5 if asked, so a missing state can only come
    // from the locator finding no program.
    FakeRunner runner = healthyRunner();
    DependencyProbe probe(
        runner, [] { return std::nullopt; }, locatorFor({}));
    EXPECT_EQ(runTask(probe.probeKivo()), InstallationState::missing());
    EXPECT_TRUE(runner.runs.isEmpty());
}

TEST(DependencyProbeAgents, LoginCheckRunsOnlyAfterASuccessfulVersionCheck) {
    // The trimmed version output becomes the text of the available state, so "  codex-cli
    // 0.46.0\n" gives "codex-cli 0.46.0". A login check that fails or times out means
    // loginMissing. In the last two cases it would succeed if run, which shows that a failed
    // version check alone makes the agent missing.
    const struct {
        const char* name;
        CommandOutcome version;
        CommandOutcome login;
        InstallationState expected;
        bool loginRuns;
    } cases[] = {
        {"ready", exits(0, "  codex-cli 0.46.0\n"), exits(0),
         InstallationState::available("codex-cli 0.46.0"), true},
        {"logged out", exits(0, "codex-cli 0.46.0\n"), exits(1, "Not logged in"),
         InstallationState::loginMissing(), true},
        {"login check hangs", exits(0, "codex-cli 0.46.0\n"), exits(15, {}, {}, true),
         InstallationState::loginMissing(), true},
        {"version fails", exits(1, "codex-cli 0.46.0\n"), exits(0), InstallationState::missing(), false},
        {"cannot start", exits(-1, {}, "Permission denied"), exits(0), InstallationState::missing(), false},
    };
    for (const auto& c : cases) {
        // Both agents go through the same table and differ only in their login command. The
        // version text is taken as printed, so the codex wording serves for claude too.
        for (const auto& [name, login] : {std::pair{QString("codex"), QString("codex login status")},
                                          std::pair{QString("claude"), QString("claude auth status")}}) {
            FakeRunner runner;
            runner.answers.insert(name + " --version", c.version);
            runner.answers.insert(login, c.login);
            DependencyProbe probe(
                runner, [] { return QString("/opt/node/bin"); }, locatorFor({name}));
            const InstallationState state =
                runTask(name == "codex" ? probe.probeCodex() : probe.probeClaude());
            EXPECT_EQ(state, c.expected) << c.name << " " << name.toStdString();
            QStringList expectedRuns = {name + " --version"};
            if (c.loginRuns)
                expectedRuns.append(login);
            // Comparing the whole list checks the order as well as the number: version first, then
            // login if expected, and nothing else.
            EXPECT_EQ(runner.keys(), expectedRuns) << c.name;
            // npm-installed programs get the search path with the Node.js folder first.
            for (const RecordedRun& run : runner.runs) {
                // Has to stop the test when the environment is absent, because the next line
                // dereferences it. The colon in the prefix there makes sure that the first entry
                // is the complete folder name.
                ASSERT_TRUE(run.environment.has_value());
                EXPECT_TRUE(run.environment->value("PATH").startsWith("/opt/node/bin:")) << c.name;
                EXPECT_FALSE(run.timeoutOverride.has_value());
            }
        }
    }
}

TEST(DependencyProbeSnapshot, ToolchainDecidesWhetherGitIsChecked) {
    // Tools need make together with cc or gcc, and a compiler that exits with 0 and prints
    // something. "  \n" is empty once trimmed and counts as missing. Git's own answer is healthy
    // in each case without tools, so its missing state there comes from the check being left out.
    const struct {
        const char* name;
        QStringList installed;
        std::optional<CommandOutcome> compilerAnswer; // none: keep the healthy one
        CommandOutcome gitAnswer;
        InstallationState tools;
        InstallationState git;
    } cases[] = {
        {"all there", everything, std::nullopt, exits(0, "git version 2.39.5\n"),
         InstallationState::available("cc (Debian 12.2.0-14) 12.2.0"),
         InstallationState::available("git version 2.39.5")},
        {"gcc stands in for cc",
         {"gcc", "make", "git"},
         std::nullopt,
         exits(0, "git version 2.39.5\n"),
         InstallationState::available("gcc (Debian 12.2.0-14) 12.2.0"),
         InstallationState::available("git version 2.39.5")},
        {"no make",
         {"cc", "git"},
         std::nullopt,
         exits(0, "git version 2.39.5\n"),
         InstallationState::missing(),
         InstallationState::missing()},
        {"no compiler",
         {"make", "git"},
         std::nullopt,
         exits(0, "git version 2.39.5\n"),
         InstallationState::missing(),
         InstallationState::missing()},
        {"compiler broken", everything, exits(1, "cc: fatal error\n"), exits(0, "git version 2.39.5\n"),
         InstallationState::missing(), InstallationState::missing()},
        {"compiler silent", everything, exits(0, "  \n"), exits(0, "git version 2.39.5\n"),
         InstallationState::missing(), InstallationState::missing()},
        {"git broken", everything, std::nullopt, exits(128, "git version 2.39.5\n"),
         InstallationState::available("cc (Debian 12.2.0-14) 12.2.0"), InstallationState::missing()},
        {"git not found",
         {"cc", "make"},
         std::nullopt,
         exits(0, "git version 2.39.5\n"),
         InstallationState::available("cc (Debian 12.2.0-14) 12.2.0"),
         InstallationState::missing()},
    };
    for (const auto& c : cases) {
        FakeRunner runner = healthyRunner();
        // Present in every case, but it matters only where the locator offers gcc and no cc.
        runner.answers.insert("gcc --version", exits(0, "gcc (Debian 12.2.0-14) 12.2.0\n"));
        if (c.compilerAnswer) {
            runner.answers.insert("cc --version", *c.compilerAnswer);
        }
        runner.answers.insert("git --version", c.gitAnswer);
        DependencyProbe probe(
            runner, [] { return std::nullopt; }, locatorFor(c.installed));
        const DependencySnapshot snapshot = runTask(probe.snapshot());
        EXPECT_EQ(snapshot.commandLineTools, c.tools) << c.name;
        EXPECT_EQ(snapshot.git, c.git) << c.name;
        const bool gitRan = runner.find("git --version").has_value();
        // Tells a check that failed from one that never ran, as both end in a missing state. "git
        // broken" has tools and an installed git, so the command runs and exits with 128; "git not
        // found" has tools but nothing to start.
        EXPECT_EQ(gitRan, c.tools.isAvailable() && c.installed.contains("git")) << c.name;
        // The toolchain check runs without an environment of its own, like git's.
        for (const RecordedRun& run : runner.runs) {
            if (run.key() == "cc --version" || run.key() == "git --version") {
                EXPECT_FALSE(run.environment.has_value()) << c.name;
            }
        }
    }
}

TEST(DependencyProbeSnapshot, AgentsRunConcurrentlyWithGitAfterTheToolchain) {
    FakeRunner runner = healthyRunner();
    // Different states for kivo, codex and claude make the comparison below notice a result that
    // landed in the wrong field.
    runner.answers.insert("kivo --version", exits(0, "1.2.6\n"));
    runner.answers.insert("claude auth status", exits(1));
    // The 80 ms keep each of these checks open long enough to overlap; answers without a delay
    // could finish before the next check starts. The compiler gets none, as it has to run alone.
    for (const char* key : {"kivo --version", "codex --version", "claude --version", "git --version"})
        runner.delays.insert(key, std::chrono::milliseconds(80));

    DependencyProbe probe(
        runner, [] { return std::nullopt; }, locatorFor(everything));
    const DependencySnapshot snapshot = runTask(probe.snapshot());

    // The fields stand in the order kivo, codex, claude, git, toolchain. Of the two lines the
    // compiler printed, only the first becomes its text.
    const DependencySnapshot expected{
        InstallationState::upgradeRequired("1.2.6"), InstallationState::available("codex-cli 0.46.0"),
        InstallationState::loginMissing(), InstallationState::available("git version 2.39.5"),
        InstallationState::available("cc (Debian 12.2.0-14) 12.2.0")};
    EXPECT_EQ(snapshot, expected);
    // The toolchain check ends before anything else starts; then the three agents and git are in flight
    // together.
    ASSERT_GE(runner.events.size(), 2);
    EXPECT_EQ(runner.events[0], "start cc --version");
    EXPECT_EQ(runner.events[1], "end cc --version");
    // Four are the three agents' version checks and git. Login checks can't raise the number,
    // since each one starts only after its own agent's version check has ended.
    EXPECT_EQ(runner.maxInFlight, 4);
    // Each agent's login check follows its own version check.
    EXPECT_LT(runner.events.indexOf("end codex --version"),
              runner.events.indexOf("start codex login status"));
    EXPECT_LT(runner.events.indexOf("end claude --version"),
              runner.events.indexOf("start claude auth status"));
}
