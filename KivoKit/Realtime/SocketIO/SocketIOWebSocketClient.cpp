#include "KivoKit/Realtime/SocketIO/SocketIOWebSocketClient.h"

#include "KivoKit/Realtime/SocketIO/SocketIOProtocol.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <array>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>

namespace KivoKit {

namespace {

using namespace SocketIOProtocol;
using Handlers = std::vector<std::shared_ptr<SocketIOHandler>>;

const QString notConnectedText = QStringLiteral("Tried emitting when not connected");

// Read at most this much from the network at a time: a burst of pushes is then handled in small batches in
// reused memory, instead of all of it being buffered first.
constexpr qint64 readBufferSize = 256 * 1024;

// A closing socket gets this long to finish its close handshake before it is dropped.
constexpr int closeGraceMs = 2000;

nlohmann::json text(const QString& value) {
    return value.toStdString();
}

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Runs `fire` after `delay` on `clock` unless `token` was cancelled first.
QCoro::Task<void> runTimer(Clock& clock, Clock::Duration delay, CancellationToken token,
                           std::function<void()> fire) {
    try {
        co_await clock.sleep(delay, token);
    } catch (const CancelledError&) {
        co_return;
    }
    if (!token.isCancelled())
        fire();
}

} // namespace

struct SocketIOWebSocketClient::Impl {
    struct ClientEventDelivery {
        SocketIOClientEvent event;
        SocketIOItems items;
    };
    struct ServerEventDelivery {
        std::string name;
        SocketIOItems items;
    };
    struct AckDelivery {
        SocketIOAckCallback callback;
        SocketIOItems items;
    };
    struct Delivery {
        quint64 epoch;
        std::variant<ClientEventDelivery, ServerEventDelivery, AckDelivery> what;
    };
    struct PendingAck {
        SocketIOAckCallback callback;
        quint64 transport; // the transport the event went out on
        CancellationSource timer;
    };

    Impl(const QUrl& endpoint_, SocketIOOptions options_, Clock& clock_)
        : endpoint(endpoint_), options(std::move(options_)), clock(clock_) {}

    ~Impl() {
        transportTimers.cancel();
        connectTimer.cancel();
        reconnectTimer.cancel();
        for (auto& [id, ack] : acks)
            ack.timer.cancel();
        for (const auto& connection : connections)
            QObject::disconnect(connection);
        // Inside one of its signals (a handler ended the client) the socket must outlive the signal.
        if (socket) {
            socket->abort();
            if (socketSignalDepth > 0)
                socket->deleteLater();
            else
                delete socket;
        }
    }

    // --- deliveries ---
    // Work that starts from the event loop (a frame, a socket signal, a timer) queues what it raises and
    // delivers it when the work is done, before returning to the event loop; so a busy connection keeps no
    // backlog. What a call into the client raises is delivered from the event loop afterwards. Either way no
    // handler ever runs inside a call into the client or in the middle of our own state changes.

    void raise(SocketIOClientEvent event, SocketIOItems items) {
        enqueue(ClientEventDelivery{event, std::move(items)});
    }

    template <typename What> void enqueue(What what) {
        deliveries.push_back(Delivery{handlerEpoch, std::move(what)});
        if (callDepth > 0 && !draining && !drainPosted) {
            drainPosted = true;
            QMetaObject::invokeMethod(
                &context,
                [this] {
                    drainPosted = false;
                    drain();
                },
                Qt::QueuedConnection);
        }
    }

    // Runs `work` for an event of the event loop, then delivers what it raised. A handler may end the client
    // during the delivery; nothing here touches it afterwards.
    template <typename Work> void fromEventLoop(Work&& work) {
        work();
        drain();
    }

    void drain() {
        if (draining)
            return; // the running drain takes what was added
        draining = true;
        const std::weak_ptr<bool> guard = alive;
        while (!deliveries.empty()) {
            Delivery delivery = std::move(deliveries.front());
            deliveries.pop_front();
            if (delivery.epoch != handlerEpoch)
                continue; // queued before removeAllHandlers()
            if (auto* e = std::get_if<ClientEventDelivery>(&delivery.what)) {
                callHandlers(clientHandlers[std::size_t(e->event)], e->items);
            } else if (auto* s = std::get_if<ServerEventDelivery>(&delivery.what)) {
                const auto it = eventHandlers.find(s->name);
                if (it != eventHandlers.end())
                    callHandlers(it->second, s->items);
            } else if (auto* a = std::get_if<AckDelivery>(&delivery.what)) {
                a->callback(a->items);
            }
            if (guard.expired())
                return; // a handler ended the client
        }
        draining = false;
    }

    // Marks a call into the client, so that what it raises waits for the event loop.
    struct CallScope {
        explicit CallScope(Impl& impl) : d(impl) { ++d.callDepth; }
        ~CallScope() { --d.callDepth; }
        Impl& d;
    };

    // Marks that we are inside a signal of the current socket, which must then not be deleted at once.
    struct SocketSignalScope {
        explicit SocketSignalScope(Impl& impl) : d(impl) { ++d.socketSignalDepth; }
        ~SocketSignalScope() {
            if (!guard.expired())
                --d.socketSignalDepth;
        }
        Impl& d;
        std::weak_ptr<bool> guard = d.alive;
    };

    // Calls each handler in turn; stops when one of them removed the handlers or ended the client. Handlers
    // added meanwhile are called too.
    void callHandlers(const Handlers& handlers, const SocketIOItems& items) {
        const std::weak_ptr<bool> guard = alive;
        const quint64 epoch = handlerEpoch;
        for (std::size_t i = 0; i < handlers.size(); ++i) {
            const std::shared_ptr<SocketIOHandler> handler = handlers[i];
            (*handler)(items);
            if (guard.expired() || epoch != handlerEpoch)
                return;
        }
    }

    // --- acknowledgements ---

    void deliverAck(std::uint64_t id, SocketIOItems items) {
        const auto it = acks.find(id);
        if (it == acks.end())
            return; // timed out already, or never ours
        it->second.timer.cancel();
        enqueue(AckDelivery{std::move(it->second.callback), std::move(items)});
        acks.erase(it);
    }

    // The acknowledgements of events sent on a transport that is gone can never come.
    void failAcksOfLostTransport() {
        for (auto it = acks.begin(); it != acks.end();) {
            if (it->second.transport == transportId) {
                it->second.timer.cancel();
                enqueue(AckDelivery{std::move(it->second.callback), {text(socketIONoAck)}});
                it = acks.erase(it);
            } else {
                ++it;
            }
        }
    }

    // --- transport ---

    void send(const std::string& frame) {
        if (socket)
            socket->sendTextMessage(QString::fromStdString(frame));
    }

    void sendPacket(Packet packet) {
        send(encodeEngineFrame(EnginePacketType::message, encodePacket(packet)));
    }

    void openTransport() {
        const QUrl url = handshakeUrl(endpoint, options.path);
        ++transportId;
        if (!url.isValid()) {
            // Retrying cannot help.
            reconnecting = false;
            status = SocketIOStatus::disconnected;
            raise(SocketIOClientEvent::error, {text(QStringLiteral("Invalid server URL"))});
            return;
        }
        auto* ws = new QWebSocket();
        ws->setReadBufferSize(readBufferSize);
        if (isLoopbackHost(url.host()))
            ws->setProxy(QNetworkProxy::NoProxy);
        socket = ws;
        engineOpen = false;
        namespaceConnected = false;
        transportTimers = CancellationSource();
        // Each handler of a socket signal marks itself, so that a client ended by one of our handlers leaves
        // the socket's deletion to the event loop.
        auto fromSocket = [this](auto&& work) {
            SocketSignalScope scope(*this);
            fromEventLoop(work);
        };
        connections = {
            QObject::connect(
                ws, &QWebSocket::textMessageReceived, &context,
                [this, fromSocket](const QString& message) { fromSocket([&] { onText(message); }); }),
            QObject::connect(ws, &QWebSocket::binaryMessageReceived, &context,
                             [this, fromSocket] {
                                 fromSocket([&] {
                                     protocolError(QStringLiteral("binary frames are not supported"));
                                 });
                             }),
            QObject::connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &context,
                             [this, fromSocket](QAbstractSocket::SocketError error) {
                                 fromSocket([&] { onSocketError(error); });
                             }),
            QObject::connect(ws, &QWebSocket::disconnected, &context,
                             [this, fromSocket] { fromSocket([&] { onSocketClosed(); }); }),
        };
        connectTimer.cancel();
        connectTimer = CancellationSource();
        runTimer(clock, options.connectTimeout, connectTimer.token(), [this] {
            fromEventLoop(
                [&] { loseTransport(QStringLiteral("timeout"), QStringLiteral("Connection timed out")); });
        });
        ws->open(url);
    }

    // Forgets the current socket. A socket that is still connected is closed politely and left to finish on
    // its own; the object is deleted from the event loop, as we may be inside one of its signals.
    void dropSocket() {
        for (const auto& connection : connections)
            QObject::disconnect(connection);
        connections.clear();
        transportTimers.cancel();
        connectTimer.cancel();
        engineOpen = false;
        namespaceConnected = false;
        QWebSocket* ws = std::exchange(socket, nullptr);
        if (!ws)
            return;
        if (ws->state() == QAbstractSocket::ConnectedState) {
            QObject::connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
            QTimer::singleShot(closeGraceMs, ws, [ws] {
                ws->abort();
                ws->deleteLater();
            });
            ws->close();
        } else {
            ws->abort();
            ws->deleteLater();
        }
    }

    // The transport is gone without a word from the server's Socket.IO layer. `error` (if any) is raised as
    // an Error first: a failed attempt or a protocol error. A connection that was up raises Disconnect before
    // reconnection starts, so that its users learn that what they were told was connected is gone (and may
    // have missed pushes); a failed attempt was never connected and raises none.
    void loseTransport(const QString& reason, const QString& error) {
        const bool wasConnected = namespaceConnected;
        dropSocket();
        if (!error.isEmpty())
            raise(SocketIOClientEvent::error, {text(error)});
        if (!options.reconnects) {
            reconnecting = false;
            status = SocketIOStatus::disconnected;
            raise(SocketIOClientEvent::disconnect, {text(reason)});
            failAcksOfLostTransport();
            return;
        }
        status = SocketIOStatus::connecting;
        if (wasConnected)
            raise(SocketIOClientEvent::disconnect, {text(reason)});
        if (!reconnecting) {
            reconnecting = true;
            raise(SocketIOClientEvent::reconnect, {text(reason)});
        }
        failAcksOfLostTransport();
        scheduleReconnect();
    }

    void scheduleReconnect() {
        if (options.reconnectAttempts >= 0 && attempts >= options.reconnectAttempts) {
            reconnecting = false;
            status = SocketIOStatus::disconnected;
            raise(SocketIOClientEvent::disconnect, {text(QStringLiteral("reconnect failed"))});
            return;
        }
        auto delay = std::max(options.reconnectWait, std::chrono::milliseconds::zero());
        for (int i = 0; i < attempts && delay < options.reconnectWaitMax; ++i)
            delay *= 2;
        delay = std::min(delay, std::max(options.reconnectWaitMax, options.reconnectWait));
        reconnectTimer.cancel();
        reconnectTimer = CancellationSource();
        runTimer(clock, delay, reconnectTimer.token(), [this] {
            fromEventLoop([&] {
                if (!reconnecting || status != SocketIOStatus::connecting)
                    return;
                ++attempts;
                raise(SocketIOClientEvent::reconnectAttempt, {attempts});
                openTransport();
            });
        });
    }

    void protocolError(const QString& what) {
        loseTransport(QStringLiteral("parse error"), QStringLiteral("Protocol error: ") + what);
    }

    void onSocketError(QAbstractSocket::SocketError error) {
        if (namespaceConnected)
            loseTransport(error == QAbstractSocket::RemoteHostClosedError ? QStringLiteral("transport close")
                                                                          : QStringLiteral("transport error"),
                          {});
        else
            loseTransport(QStringLiteral("transport error"), socket ? socket->errorString() : QString());
    }

    void onSocketClosed() {
        if (namespaceConnected)
            loseTransport(QStringLiteral("transport close"), {});
        else
            loseTransport(QStringLiteral("transport close"),
                          QStringLiteral("Connection closed before the namespace was connected"));
    }

    void onText(const QString& message) {
        lastActivity = clock.now();
        const QByteArray utf8 = message.toUtf8();
        try {
            const EngineFrame frame =
                parseEngineFrame(std::string_view(utf8.constData(), std::size_t(utf8.size())));
            switch (frame.type) {
            case EnginePacketType::open:
                onOpen(parseHandshake(frame.payload));
                break;
            case EnginePacketType::close:
                onSocketClosed();
                break;
            case EnginePacketType::ping:
                if (!engineOpen)
                    throw SocketIOProtocolError("ping before the handshake");
                send(encodeEngineFrame(EnginePacketType::pong, frame.payload));
                break;
            case EnginePacketType::message:
                if (!engineOpen)
                    throw SocketIOProtocolError("message before the handshake");
                onPacket(parsePacket(frame.payload));
                break;
            case EnginePacketType::pong:
            case EnginePacketType::upgrade:
            case EnginePacketType::noop:
                break;
            }
        } catch (const SocketIOProtocolError& error) {
            protocolError(QString::fromUtf8(error.what()));
        }
    }

    void onOpen(const EngineHandshake& handshake) {
        if (engineOpen)
            throw SocketIOProtocolError("a second open packet");
        engineOpen = true;
        pingWindow = handshake.pingInterval + handshake.pingTimeout;
        watchdog(transportTimers.token());
        Packet connect{PacketType::connect, "/", std::nullopt, std::nullopt};
        if (!auth.is_null())
            connect.data = auth;
        sendPacket(std::move(connect));
    }

    // Counts the transport as lost after pingInterval + pingTimeout without any frame. One timer per
    // transport, moved on only when it fires, so that a busy connection costs no timer per frame.
    QCoro::Task<void> watchdog(CancellationToken token) {
        for (;;) {
            const auto due = lastActivity + pingWindow;
            const auto now = clock.now();
            if (now >= due) {
                fromEventLoop([&] {
                    loseTransport(QStringLiteral("ping timeout"),
                                  namespaceConnected ? QString() : QStringLiteral("Ping timeout"));
                });
                co_return;
            }
            try {
                co_await clock.sleep(std::chrono::ceil<Clock::Duration>(due - now), token);
            } catch (const CancelledError&) {
                co_return;
            }
            if (token.isCancelled())
                co_return;
        }
    }

    void onPacket(Packet packet) {
        if (packet.nsp != "/")
            return; // another namespace; we join only "/"
        switch (packet.type) {
        case PacketType::connect:
            if (namespaceConnected)
                return;
            namespaceConnected = true;
            connectTimer.cancel();
            status = SocketIOStatus::connected;
            reconnecting = false;
            attempts = 0;
            raise(SocketIOClientEvent::connect,
                  {packet.data ? std::move(*packet.data) : nlohmann::json::object()});
            return;
        case PacketType::disconnect:
            dropSocket();
            reconnecting = false;
            status = SocketIOStatus::disconnected;
            raise(SocketIOClientEvent::disconnect, {text(QStringLiteral("io server disconnect"))});
            failAcksOfLostTransport();
            return;
        case PacketType::connectError:
            dropSocket();
            reconnecting = false;
            status = SocketIOStatus::disconnected;
            raise(SocketIOClientEvent::error, {packet.data ? std::move(*packet.data) : nlohmann::json()});
            failAcksOfLostTransport();
            return;
        case PacketType::event: {
            if (!namespaceConnected)
                return;
            auto& array = packet.data->get_ref<nlohmann::json::array_t&>();
            ServerEventDelivery event{std::move(array.front().get_ref<std::string&>()), {}};
            event.items.assign(std::make_move_iterator(array.begin() + 1),
                               std::make_move_iterator(array.end()));
            enqueue(std::move(event));
            return;
        }
        case PacketType::ack: {
            auto& array = packet.data->get_ref<nlohmann::json::array_t&>();
            deliverAck(*packet.id, SocketIOItems(std::make_move_iterator(array.begin()),
                                                 std::make_move_iterator(array.end())));
            return;
        }
        case PacketType::binaryEvent:
        case PacketType::binaryAck:
            break; // refused by the parser
        }
    }

    QUrl endpoint;
    SocketIOOptions options;
    Clock& clock;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    QObject context; // receiver of our connections and queued calls; they end with us

    std::array<Handlers, 5> clientHandlers;
    std::unordered_map<std::string, Handlers> eventHandlers;
    quint64 handlerEpoch = 0;
    std::deque<Delivery> deliveries;
    bool drainPosted = false;
    bool draining = false;
    int callDepth = 0;
    int socketSignalDepth = 0;

    SocketIOStatus status = SocketIOStatus::notConnected;
    nlohmann::json auth;

    QWebSocket* socket = nullptr;
    std::vector<QMetaObject::Connection> connections;
    quint64 transportId = 0;
    bool engineOpen = false;
    bool namespaceConnected = false;
    std::chrono::milliseconds pingWindow{0};
    Clock::TimePoint lastActivity{};
    CancellationSource transportTimers; // the watchdog of the current transport
    CancellationSource connectTimer;

    bool reconnecting = false;
    int attempts = 0;
    CancellationSource reconnectTimer;

    std::map<std::uint64_t, PendingAck> acks;
    std::uint64_t nextAckId = 0;
};

SocketIOWebSocketClient::SocketIOWebSocketClient(const QUrl& endpoint, SocketIOOptions options, Clock& clock)
    : d(std::make_unique<Impl>(endpoint, std::move(options), clock)) {}

SocketIOWebSocketClient::~SocketIOWebSocketClient() = default;

void SocketIOWebSocketClient::on(SocketIOClientEvent event, SocketIOHandler handler) {
    d->clientHandlers[std::size_t(event)].push_back(std::make_shared<SocketIOHandler>(std::move(handler)));
}

void SocketIOWebSocketClient::on(const QString& event, SocketIOHandler handler) {
    d->eventHandlers[event.toStdString()].push_back(std::make_shared<SocketIOHandler>(std::move(handler)));
}

void SocketIOWebSocketClient::connect(const nlohmann::json& auth) {
    const Impl::CallScope scope(*d);
    if (!auth.is_null() && !auth.is_object())
        throw std::invalid_argument("the Socket.IO auth payload must be an object");
    if (d->status == SocketIOStatus::connecting || d->status == SocketIOStatus::connected)
        return;
    d->auth = auth;
    d->reconnecting = false;
    d->attempts = 0;
    d->reconnectTimer.cancel();
    d->status = SocketIOStatus::connecting;
    d->openTransport();
}

SocketIOStatus SocketIOWebSocketClient::status() const {
    return d->status;
}

void SocketIOWebSocketClient::emitEvent(const QString& event, const nlohmann::json& item) {
    const Impl::CallScope scope(*d);
    if (d->status != SocketIOStatus::connected) {
        d->raise(SocketIOClientEvent::error, {text(notConnectedText)});
        return;
    }
    d->sendPacket(Packet{PacketType::event, "/", std::nullopt, nlohmann::json::array({text(event), item})});
}

void SocketIOWebSocketClient::emitEventWithAck(const QString& event, const nlohmann::json& item,
                                               std::chrono::milliseconds timeout,
                                               SocketIOAckCallback callback) {
    const Impl::CallScope scope(*d);
    if (d->status != SocketIOStatus::connected) {
        d->raise(SocketIOClientEvent::error, {text(notConnectedText)});
        d->enqueue(Impl::AckDelivery{std::move(callback), {text(socketIONoAck)}});
        return;
    }
    const std::uint64_t id = d->nextAckId++;
    auto& pending = d->acks[id];
    pending.callback = std::move(callback);
    pending.transport = d->transportId;
    if (timeout > std::chrono::milliseconds::zero()) {
        Impl* impl = d.get();
        runTimer(d->clock, timeout, pending.timer.token(),
                 [impl, id] { impl->fromEventLoop([&] { impl->deliverAck(id, {text(socketIONoAck)}); }); });
    }
    d->sendPacket(Packet{PacketType::event, "/", id, nlohmann::json::array({text(event), item})});
}

void SocketIOWebSocketClient::removeAllHandlers() {
    const Impl::CallScope scope(*d);
    for (auto& handlers : d->clientHandlers)
        handlers.clear();
    d->eventHandlers.clear();
    for (auto& [id, ack] : d->acks)
        ack.timer.cancel();
    d->acks.clear();
    ++d->handlerEpoch;
    d->deliveries.clear();
}

void SocketIOWebSocketClient::disconnect() {
    const Impl::CallScope scope(*d);
    d->reconnectTimer.cancel();
    d->reconnecting = false;
    const bool active = d->status == SocketIOStatus::connected || d->status == SocketIOStatus::connecting;
    if (d->namespaceConnected)
        d->sendPacket(Packet{PacketType::disconnect, "/", std::nullopt, std::nullopt});
    d->dropSocket();
    d->status = SocketIOStatus::disconnected;
    if (active)
        d->raise(SocketIOClientEvent::disconnect, {text(QStringLiteral("io client disconnect"))});
    d->failAcksOfLostTransport();
}

QUrl SocketIOWebSocketClient::handshakeUrl(const QUrl& endpoint, const QString& path) {
    const QString scheme = endpoint.scheme().toLower();
    QString wsScheme;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        wsScheme = QStringLiteral("ws");
    else if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        wsScheme = QStringLiteral("wss");
    if (wsScheme.isEmpty() || !endpoint.isValid() || endpoint.host().isEmpty())
        return QUrl();
    QString encodedPath = QString::fromUtf8(QUrl::toPercentEncoding(path, "/"));
    if (!encodedPath.startsWith(QLatin1Char('/')))
        encodedPath.prepend(QLatin1Char('/'));
    if (!encodedPath.endsWith(QLatin1Char('/')))
        encodedPath.append(QLatin1Char('/'));
    QString authority = endpoint.host(QUrl::FullyEncoded);
    if (authority.contains(QLatin1Char(':')))
        authority = QLatin1Char('[') + authority + QLatin1Char(']'); // IPv6
    if (endpoint.port() != -1)
        authority += QLatin1Char(':') + QString::number(endpoint.port());
    const QString text = wsScheme + QStringLiteral("://") + authority + encodedPath +
                         QStringLiteral("?EIO=4&transport=websocket");
    return QUrl::fromEncoded(text.toUtf8(), QUrl::StrictMode);
}

std::unique_ptr<SocketIOClient> SocketIOWebSocketClientFactory::makeClient(const QUrl& endpoint,
                                                                           const SocketIOOptions& options) {
    return std::make_unique<SocketIOWebSocketClient>(endpoint, options, m_clock);
}

} // namespace KivoKit
