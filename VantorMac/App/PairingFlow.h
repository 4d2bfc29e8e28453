#pragma once

#include "VantorMac/Pairing/TerminalPairingClient.h"

#include "KivoKit/Crypto/Box.h"
#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Support/Clock.h"

#include <QCoroTask>
#include <QObject>
#include <QUuid>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace VantorMac {

class CredentialFileStore;
class DaemonControl;
class PanelModel;
class SystemRefresh;

// The pairing window: a fresh request key shown as a QR code, the connection code from the relay server,
// the poll until the phone answers, the credentials its answer yields, and the daemon restarted on them.
// Every failure ends as one sentence in the model's error banner.
class PairingFlow : public QObject {
public:
    // Puts a text on the clipboard; false when it was not accepted.
    using PasteboardWriter = std::function<bool(const QString& text)>;

    static constexpr std::chrono::seconds pairingWindow{600};
    static constexpr int qrCodeSize = 240;

    PairingFlow(PanelModel& state, std::shared_ptr<TerminalPairingClienting> client,
                CredentialFileStore& credentials, SystemRefresh& refresh, DaemonControl& daemon,
                KivoKit::Clock& clock, PasteboardWriter pasteboardWriter);
    ~PairingFlow() override;

    // Asks first when the machine is bound already; otherwise opens the window.
    void requestPairing();
    void startPairing();
    void cancelPairing();
    void copyCode();
    void clearError();
    // On quit: the loop and the clock stop where they are.
    void stopForTermination();

    bool hasRequestKeyPair() const { return m_requestKeyPair.has_value(); }
    bool isPairingClockRunning() const { return m_timerTask.has_value(); }
    QUuid pairingSession() const { return m_pairingSession; }

    // The text the panel shows for a pairing failure; absent when the failure is a cancellation, which the
    // user caused and needs no banner.
    static std::optional<QString> userMessage(std::exception_ptr error);

private:
    QCoro::Task<void> runPairing(QUuid session, KivoKit::CancellationToken token);
    QCoro::Task<TerminalAuthPollResponse> pollPairingWithRetry(QByteArray requestID,
                                                               KivoKit::CancellationToken token);
    QCoro::Task<void> tickPairingClock(KivoKit::CancellationToken token);
    QCoro::Task<void> pairingAuthorized();
    void endPairingWindowAfterFailure(const std::exception_ptr& error, bool cancelled);
    void forgetBaseline();

    PanelModel& m_state;
    std::shared_ptr<TerminalPairingClienting> m_client;
    CredentialFileStore& m_credentials;
    SystemRefresh& m_refresh;
    DaemonControl& m_daemon;
    KivoKit::Clock& m_clock;
    PasteboardWriter m_pasteboardWriter;

    std::optional<KivoKit::CancellationSource> m_pairingTask;
    std::optional<KivoKit::CancellationSource> m_timerTask;
    std::optional<KivoKit::BoxKeyPair> m_requestKeyPair;
    std::optional<QByteArray> m_pairingBaselineCredentials;
    bool m_pairingHadExistingCredentials = false;
    QUuid m_pairingSession = QUuid::createUuid();
    KivoKit::CancellationSource m_lifetime; // cancelled when the part goes
};

} // namespace VantorMac
