#pragma once

#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace VantorMac {

// Opening a login command in a terminal window failed. `description` is what the user reads.
struct TerminalOpenError : std::exception {
    explicit TerminalOpenError(QString text)
        : description(std::move(text)), m_what(description.toStdString()) {}
    const char* what() const noexcept override { return m_what.c_str(); }

    // No terminal emulator could be started for the script.
    static TerminalOpenError failed() {
        return TerminalOpenError(QStringLiteral("Terminal could not open the login command."));
    }

    QString description;

private:
    std::string m_what;
};

// How the model opens an agent's login command in a terminal; faked in tests.
class TerminalCommandOpening {
public:
    virtual ~TerminalCommandOpening() = default;
    // Throws TerminalOpenError.
    virtual void open(const QString& command) = 0;
};

// Writes the command into a small shell script in the user's runtime folder (the temporary folder without
// one) and runs it in the desktop's terminal emulator, which keeps the window open after the command so the
// user can read its result. The script removes itself as soon as it runs.
class TerminalCommandOpener final : public TerminalCommandOpening {
public:
    using Locator = std::function<std::optional<QString>(const QString& program)>;
    // Starts `program` detached; false when it could not be started.
    using Launcher = std::function<bool(const QString& program, const QStringList& arguments)>;

    struct Options {
        QString temporaryFolder; // empty: $XDG_RUNTIME_DIR when it is ours, else the temporary folder
        Locator locate;          // empty: the executable search path
        Launcher launch;         // empty: QProcess::startDetached
    };

    TerminalCommandOpener();
    explicit TerminalCommandOpener(Options options);

    void open(const QString& command) override;

    // The script that runs `command`: it removes its own file, titles the run, echoes the command (quoted, on
    // one line), runs it, reports its exit status, waits for Return and leaves an interactive shell open.
    static QString scriptText(const QString& command);
    // `text` as one single-quoted shell word.
    static QString shellQuoted(const QString& text);
    // The first terminal emulator found, with the arguments that make it run `scriptPath`.
    static std::optional<std::pair<QString, QStringList>> terminalInvocation(const Locator& locate,
                                                                             const QString& scriptPath);

private:
    Options m_options;
};

} // namespace VantorMac
