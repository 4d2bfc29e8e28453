// The account mirror over N sessions, each with its own data key and with sealed metadata and agent state (a
// pending request, a completed one and a question), the way every full refresh applies them: applySessions
// (open both fields of every session, store the records and keys, summarise every session it stored, write
// "SessionKeys.json" and "ListCache.json"), and the rebuild on its own, which keeps the summaries of sessions
// that did not change and so costs next to nothing here (what one session event costs with N sessions is in
// sync_push_bench). The baseline is the part no mirror can skip: opening the same two fields of every
// session. Each iteration runs all three, rotating which goes first, so they share the machine's load; the
// counters give the medians per session and the median and minimum ratios to the baseline. Flat per-session
// figures across three sizes a decade apart show that nothing grows faster than the session count.
//
//   build/bench/bench/sync_bench --benchmark_repetitions=3

#include "KivoKit/Models/SessionCrypto.h"
#include "KivoKit/Sync/SyncCoordinator.h"

#include "FakeSyncTransport.h"
#include "SyncAccount.h"
#include "SyncCoordinatorTestAccess.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

using namespace KivoKit;
using Access = SyncCoordinatorTestAccess;

namespace {

struct Fixture {
    explicit Fixture(int count) {
        const Credentials credentials{QStringLiteral("token"), QByteArray(32, '\x07'),
                                      QUrl(QStringLiteral("http://127.0.0.1:9"))};
        const AccountKeys keys(credentials.secret);
        coordinator = SyncCoordinator::create(credentials, std::make_shared<VantorTest::FakeSyncTransport>(),
                                              folder.path());
        Access::applyMachines(*coordinator, BenchAccount::machines(keys));

        sessions.reserve(std::size_t(count));
        cryptos.reserve(std::size_t(count));
        for (int i = 0; i < count; ++i) {
            sessions.push_back(BenchAccount::session(keys, i, count));
            cryptos.emplace_back(keys, sessions.back());
        }
        // The first apply unwraps every data key; the measured ones find the cryptos held, as every later
        // refresh does.
        Access::applySessions(*coordinator, sessions);
    }

    // The baseline: open each session's metadata and agent state.
    void openAll() const {
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            benchmark::DoNotOptimize(cryptos[i].decryptMetadata(sessions[i].metadata));
            benchmark::DoNotOptimize(
                decodeDocument<AgentState>(*cryptos[i].decryptAgentState(sessions[i].agentState)));
        }
    }

    QTemporaryDir folder;
    std::unique_ptr<SyncCoordinator> coordinator;
    std::vector<Session> sessions;
    std::vector<SessionCrypto> cryptos;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

double minimum(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

void BM_ApplySessionsAndRebuild(benchmark::State& state) {
    const int count = int(state.range(0));
    Fixture fixture(count);
    using Clock = std::chrono::steady_clock;
    const auto perSession = [count](auto&& work) {
        const auto start = Clock::now();
        work();
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
    };
    double open = 0, apply = 0, rebuild = 0;
    std::vector<std::function<void()>> runs = {
        [&] { open = perSession([&] { fixture.openAll(); }); },
        [&] { apply = perSession([&] { Access::applySessions(*fixture.coordinator, fixture.sessions); }); },
        [&] { rebuild = perSession([&] { Access::rebuildApprovalsAndSessions(*fixture.coordinator); }); },
    };
    std::vector<double> opens, applies, rebuilds, applyRatios, rebuildRatios;
    for (auto _ : state) {
        for (const auto& run : runs)
            run();
        std::rotate(runs.begin(), runs.begin() + 1, runs.end());
        opens.push_back(open);
        applies.push_back(apply);
        rebuilds.push_back(rebuild);
        applyRatios.push_back(apply / open);
        rebuildRatios.push_back(rebuild / open);
    }
    state.counters["open_ns_per_session"] = median(opens);
    state.counters["apply_ns_per_session"] = median(applies);
    state.counters["rebuild_ns_per_session"] = median(rebuilds);
    state.counters["apply_vs_open_median"] = median(applyRatios);
    state.counters["apply_vs_open_min"] = minimum(applyRatios);
    state.counters["rebuild_vs_open_median"] = median(rebuildRatios);
    state.counters["rebuild_vs_open_min"] = minimum(rebuildRatios);
    state.counters["approvals"] = double(fixture.coordinator->approvals().size());
}

} // namespace

BENCHMARK(BM_ApplySessionsAndRebuild)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The REST client records its server in the shared diagnostics log: keep that out of the user's folder.
    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
