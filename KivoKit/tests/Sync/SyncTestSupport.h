#pragma once

// Shared pieces of the sync engine's tests: an account with sealed sessions and machines as the relay server
// would hold them, a scripted network path, and a coordinator wired to the loopback fake relay (REST) and the
// scripted realtime transport.

#include "../API/ApiTestSupport.h"

#include "FakeSyncTransport.h"
#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Crypto/SessionEncryptor.h"
#include "KivoKit/Sync/SyncCoordinator.h"
#include "ScriptedPath.h"
#include "SyncCoordinatorTestAccess.h"

#include <QTemporaryDir>

#include <sodium.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace SyncTest {

using nlohmann::json;

inline QString base64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

inline QByteArray randomKey() {
    QByteArray key(32, '\0');
    randombytes_buf(key.data(), size_t(key.size()));
    return key;
}

// The account every test signs in with.
struct Account {
    QByteArray secret = QByteArray(32, '\x07');
    KivoKit::AccountKeys keys{secret};

    KivoKit::Credentials credentials(const QUrl& server) const {
        return KivoKit::Credentials{QStringLiteral("token-0"), secret, server};
    }
    QString sealLegacy(const json& document) const {
        return base64(KivoKit::LegacySessionEncryptor(secret).encrypt(KivoKit::Json::dump(document)));
    }
};

// The data key of one session or machine and its wrapped form as the server stores it.
struct DataKey {
    QByteArray key = randomKey();
    QString wrapped;

    explicit DataKey(const Account& account) : wrapped(base64(account.keys.wrap(key))) {}
    QString seal(const json& document) const {
        return base64(KivoKit::DataKeySessionEncryptor(key).encrypt(KivoKit::Json::dump(document)));
    }
};

struct SessionSpec {
    std::optional<json> metadata;
    std::optional<json> agentState;
    bool active = false;
    std::int64_t updatedAt = 1000;
    std::int64_t activeAt = 900;
};

inline KivoKit::Session keyedSession(const QString& id, const DataKey& key, const SessionSpec& spec = {}) {
    KivoKit::Session session;
    session.id = id;
    session.seq = 1;
    session.createdAt = 100;
    session.updatedAt = spec.updatedAt;
    session.active = spec.active;
    session.activeAt = spec.activeAt;
    if (spec.metadata)
        session.metadata = key.seal(*spec.metadata);
    session.metadataVersion = 1;
    if (spec.agentState)
        session.agentState = key.seal(*spec.agentState);
    session.agentStateVersion = 1;
    session.dataEncryptionKey = key.wrapped;
    return session;
}

inline KivoKit::Session legacySession(const QString& id, const Account& account,
                                      const SessionSpec& spec = {}) {
    KivoKit::Session session;
    session.id = id;
    session.seq = 1;
    session.createdAt = 100;
    session.updatedAt = spec.updatedAt;
    session.active = spec.active;
    session.activeAt = spec.activeAt;
    if (spec.metadata)
        session.metadata = account.sealLegacy(*spec.metadata);
    if (spec.agentState)
        session.agentState = account.sealLegacy(*spec.agentState);
    return session;
}

inline KivoKit::Machine keyedMachine(const QString& id, const DataKey& key, std::optional<json> metadata,
                                     bool active = true, std::int64_t activeAt = 500) {
    KivoKit::Machine machine;
    machine.id = id;
    if (metadata)
        machine.metadata = key.seal(*metadata);
    machine.metadataVersion = 1;
    machine.dataEncryptionKey = key.wrapped;
    machine.active = active;
    machine.activeAt = activeAt;
    machine.createdAt = 10;
    machine.updatedAt = 20;
    return machine;
}

inline QByteArray sessionPage(const std::vector<KivoKit::Session>& sessions) {
    json list = json::array();
    for (const auto& session : sessions)
        list.push_back(session.toJson());
    return QByteArray::fromStdString(json{{"sessions", list}}.dump());
}

inline QByteArray machineList(const std::vector<KivoKit::Machine>& machines) {
    json list = json::array();
    for (const auto& machine : machines)
        list.push_back(machine.toJson());
    return QByteArray::fromStdString(list.dump());
}

// Collects what a snapshot stream delivers.
struct Collector {
    KivoKit::SyncSnapshotStream stream;
    std::vector<KivoKit::SyncSnapshot> seen;

    void poll() {
        while (auto snapshot = stream.tryNext())
            seen.push_back(std::move(*snapshot));
    }
    // Waits until at least `count` snapshots arrived in all.
    bool waitFor(std::size_t count) {
        return VantorTest::spinUntil([&] {
            poll();
            return seen.size() >= count;
        });
    }
    bool waitUntil(const std::function<bool(const KivoKit::SyncSnapshot&)>& condition) {
        return VantorTest::spinUntil([&] {
            poll();
            return !seen.empty() && condition(seen.back());
        });
    }
    const KivoKit::SyncSnapshot& last() const { return seen.back(); }
};

// A coordinator over a real REST client against the loopback fake relay, the scripted transport and path,
// caching in a temporary folder.
class Harness {
public:
    using Access = KivoKit::SyncCoordinatorTestAccess;

    Harness() { serve({}, {}); }

    void serve(const std::vector<KivoKit::Session>& sessions, const std::vector<KivoKit::Machine>& machines) {
        relay.script("GET", "/v2/sessions", {VantorTest::HttpResponse::json(200, sessionPage(sessions))});
        relay.script("GET", "/v1/machines", {VantorTest::HttpResponse::json(200, machineList(machines))});
    }

    KivoKit::SyncCoordinator& make() {
        coordinator.reset();
        coordinator = KivoKit::SyncCoordinator::create(
            KivoKit::KivoAPI(account.credentials(relay.url()), ApiTest::loopbackSession()),
            account.credentials(relay.url()), transport, folder.path(), path.factory(), clock);
        return *coordinator;
    }

    // A collector that already holds the stream's first snapshot.
    Collector subscribe() {
        Collector collector{coordinator->snapshots(), {}};
        EXPECT_TRUE(collector.waitFor(1));
        return collector;
    }

    int requests(const QByteArray& path) const { return int(relay.requestsTo(path).size()); }

    // Hands one event to the mirror directly and waits until it is handled.
    void handle(const KivoKit::RealtimeEvent& event) {
        VantorTest::runTask(Access::handle(*coordinator, event));
    }
    void refresh() { VantorTest::runTask(coordinator->refreshAll()); }

    Account account;
    VantorTest::FakeRelay relay;
    std::shared_ptr<VantorTest::FakeSyncTransport> transport =
        std::make_shared<VantorTest::FakeSyncTransport>();
    ScriptedPath path;
    QTemporaryDir folder;
    std::shared_ptr<KivoKit::Clock> clock; // empty: the system's
    std::unique_ptr<KivoKit::SyncCoordinator> coordinator;
};

} // namespace SyncTest
