#include "VantorMac/Daemon/DaemonStatusProbe.h"

#include "KivoKit/Support/Await.h"
#include "KivoKit/Support/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <signal.h>

namespace VantorMac {

namespace {

constexpr auto statusTimeout = std::chrono::milliseconds(1000);
// A stop's control requests: at most this long, and never longer than the grace period.
constexpr auto controlRequestTimeoutCap = std::chrono::milliseconds(2000);
// How often a stop looks whether the daemon has gone.
constexpr auto exitPollInterval = std::chrono::milliseconds(50);

bool isValidPid(std::int64_t pid) {
    return pid >= 1 && pid <= std::numeric_limits<std::int32_t>::max();
}

} // namespace

DaemonStatusProbe::DaemonStatusProbe(QString kivoHomePath, std::shared_ptr<QNetworkAccessManager> network,
                                     ProcessTerminator processTerminator, ProcessIsAlive processIsAlive,
                                     std::chrono::milliseconds terminationGracePeriod, KivoKit::Clock* clock)
    : m_kivoHomePath(std::move(kivoHomePath)), m_network(std::move(network)),
      m_processTerminator(std::move(processTerminator)), m_processIsAlive(std::move(processIsAlive)),
      m_terminationGracePeriod(std::max(terminationGracePeriod, std::chrono::milliseconds::zero())),
      m_clock(clock ? clock : &KivoKit::Clock::system()) {
    if (!m_network)
        m_network = std::make_shared<QNetworkAccessManager>();
    // Loopback only: an http_proxy from the environment must not see these requests.
    m_network->setProxy(QNetworkProxy::NoProxy);
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

DaemonStatusProbe::ProcessTerminator DaemonStatusProbe::defaultProcessTerminator() {
    return [](std::int32_t pid) -> QCoro::Task<void> {
        if (pid > 0)
            ::kill(pid, SIGKILL);
        co_return;
    };
}

DaemonStatusProbe::ProcessIsAlive DaemonStatusProbe::defaultProcessIsAlive() {
    return [](std::int32_t pid) {
        return pid > 0 && ::kill(pid, 0) == 0;
    };
}

QString DaemonStatusProbe::stateFilePath() const {
    return QDir(m_kivoHomePath).filePath(QStringLiteral("daemon.state.json"));
}

std::optional<DaemonStateFile> DaemonStatusProbe::readStateFile() const {
    // Read on the main thread every few seconds: a pipe or device in its place must neither block nor flood.
    const KivoKit::SafeFile::Read read = KivoKit::SafeFile::read(stateFilePath());
    if (!read.ok())
        return std::nullopt;
    return DaemonStateFile::fromJson(read.bytes);
}

void DaemonStatusProbe::cleanupStateFile() const {
    QFile::remove(stateFilePath());
}

QCoro::Task<std::optional<QByteArray>> DaemonStatusProbe::post(std::int64_t port, QString path,
                                                               std::chrono::milliseconds timeout,
                                                               KivoKit::CancellationToken token) const {
    if (port < 1 || port > 65535 || token.isCancelled())
        co_return std::nullopt;
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(static_cast<int>(port));
    url.setPath(path);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Keep-alive would tie a later request to a daemon that has since been replaced on the same port.
    request.setRawHeader("Connection", "close");
    std::shared_ptr<QNetworkAccessManager> network = m_network;
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        network->post(request, QByteArray()), [](QNetworkReply* r) { r->deleteLater(); });
    const KivoKit::WaitResult result = co_await KivoKit::awaitReply(reply.get(), token, timeout);
    if (result != KivoKit::WaitResult::finished)
        co_return std::nullopt;
    const QVariant statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusCode.isValid() || statusCode.toInt() != 200)
        co_return std::nullopt;
    co_return reply->readAll();
}

QCoro::Task<std::optional<DaemonConnectionStatus>>
DaemonStatusProbe::status(KivoKit::CancellationToken token) const {
    return statusOf(*this, std::move(token));
}

QCoro::Task<std::optional<DaemonConnectionStatus>>
DaemonStatusProbe::statusOf(DaemonStatusProbe self, KivoKit::CancellationToken token) {
    const std::optional<DaemonStateFile> state = self.readStateFile();
    if (!state || state->httpPort <= 0)
        co_return std::nullopt;
    const std::optional<QByteArray> body =
        co_await self.post(state->httpPort, QStringLiteral("/status"), statusTimeout, token);
    if (!body)
        co_return std::nullopt;
    std::optional<DaemonConnectionStatus> status = DaemonConnectionStatus::fromJson(*body);
    if (!status)
        co_return std::nullopt;
    // Who the daemon is comes from its state file; the reply's own pid is not trusted.
    status->pid.reset();
    if (state->pid && isValidPid(*state->pid))
        status->pid = static_cast<std::int32_t>(*state->pid);
    co_return status;
}

QCoro::Task<int> DaemonStatusProbe::activeSessionCount(KivoKit::CancellationToken token) const {
    return sessionCountOf(*this, std::move(token));
}

QCoro::Task<int> DaemonStatusProbe::sessionCountOf(DaemonStatusProbe self, KivoKit::CancellationToken token) {
    const std::optional<DaemonStateFile> state = self.readStateFile();
    if (!state || state->httpPort < 1)
        co_return 0;
    const std::optional<QByteArray> body =
        co_await self.post(state->httpPort, QStringLiteral("/list"), statusTimeout, token);
    if (!body)
        co_return 0;
    co_return daemonSessionCount(*body).value_or(0);
}

bool DaemonStatusProbe::credentialFileIsNewerThanDaemonStart(const QString& credentialsPath) const {
    const std::optional<DaemonStateFile> state = readStateFile();
    if (!state)
        return false;
    const QFileInfo credentials(credentialsPath);
    if (!credentials.exists())
        return false;
    if (!state->startTime)
        return false;
    const QDateTime modified = credentials.lastModified();
    if (!modified.isValid())
        return false;
    std::optional<QDateTime> started = parseDaemonDate(state->startTime);
    if (!started) {
        // The daemon rewrites its state file when it starts: its modification time stands in for the start.
        const QDateTime stateModified = QFileInfo(stateFilePath()).lastModified();
        if (!stateModified.isValid())
            return false;
        started = stateModified;
    }
    // A start written to the second must not look older than credentials written earlier in that second.
    if (started->time().msec() == 0)
        return modified.toSecsSinceEpoch() > started->toSecsSinceEpoch();
    return modified > *started;
}

QCoro::Task<std::optional<QByteArray>> DaemonStatusProbe::controlRequest(QString path) const {
    const std::optional<DaemonStateFile> state = readStateFile();
    if (!state || state->httpPort < 1)
        co_return std::nullopt;
    // Within the grace period, never longer than a status request may take.
    const auto timeout =
        std::clamp(m_terminationGracePeriod, std::chrono::milliseconds(1), controlRequestTimeoutCap);
    std::optional<QByteArray> body = co_await post(state->httpPort, path, timeout, {});
    if (body && path == QLatin1String("/status") && !DaemonConnectionStatus::fromJson(*body))
        co_return std::nullopt;
    co_return body;
}

QCoro::Task<void> DaemonStatusProbe::terminateLocalDaemon() const {
    return terminate(*this);
}

QCoro::Task<void> DaemonStatusProbe::terminate(DaemonStatusProbe self) {
    const std::optional<DaemonStateFile> state = self.readStateFile();
    if (!state || !state->pid || !isValidPid(*state->pid))
        co_return;
    const auto pid = static_cast<std::int32_t>(*state->pid);
    if (!self.m_processIsAlive(pid)) {
        self.cleanupStateFile();
        co_return;
    }
    const std::optional<QByteArray> statusBody = co_await self.controlRequest(QStringLiteral("/status"));
    if (!statusBody) {
        // Nobody answers as a daemon: a stale file, and the pid may belong to anyone now.
        self.cleanupStateFile();
        co_return;
    }
    if (const auto status = DaemonConnectionStatus::fromJson(*statusBody);
        status && status->pid && *status->pid != pid)
        co_return; // the port is answered by another daemon than the one the file names: leave both alone

    co_await self.controlRequest(QStringLiteral("/stop"));

    const KivoKit::Clock::TimePoint deadline = self.m_clock->now() + self.m_terminationGracePeriod;
    while (self.m_clock->now() < deadline) {
        if (!self.m_processIsAlive(pid)) {
            self.cleanupStateFile();
            co_return;
        }
        try {
            co_await self.m_clock->sleep(exitPollInterval);
        } catch (const KivoKit::CancelledError&) {
        }
    }
    self.cleanupStateFile();
    if (self.m_processIsAlive(pid))
        co_await self.m_processTerminator(pid);
}

} // namespace VantorMac
