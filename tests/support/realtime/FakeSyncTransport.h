#pragma once

// A scripted stand-in for the realtime transport that the sync engine drives. The test sends connection
// states and events itself, can hold connect() open, sees every call in order, and answers the encrypted
// calls and metadata updates with functions of its own.

#include "KivoKit/Realtime/SyncRealtimeTransport.h"
#include "KivoKit/Support/AsyncChannel.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace VantorTest {

class FakeSyncTransport final : public KivoKit::SyncRealtimeTransport {
public:
    struct RpcCall {
        QString target; // session or machine id
        QString method;
        QString paramsJson;
        std::shared_ptr<const KivoKit::SessionEncryptor> encryptor;
    };
    struct MetadataUpdateCall {
        QString sessionId;
        std::int64_t expectedVersion = 0;
        QString encryptedMetadata;
    };

    FakeSyncTransport();
    ~FakeSyncTransport() override;

    // Every call in order: "connect", "disconnect", "appState:true", "appState:false", "sessionRPC:<method>",
    // "machineRPC:<method>", "updateMetadata".
    const QStringList& calls() const { return m_calls; }
    int count(const QString& call) const { return int(m_calls.count(call)); }
    void clearCalls() { m_calls.clear(); }

    // With this set, connect() sends "connecting" and then "connected" itself.
    bool connectSendsStates = false;
    // While held, connect() waits until releaseConnect().
    void holdConnect() { m_holdConnect = true; }
    void releaseConnect();
    int waitingConnects() const { return int(m_connectWaiters.size()); }

    void sendState(const KivoKit::RealtimeConnectionState& state) { m_states->send(state); }
    void sendEvent(const KivoKit::RealtimeEvent& event) { m_events->send(event); }
    int stateSubscribers() const { return m_states->subscriberCount(); }
    int eventSubscribers() const { return m_events->subscriberCount(); }

    // Answers of the encrypted calls: the opened result, or a throw for a failed call. Unset: the call
    // throws.
    std::function<QByteArray(const RpcCall&)> sessionAnswer;
    std::function<QByteArray(const RpcCall&)> machineAnswer;
    std::function<KivoKit::RealtimeMetadataUpdate(const MetadataUpdateCall&)> metadataAnswer;
    const std::vector<RpcCall>& sessionCalls() const { return m_sessionCalls; }
    const std::vector<RpcCall>& machineCalls() const { return m_machineCalls; }
    const std::vector<MetadataUpdateCall>& metadataUpdates() const { return m_metadataUpdates; }

    QCoro::Task<void> connect() override;
    // Finishes the current streams; later subscriptions get fresh ones.
    QCoro::Task<void> disconnect() override;
    QCoro::Task<void> setAppState(bool active) override;
    KivoKit::AsyncSubscription<KivoKit::RealtimeConnectionState> connectionStates() override;
    KivoKit::AsyncSubscription<KivoKit::RealtimeEvent> eventStream() override;
    QCoro::Task<QByteArray> sessionRPC(QString sessionId, QString method, QString paramsJson,
                                       std::shared_ptr<const KivoKit::SessionEncryptor> encryptor) override;
    QCoro::Task<QByteArray> machineRPC(QString machineId, QString method, QString paramsJson,
                                       std::shared_ptr<const KivoKit::SessionEncryptor> encryptor) override;
    QCoro::Task<KivoKit::RealtimeMetadataUpdate> updateSessionMetadata(QString sessionId,
                                                                       std::int64_t expectedVersion,
                                                                       QString encryptedMetadata) override;

private:
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    QStringList m_calls;
    bool m_holdConnect = false;
    std::vector<std::shared_ptr<KivoKit::AsyncChannel<int>>> m_connectWaiters;
    std::unique_ptr<KivoKit::AsyncChannel<KivoKit::RealtimeConnectionState>> m_states;
    std::unique_ptr<KivoKit::AsyncChannel<KivoKit::RealtimeEvent>> m_events;
    std::vector<RpcCall> m_sessionCalls;
    std::vector<RpcCall> m_machineCalls;
    std::vector<MetadataUpdateCall> m_metadataUpdates;
};

} // namespace VantorTest
