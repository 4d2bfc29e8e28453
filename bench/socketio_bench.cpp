// Realtime "update" pushes (N = 1,000, 10,000 and 100,000) against the npm socket.io-client in Node decoding
// with JSON.parse, fed the same bytes by the same server in one run. Two of ours: the Socket.IO client with
// the decoder (each push into a RealtimeEvent), and the whole realtime client, whose event stream is what an
// application reads (the decoder, the client's own step and the stream's delivery to a consumer coroutine).
//
// The fake relay prepares N "new-message" updates as WebSocket frames and writes them to one client's TCP
// connection in one go; each client's time runs from that write (the server's monotonic clock) to its N-th
// decoded event (the same clock), so that neither side pays for the server's encoding. Every iteration runs
// every client, rotating which goes first. Reported (medians over the iterations): events per second of
// each, ns per event of each (flat from 10k to 100k is the aim), and the speed ratios ours / Node (>= 1 is
// the aim), with their minimum; and, less disturbed by other load on the machine, each process's CPU time
// per event and the ratios.

#include "KivoKit/Diagnostics/KivoDiagnostics.h"
#include "KivoKit/Realtime/KivoRealtime.h"
#include "KivoKit/Realtime/RealtimeEventDecoder.h"
#include "KivoKit/Realtime/SocketIO/SocketIOWebSocketClient.h"
#include "NodeRelay.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

using namespace KivoKit;
using nlohmann::json;
using VantorTest::NodeRelay;

namespace {

std::int64_t cpuNow() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::int64_t monotonicNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The Node baseline client as a child process speaking JSON lines.
class NodeClient {
public:
    bool start(const QUrl& relay) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("NODE_PATH", QStringLiteral(VANTOR_SOURCE_DIR) + "/node_modules");
        m_process.setProcessEnvironment(env);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { read(); });
        m_process.start(QStringLiteral(VANTOR_NODE),
                        {QStringLiteral(VANTOR_SOURCE_DIR) + "/bench/socketio-node-client.js",
                         relay.toString(), "/v1/updates"});
        return m_process.waitForStarted(10000);
    }
    ~NodeClient() {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }
    void send(const json& line) { m_process.write(QByteArray::fromStdString(line.dump() + "\n")); }
    std::optional<json> waitFor(const std::string& event) {
        std::optional<json> found;
        NodeRelay::spinUntil(
            [&] {
                for (auto it = m_lines.begin(); it != m_lines.end(); ++it)
                    if ((*it)["event"] == event) {
                        found = *it;
                        m_lines.erase(it);
                        return true;
                    }
                return false;
            },
            std::chrono::seconds(120));
        return found;
    }

private:
    void read() {
        m_buffer += m_process.readAllStandardOutput();
        for (qsizetype end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n')) {
            m_lines.push_back(json::parse(m_buffer.left(end).toStdString()));
            m_buffer.remove(0, end + 1);
        }
    }

    QProcess m_process;
    QByteArray m_buffer;
    std::vector<json> m_lines;
};

// Our client, counting decoded "update" events.
struct OurClient {
    explicit OurClient(const QUrl& relay) {
        SocketIOOptions options;
        options.path = "/v1/updates";
        client = std::make_unique<SocketIOWebSocketClient>(relay, options);
        client->on(SocketIOClientEvent::connect, [this](const SocketIOItems& items) {
            if (!items.empty() && items.front().contains("sid"))
                sid = items.front()["sid"];
        });
        client->on("update", [this](const SocketIOItems& items) {
            const RealtimeEvent event = RealtimeEventDecoder::update(items);
            if (const auto* message = event.as<RealtimeEvent::NewMessage>())
                checksum += message->envelope.seq() + message->message.seq;
            if (++count == expected) {
                end = monotonicNow();
                cpuEnd = cpuNow();
            }
        });
        client->connect(json::object());
    }

    std::unique_ptr<SocketIOWebSocketClient> client;
    std::string sid;
    std::int64_t expected = 0;
    std::int64_t count = 0;
    std::int64_t checksum = 0;
    std::int64_t end = 0;
    std::int64_t cpuEnd = 0;
};

// The realtime client, counting what its event stream delivers to a consumer.
struct RealtimeClient {
    explicit RealtimeClient(const QUrl& relay)
        : diagnostics(logDir.filePath("diagnostics.json")),
          realtime(KivoRealtimeConfiguration(relay, QString::fromLatin1(token), "ios/1.0.0", "active", 20,
                                             nullptr, diagnostics)) {
        consume(realtime.eventStream(), this);
        realtime.connect();
    }

    static QCoro::Task<void> consume(AsyncSubscription<RealtimeEvent> events, RealtimeClient* self) {
        for (;;) {
            auto next = events.next();
            const std::optional<RealtimeEvent> event = co_await std::move(next);
            if (!event)
                co_return;
            if (const auto* message = event->as<RealtimeEvent::NewMessage>())
                self->checksum += message->envelope.seq() + message->message.seq;
            if (++self->count == self->expected) {
                self->end = monotonicNow();
                self->cpuEnd = cpuNow();
            }
        }
    }

    static constexpr const char* token = "bench-realtime"; // tells its socket apart at the relay
    QTemporaryDir logDir;                                  // its diagnostics stay out of the user's log
    KivoDiagnostics diagnostics;
    KivoRealtime realtime;
    std::int64_t expected = 0;
    std::int64_t count = 0;
    std::int64_t checksum = 0;
    std::int64_t end = 0;
    std::int64_t cpuEnd = 0;
};

// One client's run: wall time from the server's write to the N-th event, and the client's CPU time.
struct Run {
    std::int64_t wallNs;
    std::int64_t cpuNs;
};

struct Peers {
    NodeRelay relay;
    std::unique_ptr<OurClient> ours;
    std::unique_ptr<RealtimeClient> realtime;
    std::unique_ptr<NodeClient> node;
    std::string nodeSid;
    std::string realtimeSid;
    std::int64_t prepared = 0;
    QString error;

    bool start() {
        NodeRelay::Options options;
        options.node = QStringLiteral(VANTOR_NODE);
        options.sourceDir = QStringLiteral(VANTOR_SOURCE_DIR);
        if (!relay.start(options, &error))
            return false;
        ours = std::make_unique<OurClient>(relay.url());
        node = std::make_unique<NodeClient>();
        if (!node->start(relay.url())) {
            error = "the Node client did not start";
            return false;
        }
        const auto connected = node->waitFor("connected");
        if (!connected ||
            !NodeRelay::spinUntil([&] { return !ours->sid.empty(); }, std::chrono::seconds(20))) {
            error = "a client did not connect";
            return false;
        }
        nodeSid = (*connected)["sid"];
        realtime = std::make_unique<RealtimeClient>(relay.url());
        const auto handshake = relay.waitFor(
            [](const json& r) {
                return r.value("event", "") == "handshake" &&
                       r["auth"].value("token", "") == RealtimeClient::token;
            },
            std::chrono::seconds(20));
        if (!handshake || !relay.waitFor(
                              [&](const json& r) {
                                  return r.value("event", "") == "connection" &&
                                         r["socket"] == (*handshake)["socket"];
                              },
                              std::chrono::seconds(20))) {
            error = "the realtime client did not connect";
            return false;
        }
        realtimeSid = (*handshake)["socket"];
        return true;
    }

    std::optional<std::int64_t> blast(const std::string& sid) {
        const std::size_t before = relay.reports("blasted").size();
        if (!relay.request({{"cmd", "blast"}, {"socket", sid}}))
            return std::nullopt;
        const auto blasted = relay.reports("blasted");
        if (blasted.size() <= before)
            return std::nullopt;
        return std::stoll(blasted.back()["start"].get<std::string>());
    }

    std::optional<Run> runOurs(std::int64_t n) {
        ours->expected = n;
        ours->count = 0;
        ours->end = 0;
        const std::int64_t cpuStart = cpuNow();
        const auto start = blast(ours->sid);
        if (!start || !NodeRelay::spinUntil([&] { return ours->end != 0; }, std::chrono::seconds(120)))
            return std::nullopt;
        return Run{ours->end - *start, ours->cpuEnd - cpuStart};
    }

    std::optional<Run> runRealtime(std::int64_t n) {
        realtime->expected = n;
        realtime->count = 0;
        realtime->end = 0;
        const std::int64_t cpuStart = cpuNow();
        const auto start = blast(realtimeSid);
        if (!start || !NodeRelay::spinUntil([&] { return realtime->end != 0; }, std::chrono::seconds(120)))
            return std::nullopt;
        return Run{realtime->end - *start, realtime->cpuEnd - cpuStart};
    }

    std::optional<Run> runNode(std::int64_t n) {
        node->send({{"expect", n}});
        if (!node->waitFor("expecting"))
            return std::nullopt;
        const auto start = blast(nodeSid);
        const auto received = node->waitFor("received");
        if (!start || !received)
            return std::nullopt;
        return Run{std::stoll((*received)["end"].get<std::string>()) - *start,
                   (*received)["cpuNs"].get<std::int64_t>()};
    }
};

// Started on first use, and ended by main() while the application object still exists: the clients'
// shutdown needs the event loop's timers.
std::unique_ptr<Peers>& peersInstance() {
    static std::unique_ptr<Peers> instance;
    return instance;
}

Peers& peers() {
    auto& instance = peersInstance();
    if (!instance) {
        instance = std::make_unique<Peers>();
        instance->start();
    }
    return *instance;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_UpdateEvents(benchmark::State& state) {
    Peers& p = peers();
    if (!p.error.isEmpty()) {
        state.SkipWithError(p.error.toStdString().c_str());
        return;
    }
    const std::int64_t n = state.range(0);
    if (p.prepared != n) {
        if (!p.relay.request({{"cmd", "prepareBlast"}, {"count", n}}, std::chrono::seconds(120))) {
            state.SkipWithError("the relay did not prepare the events");
            return;
        }
        p.prepared = n;
    }
    // Per contender (ours, realtime, node): wall and CPU nanoseconds of each iteration.
    enum { Ours, Realtime, Node, Contenders };
    std::vector<double> wall[Contenders], cpu[Contenders], ratios[2], cpuRatios[2];
    int first = 0;
    for (auto _ : state) {
        std::optional<Run> runs[Contenders];
        for (int i = 0; i < Contenders; ++i) {
            const int who = (first + i) % Contenders;
            runs[who] = who == Ours ? p.runOurs(n) : who == Realtime ? p.runRealtime(n) : p.runNode(n);
        }
        first = (first + 1) % Contenders;
        if (!runs[Ours] || !runs[Realtime] || !runs[Node]) {
            state.SkipWithError("a client did not receive every event");
            return;
        }
        for (int who = 0; who < Contenders; ++who) {
            wall[who].push_back(double(runs[who]->wallNs));
            cpu[who].push_back(double(runs[who]->cpuNs));
        }
        for (int who : {Ours, Realtime}) {
            ratios[who].push_back(double(runs[Node]->wallNs) / double(runs[who]->wallNs));
            cpuRatios[who].push_back(double(runs[Node]->cpuNs) / double(runs[who]->cpuNs));
        }
        state.SetIterationTime(double(runs[Ours]->wallNs) / 1e9);
    }
    const char* const names[Contenders] = {"ours", "realtime", "node"};
    for (int who = 0; who < Contenders; ++who) {
        const std::string name = names[who];
        const double ns = median(wall[who]);
        state.counters[name + "_events_per_s"] = double(n) / (ns / 1e9);
        state.counters[name + "_ns_per_event"] = ns / double(n);
        // CPU time per event, which a loaded machine disturbs less than the wall clock.
        state.counters[name + "_cpu_ns_per_event"] = median(cpu[who]) / double(n);
    }
    for (int who : {Ours, Realtime}) {
        const std::string prefix = who == Ours ? "" : "realtime_";
        state.counters[prefix + "ratio_median"] = median(ratios[who]);
        state.counters[prefix + "ratio_min"] = *std::min_element(ratios[who].begin(), ratios[who].end());
        state.counters[prefix + "cpu_ratio_median"] = median(cpuRatios[who]);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_UpdateEvents)->Arg(1000)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateEvents)->Arg(10000)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateEvents)->Arg(100000)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    peersInstance().reset();
    return 0;
}
