/*
 * Logs connects, disconnects, app-state changes, RPCs and metadata updates as strings, and serves
 * states and events from two channels the test writes to. connect() can be parked on a gate
 * channel until the test releases it or the object is destroyed. disconnect() ends both streams
 * and installs new channels, so a subscription lasts for one connection period. RPCs and metadata
 * updates store their arguments, then pass that record to the function the test has set.
 */
#include "FakeSyncTransport.h"

#include <stdexcept>

using namespace KivoKit;

namespace VantorTest {

FakeSyncTransport::FakeSyncTransport()
    : m_states(std::make_unique<AsyncChannel<RealtimeConnectionState>>()),
      m_events(std::make_unique<AsyncChannel<RealtimeEvent>>()) {}

// The flag drops before the gates open, so a held connect() that resumes sees it and returns
// without touching members.
FakeSyncTransport::~FakeSyncTransport() {
    *m_alive = false;
    releaseConnect();
}

void FakeSyncTransport::releaseConnect() {
    m_holdConnect = false;
    // The exchange empties the member first, so the loop stays valid even if resumed code adds a
    // waiter.
    for (const auto& waiter : std::exchange(m_connectWaiters, {}))
        waiter->finish();
}

QCoro::Task<void> FakeSyncTransport::connect() {
    m_calls << QStringLiteral("connect");
    if (m_holdConnect) {
        // The channel outlives this object's vector, so the wait survives a release from anywhere.
        auto gate = std::make_shared<AsyncChannel<int>>();
        // Nothing is ever sent on the gate; next() completes because finish() ends the stream.
        auto released = gate->subscribe();
        m_connectWaiters.push_back(gate);
        // A copy in the coroutine's own frame, readable after the object and its m_alive are gone.
        const auto alive = m_alive;
        co_await released.next();
        if (!*alive)
            co_return;
    }
    if (connectSendsStates) {
        sendState(RealtimeConnectionState::connecting());
        sendState(RealtimeConnectionState::connected());
    }
}

QCoro::Task<void> FakeSyncTransport::disconnect() {
    m_calls << QStringLiteral("disconnect");
    // Finish before replacing, so that current subscribers see their stream end.
    m_states->finish();
    m_events->finish();
    m_states = std::make_unique<AsyncChannel<RealtimeConnectionState>>();
    m_events = std::make_unique<AsyncChannel<RealtimeEvent>>();
    co_return;
}

QCoro::Task<void> FakeSyncTransport::setAppState(bool active) {
    m_calls << (active ? QStringLiteral("appState:true") : QStringLiteral("appState:false"));
    co_return;
}

AsyncSubscription<RealtimeConnectionState> FakeSyncTransport::connectionStates() {
    return m_states->subscribe();
}

AsyncSubscription<RealtimeEvent> FakeSyncTransport::eventStream() {
    return m_events->subscribe();
}

QCoro::Task<QByteArray> FakeSyncTransport::sessionRPC(QString sessionId, QString method, QString paramsJson,
                                                      std::shared_ptr<const SessionEncryptor> encryptor) {
    m_calls << QStringLiteral("sessionRPC:") + method;
    m_sessionCalls.push_back({sessionId, method, paramsJson, encryptor});
    // The call is already recorded here, so a failed one counts too.
    if (!sessionAnswer)
        throw std::runtime_error("no answer scripted");
    co_return sessionAnswer(m_sessionCalls.back());
}

QCoro::Task<QByteArray> FakeSyncTransport::machineRPC(QString machineId, QString method, QString paramsJson,
                                                      std::shared_ptr<const SessionEncryptor> encryptor) {
    m_calls << QStringLiteral("machineRPC:") + method;
    m_machineCalls.push_back({machineId, method, paramsJson, encryptor});
    if (!machineAnswer)
        throw std::runtime_error("no answer scripted");
    co_return machineAnswer(m_machineCalls.back());
}

QCoro::Task<RealtimeMetadataUpdate> FakeSyncTransport::updateSessionMetadata(QString sessionId,
                                                                             std::int64_t expectedVersion,
                                                                             QString encryptedMetadata) {
    m_calls << QStringLiteral("updateMetadata");
    m_metadataUpdates.push_back({sessionId, expectedVersion, encryptedMetadata});
    // Unlike the RPCs, an unset answer gives an error result, not an exception.
    if (!metadataAnswer)
        co_return RealtimeMetadataUpdate::error();
    co_return metadataAnswer(m_metadataUpdates.back());
}

} // namespace VantorTest
