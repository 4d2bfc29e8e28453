/*
 * Runs the pairing window in which a new device is bound. startPairing records the current
 * credentials as a baseline, opens a new session and launches runPairing, which shows a QR code,
 * requests a typed code and then polls until the request is authorized, expires, fails or is
 * cancelled. On authorization the new credentials are written against the baseline, and
 * pairingAuthorized starts the daemon on them. A session ID and a cancellation token tell a
 * resumed coroutine whether its window is still the current one. A second coroutine counts down to
 * the expiry time held in the model.
 */
#include "VantorMac/App/PairingFlow.h"

#include "VantorMac/App/CredentialFileStore.h"
#include "VantorMac/App/DaemonControl.h"
#include "VantorMac/App/ModelErrors.h"
#include "VantorMac/App/SystemRefresh.h"
#include "VantorMac/Daemon/DaemonSupervisor.h"
#include "VantorMac/Pairing/QRCodeGenerator.h"
#include "VantorMac/State/PanelModel.h"

#include "KivoKit/Support/SecretBytes.h"

#include <QPointer>

namespace VantorMac {

namespace {

constexpr auto pollInterval = std::chrono::seconds(1);
constexpr auto clockTick = std::chrono::seconds(1);
constexpr auto copiedShownFor = std::chrono::milliseconds(1500);
constexpr int pollAttempts = 3;
constexpr auto retryStep = std::chrono::seconds(1); // the n-th failed poll waits n steps
constexpr qsizetype requestSeedSize = 32;

// The outcome's key material (account secret or machine key) is on disk once written; no copy stays behind.
void wipe(TerminalPairingOutcome& outcome) {
    if (auto* legacy = std::get_if<TerminalPairingOutcome::Legacy>(&outcome.encryption))
        KivoKit::wipeSecret(legacy->secret);
    else if (auto* dataKey = std::get_if<TerminalPairingOutcome::DataKey>(&outcome.encryption))
        KivoKit::wipeSecret(dataKey->machineKey);
}

// Network failures worth another attempt: anything but a cancellation or a URL the transport cannot use.
bool isRetryable(const PairingTransportError& error) {
    return error.error != QNetworkReply::OperationCanceledError &&
           error.error != QNetworkReply::ProtocolUnknownError &&
           error.error != QNetworkReply::ProtocolInvalidOperationError;
}

} // namespace

PairingFlow::PairingFlow(PanelModel& state, std::shared_ptr<TerminalPairingClienting> client,
                         CredentialFileStore& credentials, SystemRefresh& refresh, DaemonControl& daemon,
                         KivoKit::Clock& clock, PasteboardWriter pasteboardWriter)
    : m_state(state), m_client(std::move(client)), m_credentials(credentials), m_refresh(refresh),
      m_daemon(daemon), m_clock(clock), m_pasteboardWriter(std::move(pasteboardWriter)) {}

PairingFlow::~PairingFlow() {
    // Wake every task that still waits so it sees the part gone and ends.
    m_lifetime.cancel();
    for (auto* task : {&m_pairingTask, &m_timerTask}) {
        if (*task)
            (*task)->cancel();
    }
    forgetBaseline();
}

// Unlike cancelPairing, this only stops the tasks: it does not reset the displayed code and QR
// image and logs no activity.
void PairingFlow::stopForTermination() {
    if (m_pairingTask)
        m_pairingTask->cancel();
    if (m_timerTask) {
        m_timerTask->cancel();
        m_timerTask.reset();
    }
}

// The bytes are wiped before the reset, since reset alone would free the memory without clearing
// it.
void PairingFlow::forgetBaseline() {
    if (m_pairingBaselineCredentials)
        KivoKit::wipeSecret(*m_pairingBaselineCredentials);
    m_pairingBaselineCredentials.reset();
}

// With credentials present no window opens here. The request is only marked as pending, and
// startPairing has to be called separately.
void PairingFlow::requestPairing() {
    if (m_state.credentialsExist()) {
        m_state.setAccountReplacementPending(true);
        return;
    }
    startPairing();
}

void PairingFlow::startPairing() {
    if (m_state.isPairing())
        return;
    clearError();
    // A new ID makes a coroutine left over from an earlier window fail its session test, so it
    // cannot change this window's state.
    m_pairingSession = QUuid::createUuid();
    m_state.setIsPairing(true);
    m_state.setCodeUnavailable(false);
    m_state.setPairingCode(std::nullopt);
    m_state.setPairingURL(std::nullopt);
    m_state.setQrImage(QImage());
    // Provisional: a code grant replaces it with the server's expiry.
    m_state.setPairingExpiresAt(m_state.now().addSecs(pairingWindow.count()));
    m_state.setSecondsRemaining(int(pairingWindow.count()));
    // Recorded now because pairingAuthorized runs after the new credentials are written, when it
    // could no longer tell a first pairing from a replacement.
    m_pairingHadExistingCredentials = m_state.credentialsExist();
    // Handed to writeCredentials later, so that a change of the file during the window can be
    // detected instead of overwritten.
    m_pairingBaselineCredentials = m_credentials.readAccessKey();
    m_state.appendActivity(QStringLiteral("已开启 10 分钟配对窗口"));
    if (m_pairingTask)
        m_pairingTask->cancel();
    // The source must exist before the call below, which takes its token and runs up to its first
    // suspension at once.
    m_pairingTask.emplace();
    runPairing(m_pairingSession, m_pairingTask->token());
}

// Also called by the polling loop on expiry. It leaves the error message alone, so the expiry
// notice set just before stays visible.
void PairingFlow::cancelPairing() {
    if (m_pairingTask) {
        m_pairingTask->cancel();
        m_pairingTask.reset();
    }
    if (m_timerTask) {
        m_timerTask->cancel();
        m_timerTask.reset();
    }
    m_requestKeyPair.reset();
    forgetBaseline();
    m_state.setIsPairing(false);
    m_state.setPairingCode(std::nullopt);
    m_state.setPairingURL(std::nullopt);
    m_state.setQrImage(QImage());
    m_state.setSecondsRemaining(0);
    m_state.appendActivity(QStringLiteral("已取消配对窗口"));
}

void PairingFlow::clearError() {
    m_state.setErrorMessage(std::nullopt);
}

void PairingFlow::copyCode() {
    if (!m_state.pairingCode())
        return;
    const bool accepted = m_pasteboardWriter(*m_state.pairingCode());
    m_state.setCopied(accepted);
    if (!accepted) {
        m_state.setErrorMessage(QStringLiteral("复制连接码失败，请手动抄写。"));
        return;
    }
    // The wait uses the lifetime token, not the window's, so closing the window does not cut short
    // the 1.5 seconds.
    [](QPointer<PairingFlow> self, KivoKit::Clock* clock,
       KivoKit::CancellationToken lifetime) -> QCoro::Task<void> {
        try {
            co_await clock->sleep(copiedShownFor, lifetime);
        } catch (const KivoKit::CancelledError&) {
        }
        if (self)
            self->m_state.setCopied(false);
    }(QPointer<PairingFlow>(this), &m_clock, m_lifetime.token());
}

// Rethrows the stored error to select a text by its type; an absent result means that nothing is
// shown. The specific handlers must stay ahead of std::exception, which would otherwise catch the
// persistence and file errors first.
std::optional<QString> PairingFlow::userMessage(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const TerminalPairingError& e) {
        switch (e.code) {
        case TerminalPairingError::http:
            if (e.status == 429)
                return QStringLiteral("操作太频繁，请等一分钟后再点“允许新设备绑定”。");
            return QStringLiteral("服务请求失败（%1），请稍后重试。").arg(e.status);
        case TerminalPairingError::codeUnavailable:
            return QStringLiteral("连接码暂不可用，请扫码。");
        case TerminalPairingError::invalidServerURL:
            return QStringLiteral("服务地址无效，请重新打开 Vantor。");
        case TerminalPairingError::invalidResponse:
            return QStringLiteral("服务返回异常，请稍后重试。");
        case TerminalPairingError::decryptionFailed:
            return QStringLiteral("绑定响应解密失败，请重新生成配对码。");
        }
        return QStringLiteral("服务返回异常，请稍后重试。");
    } catch (const PairingTransportError& e) {
        // A cancelled request is the user's own doing: no banner, and never an empty one.
        if (e.error == QNetworkReply::OperationCanceledError)
            return std::nullopt;
        return QStringLiteral("连接服务失败：") + e.description;
    } catch (const KivoKit::CancelledError&) {
        return std::nullopt;
    } catch (const PairingPersistenceError& e) {
        return QStringLiteral("连接服务失败：") + e.description();
    } catch (const CredentialFileError& e) {
        return QStringLiteral("连接服务失败：") + e.description;
    } catch (const std::exception& e) {
        return QStringLiteral("连接服务失败：") + QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("连接服务失败：") + QStringLiteral("unknown error");
    }
}

QCoro::Task<void> PairingFlow::runPairing(QUuid session, KivoKit::CancellationToken token) {
    QPointer<PairingFlow> self(this);
    // The loop may only touch the model while its window is the current one and nobody cancelled it.
    const auto current = [&] {
        return self && !token.isCancelled() && self->m_pairingSession == session;
    };
    if (m_pairingSession != session)
        co_return;

    const auto client = m_client;
    KivoKit::Clock* clock = &m_clock;
    std::exception_ptr failure;
    try {
        std::optional<KivoKit::BoxKeyPair> keyPair;
        {
            // The inner block ends the seed's lifetime as soon as the key pair is derived.
            const KivoKit::SecretBytes seed = KivoKit::SecretBytes::random(requestSeedSize);
            keyPair.emplace(KivoKit::Box::keyPair(seed.bytes()));
        }
        // The coroutine keeps its own pair for decrypting the reply, as cancelPairing may reset
        // the member at a suspension.
        m_requestKeyPair = keyPair;
        // The public key doubles as the request ID: it goes into the QR link, the begin call and
        // the polls.
        const QByteArray requestID = keyPair->publicKey;
        const QString url = VantorMac::pairingURL(requestID);
        // Published before the server is asked, so scanning does not depend on a typed code.
        m_state.setPairingURL(url);
        m_state.setQrImage(QRCodeGenerator::image(url, qrCodeSize));

        bool codeUnavailableNow = false;
        try {
            PairingCodeGrant grant = co_await client->begin(requestID, token);
            if (!current())
                co_return;
            m_state.setPairingCode(grant.code);
            m_state.setPairingExpiresAt(grant.expiresAt.toLocalTime());
        } catch (const TerminalPairingError& e) {
            // Only a missing code is tolerated, and pairing then goes on by QR alone. Other errors
            // end the window.
            if (e.code != TerminalPairingError::codeUnavailable)
                throw;
            codeUnavailableNow = true;
        }
        if (codeUnavailableNow) {
            if (!current())
                co_return;
            m_state.setCodeUnavailable(true);
            // No grant means no server expiry, so the full window is counted from now.
            m_state.setPairingExpiresAt(m_state.now().addSecs(pairingWindow.count()));
        }

        if (m_timerTask)
            m_timerTask->cancel();
        m_timerTask.emplace();
        tickPairingClock(m_timerTask->token());
        if (token.isCancelled())
            co_return;

        for (;;) {
            TerminalAuthPollResponse reply = co_await pollPairingWithRetry(requestID, token);
            // A reply that arrives after cancellation is dropped, even an authorized one, so a
            // closed window writes no credentials.
            if (!current())
                co_return;
            if (reply.state == QLatin1String("authorized")) {
                TerminalPairingOutcome outcome = client->complete(reply, *keyPair);
                try {
                    // If the write fails, for instance because the file no longer matches the
                    // baseline, the key material is wiped and the error goes on to the outer
                    // handler, which ends the window with a message.
                    m_credentials.writeCredentials(outcome, m_pairingBaselineCredentials);
                } catch (...) {
                    wipe(outcome);
                    throw;
                }
                wipe(outcome);
                forgetBaseline();
                co_await pairingAuthorized();
                co_return;
            }
            // Tested after the reply, so an authorization that arrives with the last poll still
            // counts.
            if (m_state.now() >= m_state.pairingExpiresAt()) {
                m_state.setErrorMessage(QStringLiteral("配对窗口已过期，请重新生成。"));
                cancelPairing();
                co_return;
            }
            try {
                co_await clock->sleep(pollInterval, token);
            } catch (const KivoKit::CancelledError&) {
            }
            if (!self || token.isCancelled())
                co_return;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure from an earlier session must not close the window that replaced it.
    if (failure && self && self->m_pairingSession == session)
        endPairingWindowAfterFailure(failure, token.isCancelled());
}

// A cancelled window shows no error, but its timer, baseline and key pair are still cleaned up.
void PairingFlow::endPairingWindowAfterFailure(const std::exception_ptr& error, bool cancelled) {
    if (!cancelled) {
        if (auto message = userMessage(error))
            m_state.setErrorMessage(std::move(message));
    }
    m_state.setIsPairing(false);
    if (m_timerTask) {
        m_timerTask->cancel();
        m_timerTask.reset();
    }
    forgetBaseline();
    // The window is over: its private key has no further use.
    m_requestKeyPair.reset();
}

// Polls up to three times, waiting 1, 2 and 3 seconds after the failures. The last wait precedes
// the rethrow, so a persistent failure surfaces about 6 seconds, plus the request times, after
// polling began.
QCoro::Task<TerminalAuthPollResponse> PairingFlow::pollPairingWithRetry(QByteArray requestID,
                                                                        KivoKit::CancellationToken token) {
    const auto client = m_client;
    KivoKit::Clock* clock = &m_clock;
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            co_return co_await client->poll(requestID, token);
        } catch (const PairingTransportError& e) {
            if (!isRetryable(e))
                throw;
            failure = std::current_exception();
        } catch (const TerminalPairingError& e) {
            // Only server errors are retried: a 503 gets another attempt, while a 429 or a
            // malformed reply is passed on at once.
            if (e.code != TerminalPairingError::http || e.status < 500)
                throw;
            failure = std::current_exception();
        }
        // C++ forbids co_await inside a catch handler, which is why the failure was stored and the
        // wait happens here.
        try {
            co_await clock->sleep(attempt * retryStep, token);
        } catch (const KivoKit::CancelledError&) {
        }
        if (attempt == pollAttempts)
            std::rethrow_exception(failure);
    }
}

QCoro::Task<void> PairingFlow::tickPairingClock(KivoKit::CancellationToken token) {
    QPointer<PairingFlow> self(this);
    KivoKit::Clock* clock = &m_clock;
    for (;;) {
        if (!self || token.isCancelled())
            co_return;
        const qint64 milliseconds = m_state.now().msecsTo(m_state.pairingExpiresAt());
        // Rounds down: 59,900 ms shows 59, and anything under 1000 ms shows 0. Reaching 0 ends
        // only the countdown; runPairing makes its own expiry test.
        const int seconds = milliseconds > 0 ? int(milliseconds / 1000) : 0;
        m_state.setSecondsRemaining(seconds);
        if (seconds == 0) {
            if (m_timerTask) {
                m_timerTask->cancel();
                m_timerTask.reset();
            }
            co_return;
        }
        try {
            co_await clock->sleep(clockTick, token);
        } catch (const KivoKit::CancelledError&) {
        }
    }
}

QCoro::Task<void> PairingFlow::pairingAuthorized() {
    QPointer<PairingFlow> self(this);
    m_state.setIsPairing(false);
    m_state.setPairingCode(std::nullopt);
    m_state.setPairingURL(std::nullopt);
    m_state.setQrImage(QImage());
    m_requestKeyPair.reset();
    // Must come before the daemon start, because startDaemon gives up when the model reports no
    // credentials.
    m_credentials.loadCredentials();
    // A pairing is a fresh start for the daemon, also after the user stopped it.
    m_daemon.releaseUserHold();

    // The argument is true only when no credentials existed as the window opened, that is, for a
    // first pairing.
    co_await m_refresh.registerLoginItemAutomatically(!m_pairingHadExistingCredentials);
    if (!self)
        co_return;

    std::exception_ptr failure;
    bool launched = false;
    try {
        // Replacement is requested because a daemon already running may have been started on the
        // earlier credentials.
        launched = co_await m_daemon.startDaemon(true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // By now the credentials are saved, so a launch failure is reported as a successful pairing
    // with a daemon problem. A false result with the daemon up still counts as success, since
    // startDaemon also returns false when it launched nothing of its own.
    if (failure) {
        QString description;
        try {
            std::rethrow_exception(failure);
        } catch (const DaemonLaunchError& e) {
            description = e.description;
        } catch (const std::exception& e) {
            description = QString::fromUtf8(e.what());
        } catch (...) {
        }
        m_state.setErrorMessage(QStringLiteral("绑定成功，但后台服务启动失败：") + description);
    } else if (!launched && !m_state.daemonState().isUp()) {
        m_state.setErrorMessage(QStringLiteral("绑定成功，但无法确认后台服务已连接。"));
    } else {
        m_state.appendActivity(QStringLiteral("手机绑定成功，后台服务已连接"));
    }
}

} // namespace VantorMac
