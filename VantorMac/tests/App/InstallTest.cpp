// Installs with npm, the toolchain in a terminal, the log folder, and the terminal login script.

#include "ModelTestSupport.h"

#include "VantorMac/UI/PanelPreviewModel.h"

#include <QProcess>

using namespace ModelTest;

namespace {

// Covers the installation of missing components and the opening of commands in a terminal. The
// model tests set up a dependency snapshot and canned command outcomes, start a run, settle, and
// then read the calls the fakes recorded and the texts shown. npm components go to the runner one
// after another, while the toolchain goes to the terminal opener. ComponentInstaller is also
// tested without a model, and TerminalCommandOpener by the script it writes, which two tests run
// for real.
DependencySnapshot snapshot(InstallationState kivo, InstallationState codex, InstallationState claude,
                            InstallationState tools = InstallationState::available(QStringLiteral("12"))) {
    return {std::move(kivo), std::move(codex), std::move(claude),
            InstallationState::available(QStringLiteral("2")), std::move(tools)};
}

} // namespace

class InstallTest : public ModelFixture {};

TEST_F(InstallTest, MissingComponentsInstallInOrderAndReportFailuresTogether) {
    // An outdated component counts as installable just like a missing one, so all four kinds are
    // in this run.
    dependencyProbe->result =
        snapshot(InstallationState::upgradeRequired(QStringLiteral("1.0.0")), InstallationState::missing(),
                 InstallationState::missing(), InstallationState::missing());
    auto& m = make();
    EXPECT_TRUE(m.hasInstallableComponents());
    // Used up in order: Kivo succeeds, Codex times out, and Claude Code fails with an error text
    // of 256 characters.
    installRunner->outcomes = {
        CommandOutcome{0, {}, {}, false}, CommandOutcome{1, {}, {}, true},
        CommandOutcome{1, {}, QString(250, QLatin1Char('e')) + QStringLiteral("EACCES"), false}};
    const int refreshesBefore = dependencyProbe->calls;
    m.installMissingComponents();
    settle();
    EXPECT_FALSE(m.isWorking());
    ASSERT_EQ(installRunner->calls.size(), 3u);
    const QStringList packages{QStringLiteral("kivo@1.2.5"), QStringLiteral("@openai/codex"),
                               QStringLiteral("@anthropic-ai/claude-code")};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(installRunner->calls[i].executable, QStringLiteral("/opt/node/bin/npm"));
        EXPECT_EQ(installRunner->calls[i].arguments,
                  (QStringList{QStringLiteral("install"), QStringLiteral("-g"), packages[i]}));
        // The limit of 600 seconds holds for each npm call, not for the whole run.
        EXPECT_EQ(installRunner->calls[i].timeout,
                  std::optional<std::chrono::milliseconds>(std::chrono::seconds(600)));
    }
    // The toolchain goes to a terminal, where the user can answer sudo.
    EXPECT_EQ(terminalOpener->opened,
              QStringList{QStringLiteral("sudo apt-get install build-essential git")});
    // Kivo succeeded and is not named; the two failures share one message. Of the long error text
    // the last 200 characters are kept, 194 times "e" and the 6 of EACCES, since the cause tends
    // to stand at the end.
    EXPECT_EQ(m.errorMessage(), QStringLiteral("以下组件安装失败：Codex：超时；Claude Code：") +
                                    QString(194, QLatin1Char('e')) + QStringLiteral("EACCES"));
    EXPECT_EQ(m.statusMessage(), QString());
    // One refresh follows the whole run, not one for each component.
    EXPECT_EQ(dependencyProbe->calls, refreshesBefore + 1);
}

TEST_F(InstallTest, InstallFailureTexts) {
    const struct {
        CommandOutcome outcome;
        QString error;
    } cases[] = {
        {{1, {}, {}, false}, QStringLiteral("以下组件安装失败：Claude Code：安装失败")},
        {{-1, {}, QStringLiteral("No such file"), false},
         QStringLiteral("以下组件安装失败：Claude Code：No such file")},
        {{0, {}, QStringLiteral("npm WARN deprecated"), false}, QString()},
    };
    // Without any output a failure gets a general text, otherwise the error output is shown. The
    // exit code decides: a warning on the error stream with exit code 0 is still a success.
    for (const auto& c : cases) {
        installRunner->outcomes = {c.outcome};
        auto& m = make();
        m.installComponents({InstallableComponent::claude});
        settle();
        EXPECT_EQ(m.errorMessage().value_or(QString()), c.error);
    }
}

TEST_F(InstallTest, NpmIsNeededOnlyForNpmComponents) {
    commands.erase(QStringLiteral("npm"));
    auto& m = make();
    m.installComponents({InstallableComponent::codex});
    // Checked without settling, since the refusal comes before any asynchronous work begins.
    EXPECT_EQ(m.errorMessage(),
              QStringLiteral("未找到 npm。请先安装 Node.js（https://nodejs.org），再回来点击安装。"));
    EXPECT_FALSE(m.isWorking());
    EXPECT_TRUE(installRunner->calls.empty());

    // The toolchain does not go through npm, so it still installs, and the new run clears the
    // earlier error.
    m.installComponents({InstallableComponent::commandLineTools});
    settle();
    EXPECT_FALSE(m.hasErrorMessage());
    EXPECT_EQ(terminalOpener->opened.size(), 1);
}

TEST_F(InstallTest, NothingToInstallAndOneRunAtATime) {
    // A component that only lacks a login is installed, so it does not count as something to
    // install.
    dependencyProbe->result =
        snapshot(InstallationState::available(QStringLiteral("1.2.5")), InstallationState::loginMissing(),
                 InstallationState::available(QStringLiteral("2")));
    auto& m = make();
    EXPECT_FALSE(m.hasInstallableComponents());
    m.installMissingComponents();
    EXPECT_EQ(m.statusMessage(), QStringLiteral("没有需要安装的组件"));
    EXPECT_TRUE(installRunner->calls.empty());

    // A run in progress ignores a second request.
    installRunner->clock = &clock;
    installRunner->delay = std::chrono::seconds(10);
    m.installComponents({InstallableComponent::codex});
    EXPECT_TRUE(m.isWorking());
    EXPECT_EQ(m.statusMessage(), QStringLiteral("正在安装 Codex…"));
    m.installComponents({InstallableComponent::claude});
    advance(std::chrono::seconds(11));
    EXPECT_FALSE(m.isWorking());
    // Claude Code was dropped and not queued: even after the first run has ended there is just the
    // one call for Codex.
    ASSERT_EQ(installRunner->calls.size(), 1u);
    EXPECT_EQ(installRunner->calls[0].arguments.value(2), QStringLiteral("@openai/codex"));

    // A toolchain install whose terminal cannot open fails with the opener's text.
    terminalOpener->fail = true;
    m.installComponents({InstallableComponent::commandLineTools});
    settle();
    EXPECT_EQ(m.errorMessage(),
              QStringLiteral("以下组件安装失败：命令行工具：Terminal could not open the login command."));
}

TEST_F(InstallTest, TerminalLoginAcceptsOnlyTheTwoLoginCommands) {
    auto& m = make();
    m.openTerminalLogin(QStringLiteral("codex login"));
    EXPECT_EQ(m.statusMessage(), QStringLiteral("已在终端打开登录命令"));
    m.openTerminalLogin(QStringLiteral("claude auth login"));
    // Begins with an allowed command but is refused, because the text has to match as a whole. The
    // opener's list stays at two entries.
    m.openTerminalLogin(QStringLiteral("codex login; rm -rf ~"));
    EXPECT_EQ(terminalOpener->opened,
              (QStringList{QStringLiteral("codex login"), QStringLiteral("claude auth login")}));
    EXPECT_TRUE(m.errorMessage().value_or(QString()).startsWith(QStringLiteral("无法打开终端登录：")));

    terminalOpener->fail = true;
    m.openTerminalLogin(QStringLiteral("codex login"));
    EXPECT_EQ(m.errorMessage(),
              QStringLiteral("无法打开终端登录：Terminal could not open the login command."));
}

TEST_F(InstallTest, OpenLogsCreatesTheFolderAndSaysWhenItCannotBeShown) {
    auto& m = make();
    m.openLogs();
    const QString logs = kivoHome() + QStringLiteral("/logs");
    EXPECT_TRUE(QFileInfo(logs).isDir());
    EXPECT_EQ(openedUrls, QList<QUrl>{QUrl::fromLocalFile(logs)});
    EXPECT_FALSE(m.errorMessage().has_value());

    // No file manager to show it: the banner says so instead of nothing happening.
    urlOpenerAccepts = false;
    // The folder exists by now, so this failure comes from the opener alone. The message carries
    // the path, so the user can still find the logs.
    m.openLogs();
    EXPECT_EQ(m.errorMessage(), QStringLiteral("无法打开日志文件夹：") + logs);
}

// The part on its own, over a plain state: the refresh it hands back to the model follows every run, and
// only a run.
TEST(ComponentInstallerAlone, RefreshesOnceAfterEachRunAndNotAfterARefusal) {
    PanelPreviewModel state;
    auto runner = std::make_shared<FakeRunner>();
    auto opener = std::make_shared<FakeTerminalOpener>();
    // The lookup below holds this by reference, so resetting it later makes npm vanish for the
    // same installer.
    std::optional<QString> npm = QStringLiteral("/opt/node/bin/npm");
    int refreshes = 0;
    ComponentInstaller installer(
        state, runner, opener,
        [&npm](const QString& name) { return name == QLatin1String("npm") ? npm : std::nullopt; },
        [] { return EnvironmentMap{}; }, [](const QUrl&) { return true; },
        {QDir::tempPath(), QStringLiteral("sudo apt-get install build-essential git")}, [&] { ++refreshes; });

    // One component goes through npm and one through the terminal, yet the run counts as one and
    // asks for one refresh.
    installer.installComponents({InstallableComponent::codex, InstallableComponent::commandLineTools});
    settle();
    EXPECT_EQ(refreshes, 1);
    EXPECT_FALSE(state.isWorking());
    EXPECT_EQ(runner->calls.size(), 1u);
    EXPECT_EQ(opener->opened, QStringList{QStringLiteral("sudo apt-get install build-essential git")});

    npm.reset();
    // Refused for lack of npm. Nothing was changed, so the count of refreshes stays at 1.
    installer.installComponents({InstallableComponent::claude});
    settle();
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(state.errorMessage().value_or(QString()).startsWith(QStringLiteral("未找到 npm")));
}

TEST(TerminalCommandOpenerTest, ScriptEchoesQuotedAndRunsTheCommand) {
    const QString script = TerminalCommandOpener::scriptText(QStringLiteral("echo 'a'\necho b"));
    const QStringList lines = script.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 11); // the command's own line break adds one line
    EXPECT_EQ(lines[0], QStringLiteral("#!/bin/sh"));
    // The line break in the command becomes a space, so the echo stays on one line. Each single
    // quote turns into '\'' , which closes the quoted text, adds a literal quote and opens it
    // again.
    EXPECT_EQ(lines[3], QStringLiteral("printf '%s\\n' 'Running: echo '\\''a'\\'' echo b'"));
    // The command itself follows unchanged, with its own quotes and line break.
    EXPECT_EQ(lines[4], QStringLiteral("echo 'a'"));
    EXPECT_EQ(lines[5], QStringLiteral("echo b"));
    EXPECT_FALSE(script.endsWith(QLatin1Char('\n')));
}

TEST(TerminalCommandOpenerTest, EchoLineNeverRunsTheCommandText) {
    // Run the echo line alone through a real shell: whatever the text, it is printed, never executed.
    QTemporaryDir temp;
    const QString marker = temp.filePath(QStringLiteral("ran"));
    // The first quote would end the quoted text and the last would open a new one, so with poor
    // quoting the touch in between would run and create the marker.
    const QString hostile = QStringLiteral("x' ; touch ") + marker + QStringLiteral(" ; echo '");
    const QString echoLine = TerminalCommandOpener::scriptText(hostile).split(QLatin1Char('\n')).at(3);
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), echoLine});
    ASSERT_TRUE(shell.waitForFinished(5000));
    EXPECT_EQ(QString::fromUtf8(shell.readAllStandardOutput()),
              QStringLiteral("Running: ") + hostile + QLatin1Char('\n'));
    EXPECT_FALSE(QFile::exists(marker));
}

// The terminal really runs the script (a shell stands in for it): the command runs, and the script file is
// gone once it has started, in the user's runtime folder rather than the shared temporary one.
TEST(TerminalCommandOpenerTest, ScriptRunsFromTheRuntimeFolderAndRemovesItself) {
    QTemporaryDir runtime;
    QTemporaryDir work;
    ASSERT_TRUE(runtime.isValid() && work.isValid());
    // The variable belongs to the whole process and has to be put back for later tests. The
    // optional keeps "not set" apart from "set but empty".
    const std::optional<QByteArray> savedRuntime = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")
                                                       ? std::optional(qgetenv("XDG_RUNTIME_DIR"))
                                                       : std::nullopt;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QString scriptPath;
    TerminalCommandOpener::Options options;
    options.locate = [](const QString& program) -> std::optional<QString> {
        if (program == QLatin1String("xterm"))
            return QStringLiteral("/usr/bin/xterm");
        return std::nullopt;
    };
    options.launch = [&](const QString&, const QStringList& arguments) {
        // The script is the last argument, whatever options the terminal takes before it.
        scriptPath = arguments.last();
        QProcess terminal;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/true")); // the shell left open ends
        terminal.setProcessEnvironment(environment);
        terminal.setStandardInputFile(QProcess::nullDevice()); // Return is "pressed" at once
        // Started directly and not through sh, so the script's execute permission and its first
        // line are tested as well.
        terminal.start(scriptPath, {});
        return terminal.waitForFinished(10000) && terminal.exitCode() == 0;
    };
    TerminalCommandOpener opener(options);
    const QString marker = work.filePath(QStringLiteral("ran"));
    opener.open(QStringLiteral("touch ") + TerminalCommandOpener::shellQuoted(marker));
    if (savedRuntime)
        qputenv("XDG_RUNTIME_DIR", *savedRuntime);
    else
        qunsetenv("XDG_RUNTIME_DIR");

    // The path was recorded at launch, since the script has deleted itself by now. The marker
    // shows that the command ran before the end.
    EXPECT_EQ(QFileInfo(scriptPath).absolutePath(), QFileInfo(runtime.path()).absoluteFilePath());
    EXPECT_TRUE(QFile::exists(marker));
    EXPECT_FALSE(QFile::exists(scriptPath));
    EXPECT_TRUE(QDir(runtime.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST(TerminalCommandOpenerTest, WritesAnExecutableScriptAndOpensItInATerminal) {
    QTemporaryDir temp;
    QStringList launched;
    // The launch function reads this by reference, so the test can make a later launch fail with
    // the same opener.
    bool launchSucceeds = true;
    TerminalCommandOpener::Options options;
    options.temporaryFolder = temp.path();
    options.locate = [](const QString& program) -> std::optional<QString> {
        if (program == QLatin1String("gnome-terminal"))
            return QStringLiteral("/usr/bin/gnome-terminal");
        return std::nullopt;
    };
    options.launch = [&](const QString& program, const QStringList& arguments) {
        launched = QStringList{program} + arguments;
        return launchSucceeds;
    };
    TerminalCommandOpener opener(options);
    opener.open(QStringLiteral("codex login"));
    // The program, the "--" that ends the terminal's own options, and the script path.
    ASSERT_EQ(launched.size(), 3);
    EXPECT_EQ(launched[0], QStringLiteral("/usr/bin/gnome-terminal"));
    EXPECT_EQ(launched[1], QStringLiteral("--"));
    const QFileInfo script(launched[2]);
    EXPECT_TRUE(script.fileName().startsWith(QStringLiteral("vantor-login-")));
    EXPECT_TRUE(script.fileName().endsWith(QStringLiteral(".command")));
    // The prefix has 13 characters, and the 36 after it are the unique part of the name, which
    // must be in upper case.
    EXPECT_EQ(script.fileName().mid(13, 36), script.fileName().mid(13, 36).toUpper());
    // Qt also reports separate bits for the current user. The mask drops them, so what remains can
    // be compared with plain owner-only access, 0700.
    const QFileDevice::Permissions modeBits =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
        QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther |
        QFileDevice::ExeOther;
    EXPECT_EQ(QFile::permissions(script.filePath()) & modeBits,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(readFile(script.filePath()),
              TerminalCommandOpener::scriptText(QStringLiteral("codex login")).toUtf8());

    // A refused launch removes its script and reports the fixed text.
    launchSucceeds = false;
    try {
        opener.open(QStringLiteral("claude auth login"));
        // Reached only if open() returned normally, which would hide the refused launch from the
        // caller.
        ADD_FAILURE() << "no error";
    } catch (const TerminalOpenError& e) {
        EXPECT_EQ(e.description, QStringLiteral("Terminal could not open the login command."));
    }
    // The one file left is the first script, which was launched but never run here and so could
    // not remove itself.
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::Files).size(), 1);
}
