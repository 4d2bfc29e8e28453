// The git and SSH access probe of the permission screen: can git reach the user's remote with stored
// credentials, without anyone being asked for a password?

#include "VantorMac/System/CommandRunner.h"
#include "VantorMac/System/PermissionProbe.h"

#include "KivoKit/Support/Await.h"
#include "KivoKit/Support/SafeFile.h"
#include "KivoKit/Support/SecretBytes.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>

#include <algorithm>
#include <chrono>
#include <memory>

namespace VantorMac {

namespace {

constexpr std::chrono::milliseconds gitHubClientTimeout = std::chrono::seconds(15);
const QString gitHubHost = QStringLiteral("github.com");

QString trimmedSpacesAndTabs(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) {
        return c == QLatin1Char(' ') || c == QLatin1Char('\t');
    };
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// The origin url of one repository's ".git/config", as the first "url =" line after the origin header.
std::optional<QString> originRemote(const QString& repository) {
    const QString path = repository + QStringLiteral("/.git/config");
    // Only a regular file of a sane size: a named pipe or device would block or flood the read.
    const KivoKit::SafeFile::Read read = KivoKit::SafeFile::read(path);
    if (!read.ok())
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(read.bytes);
    if (decoder.hasError())
        return std::nullopt;

    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const auto header = std::find_if(lines.cbegin(), lines.cend(), [](const QString& line) {
        return trimmedSpacesAndTabs(line) == QLatin1String("[remote \"origin\"]");
    });
    if (header == lines.cend())
        return std::nullopt;
    // The search runs on past the next section header, as it always has.
    const auto urlLine = std::find_if(std::next(header), lines.cend(), [](const QString& line) {
        return line.contains(QLatin1String("url ="));
    });
    if (urlLine == lines.cend())
        return std::nullopt;
    return trimmedSpacesAndTabs(urlLine->section(QLatin1Char('='), 1));
}

} // namespace

bool PermissionProbe::isRefusedRemote(const QString& remote) {
    return remote.startsWith(QLatin1Char('-'));
}

QCoro::Task<PermissionState> PermissionProbe::gitState() const {
    const bool toolchain = co_await commandLineToolsInstalled();
    co_return co_await gitState(toolchain);
}

QCoro::Task<PermissionState> PermissionProbe::gitState(bool toolchainInstalled) const {
    if (!toolchainInstalled)
        co_return PermissionState::unknown;
    const std::optional<QString> git = m_options.locateCommand(QStringLiteral("git"));
    if (!git)
        co_return PermissionState::denied;

    const QStringList query = {QStringLiteral("config"), QStringLiteral("--global"), QStringLiteral("--get"),
                               QStringLiteral("remote.origin.url")};
    const CommandOutcome global = co_await m_runner->run(*git, query);
    QString remote = global.standardOutput.trimmed();
    // A remote that would read as an option is not used, wherever it came from.
    if (isRefusedRemote(remote))
        remote.clear();
    if (remote.isEmpty()) {
        remote = m_options.repositoryRemoteReader().value_or(QString());
        if (remote.isEmpty() || isRefusedRemote(remote))
            co_return PermissionState::unknown;
    }

    if (remote.startsWith(QLatin1String("git@")))
        co_return co_await sshState(remote);

    if (remoteHost(remote) == gitHubHost) {
        if (const std::optional<QString> gh = m_options.locateCommand(QStringLiteral("gh")))
            co_return co_await gitHubClientState(*gh, *git, remote);
    }
    // No reachability check follows a missing credential: it could not change the answer.
    const bool stored = co_await m_options.gitCredentialReader(*git, remote);
    co_return stored ? PermissionState::granted : PermissionState::unknown;
}

QString PermissionProbe::sshTarget(const QString& remote) {
    static const QRegularExpression userAndHost(QStringLiteral("^git@([^:]+):"));
    const QRegularExpressionMatch match = userAndHost.match(remote);
    if (match.hasMatch())
        return QStringLiteral("git@") + match.captured(1);
    return remote;
}

QCoro::Task<PermissionState> PermissionProbe::sshState(QString remote) const {
    const std::optional<QString> ssh = m_options.locateCommand(QStringLiteral("ssh"));
    if (!ssh)
        co_return PermissionState::denied;
    // BatchMode forbids every password and passphrase prompt; "--" keeps the target from being an option.
    const QStringList arguments = {QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
                                   QStringLiteral("-o"), QStringLiteral("ConnectTimeout=5"),
                                   QStringLiteral("-T"), QStringLiteral("--"),
                                   sshTarget(remote)};
    const CommandOutcome outcome = co_await m_runner->run(*ssh, arguments);
    const QString output = outcome.standardOutput + outcome.standardError;
    if (outcome.timedOut)
        co_return PermissionState::unknown;
    if (outcome.exitCode == 0)
        co_return PermissionState::granted;
    // Git hosts greet an authenticated key and then close the session with a non-zero status.
    if (output.contains(QLatin1String("successfully authenticated")) ||
        output.contains(QLatin1String("Welcome to GitLab")))
        co_return PermissionState::granted;
    if (isNetworkUnavailable(output, outcome.exitCode))
        co_return PermissionState::unknown;
    co_return PermissionState::denied;
}

QCoro::Task<PermissionState> PermissionProbe::gitHubClientState(QString ghPath, QString gitPath,
                                                                QString remote) const {
    const QStringList arguments = {QStringLiteral("auth"), QStringLiteral("status")};
    const CommandOutcome outcome =
        co_await m_runner->run(ghPath, arguments, std::nullopt, gitHubClientTimeout);
    if (outcome.exitCode == 0)
        co_return PermissionState::granted;
    if (isNetworkUnavailable(outcome.standardOutput + outcome.standardError, outcome.exitCode))
        co_return PermissionState::unknown;
    const bool stored = co_await m_options.gitCredentialReader(gitPath, remote);
    co_return stored ? PermissionState::granted : PermissionState::unknown;
}

bool PermissionProbe::isNetworkUnavailable(const QString& output, int) {
    static const QStringList phrases = {QStringLiteral("Could not resolve host"),
                                        QStringLiteral("Connection timed out"), QStringLiteral("timed out"),
                                        QStringLiteral("Network is unreachable"),
                                        QStringLiteral("Connection refused")};
    return std::any_of(phrases.cbegin(), phrases.cend(),
                       [&](const QString& phrase) { return output.contains(phrase, Qt::CaseInsensitive); });
}

std::optional<QString> PermissionProbe::remoteHost(const QString& remote) {
    const QUrl url(remote, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return url.host().toLower();
}

QStringList PermissionProbe::repositorySearchFolders(const QString& homePath) {
    // The documents folder is the session's own (it carries a translated name in many locales).
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty() || QDir(documents) == QDir(homePath))
        documents = homePath + QStringLiteral("/Documents");
    return {documents, homePath + QStringLiteral("/Developer")};
}

std::optional<QString> PermissionProbe::firstRepositoryRemote() {
    return firstRepositoryRemote(repositorySearchFolders(QDir::homePath()));
}

std::optional<QString> PermissionProbe::firstRepositoryRemote(const QStringList& folders) {
    for (const QString& folder : folders) {
        QDir dir(folder);
        if (!dir.exists())
            continue;
        QStringList entries = dir.entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
        // Code-point order without locale: UTF-8 byte order is exactly that.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
        for (const QString& entry : entries) {
            const std::optional<QString> remote = originRemote(dir.filePath(entry));
            // A remote beginning with "-" is skipped: git and ssh would take it as an option.
            if (remote && !isRefusedRemote(*remote))
                return remote;
        }
    }
    return std::nullopt;
}

std::optional<QByteArray> PermissionProbe::credentialRequest(const QString& remote) {
    const QUrl url(remote, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::nullopt;
    // git's credential store knows a host by host and port.
    QString host = url.host();
    if (url.port() != -1)
        host += QLatin1Char(':') + QString::number(url.port());
    const QString path = url.path();
    QStringList lines = {QStringLiteral("protocol=") + url.scheme(), QStringLiteral("host=") + host};
    if (!path.isEmpty())
        lines.append(QStringLiteral("path=") + path);
    for (const QString& line : lines) {
        // One value per line: a line break or NUL in a value would add fields of its own.
        if (line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r')) || line.contains(QChar(0)))
            return std::nullopt;
    }
    return (lines.join(QLatin1Char('\n')) + QStringLiteral("\n\n")).toUtf8();
}

bool PermissionProbe::credentialAnswerComplete(const QString& answer) {
    bool hasUser = false;
    bool hasPassword = false;
    static const QRegularExpression lineBreaks(QStringLiteral("[\r\n]"));
    for (const QStringView line : QStringView(answer).split(lineBreaks, Qt::SkipEmptyParts)) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0 || equals == line.size() - 1)
            continue; // no key or no value: nothing recorded
        const QStringView key = line.left(equals);
        if (key == QLatin1String("username"))
            hasUser = true;
        else if (key == QLatin1String("password"))
            hasPassword = true;
    }
    return hasUser && hasPassword;
}

QCoro::Task<bool> PermissionProbe::gitCredentialAvailable(QString gitPath, QString remote) {
    return gitCredentialAvailable(std::move(gitPath), std::move(remote),
                                  CommandRunner::augmentedEnvironment(), CommandRunner::shared().timeout());
}

QCoro::Task<bool> PermissionProbe::gitCredentialAvailable(QString gitPath, QString remote,
                                                          EnvironmentMap environment,
                                                          std::chrono::milliseconds timeout) {
    const std::optional<QByteArray> request = credentialRequest(remote);
    if (!request)
        co_return false;

    // Never prompt: no terminal prompt and no askpass helper. The shared runner's time-out bounds a
    // credential helper that waits for a user anyway.
    environment.insert(QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0"));
    environment.insert(QStringLiteral("GIT_ASKPASS"), QString());
    environment.insert(QStringLiteral("SSH_ASKPASS"), QString());
    QProcessEnvironment processEnvironment;
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        processEnvironment.insert(it.key(), it.value());

    auto process = std::make_unique<QProcess>();
    process->setProgram(gitPath);
    const QStringList arguments = {QStringLiteral("credential"), QStringLiteral("fill")};
    process->setArguments(arguments);
    process->setProcessEnvironment(processEnvironment);
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    if (!process->waitForStarted(-1))
        co_return false;
    if (process->write(*request) != request->size()) {
        process->kill();
        process->waitForFinished(-1);
        co_return false;
    }
    process->closeWriteChannel();

    const KivoKit::WaitResult result =
        co_await KivoKit::awaitProcess(process.get(), {}, timeout, std::chrono::seconds(1));
    if (result != KivoKit::WaitResult::finished || process->exitStatus() != QProcess::NormalExit ||
        process->exitCode() != 0)
        co_return false;

    QByteArray bytes = process->readAllStandardOutput();
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString answer = decoder.decode(bytes);
    const bool complete = !decoder.hasError() && credentialAnswerComplete(answer);
    // The answer holds the password: wipe both copies before they are freed.
    KivoKit::wipeSecret(bytes);
    KivoKit::wipeSecret(answer);
    co_return complete;
}

} // namespace VantorMac
