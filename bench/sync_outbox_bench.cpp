// What one send() costs as the outbox grows: every send rewrites the whole "Outbox.json" (atomically: a
// temporary file, fsync, rename), so its cost follows the queue's size. For 10, 100 and 1,000 queued messages
// it reports the bytes written per send and the median time of a send (encrypt, queue, write, timeline line),
// paired in one loop with the baseline: writing the same bytes to a file with a plain open-write-close. The
// flush is held before it reads the queue, so nothing is sent and the queue keeps its size.
//
//   build/bench/bench/sync_outbox_bench --benchmark_repetitions=3

#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Support/Clock.h"
#include "KivoKit/Sync/SyncCoordinator.h"

#include "FakeSyncTransport.h"
#include "Paired.h"
#include "SyncCoordinatorTestAccess.h"
#include "SyncOutboxTestAccess.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

using namespace KivoKit;

namespace {

const QString sessionId = QStringLiteral("s1");

struct Fixture {
    explicit Fixture(int queued) {
        const Credentials credentials{QStringLiteral("token"), QByteArray(32, '\x07'),
                                      QUrl(QStringLiteral("http://127.0.0.1:9"))};
        coordinator = SyncCoordinator::create(credentials, std::make_shared<VantorTest::FakeSyncTransport>(),
                                              folder.path(), {}, clock);
        Session session;
        session.id = sessionId;
        session.dataEncryptionKey =
            QString::fromLatin1(AccountKeys(credentials.secret).wrap(QByteArray(32, '\x09')).toBase64());
        SyncCoordinatorTestAccess::applySessions(*coordinator, {session});
        // The flush sleeps on a clock that never moves: nothing leaves the queue.
        SyncOutboxTestAccess::setPreSendDelay(*coordinator, std::chrono::hours(1));
        for (int i = 0; i < queued; ++i)
            coordinator->send(text(i), sessionId);
    }

    static QString text(int i) {
        return QStringLiteral("Please look at the failing test in module %1 and fix it.").arg(i);
    }
    QString outboxPath() const { return folder.filePath(QStringLiteral("Outbox.json")); }

    QTemporaryDir folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<SyncCoordinator> coordinator;
};

void sendAsOutboxGrows(benchmark::State& state) {
    const int queued = int(state.range(0));
    Fixture fixture(queued);
    // One send and its cancel, so that the queue keeps its size from iteration to iteration.
    fixture.coordinator->send(Fixture::text(queued), sessionId);
    QFile written(fixture.outboxPath());
    written.open(QIODevice::ReadOnly);
    const QByteArray bytes = written.readAll();
    const QString plainPath = fixture.folder.filePath(QStringLiteral("plain.json"));

    const auto plainWrite = [&] {
        QFile plain(plainPath);
        plain.open(QIODevice::WriteOnly | QIODevice::Truncate);
        plain.write(bytes);
        plain.close();
    };
    int sent = 0;
    const auto sendOne = [&] {
        fixture.coordinator->send(Fixture::text(++sent), sessionId);
    };
    // The cancel that keeps the queue's size is not timed.
    const auto cancelLast = [&] {
        const auto& queue = SyncCoordinatorTestAccess::outbox(*fixture.coordinator).at(sessionId);
        fixture.coordinator->cancel(sessionId, queue.back().localId);
    };
    BenchPaired::report(state, BenchPaired::pairs(state, plainWrite, sendOne, cancelLast), "plain_write_ms",
                        "send_ms");
    state.counters["bytes_per_send"] = double(QFileInfo(fixture.outboxPath()).size());
    state.counters["queued"] = queued;
}

} // namespace

BENCHMARK(sendAsOutboxGrows)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
