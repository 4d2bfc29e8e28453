#pragma once

// Helpers shared by the realtime client's tests: a client on the scripted Socket.IO fake and a manual clock,
// with its own diagnostics log; starting calls without waiting, reading streams and letting queued work run.

#include "KivoKit/Diagnostics/KivoDiagnostics.h"
#include "KivoKit/Realtime/KivoRealtime.h"
#include "KivoKit/Support/Clock.h"

#include "CoroutineTest.h"
#include "FakeSocketIOClient.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>

namespace RealtimeTest {

using namespace KivoKit;
using nlohmann::json;
using VantorTest::FakeSocketIOClientFactory;
using VantorTest::FakeSocketIOConnection;

inline QString describe(const RealtimeConnectionState& state) {
    switch (state.kind()) {
    case RealtimeConnectionState::Kind::connecting:
        return QStringLiteral("connecting");
    case RealtimeConnectionState::Kind::connected:
        return QStringLiteral("connected");
    case RealtimeConnectionState::Kind::disconnected:
        return QStringLiteral("disconnected(%1)").arg(state.reason());
    }
    return {};
}

// Everything buffered on a subscription, without waiting.
template <typename T> std::vector<T> drain(AsyncSubscription<T>& subscription) {
    std::vector<T> values;
    while (auto value = subscription.tryNext())
        values.push_back(std::move(*value));
    return values;
}

inline QStringList drainStates(AsyncSubscription<RealtimeConnectionState>& subscription) {
    QStringList states;
    for (const auto& state : drain(subscription))
        states << describe(state);
    return states;
}

// Lets queued work run: deliveries of the fake, the client's own steps, resumed coroutines.
inline void settle(int rounds = 30) {
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A call started without waiting for it: its outcome once it ends.
template <typename T> struct Started {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;

    template <typename E> std::optional<E> errorAs() const {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const E& e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }
    bool cancelled() const { return errorAs<CancelledError>().has_value(); }
};

template <typename T> std::shared_ptr<Started<T>> start(QCoro::Task<T> task) {
    auto state = std::make_shared<Started<T>>();
    [](QCoro::Task<T> running, std::shared_ptr<Started<T>> into) -> QCoro::Task<void> {
        try {
            into->value.emplace(co_await std::move(running));
        } catch (...) {
            into->error = std::current_exception();
        }
        into->done = true;
    }(std::move(task), state);
    return state;
}

inline KivoRealtimeError rpcFailed(const char* text) {
    return KivoRealtimeError::makeRpcFailed(QString::fromUtf8(text));
}

class RealtimeClientTest : public ::testing::Test {
public: // case tables drive the fixture from lambdas
    KivoRealtimeConfiguration configuration(std::shared_ptr<AuthSession> session = nullptr,
                                            double rpcTimeout = 5, QString appState = "active") {
        return KivoRealtimeConfiguration(QUrl("https://relay.example.test"), "config-token", "ios/1.0.0",
                                         std::move(appState), rpcTimeout, std::move(session), diagnostics);
    }

    void make(KivoRealtimeConfiguration config) {
        client = std::make_unique<KivoRealtime>(std::move(config), factory, clock);
    }
    void make() { make(configuration()); }

    FakeSocketIOConnection& connection() { return *factory->latest(); }
    int transports() const { return int(factory->connections().size()); }

    // connect() and the namespace accepted, with every queued step run.
    void connectAccepted() {
        VantorTest::runTask(client->connect());
        connection().acceptConnection();
        settle();
    }

    // The names of the realtime diagnostics events recorded since the last call, with their reasons.
    QStringList recorded() {
        QStringList names;
        const auto events = diagnostics.events();
        for (std::size_t i = m_seenEvents; i < events.size(); ++i)
            names << events[i].kind + (events[i].rawReason ? "(" + *events[i].rawReason + ")" : QString());
        m_seenEvents = events.size();
        return names;
    }

    QTemporaryDir dir;
    KivoDiagnostics diagnostics{dir.filePath("diagnostics.json")};
    ManualClock clock;
    std::shared_ptr<FakeSocketIOClientFactory> factory = std::make_shared<FakeSocketIOClientFactory>(clock);
    std::unique_ptr<KivoRealtime> client;

protected:
    std::size_t m_seenEvents = 0;
};

} // namespace RealtimeTest
