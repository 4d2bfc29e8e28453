// The pairing window: QR code and connection code, the poll, and the credentials that the phone's answer
// yields.

#include "VantorMac/App/VantorModel.h"

#include "VantorMac/Crypto/QRCodeGenerator.h"

#include "KivoKit/Support/SecretBytes.h"

#include <QFile>
#include <QPointer>

namespace VantorMac {

namespace {

constexpr auto pairingWindow = std::chrono::seconds(600);
constexpr auto pollInterval = std::chrono::seconds(1);
constexpr auto clockTick = std::chrono::seconds(1);
constexpr auto copiedShownFor = std::chrono::milliseconds(1500);
// Counts the first try as well: with retryStep, waits of 1 and 2 seconds separate the three tries.
constexpr int pollAttempts = 3;
constexpr auto retryStep = std::chrono::seconds(1); // the n-th failed poll waits n steps
constexpr int qrCodeSize = 240;
constexpr qsizetype requestSeedSize = 32;

// nullopt means that the file could not be opened, which stays distinct from a file that is
// present but empty.
std::optional<QByteArray> readAccessKey(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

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

// With credentials already present this only raises the replacement question and opens no window;
// startPairing has to be called separately once it is answered.
void VantorModel::requestPairing() {
    if (m_credentialsExist) {
        setAccountReplacementPending(true);
        return;
    }
    startPairing();
}

void VantorModel::startPairing() {
    if (m_isPairing)
        return;
    clearError();
    // The new id makes an earlier runPairing that is still suspended fail its session comparison,
    // so it can no longer write into this window.
    m_pairingSession = QUuid::createUuid();
    setIsPairing(true);
    setCodeUnavailable(false);
    setPairingCode(std::nullopt);
    setPairingURL(std::nullopt);
    setQrImage(QImage());
    // A provisional end, so that the countdown has a value at once. runPairing replaces it when
    // the service has answered.
    setPairingExpiresAt(now().addSecs(pairingWindow.count()));
    setSecondsRemaining(int(pairingWindow.count()));
    // Remembered now because pairingAuthorized needs the state from before the pairing, and by
    // then it has loaded the new credentials.
    m_pairingHadExistingCredentials = m_credentialsExist;
    m_pairingBaselineCredentials = readAccessKey(accessKeyPath());
    appendActivity(QStringLiteral("已开启 10 分钟配对窗口"));
    // The old source is cancelled before emplace replaces it, so that a coroutine still holding
    // its token learns that it is over.
    if (m_pairingTask)
        m_pairingTask->cancel();
    m_pairingTask.emplace();
    runPairing(m_pairingSession, m_pairingTask->token());
}

// Closes the window at once and leaves the coroutines to notice. The session id stays the same, so
// a suspended runPairing recognises the end by its cancelled token, not by the id. The error
// message is left alone, which lets the expiry branch of runPairing set one just before calling
// this.
void VantorModel::cancelPairing() {
    if (m_pairingTask) {
        m_pairingTask->cancel();
        m_pairingTask.reset();
    }
    if (m_timerTask) {
        m_timerTask->cancel();
        m_timerTask.reset();
    }
    m_requestKeyPair.reset();
    // Overwritten before the reset, since releasing a byte array frees its memory without clearing
    // it.
    if (m_pairingBaselineCredentials)
        KivoKit::wipeSecret(*m_pairingBaselineCredentials);
    m_pairingBaselineCredentials.reset();
    setIsPairing(false);
    setPairingCode(std::nullopt);
    setPairingURL(std::nullopt);
    setQrImage(QImage());
    setSecondsRemaining(0);
    appendActivity(QStringLiteral("已取消配对窗口"));
}

void VantorModel::clearError() {
    setErrorMessage(std::nullopt);
}

void VantorModel::copyCode() {
    if (!m_pairingCode)
        return;
    const bool accepted = m_pasteboardWriter(*m_pairingCode);
    setCopied(accepted);
    if (!accepted) {
        setErrorMessage(QStringLiteral("复制连接码失败，请手动抄写。"));
        return;
    }
    // Everything comes in as a parameter and nothing is captured: parameters are copied into the
    // coroutine frame, whereas captures live in the lambda object, which is destroyed at the end
    // of this statement while the coroutine still sleeps.
    [](QPointer<VantorModel> self, KivoKit::Clock* clock,
       KivoKit::CancellationToken lifetime) -> QCoro::Task<void> {
        try {
            co_await clock->sleep(copiedShownFor, lifetime);
        } catch (const KivoKit::CancelledError&) {
        }
        if (self)
            self->setCopied(false);
    }(QPointer<VantorModel>(this), m_clock, m_lifetime.token());
}

// Rethrows the stored exception so that its type selects the text. The specific handlers must stay
// ahead of std::exception, because the first match wins. nullopt means that nothing should be
// shown, and callers must leave the banner as it is.
std::optional<QString> VantorModel::userMessage(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const TerminalPairingError& e) {
        switch (e.code) {
        case TerminalPairingError::http:
            // Rate limiting gets its own advice; another status is put into the general text, so
            // 503 reads "服务请求失败（503），请稍后重试。".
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

QCoro::Task<void> VantorModel::runPairing(QUuid session, KivoKit::CancellationToken token) {
    QPointer<VantorModel> self(this);
    // The loop may only touch the model while its window is the current one and nobody cancelled it.
    const auto current = [&] {
        return self && !token.isCancelled() && self->m_pairingSession == session;
    };
    if (m_pairingSession != session)
        co_return;

    const auto client = m_pairingClient;
    KivoKit::Clock* clock = m_clock;
    std::exception_ptr failure;
    try {
        std::optional<KivoKit::BoxKeyPair> keyPair;
        {
            const KivoKit::SecretBytes seed = KivoKit::SecretBytes::random(requestSeedSize);
            keyPair.emplace(KivoKit::Box::keyPair(seed.bytes()));
        }
        m_requestKeyPair = keyPair;
        // The public key doubles as the request's id: it goes into the QR code's URL, opens the
        // request and is polled for. The reply is completed with the same pair, so the pair must
        // not be regenerated while the window is open.
        const QByteArray requestID = keyPair->publicKey;
        const QString url = VantorMac::pairingURL(requestID);
        setPairingURL(url);
        setQrImage(QRCodeGenerator::image(url, qrCodeSize));

        bool codeUnavailableNow = false;
        try {
            PairingCodeGrant grant = co_await client->begin(requestID, token);
            if (!current())
                co_return;
            setPairingCode(grant.code);
            setPairingExpiresAt(grant.expiresAt.toLocalTime());
        } catch (const TerminalPairingError& e) {
            // Only a missing connection code is tolerated, because the QR code is already on
            // display and works without it. Other errors go to the outer handler and end the
            // window.
            if (e.code != TerminalPairingError::codeUnavailable)
                throw;
            codeUnavailableNow = true;
        }
        if (codeUnavailableNow) {
            // The exception skipped the check that follows begin, so it is made here before the
            // model is touched.
            if (!current())
                co_return;
            setCodeUnavailable(true);
            // Without a grant there is no expiry from the service, so the full window is counted
            // from now: if begin took 4 seconds, 600 still remain.
            setPairingExpiresAt(now().addSecs(pairingWindow.count()));
        }

        // The countdown starts only once the expiry is settled, because tickPairingClock runs its
        // first tick during this call and stops for good when it reads zero.
        if (m_timerTask)
            m_timerTask->cancel();
        m_timerTask.emplace();
        tickPairingClock(m_timerTask->token());
        if (token.isCancelled())
            co_return;

        for (;;) {
            TerminalAuthPollResponse reply = co_await pollPairingWithRetry(requestID, token);
            if (!current())
                co_return;
            // Tested before the expiry, so an authorization that arrives just as the window runs
            // out still counts.
            if (reply.state == QLatin1String("authorized")) {
                TerminalPairingOutcome outcome = client->complete(reply, *keyPair);
                // The key material is wiped on both paths: here when writing fails, before the
                // error travels on, and below once it is on disk.
                try {
                    writeCredentials(outcome);
                } catch (...) {
                    wipe(outcome);
                    throw;
                }
                wipe(outcome);
                co_await pairingAuthorized();
                co_return;
            }
            if (now() >= m_pairingExpiresAt) {
                // A cancelled sleep is not an error, so it is swallowed above the next poll's
                // check; the message set here outlives cancelPairing.
                setErrorMessage(QStringLiteral("配对窗口已过期，请重新生成。"));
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
    // The session comparison keeps a late failure of a replaced window from tearing down its
    // successor.
    if (failure && self && self->m_pairingSession == session)
        endPairingWindowAfterFailure(failure, token.isCancelled());
}

// Cancellation suppresses only the message; the clean-up below runs either way.
void VantorModel::endPairingWindowAfterFailure(const std::exception_ptr& error, bool cancelled) {
    if (!cancelled) {
        if (auto message = userMessage(error))
            setErrorMessage(std::move(message));
    }
    setIsPairing(false);
    if (m_timerTask) {
        m_timerTask->cancel();
        m_timerTask.reset();
    }
    if (m_pairingBaselineCredentials)
        KivoKit::wipeSecret(*m_pairingBaselineCredentials);
    m_pairingBaselineCredentials.reset();
    // The window is over: its private key has no further use.
    m_requestKeyPair.reset();
}

// Retries what may pass by itself, namely retryable transport errors and HTTP statuses from 500
// up: a 503 is tried again, a 404 is rethrown at once. After the first suspension it uses only its
// locals and parameters, so it needs no check that the model still exists.
QCoro::Task<TerminalAuthPollResponse> VantorModel::pollPairingWithRetry(QByteArray requestID,
                                                                        KivoKit::CancellationToken token) {
    const auto client = m_pairingClient;
    KivoKit::Clock* clock = m_clock;
    for (int attempt = 1;; ++attempt) {
        // The error is kept outside the handlers because C++ does not allow co_await inside a
        // catch block. Rethrowing it later preserves its type, which userMessage depends on.
        std::exception_ptr failure;
        try {
            co_return co_await client->poll(requestID, token);
        } catch (const PairingTransportError& e) {
            if (!isRetryable(e))
                throw;
            failure = std::current_exception();
        } catch (const TerminalPairingError& e) {
            if (e.code != TerminalPairingError::http || e.status < 500)
                throw;
            failure = std::current_exception();
        }
        try {
            co_await clock->sleep(attempt * retryStep, token);
        } catch (const KivoKit::CancelledError&) {
        }
        if (attempt == pollAttempts)
            std::rethrow_exception(failure);
    }
}

// Drives only the displayed countdown; runPairing decides by itself when the window has expired.
// The expiry is read again on each tick, so the display follows the clock and does not drift with
// the length of the sleeps.
QCoro::Task<void> VantorModel::tickPairingClock(KivoKit::CancellationToken token) {
    QPointer<VantorModel> self(this);
    KivoKit::Clock* clock = m_clock;
    for (;;) {
        if (!self || token.isCancelled())
            co_return;
        const qint64 milliseconds = now().msecsTo(m_pairingExpiresAt);
        // Whole seconds, rounded down: 1500 ms shows 1, while 999 ms shows 0 and ends the ticking.
        // A time already past counts as 0.
        const int seconds = milliseconds > 0 ? int(milliseconds / 1000) : 0;
        setSecondsRemaining(seconds);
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

QCoro::Task<void> VantorModel::pairingAuthorized() {
    QPointer<VantorModel> self(this);
    setIsPairing(false);
    setPairingCode(std::nullopt);
    setPairingURL(std::nullopt);
    setQrImage(QImage());
    m_requestKeyPair.reset();
    // runPairing has just written the credentials to disk; they are loaded before the daemon is
    // started below.
    loadCredentials();
    // A pairing is a fresh start for the daemon, also after the user stopped it.
    m_daemonHeldByUser = false;

    co_await registerLoginItemAutomatically(!m_pairingHadExistingCredentials);
    if (!self)
        co_return;

    // Start failures are caught here and not passed on, because runPairing would report them as a
    // failed pairing although the credentials are already stored.
    std::exception_ptr failure;
    bool launched = false;
    try {
        launched = co_await startDaemon(true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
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
        setErrorMessage(QStringLiteral("绑定成功，但后台服务启动失败：") + description);
    } else if (!launched && !daemonIsUp()) {
        setErrorMessage(QStringLiteral("绑定成功，但无法确认后台服务已连接。"));
    } else {
        appendActivity(QStringLiteral("手机绑定成功，后台服务已连接"));
    }
}

} // namespace VantorMac
