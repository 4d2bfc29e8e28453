// Opening a session from its message cache, as a client shows it: openCachedSession (read the file, decode
// every message, decrypt and read it once, making its line and what the normaliser gets of it) followed by
// rawChatMessages and the normaliser (the chat items). The baseline is the least any open must do: nlohmann
// parsing the same cache file, read from disk. Both run on the same file in one loop, alternating which goes
// first (Paired.h); the counters give the median and minimum ratio and each side's median time. The
// transcript mixes every dialect (Transcript.h). Three sizes a decade apart show how the cost grows: a ratio
// that stays flat from 100 to 10,000 messages means the open grows linearly, as parsing does.
//
//   build/dev/bench/sync_timeline_bench

#include "KivoKit/Crypto/SessionEncryptor.h"
#include "KivoKit/Messages/MessageNormalizer.h"
#include "KivoKit/Sync/SyncCoordinator.h"
#include "KivoKit/Sync/SyncDiskStore.h"

#include "FakeSyncTransport.h"
#include "Paired.h"
#include "SyncCoordinatorTestAccess.h"
#include "Transcript.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace KivoKit;

namespace {

const QString sessionId = QStringLiteral("bench-session");
constexpr std::int64_t sizes[] = {100, 1000, 10000};

// A session with a cache file of `count` sealed messages, and a coordinator that holds its key.
struct Fixture {
    explicit Fixture(std::int64_t count) {
        const Credentials credentials{QStringLiteral("token"), QByteArray(32, '\x07'),
                                      QUrl(QStringLiteral("http://127.0.0.1:9"))};
        const AccountKeys keys(credentials.secret);
        const QByteArray dataKey(32, '\x2a');
        Session session;
        session.id = sessionId;
        session.dataEncryptionKey = QString::fromLatin1(keys.wrap(dataKey).toBase64());

        const DataKeySessionEncryptor encryptor(dataKey);
        std::vector<SessionMessage> messages;
        messages.reserve(std::size_t(count));
        for (std::int64_t i = 0; i < count; ++i) {
            SessionMessage message;
            message.id = QStringLiteral("m%1").arg(i);
            message.seq = i + 1;
            if (i % 20 == 0)
                message.localId = QStringLiteral("l-%1").arg(i);
            const std::string text = BenchTranscript::messageText(int(i));
            message.content = EncryptedEnvelope{
                QStringLiteral("encrypted"),
                QString::fromLatin1(encryptor.encrypt(QByteArray::fromStdString(text)).toBase64())};
            message.createdAt = 1700000000000 + i;
            message.updatedAt = message.createdAt;
            messages.push_back(std::move(message));
        }
        SyncDiskStore(folder.path()).saveMessages(sessionId, messages);
        file = SyncDiskStore(folder.path()).cacheRoot() + QLatin1Char('/') +
               SyncDiskStore::messageFileName(sessionId);

        coordinator = SyncCoordinator::create(credentials, std::make_shared<VantorTest::FakeSyncTransport>(),
                                              folder.path());
        SyncCoordinatorTestAccess::applySessions(*coordinator, {session});
        // Checked once, outside the timing: the open must show every message, none as a placeholder.
        const QList<TimelineMessage> lines = coordinator->openCachedSession(sessionId);
        if (lines.size() != count || std::any_of(lines.begin(), lines.end(), [](const auto& line) {
                return line.isEncryptedPlaceholder;
            }))
            throw std::runtime_error("the cached session did not open");
    }

    QTemporaryDir folder;
    QString file;
    std::unique_ptr<SyncCoordinator> coordinator;
};

// Owned by main(), so that the coordinators go before the application object does.
std::map<std::int64_t, std::unique_ptr<Fixture>>* fixtures = nullptr;

Fixture& fixture(std::int64_t count) {
    auto& held = (*fixtures)[count];
    if (!held)
        held = std::make_unique<Fixture>(count);
    return *held;
}

void parseOnly(const Fixture& f) {
    QFile file(f.file);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cache file missing");
    const QByteArray bytes = file.readAll();
    benchmark::DoNotOptimize(nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size()));
}

void openAndNormalise(Fixture& f) {
    benchmark::DoNotOptimize(f.coordinator->openCachedSession(sessionId));
    const std::vector<RawChatMessage> raw = f.coordinator->rawChatMessages(sessionId);
    benchmark::DoNotOptimize(MessageNormalizer::normalize(raw, MessageNormalizationOptions{}));
}

void BM_OpenCachedSessionVsParseOnly(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    BenchPaired::run(
        state, [&] { parseOnly(f); }, [&] { openAndNormalise(f); });
    state.counters["messages"] = double(state.range(0));
}

int pairsFor(std::int64_t count) {
    return count >= 10000 ? 15 : count >= 1000 ? 60 : 300;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::map<std::int64_t, std::unique_ptr<Fixture>> made;
    fixtures = &made;
    for (std::int64_t count : sizes)
        benchmark::RegisterBenchmark("BM_OpenCachedSessionVsParseOnly", BM_OpenCachedSessionVsParseOnly)
            ->Arg(count)
            ->Iterations(pairsFor(count))
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    made.clear();
    return 0;
}
