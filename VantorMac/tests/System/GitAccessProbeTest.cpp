/*
 * Checks how the permission probe decides whether git can reach its remote, first through fakes,
 * then against real files and a scripted git. The state tests fill a GitSetup, run the probe once
 * and compare both the verdict and the trail it left: commands started, repository reads and
 * credential queries. The trail matters as much as the answer, because an early verdict has to
 * stop the later steps. Further down the static helpers are tested alone, the repository lookup
 * reads config files in a temporary home, and the credential helper starts a shell script as a
 * child process.
 */
#include "DependencyTestFakes.h"

#include "VantorMac/Platform/PermissionPlatformLinux.h"
#include "VantorMac/System/CommandRunner.h"
#include "VantorMac/System/PermissionProbe.h"
#include "tests/support/CoroutineTest.h"

#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace VantorMac;
using namespace VantorTest;

namespace {

// A key of the fake runner's table, so it must equal RecordedRun::key exactly: the program's file
// name and its arguments joined by single blanks. A run of /fake/bin/git is therefore found under
// "git ...". A key that differs in one blank gets the runner's default failure, exit code -1.
const QString configQuery = "git config --global --get remote.origin.url";
// BatchMode turns off ssh's password questions, so the check cannot wait for a user, and the --
// keeps ssh from reading the target as an option.
const QString sshGitHub = "ssh -o BatchMode=yes -o ConnectTimeout=5 -T -- git@github.com";

// The inputs of one probe run and the record of what the probe asked for. Set the fields before
// calling run(), and use a fresh object for each case, since the counters and lists only grow.
struct GitSetup {
    FakeRunner runner;
    FakeLoginItems loginItems;
    // By default every tool is found; a case replaces the whole list to take some away.
    QStringList installed = {"cc", "make", "git", "ssh", "gh"};
    std::optional<QString> repositoryRemote;
    bool credentialStored = false;
    int remoteReads = 0;
    QStringList credentialQueries; // "gitPath remote"

    // The toolchain check passes unless a case removes cc or make from the installed list.
    GitSetup() { runner.answers.insert("cc --version", exits(0, "cc 12.2.0\n")); }

    // Builds a probe from the current fields and drives its coroutine to the end. The probe is a
    // local and the readers capture this, which works because runTask returns only once the state
    // is there.
    PermissionState run() {
        PermissionProbe::Options options;
        options.locateCommand = locatorFor(installed);
        // An empty process environment keeps the variables of the machine running the test away
        // from the platform object.
        options.platform =
            std::make_shared<LinuxPermissionPlatform>(QProcessEnvironment(), QDBusConnection(QString()));
        // Counts the reads, so a case can show that the repositories were left alone when the
        // global remote was enough.
        options.repositoryRemoteReader = [this] {
            ++remoteReads;
            return repositoryRemote;
        };
        // Notes the question before answering it, so a query shows up even when nothing is stored.
        options.gitCredentialReader = [this](QString gitPath, QString remote) -> QCoro::Task<bool> {
            credentialQueries.append(gitPath + " " + remote);
            co_return credentialStored;
        };
        const PermissionProbe probe(runner, loginItems, options);
        return runTask(probe.gitState());
    }
};

} // namespace

// The verdict comes in steps: toolchain, git itself, global remote, repository remote, then the
// check that fits the remote. A git@ remote goes to ssh alone. An https remote on github.com asks
// gh first if it is installed and falls back to the credential store when gh reports no login, but
// an offline gh ends in unknown without that fallback. A missing git or ssh gives denied, while an
// https remote without a stored credential stays unknown.
TEST(GitAccessOrder, RemoteSourcesAndChecksInTheirOrder) {
    using S = PermissionState;
    const struct {
        const char* name;
        QStringList installed;
        QString globalRemote; // git's answer to the global query
        std::optional<QString> repositoryRemote;
        QHash<QString, CommandOutcome> answers;
        bool credentialStored;
        S expected;
        // The list is compared in order, so a command that is added, dropped or moved fails the
        // case.
        QStringList runs; // after the toolchain check
        // Zero means the probe had its remote from git or had stopped before needing one; one
        // means the global answer was empty or refused.
        int remoteReads;
        // Holds what the reader was asked, including a plain path such as /srv/git/app.git.
        // Turning such a remote away is the job of credentialRequest, which gives no request for
        // it.
        QStringList credentialQueries;
    } cases[] = {
        {"no toolchain: git is not even run",
         {"make", "git", "ssh"},
         "git@github.com:me/app.git\n",
         std::nullopt,
         {},
         true,
         S::unknown,
         {},
         0,
         {}},
        {"no git", {"cc", "make", "ssh"}, {}, "https://example.com/x.git", {}, true, S::denied, {}, 0, {}},
        {"global remote wins over repositories",
         {"cc", "make", "git", "ssh"},
         "  git@github.com:me/app.git\n",
         "https://example.com/x.git",
         {{sshGitHub, exits(0)}},
         false,
         S::granted,
         {configQuery, sshGitHub},
         0,
         {}},
        {"repositories when the global remote is empty",
         {"cc", "make", "git", "gh"},
         {},
         "https://example.com/team/app.git",
         {},
         true,
         S::granted,
         {configQuery},
         1,
         {"/fake/bin/git https://example.com/team/app.git"}},
        {"no remote anywhere",
         {"cc", "make", "git"},
         {},
         std::nullopt,
         {},
         true,
         S::unknown,
         {configQuery},
         1,
         {}},
        {"empty repository remote",
         {"cc", "make", "git"},
         "\n",
         "",
         {},
         true,
         S::unknown,
         {configQuery},
         1,
         {}},
        {"GitHub client logged in",
         {"cc", "make", "git", "gh"},
         "https://github.com/me/app.git",
         std::nullopt,
         {{"gh auth status", exits(0)}},
         false,
         S::granted,
         {configQuery, "gh auth status"},
         0,
         {}},
        {"GitHub client logged out, credential stored",
         {"cc", "make", "git", "gh"},
         "https://GitHub.COM/me/app.git",
         std::nullopt,
         {{"gh auth status", exits(1, {}, "You are not logged into any GitHub hosts.")}},
         true,
         S::granted,
         {configQuery, "gh auth status"},
         0,
         {"/fake/bin/git https://GitHub.COM/me/app.git"}},
        {"GitHub client logged out, nothing stored",
         {"cc", "make", "git", "gh"},
         "https://github.com/me/app.git",
         std::nullopt,
         {{"gh auth status", exits(1)}},
         false,
         S::unknown,
         {configQuery, "gh auth status"},
         0,
         {"/fake/bin/git https://github.com/me/app.git"}},
        {"GitHub client offline",
         {"cc", "make", "git", "gh"},
         "https://github.com/me/app.git",
         std::nullopt,
         {{"gh auth status", exits(1, {}, "error connecting to api.github.com: Could not resolve host")}},
         true,
         S::unknown,
         {configQuery, "gh auth status"},
         0,
         {}},
        {"GitHub without its client",
         {"cc", "make", "git"},
         "https://github.com/me/app.git",
         std::nullopt,
         {},
         true,
         S::granted,
         {configQuery},
         0,
         {"/fake/bin/git https://github.com/me/app.git"}},
        {"a plain path never reaches the credential store",
         {"cc", "make", "git", "gh"},
         "/srv/git/app.git",
         std::nullopt,
         {},
         false,
         S::unknown,
         {configQuery},
         0,
         {"/fake/bin/git /srv/git/app.git"}},
        {"no ssh for a git@ remote",
         {"cc", "make", "git"},
         "git@gitlab.com:me/app.git",
         std::nullopt,
         {},
         true,
         S::denied,
         {configQuery},
         0,
         {}},
        // A remote that would read as an option is refused wherever it comes from.
        {"option-like global remote",
         {"cc", "make", "git", "ssh"},
         "-oProxyCommand=touch /tmp/owned\n",
         "git@github.com:me/app.git",
         {{sshGitHub, exits(0)}},
         false,
         S::granted,
         {configQuery, sshGitHub},
         1,
         {}},
        {"option-like repository remote",
         {"cc", "make", "git", "ssh"},
         {},
         "--upload-pack=touch /tmp/owned",
         {},
         true,
         S::unknown,
         {configQuery},
         1,
         {}},
    };
    for (const auto& c : cases) {
        // A new setup per case starts with empty records and with only the compiler's answer in
        // the table.
        GitSetup setup;
        setup.installed = c.installed;
        setup.repositoryRemote = c.repositoryRemote;
        setup.credentialStored = c.credentialStored;
        // Imitates git config --get, which exits with 1 when the key is not set. The row with "\n"
        // is not empty, so it exits with 0 and tests the trimming instead of the exit code.
        setup.runner.answers.insert(configQuery, exits(c.globalRemote.isEmpty() ? 1 : 0, c.globalRemote));
        for (auto it = c.answers.cbegin(); it != c.answers.cend(); ++it)
            setup.runner.answers.insert(it.key(), it.value());

        EXPECT_EQ(setup.run(), c.expected) << c.name;
        QStringList runs = setup.runner.keys();
        // The compiler check runs in each case that has the full toolchain, so it is taken out
        // here rather than repeated in every row.
        runs.removeAll("cc --version");
        EXPECT_EQ(runs, c.runs) << c.name;
        EXPECT_EQ(setup.remoteReads, c.remoteReads) << c.name;
        EXPECT_EQ(setup.credentialQueries, c.credentialQueries) << c.name;
        // Only the cases that reach gh have this run; the others skip the check. The override is
        // compared as a duration, so 15 s equals 15000 ms.
        if (const auto gh = setup.runner.find("gh auth status")) {
            EXPECT_EQ(gh->timeoutOverride, std::chrono::seconds(15)) << c.name;
        }
        for (const RecordedRun& run : setup.runner.runs) {
            if (run.key() != "gh auth status") {
                EXPECT_FALSE(run.timeoutOverride.has_value()) << c.name; // the shared runner's bound
            }
            // No environment is passed along, which leaves the choice to the runner.
            EXPECT_FALSE(run.environment.has_value()) << c.name;
        }
    }
}

// An exit code of 0 is enough for granted. With another code the output decides: a known greeting
// on either stream still means granted, a network phrase or a time-out means unknown, and the rest
// means denied. Git hosts that offer no shell may end a good login with status 1, so the code
// alone would turn working keys into denied.
TEST(GitAccessSsh, OutcomesOfTheSshCheck) {
    using S = PermissionState;
    const struct {
        const char* name;
        QString remote;
        QString target;
        // The greeting is matched with its letter case, so the same words in capitals count as
        // denied. The time-out row carries code 15 and no text, which leaves the timedOut flag as
        // the only sign of what happened.
        CommandOutcome outcome;
        S expected;
    } cases[] = {
        {"accepted", "git@github.com:me/app.git", "git@github.com", exits(0), S::granted},
        {"greeting with status 1", "git@github.com:me/app.git", "git@github.com",
         exits(1, {},
               "Hi me! You've successfully authenticated, but GitHub does not provide shell access.\n"),
         S::granted},
        {"GitLab greeting on stdout", "git@gitlab.com:me/app.git", "git@gitlab.com",
         exits(0 + 1, "Welcome to GitLab, @me!\n"), S::granted},
        {"greeting in another case", "git@github.com:me/app.git", "git@github.com",
         exits(1, {}, "SUCCESSFULLY AUTHENTICATED"), S::denied},
        {"host not resolved", "git@github.com:me/app.git", "git@github.com",
         exits(255, {}, "ssh: Could not resolve hostname github.com: Name or service not known\n"),
         S::unknown},
        {"key refused", "git@github.com:me/app.git", "git@github.com",
         exits(255, {}, "git@github.com: Permission denied (publickey).\n"), S::denied},
        {"runner time-out", "git@github.com:me/app.git", "git@github.com", exits(15, {}, {}, true),
         S::unknown},
        {"no path after the host: the whole remote", "git@example.com", "git@example.com", exits(0),
         S::granted},
        {"scp form with a port-like path", "git@example.com:2222/app.git", "git@example.com", exits(0),
         S::granted},
    };
    for (const auto& c : cases) {
        GitSetup setup;
        // The line end is what git prints after the value; left in place it would become part of
        // the target for a remote without a colon.
        setup.runner.answers.insert(configQuery, exits(0, c.remote + "\n"));
        const QString key = "ssh -o BatchMode=yes -o ConnectTimeout=5 -T -- " + c.target;
        setup.runner.answers.insert(key, c.outcome);
        EXPECT_EQ(setup.run(), c.expected) << c.name;
        // Proves that ssh was started with exactly this target. With a wrong one the fake would
        // answer with its default failure, and a row that expects denied could pass for the wrong
        // reason.
        EXPECT_TRUE(setup.runner.find(key).has_value())
            << c.name << ": " << setup.runner.keys().join(", ").toStdString();
        // The ssh result is final: even a refused key does not lead on to the credential store.
        EXPECT_TRUE(setup.credentialQueries.isEmpty()) << c.name;
    }
}

TEST(GitAccessHelpers, NetworkPhrasesHostsAndTargets) {
    // Phrases are found anywhere in the text and in any letter case, as "Operation TIMED OUT"
    // shows. A refused connection counts as a network problem, a refused key does not.
    const std::pair<const char*, bool> phrases[] = {
        {"ssh: Could not resolve host github.com", true},
        {"connect to host github.com port 22: Connection timed out", true},
        {"Operation TIMED OUT", true},
        {"connect: network is unreachable", true},
        {"connect to host localhost port 22: Connection refused", true},
        {"Permission denied (publickey).", false},
        {"", false},
    };
    for (const auto& [text, expected] : phrases) {
        // The exit code has no say here: a phrase counts even with 0, and an empty text does not
        // count even with 255.
        for (int exitCode : {0, 1, 255})
            EXPECT_EQ(PermissionProbe::isNetworkUnavailable(text, exitCode), expected) << text;
    }

    const std::pair<const char*, std::optional<QString>> hosts[] = {
        {"https://GitHub.com/me/app.git", "github.com"},
        {"ssh://git@Example.org:2222/app.git", "example.org"},
        {"git@github.com:me/app.git", std::nullopt},
        {"/srv/git/app.git", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [remote, expected] : hosts)
        EXPECT_EQ(PermissionProbe::remoteHost(remote), expected) << remote;

    // Everything from the colon on is dropped; without a colon the whole remote is the target.
    EXPECT_EQ(PermissionProbe::sshTarget("git@github.com:me/app.git"), "git@github.com");
    EXPECT_EQ(PermissionProbe::sshTarget("git@github.com"), "git@github.com");
    EXPECT_TRUE(PermissionProbe::isRefusedRemote("-oProxyCommand=x"));
    // Only a dash at the very start is refused. Here it follows the colon, where it is part of the
    // path and not of the target.
    EXPECT_FALSE(PermissionProbe::isRefusedRemote("git@github.com:-x/app.git"));
}

// Builds repositories in a temporary home that is deleted with the fixture. Only .git/config is
// written, since the lookup reads that file and needs no working git repository.
class GitAccessRepositories : public ::testing::Test {
protected:
    QTemporaryDir home;

    // The folders are made first because QFile does not create them. The file is closed when the
    // helper returns, so a following first() sees the full text. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void repository(const QString& relative, const QByteArray& config) {
        const QString path = home.filePath(relative + "/.git/config");
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(config);
    }
    // The order of the two folders is part of what is tested: Documents is searched before
    // Developer.
    std::optional<QString> first() const {
        return PermissionProbe::firstRepositoryRemote(
            {home.filePath("Documents"), home.filePath("Developer")});
    }
};

TEST_F(GitAccessRepositories, DocumentsFirstThenNamesInCodePointOrder) {
    // This name sorts before the others, so it would win if the names of both folders were sorted
    // together.
    repository("Developer/aaa", "[remote \"origin\"]\n\turl = git@example.com:dev/aaa.git\n");
    repository("Documents/zeta", "[remote \"origin\"]\n\turl = https://example.com/docs/zeta.git\n");
    // Written after zeta, so the order of creation would favour the other one. Z is U+005A and z
    // is U+007A, which puts Zeta first; the two can exist side by side only on a case-sensitive
    // file system.
    repository("Documents/Zeta", "[remote \"origin\"]\n\turl = https://example.com/docs/Zeta.git\n");
    EXPECT_EQ(first(), QString("https://example.com/docs/Zeta.git")); // capitals sort before small letters

    // A search folder that does not exist is passed over, and with both gone the result is empty
    // rather than an error.
    QDir(home.filePath("Documents")).removeRecursively();
    EXPECT_EQ(first(), QString("git@example.com:dev/aaa.git"));
    QDir(home.filePath("Developer")).removeRecursively();
    EXPECT_EQ(first(), std::nullopt);
}

// The search is by line, not by section. After a trimmed line equal to the origin header, the next
// line that begins with "url = " gives the value, even if it stands in a later section: an origin
// without a url followed by upstream yields the upstream address. A url line above the header is
// ignored, and so is "url=" without blanks.
TEST_F(GitAccessRepositories, HowTheOriginUrlLineIsFound) {
    const struct {
        const char* name;
        // Kept as bytes so that a row can hold \xff, which is not valid UTF-8 and makes the lookup
        // give up on that config.
        QByteArray config;
        std::optional<QString> expected;
    } cases[] = {
        {"plain",
         "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = https://example.com/a.git\n\tfetch = x\n",
         "https://example.com/a.git"},
        {"indented header, trailing blanks", "  [remote \"origin\"]\t\n\n\turl = git@example.com:a.git \t\n",
         "git@example.com:a.git"},
        {"origin without url, later section has one",
         "[remote \"origin\"]\n\tfetch = x\n[remote \"upstream\"]\n\turl = https://example.com/up.git\n",
         "https://example.com/up.git"},
        {"url written without a blank", "[remote \"origin\"]\n\turl=https://example.com/a.git\n",
         std::nullopt},
        {"url before the origin section only",
         "[remote \"fork\"]\n\turl = https://example.com/f.git\n[remote \"origin\"]\n", std::nullopt},
        {"no origin", "[remote \"upstream\"]\n\turl = https://example.com/up.git\n", std::nullopt},
        {"value with an equals sign", "[remote \"origin\"]\n\turl = https://example.com/a.git?x=1\n",
         "https://example.com/a.git?x=1"},
        {"not UTF-8", "[remote \"origin\"]\n\turl = https://example.com/\xff.git\n", std::nullopt},
        {"option-like url", "[remote \"origin\"]\n\turl = --upload-pack=touch /tmp/owned\n", std::nullopt},
    };
    for (const auto& c : cases) {
        QDir(home.filePath("Documents")).removeRecursively();
        repository("Documents/app", c.config);
        EXPECT_EQ(first(), c.expected) << c.name;
    }
}

// The names a to e fix the order of the visit and put the one usable repository last, so every
// entry before it has to be skipped without ending the search.
TEST_F(GitAccessRepositories, SkipsEntriesItCannotUse) {
    repository("Documents/a-refused", "[remote \"origin\"]\n\turl = -oProxyCommand=touch /tmp/owned\n");
    repository("Documents/b-no-origin", "[core]\n");
    QDir().mkpath(home.filePath("Documents/c-not-a-repository"));
    QFile plain(home.filePath("Documents/d-file.txt"));
    // Opening for writing is what creates the file, an entry that is not a folder at all.
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    repository("Documents/e-good", "[remote \"origin\"]\n\turl = https://example.com/e.git\n");
    EXPECT_EQ(first(), QString("https://example.com/e.git"));
}

TEST(GitAccessCredentials, RequestAndAnswer) {
    // The request is one key=value line per field, closed by an empty line. The path keeps its
    // leading slash.
    EXPECT_EQ(PermissionProbe::credentialRequest("https://example.com/team/app.git"),
              QByteArray("protocol=https\nhost=example.com\npath=/team/app.git\n\n"));
    // Without a path the field is left out instead of being sent empty.
    EXPECT_EQ(PermissionProbe::credentialRequest("https://example.com"),
              QByteArray("protocol=https\nhost=example.com\n\n"));
    // The port stays with the host here, unlike in remoteHost, so credentials kept for another
    // port are not mixed up.
    EXPECT_EQ(PermissionProbe::credentialRequest("https://example.com:8443/a"),
              QByteArray("protocol=https\nhost=example.com:8443\npath=/a\n\n"));
    // Without a scheme and a host there is nothing to ask git about, so no request is made.
    EXPECT_EQ(PermissionProbe::credentialRequest("/srv/git/app.git"), std::nullopt);
    EXPECT_EQ(PermissionProbe::credentialRequest("git@github.com:me/app.git"), std::nullopt);
    // A line break hidden in the path would add a field of its own: such a remote is not asked about.
    EXPECT_EQ(PermissionProbe::credentialRequest("https://example.com/a%0Ahost=evil.org"), std::nullopt);
    // %0D%0A stands for a carriage return and a line feed, and the pair is refused like the single
    // line feed.
    EXPECT_EQ(PermissionProbe::credentialRequest("https://example.com/a%0D%0Ahost=evil.org"), std::nullopt);

    // An answer is complete when it has both a user name and a password that are not empty. Line
    // ends may be \r\n, a password may contain an equals sign as in a=b, and a line without a key,
    // such as "=alice", gives no user name.
    const std::pair<const char*, bool> answers[] = {
        {"protocol=https\nhost=example.com\nusername=alice\npassword=s3cret\n", true},
        {"username=alice\r\npassword=a=b\r\n", true},
        {"username=alice\npassword=\n", false},
        {"username=\npassword=s3cret\n", false},
        {"password=s3cret\n", false},
        {"=alice\npassword=s3cret\n", false},
        {"username=alice\npassword=s3cret\npassword=\n", true}, // an empty later value records nothing
        {"", false},
    };
    for (const auto& [answer, expected] : answers)
        EXPECT_EQ(PermissionProbe::credentialAnswerComplete(answer), expected) << answer;
}

// A fake git that records what it was given and answers as told.
class GitAccessCredentialHelper : public ::testing::Test {
protected:
    QTemporaryDir dir;

    // Writes an executable shell script that first saves its input to "request" and its
    // surroundings to "seen", then runs the given body. Each call replaces the script of the call
    // before.
    QString fakeGit(const QByteArray& body) {
        const QString path = dir.filePath("git");
        QFile file(path);
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return
        // void.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // cat reads until its input ends, so the script goes on only after the caller has closed
        // the pipe.
        file.write("#!/bin/sh\ncat > '" + dir.filePath("request").toUtf8() + "'\n");
        // The form ${NAME-unset} prints "unset" only for a variable that does not exist and prints
        // nothing for one set to an empty value. That difference separates "0|||credential fill"
        // from "0|unset|unset|credential fill".
        file.write("printf '%s|%s|%s|%s %s\\n' \"$GIT_TERMINAL_PROMPT\" \"${GIT_ASKPASS-unset}\" "
                   "\"${SSH_ASKPASS-unset}\" \"$1\" \"$2\" > '" +
                   dir.filePath("seen").toUtf8() + "'\n");
        file.write(body);
        // Closing writes out the buffered text, and Linux can refuse to run a file that is still
        // open for writing.
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }
    // The test's own environment: the app's default adds the login shell's search path, which is slow to ask.
    static EnvironmentMap environment() { return CommandRunner::processEnvironment(); }
    // A file that is not there reads as empty, so a script that never ran fails the comparison. It
    // cannot tell a missing file from an empty one; use QFile::exists for that.
    QByteArray recorded(const char* name) const {
        QFile file(dir.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

// Runs the whole path from remote to verdict with a child process. A complete answer is not enough
// if git exits with 1, and the byte \377 makes the answer unreadable as UTF-8 and so false.
TEST_F(GitAccessCredentialHelper, AsksGitWithoutPromptsAndReadsTheAnswer) {
    const struct {
        const char* name;
        QByteArray body;
        bool expected;
    } cases[] = {
        {"stored", "printf 'protocol=https\\nhost=example.com\\nusername=alice\\npassword=s3cret\\n'\n",
         true},
        {"no password", "printf 'username=alice\\npassword=\\n'\n", false},
        {"git fails", "printf 'username=alice\\npassword=s3cret\\n'\nexit 1\n", false},
        {"not UTF-8", "printf 'username=alice\\npassword=\\377\\n'\n", false},
    };
    for (const auto& c : cases) {
        const QString git = fakeGit(c.body);
        EXPECT_EQ(runTask(PermissionProbe::gitCredentialAvailable(git, "https://example.com/team/app.git",
                                                                  environment(), std::chrono::seconds(10))),
                  c.expected)
            << c.name;
        EXPECT_EQ(recorded("request"), "protocol=https\nhost=example.com\npath=/team/app.git\n\n") << c.name;
        // No terminal prompt, and both askpass programs set to nothing.
        EXPECT_EQ(recorded("seen"), "0|||credential fill\n") << c.name;
    }

    // The app's default: its augmented environment, with the same prompts switched off.
    QFile::remove(dir.filePath("seen"));
    // The cases above left the same text in "seen". With that file removed, the line checked below
    // can only come from this run.
    const QString git = fakeGit("printf 'username=alice\\npassword=s3cret\\n'\n");
    EXPECT_TRUE(runTask(PermissionProbe::gitCredentialAvailable(git, "https://example.com/a.git")));
    EXPECT_EQ(recorded("seen"), "0|||credential fill\n");
}

TEST_F(GitAccessCredentialHelper, AHelperThatWaitsForAUserIsCutOff) {
    // exec replaces the shell, so stopping the child stops the sleep itself; as a separate process
    // it could live on and hold the output pipe open.
    const QString git = fakeGit("exec sleep 30\n");
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(runTask(PermissionProbe::gitCredentialAvailable(
        git, "https://example.com/a.git", environment(), std::chrono::milliseconds(200))));
    // The limit is far above the 200 ms time-out, to allow for slow machines, and far below the 30
    // s sleep, so passing means the script did not run to its end.
    EXPECT_LT(elapsed.elapsed(), 10000);

    // A remote without scheme and host does not start git at all; a git that cannot start gives false.
    QFile::remove(dir.filePath("seen"));
    EXPECT_FALSE(runTask(PermissionProbe::gitCredentialAvailable(git, "/srv/git/a.git", environment(),
                                                                 std::chrono::seconds(10))));
    // The script writes this file before it sleeps, so its absence shows that git was not started;
    // the false result alone would not.
    EXPECT_FALSE(QFile::exists(dir.filePath("seen")));
    EXPECT_FALSE(runTask(PermissionProbe::gitCredentialAvailable(
        dir.filePath("absent"), "https://example.com/a.git", environment(), std::chrono::seconds(10))));
}
