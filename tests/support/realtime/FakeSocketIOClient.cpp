/*
 * Imitates a Socket.IO client without a network: the code under test drives a connection object
 * through a thin client, while the test plays the server on that same object. Status changes apply
 * at once, but handler and ack calls are queued and run later from the Qt event loop, in the order
 * they arose. A pending ack leaves m_acks before its callback is queued, so a reply, a timeout and
 * a lost connection cannot all call it. Removing the handlers raises m_epoch, which voids the
 * calls still waiting.
 */
#include "FakeSocketIOClient.h"

#include <stdexcept>

namespace VantorTest {

using namespace KivoKit;

namespace {

nlohmann::json text(const QString& value) {
    return value.toStdString();
}

// The client handed to the code under test: a thin handle on its connection.
class FakeSocketIOClient final : public SocketIOClient {
public:
    explicit FakeSocketIOClient(std::shared_ptr<FakeSocketIOConnection> connection)
        : m_connection(std::move(connection)) {}
    // The factory also holds the connection, so it outlives the client; releasing it keeps later
    // events from reaching code that is gone.
    ~FakeSocketIOClient() override { m_connection->release(); }

    void on(SocketIOClientEvent event, SocketIOHandler handler) override {
        m_connection->on(event, std::move(handler));
    }
    void on(const QString& event, SocketIOHandler handler) override {
        m_connection->on(event, std::move(handler));
    }
    void connect(const nlohmann::json& auth) override { m_connection->connect(auth); }
    SocketIOStatus status() const override { return m_connection->status(); }
    void emitEvent(const QString& event, const nlohmann::json& item) override {
        m_connection->emitEvent(event, item);
    }
    void emitEventWithAck(const QString& event, const nlohmann::json& item, std::chrono::milliseconds timeout,
                          SocketIOAckCallback callback) override {
        m_connection->emitEventWithAck(event, item, timeout, std::move(callback));
    }
    void removeAllHandlers() override { m_connection->removeAllHandlers(); }
    void disconnect() override { m_connection->disconnect(); }

private:
    std::shared_ptr<FakeSocketIOConnection> m_connection;
};

} // namespace

// Shared between m_acks and the queued call, so the callback survives the removal of its map
// entry.
struct FakeSocketIOConnection::Pending {
    SocketIOAckCallback callback;
    CancellationSource timer;
};

FakeSocketIOConnection::FakeSocketIOConnection(QUrl endpoint, SocketIOOptions options, Clock& clock)
    : m_endpoint(std::move(endpoint)), m_options(std::move(options)), m_clock(clock) {}

// The timeout coroutines hold a plain pointer to this object, so they must be cancelled before it
// goes.
FakeSocketIOConnection::~FakeSocketIOConnection() {
    for (auto& [id, pending] : m_acks)
        pending->timer.cancel();
}

std::vector<FakeSocketIOConnection::Emission> FakeSocketIOConnection::emissions(const QString& event) const {
    std::vector<Emission> matching;
    for (const auto& emission : m_emissions)
        if (emission.event == event)
            matching.push_back(emission);
    return matching;
}

bool FakeSocketIOConnection::hasHandlers() const {
    for (const auto& handlers : m_clientHandlers)
        if (!handlers.empty())
            return true;
    return !m_eventHandlers.empty();
}

std::vector<std::uint64_t> FakeSocketIOConnection::pendingAckIds() const {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, pending] : m_acks)
        ids.push_back(id);
    return ids;
}

void FakeSocketIOConnection::acceptConnection(nlohmann::json payload) {
    // Set before the connect handlers run, so an emit made from one of them is accepted.
    m_status = SocketIOStatus::connected;
    raise(SocketIOClientEvent::connect, {std::move(payload)});
}

void FakeSocketIOConnection::receive(const QString& event, SocketIOItems items) {
    const std::string name = event.toStdString();
    enqueue([this, name, items = std::move(items)] {
        // Looked up when the queued call runs, not on arrival, so a handler registered in between
        // still gets the event.
        const auto it = m_eventHandlers.find(name);
        if (it != m_eventHandlers.end())
            callHandlers(it->second, items);
    });
}

// Serves the test's replies and the timeouts alike. Whichever comes first removes the entry; a
// later call for the same id finds nothing and returns false.
bool FakeSocketIOConnection::acknowledge(std::uint64_t ackId, SocketIOItems items) {
    const auto it = m_acks.find(ackId);
    if (it == m_acks.end())
        return false;
    auto pending = it->second;
    m_acks.erase(it);
    pending->timer.cancel();
    enqueue([pending, items = std::move(items)] { pending->callback(items); });
    return true;
}

// The status goes to connecting, not disconnected, as when a client retries by itself. A loss
// before the connection was accepted raises reconnect alone, without disconnect.
void FakeSocketIOConnection::loseTransport(const QString& reason) {
    const bool wasConnected = m_status == SocketIOStatus::connected;
    m_status = SocketIOStatus::connecting;
    if (wasConnected)
        raise(SocketIOClientEvent::disconnect, {text(reason)});
    raise(SocketIOClientEvent::reconnect, {text(reason)});
    failPendingAcks();
}

void FakeSocketIOConnection::reconnectAttempt(int attempt) {
    m_status = SocketIOStatus::connecting;
    raise(SocketIOClientEvent::reconnectAttempt, {attempt});
}

// Unlike loseTransport(), this leaves the status disconnected, so a new connect() is needed and is
// not ignored.
void FakeSocketIOConnection::serverDisconnect() {
    m_status = SocketIOStatus::disconnected;
    raise(SocketIOClientEvent::disconnect, {text(QStringLiteral("io server disconnect"))});
    failPendingAcks();
}

void FakeSocketIOConnection::refuse(nlohmann::json error) {
    m_status = SocketIOStatus::disconnected;
    raise(SocketIOClientEvent::error, {std::move(error)});
    failPendingAcks();
}

void FakeSocketIOConnection::raise(SocketIOClientEvent event, SocketIOItems items) {
    enqueue([this, event, items = std::move(items)] {
        callHandlers(m_clientHandlers[std::size_t(event)], items);
    });
}

void FakeSocketIOConnection::on(SocketIOClientEvent event, SocketIOHandler handler) {
    m_clientHandlers[std::size_t(event)].push_back(std::make_shared<SocketIOHandler>(std::move(handler)));
}

void FakeSocketIOConnection::on(const QString& event, SocketIOHandler handler) {
    m_eventHandlers[event.toStdString()].push_back(std::make_shared<SocketIOHandler>(std::move(handler)));
}

void FakeSocketIOConnection::connect(const nlohmann::json& auth) {
    if (!auth.is_null() && !auth.is_object())
        throw std::invalid_argument("the Socket.IO auth payload must be an object");
    // A repeated call while connecting or connected leaves no entry in m_connectPayloads.
    if (m_status == SocketIOStatus::connecting || m_status == SocketIOStatus::connected)
        return;
    m_connectPayloads.push_back(auth);
    // Stays so until the test decides the outcome, for example with acceptConnection() or
    // refuse().
    m_status = SocketIOStatus::connecting;
}

void FakeSocketIOConnection::emitEvent(const QString& event, const nlohmann::json& item) {
    // A refused emit raises an error event and is not recorded in m_emissions.
    if (m_status != SocketIOStatus::connected) {
        raise(SocketIOClientEvent::error, {text(QStringLiteral("Tried emitting when not connected"))});
        return;
    }
    m_emissions.push_back(Emission{event, item, std::nullopt, {}});
}

void FakeSocketIOConnection::emitEventWithAck(const QString& event, const nlohmann::json& item,
                                              std::chrono::milliseconds timeout,
                                              SocketIOAckCallback callback) {
    if (m_status != SocketIOStatus::connected) {
        raise(SocketIOClientEvent::error, {text(QStringLiteral("Tried emitting when not connected"))});
        // The callback is still called, through the queue and never from inside this call, with
        // the same item as a timeout.
        enqueue([callback = std::move(callback)] { callback({text(socketIONoAck)}); });
        return;
    }
    const std::uint64_t id = m_nextAckId++;
    auto pending = std::make_shared<Pending>();
    pending->callback = std::move(callback);
    m_acks.emplace(id, pending);
    m_emissions.push_back(Emission{event, item, id, timeout});
    // With a zero or negative timeout no timer runs, and the ack waits for a reply or the end of
    // the connection.
    if (timeout > std::chrono::milliseconds::zero()) {
        // The lambda captures nothing and gets all it needs as parameters: those are kept in the
        // coroutine frame, while captures would die with the temporary lambda at the first
        // suspension.
        [](FakeSocketIOConnection* self, Clock& clock, std::chrono::milliseconds delay,
           CancellationToken token, std::uint64_t ackId) -> QCoro::Task<void> {
            try {
                co_await clock.sleep(delay, token);
            } catch (const CancelledError&) {
                co_return;
            }
            // A cancel can arrive after the sleep has finished but before this resumes; self must
            // not be touched then.
            if (!token.isCancelled())
                self->acknowledge(ackId, {text(socketIONoAck)});
        }(this, m_clock, timeout, pending->timer.token(), id);
    }
}

void FakeSocketIOConnection::removeAllHandlers() {
    ++m_removeAllHandlersCount;
    for (auto& handlers : m_clientHandlers)
        handlers.clear();
    m_eventHandlers.clear();
    // These callbacks are dropped without being called, unlike in failPendingAcks().
    for (auto& [id, pending] : m_acks)
        pending->timer.cancel();
    m_acks.clear();
    // Clearing the queue drops the waiting calls; the new epoch also stops a callHandlers() loop
    // that is running right now.
    ++m_epoch;
    m_queue.clear();
}

void FakeSocketIOConnection::disconnect() {
    ++m_disconnectCount;
    const bool active = m_status == SocketIOStatus::connected || m_status == SocketIOStatus::connecting;
    m_status = SocketIOStatus::disconnected;
    // A second disconnect() is counted but raises no event.
    if (active)
        raise(SocketIOClientEvent::disconnect, {text(QStringLiteral("io client disconnect"))});
    failPendingAcks();
}

void FakeSocketIOConnection::release() {
    removeAllHandlers();
    --m_removeAllHandlersCount; // not a call of the code under test
    // From here on enqueue() ignores everything, so a test may go on playing the server after the
    // client is gone.
    m_released = true;
}

void FakeSocketIOConnection::enqueue(std::function<void()> call) {
    if (m_released)
        return;
    m_queue.emplace_back(m_epoch, std::move(call));
    // One posted drain serves all calls queued before it runs. Qt discards it if m_context is
    // destroyed first.
    if (!m_drainPosted) {
        m_drainPosted = true;
        QMetaObject::invokeMethod(
            &m_context, [this] { drain(); }, Qt::QueuedConnection);
    }
}

void FakeSocketIOConnection::drain() {
    // Reset before the loop, so that a call which runs a nested event loop can post another drain
    // for what it queues.
    m_drainPosted = false;
    while (!m_queue.empty()) {
        // Taken off the queue before it runs, because the call may add to the queue or clear it.
        auto [epoch, call] = std::move(m_queue.front());
        m_queue.pop_front();
        if (epoch == m_epoch)
            call();
    }
}

void FakeSocketIOConnection::callHandlers(const std::vector<std::shared_ptr<SocketIOHandler>>& handlers,
                                          const SocketIOItems& items) {
    const quint64 epoch = m_epoch;
    // The epoch first: a handler that removed every handler may have freed `handlers` itself.
    for (std::size_t i = 0; epoch == m_epoch && i < handlers.size(); ++i) {
        // The copied pointer keeps a handler alive while it runs, even if it removes all handlers.
        // The size is read on each round, so a handler added meanwhile to the same list is called
        // too.
        const auto handler = handlers[i];
        (*handler)(items);
    }
}

void FakeSocketIOConnection::failPendingAcks() {
    // Emptied first, so each ack fails once and a late acknowledge() for one of them returns
    // false.
    auto acks = std::move(m_acks);
    m_acks.clear();
    for (auto& [id, pending] : acks) {
        pending->timer.cancel();
        enqueue([pending] { pending->callback({text(socketIONoAck)}); });
    }
}

std::unique_ptr<SocketIOClient> FakeSocketIOClientFactory::makeClient(const QUrl& endpoint,
                                                                      const SocketIOOptions& options) {
    auto connection = std::make_shared<FakeSocketIOConnection>(endpoint, options, m_clock);
    m_connections.push_back(connection);
    return std::make_unique<FakeSocketIOClient>(connection);
}

} // namespace VantorTest
