#pragma once

// A scripted stand-in for the Socket.IO client, for testing code that drives a SocketIOClient (the realtime
// client) without a server. The factory hands out one client per transport; the test keeps the matching
// FakeSocketIOConnection, sees what the code did (connect payloads, emitted events, handler removal,
// disconnects) and plays the server and the network (connection, events, acknowledgements, losses).
//
// It keeps the contract of the real client: handlers and ack callbacks run from the event loop, never inside
// a call; emitting while not connected sends nothing, raises Error "Tried emitting when not connected" and
// answers an ack with "NO ACK"; an ack times out on the given clock; a lost connection answers its pending
// acks with "NO ACK"; removeAllHandlers() drops handlers and pending acks. Once the code under test destroys
// its client, the connection is released: scripting it further reaches nobody.

#include "KivoKit/Realtime/SocketIO/SocketIOClient.h"
#include "KivoKit/Support/Clock.h"

#include <QObject>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace VantorTest {

class FakeSocketIOConnection {
public:
    struct Emission {
        QString event;
        nlohmann::json item;
        std::optional<std::uint64_t> ackId; // set when an acknowledgement was asked for
        std::chrono::milliseconds timeout{0};
    };

    FakeSocketIOConnection(QUrl endpoint, KivoKit::SocketIOOptions options, KivoKit::Clock& clock);
    ~FakeSocketIOConnection();
    FakeSocketIOConnection(const FakeSocketIOConnection&) = delete;
    FakeSocketIOConnection& operator=(const FakeSocketIOConnection&) = delete;

    // --- what the code under test did ---
    const QUrl& endpoint() const { return m_endpoint; }
    const KivoKit::SocketIOOptions& options() const { return m_options; }
    const std::vector<nlohmann::json>& connectPayloads() const { return m_connectPayloads; }
    // Events sent while connected, in order (emissions while not connected are not sent, so not here).
    const std::vector<Emission>& emissions() const { return m_emissions; }
    std::vector<Emission> emissions(const QString& event) const;
    int removeAllHandlersCount() const { return m_removeAllHandlersCount; }
    int disconnectCount() const { return m_disconnectCount; }
    bool released() const { return m_released; }
    bool hasHandlers() const;
    std::vector<std::uint64_t> pendingAckIds() const;
    KivoKit::SocketIOStatus status() const { return m_status; }

    // --- the server and the network ---
    // The namespace connects: status Connected, then Connect.
    void acceptConnection(nlohmann::json payload = {{"sid", "fake-sid"}});
    // A server event.
    void receive(const QString& event, KivoKit::SocketIOItems items);
    // The server acknowledges the emission with that ack id; false when it is not pending.
    bool acknowledge(std::uint64_t ackId, KivoKit::SocketIOItems items);
    // The transport is lost and reconnection starts: status Connecting, Disconnect [reason] when it was
    // connected, Reconnect [reason], pending acks get "NO ACK".
    void loseTransport(const QString& reason = QStringLiteral("transport close"));
    // A reconnection attempt starts: ReconnectAttempt [attempt].
    void reconnectAttempt(int attempt);
    // The server ends the connection: status Disconnected, Disconnect ["io server disconnect"], "NO ACK"s.
    void serverDisconnect();
    // The server refuses the namespace: status Disconnected, Error [error] (an object with "message").
    void refuse(nlohmann::json error);
    // Any client event with any items, as it is; the status stays.
    void raise(KivoKit::SocketIOClientEvent event, KivoKit::SocketIOItems items);
    void setStatus(KivoKit::SocketIOStatus status) { m_status = status; }

    // --- used by the client handed to the code under test ---
    void on(KivoKit::SocketIOClientEvent event, KivoKit::SocketIOHandler handler);
    void on(const QString& event, KivoKit::SocketIOHandler handler);
    void connect(const nlohmann::json& auth);
    void emitEvent(const QString& event, const nlohmann::json& item);
    void emitEventWithAck(const QString& event, const nlohmann::json& item, std::chrono::milliseconds timeout,
                          KivoKit::SocketIOAckCallback callback);
    void removeAllHandlers();
    void disconnect();
    void release();

private:
    struct Pending;
    void enqueue(std::function<void()> call);
    void drain();
    void callHandlers(const std::vector<std::shared_ptr<KivoKit::SocketIOHandler>>& handlers,
                      const KivoKit::SocketIOItems& items);
    void failPendingAcks();

    QUrl m_endpoint;
    KivoKit::SocketIOOptions m_options;
    KivoKit::Clock& m_clock;
    QObject m_context;
    std::array<std::vector<std::shared_ptr<KivoKit::SocketIOHandler>>, 5> m_clientHandlers;
    std::unordered_map<std::string, std::vector<std::shared_ptr<KivoKit::SocketIOHandler>>> m_eventHandlers;
    std::map<std::uint64_t, std::shared_ptr<Pending>> m_acks;
    std::uint64_t m_nextAckId = 0;
    quint64 m_epoch = 0;
    std::deque<std::pair<quint64, std::function<void()>>> m_queue;
    bool m_drainPosted = false;

    KivoKit::SocketIOStatus m_status = KivoKit::SocketIOStatus::notConnected;
    std::vector<nlohmann::json> m_connectPayloads;
    std::vector<Emission> m_emissions;
    int m_removeAllHandlersCount = 0;
    int m_disconnectCount = 0;
    bool m_released = false;
};

class FakeSocketIOClientFactory : public KivoKit::SocketIOClientFactory {
public:
    // Ack time-outs run on `clock`, which must outlive the factory and its clients.
    explicit FakeSocketIOClientFactory(KivoKit::Clock& clock = KivoKit::Clock::system()) : m_clock(clock) {}

    std::unique_ptr<KivoKit::SocketIOClient> makeClient(const QUrl& endpoint,
                                                        const KivoKit::SocketIOOptions& options) override;

    // One per client made, in order.
    const std::vector<std::shared_ptr<FakeSocketIOConnection>>& connections() const { return m_connections; }
    std::shared_ptr<FakeSocketIOConnection> latest() const {
        return m_connections.empty() ? nullptr : m_connections.back();
    }

private:
    KivoKit::Clock& m_clock;
    std::vector<std::shared_ptr<FakeSocketIOConnection>> m_connections;
};

} // namespace VantorTest
