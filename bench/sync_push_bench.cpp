// What one realtime message costs when it arrives for an open timeline, as an agent streams its output: the
// "new-message" event handled for a session whose timeline holds N cached messages, in an account of S
// sessions (each with sealed metadata and an agent state, SyncAccount.h). The baseline is the least that
// keeping such a message can cost: appending its line to a file (open, write, close). Both run in one loop,
// alternating which goes first (Paired.h); the counters give the median and minimum ratio and each side's
// median time. Two axes, three sizes a decade apart each: N = 100, 1,000, 10,000 cached messages with 10
// sessions, and S = 10, 100, 1,000 sessions with 100 cached messages. A cost that stays flat along an axis
// does not grow with it.
//
// The message file is written off the per-message path, at most about a second after a change (and at stop
// and at the end), in one write of the whole file from the texts kept per message: `cache_write_ms` is what
// one such write costs once the session has been written before, to be spread over the messages of that
// second.
//
//   build/bench/bench/sync_push_bench

#include "KivoKit/Sync/SyncCoordinator.h"
#include "KivoKit/Sync/SyncDiskStore.h"

#include "FakeSyncTransport.h"
#include "Paired.h"
#include "SyncAccount.h"
#include "SyncCoordinatorTestAccess.h"
#include "SyncTimelinesTestAccess.h"
#include "Transcript.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace KivoKit;

namespace {

// A session's message at `seq`, sealed with `key`: transcript text `seq - 1`.
SessionMessage sealedMessage(const QByteArray& key, std::int64_t seq) {
    SessionMessage message;
    message.id = QStringLiteral("m%1").arg(seq);
    message.seq = seq;
    message.content = EncryptedEnvelope{
        QStringLiteral("encrypted"), QString::fromLatin1(DataKeySessionEncryptor(key)
                                                             .encrypt(QByteArray::fromStdString(
                                                                 BenchTranscript::messageText(int(seq - 1))))
                                                             .toBase64())};
    message.createdAt = 1700000000000 + seq;
    message.updatedAt = message.createdAt;
    return message;
}

// S sessions, the first of them open with N cached messages.
struct Fixture {
    Fixture(int cached, int sessions) {
        const Credentials credentials{QStringLiteral("token"), QByteArray(32, '\x07'),
                                      QUrl(QStringLiteral("http://127.0.0.1:9"))};
        const AccountKeys keys(credentials.secret);
        std::vector<Session> records;
        for (int i = 0; i < sessions; ++i)
            records.push_back(BenchAccount::session(keys, i, sessions));
        openId = records.front().id;
        key = BenchAccount::dataKey(0);

        std::vector<SessionMessage> messages;
        for (std::int64_t seq = 1; seq <= cached; ++seq)
            messages.push_back(sealedMessage(key, seq));
        SyncDiskStore(folder.path()).saveMessages(openId, messages);
        next = cached + 1;

        coordinator = SyncCoordinator::create(credentials, std::make_shared<VantorTest::FakeSyncTransport>(),
                                              folder.path());
        SyncCoordinatorTestAccess::applyMachines(*coordinator, BenchAccount::machines(keys));
        SyncCoordinatorTestAccess::applySessions(*coordinator, records);
        if (coordinator->openCachedSession(openId).size() != cached)
            throw std::runtime_error("the cached session did not open");
        linePath = folder.filePath(QStringLiteral("lines.jsonl")).toLocal8Bit();
    }

    // The next message in order, and its line as the cache file would hold it.
    void prepare() {
        pending = sealedMessage(key, next++);
        line = QByteArray::fromStdString(pending.toJson().dump()) + '\n';
    }
    void push() {
        QCoro::Task<void> handled = SyncTimelinesTestAccess::handleNewMessage(*coordinator, openId, pending);
        if (!handled.isReady())
            throw std::runtime_error("an in-order message waited");
    }
    void appendLine() const {
        const int fd = ::open(linePath.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, line.constData(), std::size_t(line.size())) != line.size())
            throw std::runtime_error("append failed");
        ::close(fd);
    }

    QTemporaryDir folder;
    std::unique_ptr<SyncCoordinator> coordinator;
    QString openId;
    QByteArray key;
    std::int64_t next = 1;
    SessionMessage pending;
    QByteArray line;
    QByteArray linePath;
};

void BM_PushVsAppendLine(benchmark::State& state) {
    Fixture fixture(int(state.range(0)), int(state.range(1)));
    BenchPaired::report(
        state,
        BenchPaired::pairs(
            state, [&] { fixture.appendLine(); }, [&] { fixture.push(); }, [&] { fixture.prepare(); }),
        "append_line_ms", "push_ms");
    SyncSessionTimelines& timelines = SyncTimelinesTestAccess::timelines(*fixture.coordinator);
    timelines.writeCachesNow(); // the first write encodes every message it has not written yet
    fixture.prepare();
    fixture.push();
    const auto start = std::chrono::steady_clock::now();
    timelines.writeCachesNow();
    state.counters["cache_write_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.counters["cached"] = double(state.range(0));
    state.counters["sessions"] = double(state.range(1));
}

// Enough pairs for a steady median, few enough that the timeline grows by a small part of its size.
int pairsFor(std::int64_t cached) {
    return cached >= 1000 ? 100 : 30;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::pair<int, int> cases[] = {{100, 10}, {1000, 10}, {10000, 10}, {100, 100}, {100, 1000}};
    for (const auto& [cached, sessions] : cases)
        benchmark::RegisterBenchmark("BM_PushVsAppendLine", BM_PushVsAppendLine)
            ->Args({cached, sessions})
            ->Iterations(pairsFor(cached))
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
