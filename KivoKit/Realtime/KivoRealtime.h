#pragma once

// The toolkit's client of the relay server's realtime channel: one authenticated Socket.IO connection to
// "/v1/updates", its connection state and decoded server pushes as streams, acknowledged RPC calls behind a
// one-at-a-time gate, encrypted session and machine RPCs, session metadata updates, and re-authentication
// through an AuthSession when the server refuses the token.
//
// Threading: the client is an actor on the thread that made it (the thread of its event loop, its Socket.IO
// client and its AuthSession); call every operation there. Its coroutines interleave only at their own
// suspension points. What the Socket.IO client reports is handled in two steps: at once where it is raised
// (diagnostics, decoding), then inside the client from the event loop, in arrival order, and only while the
// transport that raised it is still the current one.
//
// Lifetime: the client may be destroyed at any time. Pending calls then end (`rpcFailed("realtime client
// deallocated")`, a cancellation for callers still waiting at the gate, `error` for metadata updates), both
// streams finish, and the re-authentication loop stops; nothing resumes into the destroyed object.

#include "KivoKit/Crypto/SessionEncryptor.h"
#include "KivoKit/Realtime/RealtimeEvent.h"
#include "KivoKit/Realtime/RealtimeRecords.h"
#include "KivoKit/Realtime/SocketIO/SocketIOClient.h"
#include "KivoKit/Realtime/SyncRealtimeTransport.h"
#include "KivoKit/Support/AsyncChannel.h"
#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Support/Clock.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace KivoKit {

class AuthSession;
class KivoDiagnostics;
struct KivoRealtimePrivate;

// How a realtime client connects. Immutable; every field is given to the constructor.
class KivoRealtimeConfiguration {
public:
    // `diagnostics` receives the client's connection events and must outlive every client made from this
    // configuration (usually KivoDiagnostics::shared()). `rpcTimeout` is in seconds; zero (or anything not
    // positive) means no time-out.
    KivoRealtimeConfiguration(QUrl endpoint, QString token, QString kivoClient, QString initialAppState,
                              double rpcTimeout, std::shared_ptr<AuthSession> authSession,
                              KivoDiagnostics& diagnostics);

    // The relay server's base URL; the channel is its "/v1/updates".
    const QUrl& endpoint() const { return m_endpoint; }
    // The bearer token of the connect payload when there is no auth session.
    const QString& token() const { return m_token; }
    // The client's identification, sent as "kivoClient".
    const QString& kivoClient() const { return m_kivoClient; }
    const QString& initialAppState() const { return m_initialAppState; }
    double rpcTimeout() const { return m_rpcTimeout; }
    // Source of the current token and of re-authentication; none: `token()` is used and a refused token
    // leaves the client disconnected.
    const std::shared_ptr<AuthSession>& authSession() const { return m_authSession; }
    KivoDiagnostics& diagnostics() const { return *m_diagnostics; }

    // The acknowledgement time-out as the Socket.IO client takes it (zero: none).
    std::chrono::milliseconds rpcTimeoutDuration() const;

private:
    QUrl m_endpoint;
    QString m_token;
    QString m_kivoClient;
    QString m_initialAppState;
    double m_rpcTimeout;
    std::shared_ptr<AuthSession> m_authSession;
    KivoDiagnostics* m_diagnostics;
};

// The realtime client's failures. Its text (what()) is the case with its payload written out, e.g.
// "notConnected", "rpcFailed(invalid RPC ack)".
struct KivoRealtimeError : std::exception {
    enum class Code {
        rpcFailed, // refused by the server, a malformed acknowledgement, or the connection went away
        encryptionKeyUnavailable, // not raised by the client itself
        invalidServerURL,         // not raised by the client itself
        notConnected,             // an RPC or a metadata update found the socket not connected
        rpcAckTimeout,            // no acknowledgement of an "rpc-call" in time
        invalidParamsJSON,        // the parameters of an encrypted RPC have no UTF-8 form
    };
    using enum Code;

    explicit KivoRealtimeError(Code code, QString text = {});
    static KivoRealtimeError makeRpcFailed(QString text) {
        return KivoRealtimeError(rpcFailed, std::move(text));
    }
    static KivoRealtimeError makeEncryptionKeyUnavailable(QString text) {
        return KivoRealtimeError(encryptionKeyUnavailable, std::move(text));
    }

    Code code;
    QString text; // the payload of rpcFailed and encryptionKeyUnavailable; empty otherwise

    const char* what() const noexcept override { return m_description.c_str(); }
    friend bool operator==(const KivoRealtimeError& a, const KivoRealtimeError& b) {
        return a.code == b.code && a.text == b.text;
    }
    bool operator==(Code c) const { return code == c; }

private:
    std::string m_description;
};

class KivoRealtime final : public QObject, public SyncRealtimeTransport {
    Q_OBJECT
public:
    // Makes the client on our WebSocket Socket.IO client and the system clock, and sets the diagnostics
    // log's server URL to the endpoint. Does not connect.
    explicit KivoRealtime(KivoRealtimeConfiguration configuration, QObject* parent = nullptr);
    // The same with another Socket.IO client (tests, other transports) and a clock for the pauses of
    // re-authentication. `clock` must outlive the client.
    KivoRealtime(KivoRealtimeConfiguration configuration, std::shared_ptr<SocketIOClientFactory> factory,
                 Clock& clock, QObject* parent = nullptr);
    ~KivoRealtime() override;

    const KivoRealtimeConfiguration& configuration() const;

    // None of these waits for the network: each does its own steps and returns.
    // Starts a connection unless one is connecting or connected.
    QCoro::Task<void> connect() override;
    // Ends the connection and re-authentication, fails pending RPCs with "disconnected by caller", publishes
    // that state and then finishes every stream handed out so far. Streams asked for afterwards work again.
    QCoro::Task<void> disconnect() override;
    // Drops the connection ("manual reconnect") and starts a new one.
    QCoro::Task<void> reconnectNow();
    // "active" or "background": sent with every connect and, while connected, at once as "app-state".
    QCoro::Task<void> setAppState(bool active) override;

    // A new subscriber stream per call, unbounded; nothing is replayed, so subscribe before connect().
    AsyncSubscription<RealtimeConnectionState> connectionStates() override;
    AsyncSubscription<RealtimeEvent> eventStream() override;

    // One acknowledged "rpc-call" {"method", "params"}; returns the acknowledgement's "result". Calls go out
    // one at a time, in the order they asked. Throws KivoRealtimeError (notConnected when the socket is not
    // connected once the call's turn comes, rpcAckTimeout, rpcFailed) or CancelledError when `token` is
    // cancelled before the call is sent or while it waits for its answer (a caller waiting for its turn
    // keeps waiting, then ends without sending).
    QCoro::Task<QString> rpcCall(QString method, QString params, CancellationToken token = {});

    // "update-metadata" {"sid", "expectedVersion", "metadata"}, outside the RPC gate. Throws only
    // KivoRealtimeError::notConnected; a time-out, a lost or torn-down connection and every malformed answer
    // give RealtimeMetadataUpdate::error().
    QCoro::Task<RealtimeMetadataUpdate> updateSessionMetadata(QString sessionId, std::int64_t expectedVersion,
                                                              QString encryptedMetadata) override;

    // Encrypted RPCs: the method is "<id>:<method>", the params the Base64 of `paramsJson` sealed with
    // `encryptor`, the answer the Base64 "result" opened with it. Adds to rpcCall's failures
    // invalidParamsJSON, the encryptor's own errors and SessionCryptoError::unsupportedEnvelope for a result
    // that is not Base64.
    QCoro::Task<QByteArray> sessionRPC(QString sessionId, QString method, QString paramsJson,
                                       std::shared_ptr<const SessionEncryptor> encryptor) override;
    QCoro::Task<QByteArray> sessionRPC(QString sessionId, QString method, QString paramsJson,
                                       std::shared_ptr<const SessionEncryptor> encryptor,
                                       CancellationToken token);
    QCoro::Task<QByteArray> machineRPC(QString machineId, QString method, QString paramsJson,
                                       std::shared_ptr<const SessionEncryptor> encryptor) override;
    QCoro::Task<QByteArray> machineRPC(QString machineId, QString method, QString paramsJson,
                                       std::shared_ptr<const SessionEncryptor> encryptor,
                                       CancellationToken token);

private:
    friend struct KivoRealtimePrivate; // KivoRealtime_p.h
    std::unique_ptr<KivoRealtimePrivate> d;
};

} // namespace KivoKit
