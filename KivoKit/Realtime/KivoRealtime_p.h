#pragma once

// The realtime client's state and steps, behind KivoRealtime's public header. For KivoRealtime.cpp and the
// realtime client's tests only; nothing here is part of the toolkit's interface.
//
// Threading: every field is read and written on the client's thread only, by the client's own steps. The
// Socket.IO client's handlers do their first part where they are called (diagnostics, decoding) and hand the
// rest to `enter`, which runs it from the event loop in arrival order.

#include "KivoKit/Realtime/KivoRealtime.h"
#include "KivoKit/Support/AsyncGate.h"

#include <QPointer>

#include <deque>
#include <functional>
#include <map>
#include <optional>

namespace KivoKit {

struct KivoRealtimePrivate {
    struct RPCWaiter;
    struct MetadataWaiter;
    struct Reauthentication;

    KivoRealtimePrivate(KivoRealtime& client, KivoRealtimeConfiguration configuration,
                        std::shared_ptr<SocketIOClientFactory> factory, Clock& clock);
    // Ends what is pending: calls waiting for their answer with rpcFailed("realtime client deallocated"),
    // metadata updates with `error`, both streams, and the re-authentication loop.
    ~KivoRealtimePrivate();

    static KivoRealtimePrivate& get(KivoRealtime& client) { return *client.d; }
    // The state of a client still alive, else nullptr.
    static KivoRealtimePrivate* of(const QPointer<KivoRealtime>& client) {
        return client ? client->d.get() : nullptr;
    }

    // The Base64 of `paramsJson`'s UTF-8 bytes sealed with `encryptor`. Throws invalidParamsJSON for a text
    // without a UTF-8 form, and the encryptor's own errors.
    static QString encryptedParams(const QString& paramsJson, const SessionEncryptor& encryptor);

    // Live subscribers of each stream (a dropped subscription leaves at once).
    int connectionStateSubscriberCount() const { return stateSink->subscriberCount(); }
    int eventSubscriberCount() const { return eventSink->subscriberCount(); }

    // Connection (each runs as one step, without suspending).
    void connectNow();
    void disconnectNow();
    void reconnectNow();
    void setAppState(bool active);
    void startTransport();
    void tearDownTransport();
    void installHandlers(std::int64_t generation);
    nlohmann::json connectPayload();
    void setState(RealtimeConnectionState state);
    void handleConnected();
    // Ends the calls waiting for an answer with rpcFailed(reason) and publishes disconnected(reason).
    void publishDisconnected(const QString& reason);
    void handleTransportError(const SocketIOItems& items, const QString& reason);
    bool socketConnected() const;
    void record(const QString& name, const std::optional<QString>& reason = std::nullopt);

    // The second step of every Socket.IO callback, run from the event loop in arrival order.
    void enter(std::function<void()> step);
    // `step` as `enter` runs it, and only while `transport` is still the current transport.
    template <typename Step> void enterFor(std::int64_t transport, Step step) {
        enter([this, transport, step = std::move(step)]() mutable {
            if (generation == transport)
                step();
        });
    }
    void drainInbox();

    // RPCs.
    QCoro::Task<SocketIOItems> rpcCallWithAck(QString method, QString params, CancellationToken token);
    void rpcAckReceived(std::uint64_t requestId, SocketIOItems items);
    void cancelRPC(std::uint64_t requestId);
    void failPendingRPC(const QString& reason);
    void endMetadataUpdates();
    QCoro::Task<RealtimeMetadataUpdate> updateSessionMetadata(QString sessionId, std::int64_t expectedVersion,
                                                              QString encryptedMetadata);

    // Re-authentication.
    void scheduleReauthentication(std::shared_ptr<AuthSession> session, std::int64_t generation);
    static QCoro::Task<void> reauthenticate(QPointer<KivoRealtime> client,
                                            std::shared_ptr<AuthSession> session,
                                            std::optional<QString> replacing, std::int64_t generation,
                                            std::shared_ptr<Reauthentication> task, Clock& clock);

    KivoRealtime& q; // the client this is the state of; a QObject, so that its handlers can tell it is gone
    const KivoRealtimeConfiguration configuration;
    const std::shared_ptr<SocketIOClientFactory> factory;
    Clock& clock;

    std::unique_ptr<AsyncChannel<RealtimeConnectionState>> stateSink;
    std::unique_ptr<AsyncChannel<RealtimeEvent>> eventSink;

    std::unique_ptr<SocketIOClient> socket;
    RealtimeConnectionState current = RealtimeConnectionState::disconnected(QStringLiteral("not connected"));
    std::int64_t generation = 0; // one more for every transport; handlers carry the one they were made for
    QString currentAppState;
    std::optional<QString> lastAuthToken;
    std::shared_ptr<Reauthentication> reauthTask;
    int consecutiveAuthFailures = 0; // re-authentications since the last successful connection

    AsyncGate rpcGate; // FIFO; its end cancels the callers still waiting for their turn
    std::map<std::uint64_t, std::shared_ptr<RPCWaiter>> rpcWaiters;
    std::map<std::uint64_t, std::shared_ptr<MetadataWaiter>> metadataWaiters;
    std::uint64_t nextRequestId = 0;

    std::deque<std::function<void()>> inbox;
    bool inboxPosted = false;
};

} // namespace KivoKit
