#include "KivoKit/Realtime/KivoRealtime.h"

#include "KivoKit/Realtime/KivoRealtime_p.h"

#include "KivoKit/Auth/AuthSession.h"
#include "KivoKit/Crypto/Base64Coding.h"
#include "KivoKit/Diagnostics/KivoDiagnostics.h"
#include "KivoKit/Models/SessionCrypto.h"
#include "KivoKit/Realtime/RealtimeEventDecoder.h"
#include "KivoKit/Realtime/SocketIO/SocketIOWebSocketClient.h"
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
struct KivoRealtimePrivate::RPCWaiter {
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
struct KivoRealtimePrivate::MetadataWaiter {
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

struct KivoRealtimePrivate::Reauthentication {
    CancellationSource cancel;
};

// --- life cycle ----------------------------------------------------------------------------------------

KivoRealtime::KivoRealtime(KivoRealtimeConfiguration configuration, QObject* parent)
    : KivoRealtime(std::move(configuration), std::make_shared<SocketIOWebSocketClientFactory>(),
                   Clock::system(), parent) {}

KivoRealtime::KivoRealtime(KivoRealtimeConfiguration configuration,
                           std::shared_ptr<SocketIOClientFactory> factory, Clock& clock, QObject* parent)
    : QObject(parent),
      d(std::make_unique<KivoRealtimePrivate>(*this, std::move(configuration), std::move(factory), clock)) {}

KivoRealtime::~KivoRealtime() = default;

KivoRealtimePrivate::KivoRealtimePrivate(KivoRealtime& client, KivoRealtimeConfiguration configuration_,
                                         std::shared_ptr<SocketIOClientFactory> factory_, Clock& clock_)
    : q(client), configuration(std::move(configuration_)), factory(std::move(factory_)), clock(clock_),
      stateSink(std::make_unique<AsyncChannel<RealtimeConnectionState>>()),
      eventSink(std::make_unique<AsyncChannel<RealtimeEvent>>()),
      currentAppState(configuration.initialAppState()) {
    configuration.diagnostics().setServerURL(configuration.endpoint());
}

KivoRealtimePrivate::~KivoRealtimePrivate() {
    // A loop that outlived us could only retry for nobody.
    if (reauthTask)
        reauthTask->cancel.cancel();
    if (auto old = std::move(socket)) {
        old->removeAllHandlers();
        old->disconnect();
    }
    stateSink->finish();
    eventSink->finish();
    // The callers resume from the event loop, after we are gone: they hold their waiters and touch nothing of
    // ours. Callers still waiting at the gate end with a cancellation when the gate goes with us.
    failPendingRPC(reasonDeallocated);
    endMetadataUpdates();
    inbox.clear();
}

// --- public operations ---------------------------------------------------------------------------------

const KivoRealtimeConfiguration& KivoRealtime::configuration() const {
    return d->configuration;
}

QCoro::Task<void> KivoRealtime::connect() {
    d->connectNow();
    co_return;
}

QCoro::Task<void> KivoRealtime::disconnect() {
    d->disconnectNow();
    co_return;
}

QCoro::Task<void> KivoRealtime::reconnectNow() {
    d->reconnectNow();
    co_return;
}

QCoro::Task<void> KivoRealtime::setAppState(bool active) {
    d->setAppState(active);
    co_return;
}

AsyncSubscription<RealtimeConnectionState> KivoRealtime::connectionStates() {
    return d->stateSink->subscribe();
}

AsyncSubscription<RealtimeEvent> KivoRealtime::eventStream() {
    return d->eventSink->subscribe();
}

QCoro::Task<QString> KivoRealtime::rpcCall(QString method, QString params, CancellationToken token) {
    auto call = d->rpcCallWithAck(std::move(method), std::move(params), std::move(token));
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
    return d->updateSessionMetadata(std::move(sessionId), expectedVersion, std::move(encryptedMetadata));
}

namespace {

// An encrypted call addressed to one session or machine: the caller's client stays alive for the call, as
// every caller of a coroutine must keep its object.
QCoro::Task<QByteArray> encryptedRPC(KivoRealtime& client, QString id, QString method, QString paramsJson,
                                     std::shared_ptr<const SessionEncryptor> encryptor,
                                     CancellationToken token) {
    if (!encryptor)
        throw KivoRealtimeError::makeEncryptionKeyUnavailable(QStringLiteral("no encryptor for ") + id);
    const QString params = KivoRealtimePrivate::encryptedParams(paramsJson, *encryptor);
    auto call = client.rpcCall(id + QLatin1Char(':') + method, params, std::move(token));
    const QString result = co_await std::move(call);
    QByteArray sealed;
    try {
        sealed = Base64Coding::decode(result, Base64Variant::base64);
    } catch (const Base64CodingError&) {
        throw SessionCryptoError(SessionCryptoError::unsupportedEnvelope);
    }
    co_return encryptor->decrypt(sealed);
}

} // namespace

QCoro::Task<QByteArray> KivoRealtime::sessionRPC(QString sessionId, QString method, QString paramsJson,
                                                 std::shared_ptr<const SessionEncryptor> encryptor) {
    return encryptedRPC(*this, std::move(sessionId), std::move(method), std::move(paramsJson),
                        std::move(encryptor), {});
}

QCoro::Task<QByteArray> KivoRealtime::sessionRPC(QString sessionId, QString method, QString paramsJson,
                                                 std::shared_ptr<const SessionEncryptor> encryptor,
                                                 CancellationToken token) {
    return encryptedRPC(*this, std::move(sessionId), std::move(method), std::move(paramsJson),
                        std::move(encryptor), std::move(token));
}

QCoro::Task<QByteArray> KivoRealtime::machineRPC(QString machineId, QString method, QString paramsJson,
                                                 std::shared_ptr<const SessionEncryptor> encryptor) {
    return encryptedRPC(*this, std::move(machineId), std::move(method), std::move(paramsJson),
                        std::move(encryptor), {});
}

QCoro::Task<QByteArray> KivoRealtime::machineRPC(QString machineId, QString method, QString paramsJson,
                                                 std::shared_ptr<const SessionEncryptor> encryptor,
                                                 CancellationToken token) {
    return encryptedRPC(*this, std::move(machineId), std::move(method), std::move(paramsJson),
                        std::move(encryptor), std::move(token));
}

// --- connection ----------------------------------------------------------------------------------------

void KivoRealtimePrivate::connectNow() {
    if (socket) {
        const SocketIOStatus status = socket->status();
        if (status == SocketIOStatus::connected || status == SocketIOStatus::connecting)
            return;
    }
    startTransport();
    record(QStringLiteral("connect"));
    setState(RealtimeConnectionState::connecting());
    socket->connect(connectPayload());
}

void KivoRealtimePrivate::disconnectNow() {
    if (auto task = std::exchange(reauthTask, nullptr))
        task->cancel.cancel();
    tearDownTransport();
    record(QStringLiteral("disconnect"), reasonDisconnectedByCaller);
    publishDisconnected(reasonDisconnectedByCaller);
    // Every stream handed out so far ends after this state; fresh sinks serve the streams asked for later.
    auto states = std::exchange(stateSink, std::make_unique<AsyncChannel<RealtimeConnectionState>>());
    states->finish();
    auto events = std::exchange(eventSink, std::make_unique<AsyncChannel<RealtimeEvent>>());
    events->finish();
}

void KivoRealtimePrivate::reconnectNow() {
    tearDownTransport();
    publishDisconnected(reasonManualReconnect);
    connectNow();
}

void KivoRealtimePrivate::setAppState(bool active) {
    currentAppState = active ? QStringLiteral("active") : QStringLiteral("background");
    // Only while connected: the value goes with every connect payload and after every connection anyway, and
    // emitting on a socket that is (re)connecting would be reported as an error and published as
    // disconnected.
    if (socketConnected())
        socket->emitEvent(QStringLiteral("app-state"), {{"state", json(currentAppState)}});
}

void KivoRealtimePrivate::startTransport() {
    tearDownTransport();
    ++generation;
    // Calls still waiting here went out on the old transport, whose answers can no longer arrive (its
    // handlers and acknowledgements are gone).
    failPendingRPC(reasonConnectionLost);
    SocketIOOptions options;
    options.path = QStringLiteral("/v1/updates");
    options.reconnects = true;
    options.reconnectWait = 1s;
    options.reconnectWaitMax = 5s;
    options.reconnectAttempts = -1;
    socket = factory->makeClient(configuration.endpoint(), options);
    installHandlers(generation);
}

void KivoRealtimePrivate::tearDownTransport() {
    // Handlers go before the disconnect, so that the old transport's own disconnect is never handled.
    if (auto old = std::move(socket)) {
        old->removeAllHandlers();
        old->disconnect();
    }
    // Their acknowledgements went with the handlers: end them here rather than leave them waiting.
    endMetadataUpdates();
}

void KivoRealtimePrivate::installHandlers(std::int64_t transport) {
    // Each handler holds the client weakly: its first part runs where the Socket.IO client calls it, the
    // second inside the client (enterFor).
    const QPointer<KivoRealtime> self(&q);
    SocketIOClient& events = *socket;

    events.on(SocketIOClientEvent::connect, [self, transport](const SocketIOItems&) {
        auto* d = of(self);
        if (!d)
            return;
        d->record(QStringLiteral("connected"));
        d->enterFor(transport, [d] { d->handleConnected(); });
    });

    events.on(SocketIOClientEvent::disconnect, [self, transport](const SocketIOItems& items) {
        const QString reason =
            !items.empty() && items.front().is_string() ? text(items.front()) : reasonConnectionLost;
        auto* d = of(self);
        if (!d)
            return;
        d->record(QStringLiteral("disconnect"), reason);
        d->enterFor(transport, [d, reason] { d->publishDisconnected(reason); });
    });

    const auto onError = [self, transport](const SocketIOItems& items) {
        const QString reason = errorMessage(items).value_or(reasonConnectionError);
        auto* d = of(self);
        if (!d)
            return;
        d->record(QStringLiteral("error"), reason);
        d->enterFor(transport, [d, items, reason] { d->handleTransportError(items, reason); });
    };
    events.on(SocketIOClientEvent::error, onError);
    events.on(QStringLiteral("error"), onError);

    const auto onReconnecting = [self, transport](const SocketIOItems&) {
        auto* d = of(self);
        if (!d)
            return;
        d->enterFor(transport, [d] { d->setState(RealtimeConnectionState::connecting()); });
    };
    events.on(SocketIOClientEvent::reconnectAttempt, onReconnecting);
    events.on(SocketIOClientEvent::reconnect, onReconnecting);

    const auto publishing = [self, transport](RealtimeEvent (*decode)(const SocketIOItems&)) {
        return [self, transport, decode](const SocketIOItems& items) {
            RealtimeEvent event = decode(items);
            auto* d = of(self);
            if (!d)
                return;
            d->enterFor(transport,
                        [d, event = std::move(event)]() mutable { d->eventSink->send(std::move(event)); });
        };
    };
    events.on(QStringLiteral("update"), publishing(&RealtimeEventDecoder::update));
    events.on(QStringLiteral("ephemeral"), publishing(&RealtimeEventDecoder::ephemeral));
}

nlohmann::json KivoRealtimePrivate::connectPayload() {
    const QString token = configuration.authSession() ? configuration.authSession()->credentials().token
                                                      : configuration.token();
    lastAuthToken = token;
    return {{"token", json(token)},
            {"clientType", "user-scoped"},
            {"kivoClient", json(configuration.kivoClient())},
            {"appState", json(currentAppState)}};
}

void KivoRealtimePrivate::setState(RealtimeConnectionState state) {
    current = std::move(state);
    stateSink->send(current);
}

void KivoRealtimePrivate::handleConnected() {
    consecutiveAuthFailures = 0;
    // The app state reaches the server before any subscriber learns of the connection.
    if (socketConnected())
        socket->emitEvent(QStringLiteral("app-state"), {{"state", json(currentAppState)}});
    setState(RealtimeConnectionState::connected());
}

void KivoRealtimePrivate::publishDisconnected(const QString& reason) {
    failPendingRPC(reason);
    setState(RealtimeConnectionState::disconnected(reason));
}

void KivoRealtimePrivate::handleTransportError(const SocketIOItems& items, const QString& reason) {
    if (isAuthenticationFailure(items)) {
        tearDownTransport();
        publishDisconnected(reason);
        if (auto session = configuration.authSession())
            scheduleReauthentication(std::move(session), generation);
        return;
    }
    // An error on a connection that is up changes nothing: publishing disconnected here would leave the
    // state wrong until the next transition, and a caller's connect() would be a no-op on the live socket.
    if (socketConnected())
        return;
    setState(RealtimeConnectionState::disconnected(reason));
}

bool KivoRealtimePrivate::socketConnected() const {
    return socket && socket->status() == SocketIOStatus::connected;
}

void KivoRealtimePrivate::record(const QString& name, const std::optional<QString>& reason) {
    configuration.diagnostics().recordRealtime(name, reason);
}

void KivoRealtimePrivate::enter(std::function<void()> step) {
    inbox.push_back(std::move(step));
    if (inboxPosted)
        return;
    inboxPosted = true;
    // Dropped with the client, whose QObject is the call's context.
    QMetaObject::invokeMethod(
        &q, [this] { drainInbox(); }, Qt::QueuedConnection);
}

void KivoRealtimePrivate::drainInbox() {
    inboxPosted = false;
    const QPointer<KivoRealtime> self(&q);
    while (!inbox.empty()) {
        const std::function<void()> step = std::move(inbox.front());
        inbox.pop_front();
        step();
        if (!self)
            return;
    }
}

// --- RPC calls -----------------------------------------------------------------------------------------

QCoro::Task<SocketIOItems> KivoRealtimePrivate::rpcCallWithAck(QString method, QString params,
                                                               CancellationToken token) {
    const QPointer<KivoRealtime> self(&q);
    // Parked callers are served in arrival order. Neither their own cancellation nor a lost connection lets
    // them out early; the end of the client does (CancelledError).
    auto entering = rpcGate.enter();
    AsyncGate::Pass pass = co_await std::move(entering);
    if (!self)
        throw CancelledError();
    if (!socketConnected())
        throw KivoRealtimeError(KivoRealtimeError::notConnected);
    token.throwIfCancelled();

    const std::uint64_t requestId = ++nextRequestId;
    auto waiter = std::make_shared<RPCWaiter>();
    rpcWaiters.emplace(requestId, waiter);
    socket->emitEventWithAck(QStringLiteral("rpc-call"), {{"method", json(method)}, {"params", json(params)}},
                             configuration.rpcTimeoutDuration(),
                             [self, requestId](const SocketIOItems& items) {
                                 if (auto* d = of(self))
                                     d->enter([d, requestId, items] { d->rpcAckReceived(requestId, items); });
                             });
    {
        CancelCallbackGuard cancellation(token, [self, requestId] {
            if (auto* d = of(self))
                d->cancelRPC(requestId);
        });
        co_await waiter->wake->wait();
    }
    // Nothing of ours is touched from here on: the client may be gone.
    pass.release();
    if (waiter->error)
        std::rethrow_exception(waiter->error);
    co_return std::move(waiter->items);
}

void KivoRealtimePrivate::rpcAckReceived(std::uint64_t requestId, SocketIOItems items) {
    const auto it = rpcWaiters.find(requestId);
    if (it == rpcWaiters.end())
        return; // the call ended already; a late answer is dropped
    const auto waiter = it->second;
    rpcWaiters.erase(it);
    if (isNoAck(items))
        waiter->fail(std::make_exception_ptr(KivoRealtimeError(KivoRealtimeError::rpcAckTimeout)));
    else
        waiter->resume(std::move(items));
}

void KivoRealtimePrivate::cancelRPC(std::uint64_t requestId) {
    const auto it = rpcWaiters.find(requestId);
    if (it == rpcWaiters.end())
        return;
    const auto waiter = it->second;
    rpcWaiters.erase(it);
    waiter->fail(std::make_exception_ptr(CancelledError()));
}

void KivoRealtimePrivate::failPendingRPC(const QString& reason) {
    auto waiters = std::exchange(rpcWaiters, {});
    for (auto& [id, waiter] : waiters)
        waiter->fail(std::make_exception_ptr(KivoRealtimeError::makeRpcFailed(reason)));
}

void KivoRealtimePrivate::endMetadataUpdates() {
    auto waiters = std::exchange(metadataWaiters, {});
    for (auto& [id, waiter] : waiters)
        waiter->finish({});
}

QCoro::Task<RealtimeMetadataUpdate> KivoRealtimePrivate::updateSessionMetadata(QString sessionId,
                                                                               std::int64_t expectedVersion,
                                                                               QString encryptedMetadata) {
    if (!socketConnected())
        throw KivoRealtimeError(KivoRealtimeError::notConnected);
    const QPointer<KivoRealtime> self(&q);
    const std::uint64_t requestId = ++nextRequestId;
    auto waiter = std::make_shared<MetadataWaiter>();
    metadataWaiters.emplace(requestId, waiter);
    socket->emitEventWithAck(QStringLiteral("update-metadata"),
                             {{"sid", json(sessionId)},
                              {"expectedVersion", expectedVersion},
                              {"metadata", json(encryptedMetadata)}},
                             configuration.rpcTimeoutDuration(),
                             [self, requestId, waiter](const SocketIOItems& items) {
                                 if (auto* d = of(self))
                                     d->metadataWaiters.erase(requestId);
                                 waiter->finish(items);
                             });
    co_await waiter->wake->wait();
    co_return RealtimeMetadataUpdate::fromAcknowledgement(waiter->items);
}

QString KivoRealtimePrivate::encryptedParams(const QString& paramsJson, const SessionEncryptor& encryptor) {
    if (hasUnpairedSurrogate(paramsJson))
        throw KivoRealtimeError(KivoRealtimeError::invalidParamsJSON);
    return Base64Coding::encode(encryptor.encrypt(paramsJson.toUtf8()), Base64Variant::base64);
}

// --- re-authentication ---------------------------------------------------------------------------------

void KivoRealtimePrivate::scheduleReauthentication(std::shared_ptr<AuthSession> session,
                                                   std::int64_t transport) {
    if (reauthTask || consecutiveAuthFailures > 2)
        return;
    auto task = std::make_shared<Reauthentication>();
    reauthTask = task;
    reauthenticate(QPointer<KivoRealtime>(&q), std::move(session), lastAuthToken, transport, std::move(task),
                   clock);
}

QCoro::Task<void> KivoRealtimePrivate::reauthenticate(QPointer<KivoRealtime> client,
                                                      std::shared_ptr<AuthSession> session,
                                                      std::optional<QString> replacing,
                                                      std::int64_t transport,
                                                      std::shared_ptr<Reauthentication> task, Clock& clock) {
    const CancellationToken cancel = task->cancel.token();
    const auto release = [&client, &task] {
        auto* d = of(client);
        if (d && d->reauthTask == task)
            d->reauthTask.reset();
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
            auto* d = of(client);
            if (d->generation == transport) {
                ++d->consecutiveAuthFailures;
                d->connectNow();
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
