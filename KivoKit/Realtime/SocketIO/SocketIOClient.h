#pragma once

// What the realtime client needs of a Socket.IO connection: one manager and its socket for the namespace "/",
// created per transport through a factory, so that the realtime client runs against our WebSocket client or
// against a scripted fake in tests.
//
// Threading: a client lives on the thread that created it and is used only there. Handlers and ack callbacks
// run on that thread from its event loop; none is ever called from inside a call into the client.

#include <nlohmann/json.hpp>

#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace KivoKit {

// The data items of an event or acknowledgement, in order (the event name is not among them).
using SocketIOItems = std::vector<nlohmann::json>;
using SocketIOHandler = std::function<void(const SocketIOItems& items)>;
using SocketIOAckCallback = std::function<void(const SocketIOItems& items)>;

enum class SocketIOStatus {
    notConnected, // never connected yet
    disconnected, // ended: by disconnect(), by the server, by a refused connection or a failed reconnection
    connecting,   // opening, or waiting between reconnection attempts
    connected,    // the namespace is connected
};

// The events the client raises itself, with their data items:
//   Connect           the namespace is connected; [the server's CONNECT payload] (an object with "sid")
//   Disconnect        the connection is gone; [reason]. A connected transport that is lost raises it
//                     with "transport close", "transport error", "ping timeout" or "parse error", and the
//                     status is then Connecting: Reconnect follows (once per loss), then the attempts. It
//                     ends for good (status Disconnected) with "io server disconnect" (the server ended it),
//                     "io client disconnect" (disconnect()), "reconnect failed" (the attempts ran out), or,
//                     with reconnection off, the transport's reason. A failed attempt raises none.
//   Error             [the CONNECT_ERROR payload] when the server refused the namespace (an object with
//                     "message", or a text), else [text]: a failed connection attempt, a protocol error, or
//                     "Tried emitting when not connected"
//   Reconnect         reconnection starts after the transport was lost; [reason]: "transport close",
//                     "transport error", "ping timeout" or "parse error". Raised once per loss, never after a
//                     successful reconnection.
//   ReconnectAttempt  just before each reconnection attempt; [attempt number, from 1]
enum class SocketIOClientEvent { connect, disconnect, error, reconnect, reconnectAttempt };

struct SocketIOOptions {
    // The server's Socket.IO path; the handshake goes to this path with a trailing slash.
    QString path = QStringLiteral("/socket.io");
    bool reconnects = true;
    // The wait before reconnection attempt n is min(reconnectWait * 2^(n-1), reconnectWaitMax).
    std::chrono::milliseconds reconnectWait{1000};
    std::chrono::milliseconds reconnectWaitMax{5000};
    int reconnectAttempts = -1; // -1: unlimited
    // An attempt that has not reached the connected namespace by then counts as failed.
    std::chrono::milliseconds connectTimeout{20000};
};

class SocketIOClient {
public:
    SocketIOClient() = default;
    SocketIOClient(const SocketIOClient&) = delete;
    SocketIOClient& operator=(const SocketIOClient&) = delete;
    virtual ~SocketIOClient() = default;

    // Handlers run in the order they were added.
    virtual void on(SocketIOClientEvent event, SocketIOHandler handler) = 0;
    // A handler of the server's events of that name (an event named "error" by the server arrives here, not
    // at the client event Error).
    virtual void on(const QString& event, SocketIOHandler handler) = 0;

    // Opens the connection and joins "/" with `auth` as the CONNECT packet's auth object (null: none). The
    // same object goes with every automatic reconnection. Does nothing while connecting or connected.
    virtual void connect(const nlohmann::json& auth) = 0;

    virtual SocketIOStatus status() const = 0;

    // Sends the event with one data item. While not connected nothing is sent or buffered, and the client
    // raises Error with "Tried emitting when not connected".
    virtual void emitEvent(const QString& event, const nlohmann::json& item) = 0;
    // The same, asking for an acknowledgement. The callback runs exactly once: with the server's
    // acknowledgement items, or with the single item "NO ACK" when `timeout` passed (zero: no time-out),
    // when the connection the event went out on was lost, or at once when the event could not be sent.
    // Only removeAllHandlers() and the end of the client drop it uncalled.
    virtual void emitEventWithAck(const QString& event, const nlohmann::json& item,
                                  std::chrono::milliseconds timeout, SocketIOAckCallback callback) = 0;

    // Removes every handler and drops every pending acknowledgement callback: none of them runs afterwards.
    virtual void removeAllHandlers() = 0;
    // Ends the connection and any reconnection; the status becomes Disconnected. connect() may start again.
    virtual void disconnect() = 0;
};

// Makes one client (a manager and its "/" socket) per transport.
class SocketIOClientFactory {
public:
    virtual ~SocketIOClientFactory() = default;
    // `endpoint` is the server's base URL (http, https, ws or wss); only its scheme, host and port are used.
    virtual std::unique_ptr<SocketIOClient> makeClient(const QUrl& endpoint,
                                                       const SocketIOOptions& options) = 0;
};

// The text of an acknowledgement that never came.
inline const char* const socketIONoAck = "NO ACK";

} // namespace KivoKit
