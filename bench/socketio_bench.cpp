// Realtime "update" pushes (N = 1,000, 10,000 and 100,000): our Socket.IO client decoding each into a
// RealtimeEvent, against the npm socket.io-client in Node decoding with JSON.parse, fed the same bytes by the
// same server in one run.
//
// The fake relay prepares N "new-message" updates as WebSocket frames and writes them to one client's TCP
// connection in one go; each client's time runs from that write (the server's monotonic clock) to its N-th
// decoded event (the same clock), so that neither side pays for the server's encoding. Every iteration runs
// both clients, alternating which goes first. Reported (medians over the iterations): events per second of
// each, ns per event of each (flat from 10k to 100k is the aim), and the speed ratio ours / Node (>= 1 is the
// aim), with its minimum; and, less disturbed by other load on the machine, each process's CPU time per event
// and their ratio.

#include "NodeRelay.h"
#include "KivoKit/Realtime/RealtimeEventDecoder.h"
#include "KivoKit/Realtime/SocketIO/SocketIOWebSocketClient.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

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
        client->on(SocketIOClientEvent::Connect, [this](const SocketIOItems& items) {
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

// One client's run: wall time from the server's write to the N-th event, and the client's CPU time.
struct Run {
    std::int64_t wallNs;
    std::int64_t cpuNs;
};

struct Peers {
    NodeRelay relay;
    std::unique_ptr<OurClient> ours;
    std::unique_ptr<NodeClient> node;
    std::string nodeSid;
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

Peers& peers() {
    static Peers instance;
    static const bool started = instance.start();
    (void)started;
    return instance;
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
    std::vector<double> ours, node, ratios, oursCpu, nodeCpu, cpuRatios;
    bool oursFirst = true;
    for (auto _ : state) {
        std::optional<Run> a, b;
        if (oursFirst) {
            a = p.runOurs(n);
            b = p.runNode(n);
        } else {
            b = p.runNode(n);
            a = p.runOurs(n);
        }
        oursFirst = !oursFirst;
        if (!a || !b) {
            state.SkipWithError("a client did not receive every event");
            return;
        }
        ours.push_back(double(a->wallNs));
        node.push_back(double(b->wallNs));
        ratios.push_back(double(b->wallNs) / double(a->wallNs));
        oursCpu.push_back(double(a->cpuNs));
        nodeCpu.push_back(double(b->cpuNs));
        cpuRatios.push_back(double(b->cpuNs) / double(a->cpuNs));
        state.SetIterationTime(double(a->wallNs) / 1e9);
    }
    const double oursNs = median(ours);
    const double nodeNs = median(node);
    state.counters["ours_events_per_s"] = double(n) / (oursNs / 1e9);
    state.counters["node_events_per_s"] = double(n) / (nodeNs / 1e9);
    state.counters["ours_ns_per_event"] = oursNs / double(n);
    state.counters["node_ns_per_event"] = nodeNs / double(n);
    state.counters["ratio_median"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    // CPU time per event, which a loaded machine disturbs less than the wall clock.
    state.counters["ours_cpu_ns_per_event"] = median(oursCpu) / double(n);
    state.counters["node_cpu_ns_per_event"] = median(nodeCpu) / double(n);
    state.counters["cpu_ratio_median"] = median(cpuRatios);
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
    return 0;
}
