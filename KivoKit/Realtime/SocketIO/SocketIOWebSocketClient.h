#pragma once

// Our Socket.IO client: protocol revision 5 over Engine.IO 4, WebSocket transport only, namespace "/".
//
// The server pings and the client answers each ping at once; when nothing at all arrives for pingInterval +
// pingTimeout the transport counts as lost ("ping timeout"). A lost transport that was connected raises
// Disconnect with its reason, and is reopened after min(reconnectWait * 2^(n-1), reconnectWaitMax) before
// attempt n, with the auth object of the last connect(). A server DISCONNECT and a refused namespace
// (CONNECT_ERROR) end the connection without reconnection. Binary frames and binary packets are protocol
// errors, which drop the transport like a lost one. Every timer runs on the given clock, so that tests can
// move time by hand.

#include "KivoKit/Realtime/SocketIO/SocketIOClient.h"
#include "KivoKit/Support/Clock.h"

#include <memory>

namespace KivoKit {

class SocketIOWebSocketClient final : public SocketIOClient {
public:
    // `clock` must outlive the client.
    SocketIOWebSocketClient(const QUrl& endpoint, SocketIOOptions options, Clock& clock = Clock::system());
    ~SocketIOWebSocketClient() override;

    void on(SocketIOClientEvent event, SocketIOHandler handler) override;
    void on(const QString& event, SocketIOHandler handler) override;
    void connect(const nlohmann::json& auth) override;
    SocketIOStatus status() const override;
    void emitEvent(const QString& event, const nlohmann::json& item) override;
    void emitEventWithAck(const QString& event, const nlohmann::json& item, std::chrono::milliseconds timeout,
                          SocketIOAckCallback callback) override;
    void removeAllHandlers() override;
    void disconnect() override;

    // The WebSocket URL of the handshake: ws (for http and ws) or wss (for https and wss), the endpoint's
    // host and port, `path` with one trailing slash, and the query "EIO=4&transport=websocket". Invalid for
    // any other scheme or a URL without a host.
    static QUrl handshakeUrl(const QUrl& endpoint, const QString& path);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

class SocketIOWebSocketClientFactory final : public SocketIOClientFactory {
public:
    // `clock` must outlive the factory and every client it makes.
    explicit SocketIOWebSocketClientFactory(Clock& clock = Clock::system()) : m_clock(clock) {}
    std::unique_ptr<SocketIOClient> makeClient(const QUrl& endpoint, const SocketIOOptions& options) override;

private:
    Clock& m_clock;
};

} // namespace KivoKit
