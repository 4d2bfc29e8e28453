// One GET through the REST client (request builder, transport, decoding, one diagnostics event with its file
// write) against a bare QNetworkAccessManager GET of the same loopback server, in one run. The paired case
// alternates the two inside each iteration, so both see the same machine load, and reports the ratio; the
// diagnostics case shows what the per-event file write costs on its own. Three reply sizes a decade apart.
//
//   build/bench/bench/api_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=5

#include "KivoKit/API/KivoAPI.h"
#include "KivoKit/Diagnostics/KivoDiagnostics.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

using namespace KivoKit;

namespace {

// Answers every request on a kept-alive connection with the same key-value record.
class LoopbackServer {
public:
    explicit LoopbackServer(int valueSize) {
        const QByteArray body = R"({"key":"k","value":")" + QByteArray(valueSize, 'v') + R"(","version":1})";
        m_reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\n\r\n" + body;
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_pending += socket->readAll();
                    qsizetype end;
                    while ((end = m_pending.indexOf("\r\n\r\n")) >= 0) {
                        m_pending.remove(0, end + 4); // GETs carry no body
                        socket->write(m_reply);
                    }
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort())); }

private:
    QTcpServer m_server;
    QByteArray m_reply;
    QByteArray m_pending;
};

template <typename T>
QCoro::Task<void> storeResult(QCoro::Task<T> task, std::optional<T>* out, QEventLoop* loop) {
    *out = co_await std::move(task);
    loop->quit();
}

// Runs the task to its end on this thread's event loop.
template <typename T> T await(QCoro::Task<T> task) {
    std::optional<T> result;
    QEventLoop loop;
    auto runner = storeResult(std::move(task), &result, &loop);
    if (!result)
        loop.exec();
    return std::move(*result);
}

QByteArray bareGet(QNetworkAccessManager& manager, const QUrl& url) {
    QNetworkRequest request(url);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    if (!reply->isFinished()) {
        QEventLoop loop;
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return reply->readAll();
}

struct Fixture {
    explicit Fixture(int size) : server(size), url(server.url().toString() + QStringLiteral("/v1/kv/k")) {
        manager.setProxy(QNetworkProxy::NoProxy);
        session.manager()->setProxy(QNetworkProxy::NoProxy);
        bareGet(manager, url); // open the kept-alive connections before timing
        await(api.getValue(QStringLiteral("k")));
    }
    LoopbackServer server;
    QUrl url;
    QNetworkAccessManager manager;
    URLSession session;
    KivoAPI api{Credentials{QStringLiteral("token"), QByteArray(32, 'x'), server.url()}, session};
};

void BM_BareGet(benchmark::State& state) {
    Fixture fixture(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(bareGet(fixture.manager, fixture.url).size());
}

void BM_KivoAPIGet(benchmark::State& state) {
    Fixture fixture(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(await(fixture.api.getValue(QStringLiteral("k"))));
}

// Both in each iteration, alternating which goes first; counters give the medians and their ratio.
void BM_PairedGet(benchmark::State& state) {
    Fixture fixture(int(state.range(0)));
    std::vector<double> bare, client;
    bool clientFirst = false;
    using Clock = std::chrono::steady_clock;
    const auto time = [](auto&& work) {
        const auto start = Clock::now();
        work();
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        const auto runBare = [&] {
            bare.push_back(time([&] { bareGet(fixture.manager, fixture.url); }));
        };
        const auto runClient = [&] {
            client.push_back(time([&] { await(fixture.api.getValue(QStringLiteral("k"))); }));
        };
        clientFirst ? (runClient(), runBare()) : (runBare(), runClient());
        clientFirst = !clientFirst;
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double b = median(bare), c = median(client);
    state.counters["bare_us"] = b;
    state.counters["kivoapi_us"] = c;
    state.counters["ratio"] = b > 0 ? c / b : 0;
}

// What one "http" event costs by itself: scrubbing, the 200-event buffer and the atomic file write.
void BM_DiagnosticsRecordHTTP(benchmark::State& state) {
    QTemporaryDir dir;
    KivoDiagnostics log(dir.filePath(QStringLiteral("diagnostics.json")));
    const QUrl url(QStringLiteral("http://127.0.0.1/v1/kv/k"));
    for (int i = 0; i < KivoDiagnostics::capacity; ++i)
        log.recordHTTP(QStringLiteral("GET"), url, 200, nullptr, 0.001);
    for (auto _ : state)
        benchmark::DoNotOptimize(log.recordHTTP(QStringLiteral("GET"), url, 200, nullptr, 0.001));
}

} // namespace

BENCHMARK(BM_BareGet)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KivoAPIGet)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PairedGet)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiagnosticsRecordHTTP)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    // The shared diagnostics log writes its file into a throw-away data folder, not the user's.
    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
    qputenv("QT_LOGGING_RULES", "dev.vantor.app.diagnostics.info=false");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
