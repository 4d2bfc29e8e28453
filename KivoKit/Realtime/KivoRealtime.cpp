#include "KivoKit/Realtime/KivoRealtime.h"

#include "KivoKit/Auth/AuthSession.h"
#include "KivoKit/Crypto/Base64Coding.h"
#include "KivoKit/Diagnostics/KivoDiagnostics.h"
#include "KivoKit/Realtime/RealtimeEventDecoder.h"
#include "KivoKit/Realtime/SocketIO/SocketIOWebSocketClient.h"
#include "KivoKit/Models/SessionCrypto.h"
#include "KivoKit/Support/Wakeup.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace KivoKit {

using namespace std::chrono_literals;

namespace {

const QString reasonConnectionLost = QStringLiteral("connection lost");
const QString reasonConnectionError = QStringLiteral("connection error");
const QString reasonDisconnectedByCaller = QStringLiteral("disconnected by caller");
const QString reasonManualReconnect = QStringLiteral("manual reconnect");
const QString reasonDeallocated = QStringLiteral("realtime client deallocated");

QString text(const nlohmann::json& value) {
    return QString::fromStdString(value.get_ref<const std::string&>());
}

nlohmann::json json(const QString& value) {
    return value.toStdString();
}

// The message of an error event's data: an object's "message" text, else a plain text, else none.
std::optional<QString> errorMessage(const SocketIOItems& items) {
    if (items.empty())
        return std::nullopt;
    const nlohmann::json& first = items.front();
    if (first.is_object()) {
        const auto message = first.find("message");
        if (message != first.end() && message->is_string())
            return text(*message);
        return std::nullopt;
    }
    if (first.is_string())
        return text(first);
    return std::nullopt;
}

// Only the server's refusal object counts, and only with exactly one of its two messages: a plain text never
// does, nor a message that merely contains the phrase.
bool isAuthenticationFailure(const SocketIOItems& items) {
    if (items.empty() || !items.front().is_object())
        return false;
    const auto message = items.front().find("message");
    if (message == items.front().end() || !message->is_string())
        return false;
    const QString lowered = text(*message).toLower();
    return lowered == QLatin1String("invalid authentication token") ||
           lowered == QLatin1String("missing authentication token");
}

bool isNoAck(const SocketIOItems& items) {
    return items.size() == 1 && items.front().is_string() &&
           items.front().get_ref<const std::string&>() == socketIONoAck;
}

// True when the text has an unpaired surrogate, i.e. no UTF-8 form.
bool hasUnpairedSurrogate(const QString& value) {
    const qsizetype size = value.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = value.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= size || !value.at(i + 1).isLowSurrogate())
                return true;
            ++i;
        } else if (c.isLowSurrogate()) {
            return true;
        }
    }
    return false;
}

// Lets the caller's step finish before the coroutine goes on from the event loop.
QCoro::Task<void> yieldToEventLoop() {
    auto wake = detail::WakeSignal::create();
    QTimer::singleShot(0, [wake] { wake->signal(); });
    co_await wake->wait();
}

std::string describe(KivoRealtimeError::Code code, const QString& payload) {
    switch (code) {
    case KivoRealtimeError::rpcFailed:
        return "rpcFailed(" + payload.toStdString() + ")";
    case KivoRealtimeError::encryptionKeyUnavailable:
        return "encryptionKeyUnavailable(" + payload.toStdString() + ")";
    case KivoRealtimeError::invalidServerURL:
        return "invalidServerURL";
    case KivoRealtimeError::notConnected:
        return "notConnected";
    case KivoRealtimeError::rpcAckTimeout:
        return "rpcAckTimeout";
    case KivoRealtimeError::invalidParamsJSON:
        return "invalidParamsJSON";
    }
    return "unknown";
}

} // namespace

// --- configuration and error ---------------------------------------------------------------------------

KivoRealtimeConfiguration::KivoRealtimeConfiguration(QUrl endpoint, QString token, QString kivoClient,
                                                     QString initialAppState, double rpcTimeout,
                                                     std::shared_ptr<AuthSession> authSession,
                                                     KivoDiagnostics& diagnostics)
    : m_endpoint(std::move(endpoint)), m_token(std::move(token)), m_kivoClient(std::move(kivoClient)),
      m_initialAppState(std::move(initialAppState)), m_rpcTimeout(rpcTimeout),
      m_authSession(std::move(authSession)), m_diagnostics(&diagnostics) {}

std::chrono::milliseconds KivoRealtimeConfiguration::rpcTimeoutDuration() const {
    // NaN and anything not positive mean no time-out; the longest is capped far beyond any real use, so that
    // the conversion cannot overflow.
    if (!(m_rpcTimeout > 0))
        return 0ms;
    const double milliseconds = std::ceil(std::min(m_rpcTimeout, 1e9) * 1000.0);
    return std::chrono::milliseconds(std::int64_t(milliseconds));
}

KivoRealtimeError::KivoRealtimeError(Code code_, QString text_)
    : code(code_), text(std::move(text_)), m_description(describe(code, text)) {}

// --- waiters -------------------------------------------------------------------------------------------

// One "rpc-call" whose acknowledgement is awaited; resumed exactly once, by whoever takes it out of the
// table first.
struct KivoRealtime::RPCWaiter {
    std::shared_ptr<detail::WakeSignal> wake = detail::WakeSignal::create();
    SocketIOItems items;
    std::exception_ptr error;

    void resume(SocketIOItems answer) {
        items = std::move(answer);
        wake->signal();
    }
    void fail(std::exception_ptr failure) {
        error = std::move(failure);
        wake->signal();
    }
};

// One "update-metadata" whose acknowledgement is awaited. Ends with the answer, or with no items (read as
// `error`) when its transport is torn down or the client ends.
struct KivoRealtime::MetadataWaiter {
    std::shared_ptr<detail::WakeSignal> wake = detail::WakeSignal::create();
    bool done = false;
    SocketIOItems items;

    void finish(SocketIOItems answer) {
        if (done)
            return;
        done = true;
        items = std::move(answer);
        wake->signal();
    }
};

struct KivoRealtime::Reauthentication {
    CancellationSource cancel;
};

// --- life cycle ----------------------------------------------------------------------------------------

KivoRealtime::KivoRealtime(KivoRealtimeConfiguration configuration, QObject* parent)
    : KivoRealtime(std::move(configuration), std::make_shared<SocketIOWebSocketClientFactory>(),
                   Clock::system(), parent) {}

KivoRealtime::KivoRealtime(KivoRealtimeConfiguration configuration,
                           std::shared_ptr<SocketIOClientFactory> factory, Clock& clock, QObject* parent)
    : QObject(parent), m_configuration(std::move(configuration)), m_factory(std::move(factory)),
      m_clock(clock), m_stateSink(std::make_unique<AsyncChannel<RealtimeConnectionState>>()),
      m_eventSink(std::make_unique<AsyncChannel<RealtimeEvent>>()),
      m_currentAppState(m_configuration.initialAppState()) {
    m_configuration.diagnostics().setServerURL(m_configuration.endpoint());
}

KivoRealtime::~KivoRealtime() {
    // A loop that outlived us could only retry for nobody.
    if (m_reauthTask)
        m_reauthTask->cancel.cancel();
    if (auto old = std::move(m_socket)) {
        old->removeAllHandlers();
        old->disconnect();
    }
    m_stateSink->finish();
    m_eventSink->finish();
    // The callers resume from the event loop, after we are gone: they hold their waiters and touch nothing of
    // ours. Callers still waiting at the gate end with a cancellation when the gate goes with us.
    failPendingRPC(reasonDeallocated);
    endMetadataUpdates();
    m_inbox.clear();
}

// --- public operations ---------------------------------------------------------------------------------

QCoro::Task<void> KivoRealtime::connect() {
    connectNow();
    co_return;
}

QCoro::Task<void> KivoRealtime::disconnect() {
    disconnectNow();
    co_return;
}

QCoro::Task<void> KivoRealtime::reconnectNow() {
    reconnectNowStep();
    co_return;
}

QCoro::Task<void> KivoRealtime::setAppState(bool active) {
    m_currentAppState = active ? QStringLiteral("active") : QStringLiteral("background");
    // Only while connected: the value goes with every connect payload and after every connection anyway, and
    // emitting on a socket that is (re)connecting would be reported as an error and published as
    // disconnected.
    if (socketConnected())
        m_socket->emitEvent(QStringLiteral("app-state"), {{"state", json(m_currentAppState)}});
    co_return;
}

AsyncSubscription<RealtimeConnectionState> KivoRealtime::connectionStates() {
    return m_stateSink->subscribe();
}

AsyncSubscription<RealtimeEvent> KivoRealtime::eventStream() {
    return m_eventSink->subscribe();
}

int KivoRealtime::connectionStateSubscriberCount() const {
    return m_stateSink->subscriberCount();
}

int KivoRealtime::eventSubscriberCount() const {
    return m_eventSink->subscriberCount();
}

// --- connection ----------------------------------------------------------------------------------------

void KivoRealtime::connectNow() {
    if (m_socket) {
        const SocketIOStatus status = m_socket->status();
        if (status == SocketIOStatus::connected || status == SocketIOStatus::connecting)
            return;
    }
    startTransport();
    record(QStringLiteral("connect"));
    setState(RealtimeConnectionState::connecting());
    m_socket->connect(connectPayload());
}

void KivoRealtime::disconnectNow() {
    if (auto task = std::exchange(m_reauthTask, nullptr))
        task->cancel.cancel();
    tearDownTransport();
    record(QStringLiteral("disconnect"), reasonDisconnectedByCaller);
    m_current = RealtimeConnectionState::disconnected(reasonDisconnectedByCaller);
    failPendingRPC(reasonDisconnectedByCaller);
    m_stateSink->send(m_current);
    // Every stream handed out so far ends after this state; fresh sinks serve the streams asked for later.
    auto states = std::exchange(m_stateSink, std::make_unique<AsyncChannel<RealtimeConnectionState>>());
    states->finish();
    auto events = std::exchange(m_eventSink, std::make_unique<AsyncChannel<RealtimeEvent>>());
    events->finish();
}

void KivoRealtime::reconnectNowStep() {
    tearDownTransport();
    m_current = RealtimeConnectionState::disconnected(reasonManualReconnect);
    failPendingRPC(reasonManualReconnect);
    m_stateSink->send(m_current);
    connectNow();
}

void KivoRealtime::startTransport() {
    tearDownTransport();
    ++m_generation;
    // Calls still waiting here went out on the old transport, whose answers can no longer arrive (its
    // handlers and acknowledgements are gone).
    failPendingRPC(reasonConnectionLost);
    SocketIOOptions options;
    options.path = QStringLiteral("/v1/updates");
    options.reconnects = true;
    options.reconnectWait = 1s;
    options.reconnectWaitMax = 5s;
    options.reconnectAttempts = -1;
    m_socket = m_factory->makeClient(m_configuration.endpoint(), options);
    installHandlers(m_generation);
}

void KivoRealtime::tearDownTransport() {
    // Handlers go before the disconnect, so that the old transport's own disconnect is never handled.
    if (auto old = std::move(m_socket)) {
        old->removeAllHandlers();
        old->disconnect();
    }
    // Their acknowledgements went with the handlers: end them here rather than leave them waiting.
    endMetadataUpdates();
}

void KivoRealtime::installHandlers(std::int64_t generation) {
    const QPointer<KivoRealtime> self(this);
    SocketIOClient& socket = *m_socket;

    socket.on(SocketIOClientEvent::connect, [self, generation](const SocketIOItems&) {
        if (!self)
            return;
        self->record(QStringLiteral("connected"));
        self->enter([client = self.data(), generation] {
            if (client->m_generation == generation)
                client->handleConnected();
        });
    });

    socket.on(SocketIOClientEvent::disconnect, [self, generation](const SocketIOItems& items) {
        const QString reason =
            !items.empty() && items.front().is_string() ? text(items.front()) : reasonConnectionLost;
        if (!self)
            return;
        self->record(QStringLiteral("disconnect"), reason);
        self->enter([client = self.data(), generation, reason] {
            if (client->m_generation == generation)
                client->handleDisconnected(reason);
        });
    });

    const auto onError = [self, generation](const SocketIOItems& items) {
        const QString reason = errorMessage(items).value_or(reasonConnectionError);
        if (!self)
            return;
        self->record(QStringLiteral("error"), reason);
        self->enter([client = self.data(), generation, items, reason] {
            if (client->m_generation == generation)
                client->handleTransportError(items, reason);
        });
    };
    socket.on(SocketIOClientEvent::error, onError);
    socket.on(QStringLiteral("error"), onError);

    const auto onReconnecting = [self, generation](const SocketIOItems&) {
        if (!self)
            return;
        self->enter([client = self.data(), generation] {
            if (client->m_generation == generation)
                client->setState(RealtimeConnectionState::connecting());
        });
    };
    socket.on(SocketIOClientEvent::reconnectAttempt, onReconnecting);
    socket.on(SocketIOClientEvent::reconnect, onReconnecting);

    const auto publishing = [self, generation](RealtimeEvent (*decode)(const SocketIOItems&)) {
        return [self, generation, decode](const SocketIOItems& items) {
            RealtimeEvent event = decode(items);
            if (!self)
                return;
            self->enter([client = self.data(), generation, event = std::move(event)]() mutable {
                if (client->m_generation == generation)
                    client->m_eventSink->send(std::move(event));
            });
        };
    };
    socket.on(QStringLiteral("update"), publishing(&RealtimeEventDecoder::update));
    socket.on(QStringLiteral("ephemeral"), publishing(&RealtimeEventDecoder::ephemeral));
}

nlohmann::json KivoRealtime::connectPayload() {
    const QString token = m_configuration.authSession() ? m_configuration.authSession()->credentials().token
                                                        : m_configuration.token();
    m_lastAuthToken = token;
    return {{"token", json(token)},
            {"clientType", "user-scoped"},
            {"kivoClient", json(m_configuration.kivoClient())},
            {"appState", json(m_currentAppState)}};
}

void KivoRealtime::setState(RealtimeConnectionState state) {
    m_current = std::move(state);
    m_stateSink->send(m_current);
}

void KivoRealtime::handleConnected() {
    m_consecutiveAuthFailures = 0;
    // The app state reaches the server before any subscriber learns of the connection.
    if (socketConnected())
        m_socket->emitEvent(QStringLiteral("app-state"), {{"state", json(m_currentAppState)}});
    setState(RealtimeConnectionState::connected());
}

void KivoRealtime::handleDisconnected(const QString& reason) {
    failPendingRPC(reason);
    setState(RealtimeConnectionState::disconnected(reason));
}

void KivoRealtime::handleTransportError(const SocketIOItems& items, const QString& reason) {
    if (isAuthenticationFailure(items)) {
        tearDownTransport();
        failPendingRPC(reason);
        setState(RealtimeConnectionState::disconnected(reason));
        if (auto session = m_configuration.authSession())
            scheduleReauthentication(std::move(session), m_generation);
        return;
    }
    // An error on a connection that is up changes nothing: publishing disconnected here would leave the
    // state wrong until the next transition, and a caller's connect() would be a no-op on the live socket.
    if (socketConnected())
        return;
    setState(RealtimeConnectionState::disconnected(reason));
}

bool KivoRealtime::socketConnected() const {
    return m_socket && m_socket->status() == SocketIOStatus::connected;
}

void KivoRealtime::record(const QString& name, const std::optional<QString>& reason) {
    m_configuration.diagnostics().recordRealtime(name, reason);
}

void KivoRealtime::enter(std::function<void()> step) {
    m_inbox.push_back(std::move(step));
    if (m_inboxPosted)
        return;
    m_inboxPosted = true;
    QMetaObject::invokeMethod(this, &KivoRealtime::drainInbox, Qt::QueuedConnection);
}

void KivoRealtime::drainInbox() {
    m_inboxPosted = false;
    const QPointer<KivoRealtime> self(this);
    while (!m_inbox.empty()) {
        const std::function<void()> step = std::move(m_inbox.front());
        m_inbox.pop_front();
        step();
        if (!self)
            return;
    }
}

// --- RPC calls -----------------------------------------------------------------------------------------

QCoro::Task<SocketIOItems> KivoRealtime::rpcCallWithAck(QString method, QString params,
                                                        CancellationToken token) {
    const QPointer<KivoRealtime> self(this);
    // Parked callers are served in arrival order. Neither their own cancellation nor a lost connection lets
    // them out early; the end of the client does (CancelledError).
    auto entering = m_rpcGate.enter();
    AsyncGate::Pass pass = co_await std::move(entering);
    if (!self)
        throw CancelledError();
    if (!socketConnected())
        throw KivoRealtimeError(KivoRealtimeError::notConnected);
    token.throwIfCancelled();

    const std::uint64_t requestId = ++m_nextRequestId;
    auto waiter = std::make_shared<RPCWaiter>();
    m_rpcWaiters.emplace(requestId, waiter);
    m_socket->emitEventWithAck(
        QStringLiteral("rpc-call"), {{"method", json(method)}, {"params", json(params)}},
        m_configuration.rpcTimeoutDuration(), [self, requestId](const SocketIOItems& items) {
            if (!self)
                return;
            self->enter(
                [client = self.data(), requestId, items] { client->rpcAckReceived(requestId, items); });
        });
    {
        CancelCallbackGuard cancellation(token, [self, requestId] {
            if (self)
                self->cancelRPC(requestId);
        });
        co_await waiter->wake->wait();
    }
    // Nothing of ours is touched from here on: the client may be gone.
    pass.release();
    if (waiter->error)
        std::rethrow_exception(waiter->error);
    co_return std::move(waiter->items);
}

void KivoRealtime::rpcAckReceived(std::uint64_t requestId, SocketIOItems items) {
    const auto it = m_rpcWaiters.find(requestId);
    if (it == m_rpcWaiters.end())
        return; // the call ended already; a late answer is dropped
    const auto waiter = it->second;
    m_rpcWaiters.erase(it);
    if (isNoAck(items))
        waiter->fail(std::make_exception_ptr(KivoRealtimeError(KivoRealtimeError::rpcAckTimeout)));
    else
        waiter->resume(std::move(items));
}

void KivoRealtime::cancelRPC(std::uint64_t requestId) {
    const auto it = m_rpcWaiters.find(requestId);
    if (it == m_rpcWaiters.end())
        return;
    const auto waiter = it->second;
    m_rpcWaiters.erase(it);
    waiter->fail(std::make_exception_ptr(CancelledError()));
}

void KivoRealtime::failPendingRPC(const QString& reason) {
    auto waiters = std::exchange(m_rpcWaiters, {});
    for (auto& [id, waiter] : waiters)
        waiter->fail(std::make_exception_ptr(KivoRealtimeError::makeRpcFailed(reason)));
}

void KivoRealtime::endMetadataUpdates() {
    auto waiters = std::exchange(m_metadataWaiters, {});
    for (auto& [id, waiter] : waiters)
        waiter->finish({});
}

QCoro::Task<QString> KivoRealtime::rpcCall(QString method, QString params, CancellationToken token) {
    auto call = rpcCallWithAck(std::move(method), std::move(params), std::move(token));
    const SocketIOItems items = co_await std::move(call);
    if (items.empty() || !items.front().is_object())
        throw KivoRealtimeError::makeRpcFailed(QStringLiteral("invalid RPC ack"));
    const nlohmann::json& ack = items.front();
    const auto ok = ack.find("ok");
    const auto result = ack.find("result");
    if (ok != ack.end() && ok->is_boolean() && ok->get<bool>() && result != ack.end() && result->is_string())
        co_return text(*result);
    const auto error = ack.find("error");
    if (error != ack.end() && error->is_string())
        throw KivoRealtimeError::makeRpcFailed(text(*error));
    // The answer is the server's: render it without letting bad UTF-8 throw.
    throw KivoRealtimeError::makeRpcFailed(
        QStringLiteral("RPC call failed: ") +
        QString::fromStdString(ack.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

QCoro::Task<RealtimeMetadataUpdate> KivoRealtime::updateSessionMetadata(QString sessionId,
                                                                        std::int64_t expectedVersion,
                                                                        QString encryptedMetadata) {
    if (!socketConnected())
        throw KivoRealtimeError(KivoRealtimeError::notConnected);
    const QPointer<KivoRealtime> self(this);
    const std::uint64_t requestId = ++m_nextRequestId;
    auto waiter = std::make_shared<MetadataWaiter>();
    m_metadataWaiters.emplace(requestId, waiter);
    m_socket->emitEventWithAck(QStringLiteral("update-metadata"),
                               {{"sid", json(sessionId)},
                                {"expectedVersion", expectedVersion},
                                {"metadata", json(encryptedMetadata)}},
                               m_configuration.rpcTimeoutDuration(),
                               [self, requestId, waiter](const SocketIOItems& items) {
                                   if (self)
                                       self->m_metadataWaiters.erase(requestId);
                                   waiter->finish(items);
                               });
    co_await waiter->wake->wait();
    co_return RealtimeMetadataUpdate::fromAcknowledgement(waiter->items);
}

QString KivoRealtime::encryptedParams(const QString& paramsJson, const SessionEncryptor& encryptor) {
    if (hasUnpairedSurrogate(paramsJson))
        throw KivoRealtimeError(KivoRealtimeError::invalidParamsJSON);
    return Base64Coding::encode(encryptor.encrypt(paramsJson.toUtf8()), Base64Variant::base64);
}

QCoro::Task<QByteArray> KivoRealtime::encryptedRPC(QString id, QString method, QString paramsJson,
                                                   std::shared_ptr<const SessionEncryptor> encryptor,
                                                   CancellationToken token) {
    if (!encryptor)
        throw KivoRealtimeError::makeEncryptionKeyUnavailable(QStringLiteral("no encryptor for ") + id);
    const QString params = encryptedParams(paramsJson, *encryptor);
    auto call = rpcCall(id + QLatin1Char(':') + method, params, std::move(token));
    const QString result = co_await std::move(call);
    QByteArray sealed;
    try {
        sealed = Base64Coding::decode(result, Base64Variant::base64);
    } catch (const Base64CodingError&) {
        throw SessionCryptoError(SessionCryptoError::unsupportedEnvelope);
    }
    co_return encryptor->decrypt(sealed);
}

QCoro::Task<QByteArray> KivoRealtime::sessionRPC(QString sessionId, QString method, QString paramsJson,
                                                 std::shared_ptr<const SessionEncryptor> encryptor) {
    return encryptedRPC(std::move(sessionId), std::move(method), std::move(paramsJson), std::move(encryptor),
                        {});
}

QCoro::Task<QByteArray> KivoRealtime::sessionRPC(QString sessionId, QString method, QString paramsJson,
                                                 std::shared_ptr<const SessionEncryptor> encryptor,
                                                 CancellationToken token) {
    return encryptedRPC(std::move(sessionId), std::move(method), std::move(paramsJson), std::move(encryptor),
                        std::move(token));
}

QCoro::Task<QByteArray> KivoRealtime::machineRPC(QString machineId, QString method, QString paramsJson,
                                                 std::shared_ptr<const SessionEncryptor> encryptor) {
    return encryptedRPC(std::move(machineId), std::move(method), std::move(paramsJson), std::move(encryptor),
                        {});
}

QCoro::Task<QByteArray> KivoRealtime::machineRPC(QString machineId, QString method, QString paramsJson,
                                                 std::shared_ptr<const SessionEncryptor> encryptor,
                                                 CancellationToken token) {
    return encryptedRPC(std::move(machineId), std::move(method), std::move(paramsJson), std::move(encryptor),
                        std::move(token));
}

// --- re-authentication ---------------------------------------------------------------------------------

void KivoRealtime::scheduleReauthentication(std::shared_ptr<AuthSession> session, std::int64_t generation) {
    if (m_reauthTask || m_consecutiveAuthFailures > 2)
        return;
    auto task = std::make_shared<Reauthentication>();
    m_reauthTask = task;
    reauthenticate(QPointer<KivoRealtime>(this), std::move(session), m_lastAuthToken, generation,
                   std::move(task), m_clock);
}

QCoro::Task<void> KivoRealtime::reauthenticate(QPointer<KivoRealtime> client,
                                               std::shared_ptr<AuthSession> session,
                                               std::optional<QString> replacing, std::int64_t generation,
                                               std::shared_ptr<Reauthentication> task, Clock& clock) {
    const CancellationToken cancel = task->cancel.token();
    const auto release = [&client, &task] {
        if (client && client->m_reauthTask == task)
            client->m_reauthTask.reset();
    };
    // The loop runs on its own, after the step that scheduled it.
    co_await yieldToEventLoop();
    Clock::Duration pause = 1s;
    for (;;) {
        if (cancel.isCancelled() || !client)
            co_return;
        bool refreshed = false;
        bool terminal = false;
        try {
            auto refresh = session->refreshToken(replacing, cancel);
            co_await std::move(refresh);
            refreshed = true;
        } catch (const AuthSessionError&) {
            // A missing secret and an invalidated session do not mend themselves: retrying is futile.
            terminal = true;
        } catch (const CancelledError&) {
            co_return;
        } catch (...) {
            // A failed login: retried after the pause.
        }
        if (cancel.isCancelled() || !client)
            co_return;
        if (terminal) {
            release();
            co_return;
        }
        if (refreshed) {
            release();
            // A transport started since the failure (reconnectNow(), connect()) is left alone.
            if (client->m_generation == generation) {
                ++client->m_consecutiveAuthFailures;
                client->connectNow();
            }
            co_return;
        }
        try {
            co_await clock.sleep(pause, cancel);
        } catch (const CancelledError&) {
            co_return;
        }
        pause = std::min<Clock::Duration>(pause * 2, 15s);
    }
}

} // namespace KivoKit
