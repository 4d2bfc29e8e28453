#include "VantorMac/System/TerminalCommandOpener.h"

#include "KivoKit/Support/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUuid>

#include <unistd.h>

namespace VantorMac {

namespace {

constexpr QFileDevice::Permissions scriptPermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// Terminal emulators in the order they are tried, each with the arguments that run a program in a new window.
// The Debian alternative comes first: it is the desktop's chosen terminal.
struct TerminalCandidate {
    const char* program;
    const char* runFlag; // nullptr: the program path follows directly
};
constexpr TerminalCandidate terminalCandidates[] = {
    {"x-terminal-emulator", "-e"},
    {"gnome-terminal", "--"},
    {"konsole", "-e"},
    {"xfce4-terminal", "-x"},
    {"mate-terminal", "-x"},
    {"tilix", "-e"},
    {"kitty", nullptr},
    {"alacritty", "-e"},
    {"xterm", "-e"},
};

// The user's runtime folder (private, and emptied when the session ends) rather than the shared temporary
// one.
QString defaultScriptFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime)) {
        const QFileInfo info(runtime);
        if (info.isDir() && info.isWritable() && info.ownerId() == ::getuid())
            return runtime;
    }
    return QDir::tempPath();
}

} // namespace

TerminalCommandOpener::TerminalCommandOpener() : TerminalCommandOpener(Options{}) {}

TerminalCommandOpener::TerminalCommandOpener(Options options) : m_options(std::move(options)) {
    if (m_options.temporaryFolder.isEmpty())
        m_options.temporaryFolder = defaultScriptFolder();
    if (!m_options.locate) {
        m_options.locate = [](const QString& program) -> std::optional<QString> {
            const QString path = QStandardPaths::findExecutable(program);
            return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
        };
    }
    if (!m_options.launch) {
        m_options.launch = [](const QString& program, const QStringList& arguments) {
            return QProcess::startDetached(program, arguments);
        };
    }
}

QString TerminalCommandOpener::shellQuoted(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString TerminalCommandOpener::scriptText(const QString& command) {
    QString oneLine = command;
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QStringList lines{
        QStringLiteral("#!/bin/sh"),
        // The shell has read the script open by now: nothing is left behind once the terminal has started it.
        QStringLiteral("rm -f -- \"$0\""),
        QStringLiteral("printf '\\033[36m%s\\033[0m\\n' 'Vantor login'"),
        // Quoted: the echo must never run any part of the command a second time.
        QStringLiteral("printf '%s\\n' ") + shellQuoted(QStringLiteral("Running: ") + oneLine),
        command,
        QStringLiteral("vantor_login_status=$?"),
        QStringLiteral("echo"),
        QStringLiteral("printf 'Command exited with status %s. Press Return to keep this window open.\\n' "
                       "\"$vantor_login_status\""),
        QStringLiteral("read -r _"),
        QStringLiteral("exec \"${SHELL:-/bin/sh}\""),
    };
    return lines.join(QLatin1Char('\n'));
}

std::optional<std::pair<QString, QStringList>>
TerminalCommandOpener::terminalInvocation(const Locator& locate, const QString& scriptPath) {
    for (const TerminalCandidate& candidate : terminalCandidates) {
        const std::optional<QString> path = locate(QString::fromLatin1(candidate.program));
        if (!path)
            continue;
        QStringList arguments;
        if (candidate.runFlag)
            arguments << QString::fromLatin1(candidate.runFlag);
        arguments << scriptPath;
        return std::make_pair(*path, arguments);
    }
    return std::nullopt;
}

void TerminalCommandOpener::open(const QString& command) {
    const QString name = QStringLiteral("vantor-login-") +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                         QStringLiteral(".command");
    const QString path = QDir(m_options.temporaryFolder).filePath(name);

    QString error;
    if (!KivoKit::AtomicFile::write(path, scriptText(command).toUtf8(), &error, scriptPermissions))
        throw TerminalOpenError(error);
    if (!QFile::setPermissions(path, scriptPermissions))
        throw TerminalOpenError(QStringLiteral("Could not make the login script executable."));

    const auto invocation = terminalInvocation(m_options.locate, path);
    if (!invocation || !m_options.launch(invocation->first, invocation->second)) {
        QFile::remove(path);
        throw TerminalOpenError::failed();
    }
}

} // namespace VantorMac
