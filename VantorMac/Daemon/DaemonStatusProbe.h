#pragma once

#include "VantorMac/Daemon/DaemonStatus.h"

#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Support/Clock.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace VantorMac {

// Client of "daemon.state.json" and of the daemon's control port on 127.0.0.1. A value: copies share the
// network manager and hold no other state; every call reads the state file afresh. Never throws: failures
// end in the neutral answer (absent status, 0 sessions, false, nothing done). Use it on the thread that made
// it (its network manager lives there).
class DaemonStatusProbe {
public:
    using ProcessTerminator = std::function<QCoro::Task<void>(std::int32_t pid)>;
    using ProcessIsAlive = std::function<bool(std::int32_t pid)>;

    // `network`: used only for loopback requests; when absent the probe makes its own. Its proxy is turned
    // off, and redirects are never followed.
    explicit DaemonStatusProbe(
        QString kivoHomePath, std::shared_ptr<QNetworkAccessManager> network = nullptr,
        ProcessTerminator processTerminator = defaultProcessTerminator(),
        ProcessIsAlive processIsAlive = defaultProcessIsAlive(),
        std::chrono::milliseconds terminationGracePeriod = defaultTerminationGracePeriod,
        KivoKit::Clock* clock = &KivoKit::Clock::system());

    const QString& kivoHomePath() const { return m_kivoHomePath; }
    QString stateFilePath() const;
    std::chrono::milliseconds terminationGracePeriod() const { return m_terminationGracePeriod; }

    // The running daemon's "/status" with its pid taken from the state file (the reply's own pid is not
    // trusted), or absent when no daemon answers. A cancelled token counts as no answer.
    QCoro::Task<std::optional<DaemonConnectionStatus>> status(KivoKit::CancellationToken token = {}) const;

    // The number of the daemon's active sessions; 0 when no daemon answers.
    QCoro::Task<int> activeSessionCount(KivoKit::CancellationToken token = {}) const;

    // Whether the credentials file was modified after the daemon started. A start time that cannot be parsed
    // falls back to the state file's modification time; when neither is known the answer is false (treating
    // it as newer would replace the daemon at every refresh).
    bool credentialFileIsNewerThanDaemonStart(const QString& credentialsPath) const;

    // Stops the daemon the state file names, whoever started it, and removes the state file. A daemon whose
    // "/status" reply names another pid than the state file is a stranger: it gets no "/stop" and no signal.
    QCoro::Task<void> terminateLocalDaemon() const;

    // How long a daemon stopped through its control port gets before it is killed.
    static constexpr std::chrono::milliseconds defaultTerminationGracePeriod{2000};

    static ProcessTerminator defaultProcessTerminator(); // the kill signal
    static ProcessIsAlive defaultProcessIsAlive();       // signal 0 succeeds

private:
    // The coroutines work on a copy of the probe, so the caller's copy may go away while they wait.
    static QCoro::Task<std::optional<DaemonConnectionStatus>> statusOf(DaemonStatusProbe self,
                                                                       KivoKit::CancellationToken token);
    static QCoro::Task<int> sessionCountOf(DaemonStatusProbe self, KivoKit::CancellationToken token);
    static QCoro::Task<void> terminate(DaemonStatusProbe self);

    std::optional<DaemonStateFile> readStateFile() const;
    // POST `path`; the body of a 200 reply, or absent.
    QCoro::Task<std::optional<QByteArray>> post(std::int64_t port, QString path,
                                                std::chrono::milliseconds timeout,
                                                KivoKit::CancellationToken token) const;
    // The control request of a stop: the grace-limited time-out; "/status" bodies must decode as a status.
    QCoro::Task<std::optional<QByteArray>> controlRequest(QString path) const;
    void cleanupStateFile() const;

    QString m_kivoHomePath;
    std::shared_ptr<QNetworkAccessManager> m_network;
    ProcessTerminator m_processTerminator;
    ProcessIsAlive m_processIsAlive;
    std::chrono::milliseconds m_terminationGracePeriod;
    KivoKit::Clock* m_clock;
};

} // namespace VantorMac
