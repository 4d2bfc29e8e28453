#pragma once

#include "VantorMac/KivoCli.h"

#include "VantorMac/Pairing/TerminalPairingError.h"
#include "VantorMac/Pairing/TerminalPairingRecords.h"

#include "KivoKit/Crypto/Box.h"
#include "KivoKit/HTTP/URLSession.h"
#include "KivoKit/Support/Cancellation.h"

#include <QCoroTask>
#include <QUrl>

#include <chrono>

class QNetworkAccessManager;

namespace VantorMac {

// The Mac's side of pairing as the model sees it, so that tests can put another implementation in its place.
class TerminalPairingClienting {
public:
    virtual ~TerminalPairingClienting() = default;

    // Registers the request (its public key) and obtains a connection code.
    virtual QCoro::Task<PairingCodeGrant> begin(QByteArray requestID,
                                                KivoKit::CancellationToken token = {}) = 0;
    // Asks once for the request's state.
    virtual QCoro::Task<TerminalAuthPollResponse> poll(QByteArray requestID,
                                                       KivoKit::CancellationToken token = {}) = 0;
    // Opens an authorized poll reply with the request's key pair.
    virtual TerminalPairingOutcome complete(const TerminalAuthPollResponse& response,
                                            const KivoKit::BoxKeyPair& requestKeyPair) const = 0;
};

// HTTP client of the relay server's pairing endpoints, on the toolkit's HTTP layer: each request goes on the
// wire at most once (a connection lost before the reply fails the call with RemoteHostClosedError), and
// redirects follow that layer's rules. A value: it holds no state between calls, and calls may overlap.
// Failures: TerminalPairingError, PairingTransportError, KivoKit::CancelledError (token cancelled).
class TerminalPairingClient final : public TerminalPairingClienting {
public:
    static constexpr std::chrono::milliseconds defaultRequestTimeout{std::chrono::seconds(20)};
    // Sent as "X-Kivo-Client" with every request: the Kivo CLI version the Mac pairs for.
    static constexpr const char* clientHeaderValue = kivoClientHeaderValue;

    // `serverURL` may carry a path, which prefixes every endpoint; only http and https are used. Requests go
    // through `manager`; once it is destroyed they fail with PairingTransportError (UnknownNetworkError).
    TerminalPairingClient(QUrl serverURL, QNetworkAccessManager* manager,
                          std::chrono::milliseconds requestTimeout = defaultRequestTimeout);

    QCoro::Task<PairingCodeGrant> begin(QByteArray requestID, KivoKit::CancellationToken token = {}) override;
    QCoro::Task<TerminalAuthPollResponse> poll(QByteArray requestID,
                                               KivoKit::CancellationToken token = {}) override;
    TerminalPairingOutcome complete(const TerminalAuthPollResponse& response,
                                    const KivoKit::BoxKeyPair& requestKeyPair) const override;

    const QUrl& serverURL() const { return m_serverURL; }
    std::chrono::milliseconds requestTimeout() const { return m_session.requestTimeout(); }

    // The URL of `endpointPath` (beginning with "/") under the server URL; throws invalidServerURL.
    static QUrl endpointURL(const QUrl& serverURL, const QString& endpointPath);

private:
    QUrl m_serverURL;
    KivoKit::URLSession m_session; // over the caller's manager, with the requests' time-out
};

// The pairing URL that the QR code carries: "kivo://terminal?" + URL-safe Base64 of the request public key.
QString pairingURL(const QByteArray& requestPublicKey);

} // namespace VantorMac
