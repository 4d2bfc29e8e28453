// Runs a sync coordinator against a relay for the outbox's crash test and reports on standard output:
//
//   outbox_crash_child send <relay url> <folder> <secret hex> <session> <stop point|-> <text>...
//     queues every text ("sent <localId>" once send() returned), then lets the flush run; at the probe
//     point named (see SyncOutboxTestAccess) it prints "at <point>" and waits to be killed.
//   outbox_crash_child recover <relay url> <folder> <secret hex> <session>
//     starts the coordinator, which sends what the outbox holds, and prints "drained" once it is empty.

#include "FakeSyncTransport.h"
#include "SyncOutboxTestAccess.h"

#include "KivoKit/Support/Clock.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

using namespace KivoKit;

namespace {

void say(const QString& line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

std::unique_ptr<SyncCoordinator> makeCoordinator(const QStringList& args, std::shared_ptr<Clock> clock) {
    const Credentials credentials{QStringLiteral("token-0"), QByteArray::fromHex(args[4].toLatin1()),
                                  QUrl(args[2])};
    URLSession session;
    session.manager()->setProxy(QNetworkProxy::NoProxy);
    return SyncCoordinator::create(KivoAPI(credentials, session), credentials,
                                   std::make_shared<VantorTest::FakeSyncTransport>(), args[3], {},
                                   std::move(clock));
}

QCoro::Task<int> sendAll(QStringList args) {
    // The batch waits for a tick of this clock, so that every send() returns before the first request.
    auto clock = std::make_shared<ManualClock>();
    auto coordinator = makeCoordinator(args, clock);
    const QString sessionId = args[5];
    const QString stopPoint = args[6];
    SyncOutboxTestAccess::setProbe(*coordinator, [stopPoint](const char* point) {
        if (stopPoint != QLatin1String(point))
            return;
        say(QStringLiteral("at ") + QLatin1String(point));
        for (;;)
            pause();
    });
    SyncOutboxTestAccess::setPreSendDelay(*coordinator, std::chrono::milliseconds(1));
    co_await coordinator->refreshAll();
    for (const QString& text : args.mid(7)) {
        co_await coordinator->send(text, sessionId);
        const auto& queue = SyncOutboxTestAccess::outbox(*coordinator).at(sessionId);
        say(QStringLiteral("sent ") + queue.back().localId);
    }
    clock->advance(std::chrono::milliseconds(1));
    // Waits to be killed; a flush that ends without reaching the point ends the program with an error.
    for (;;) {
        co_await sleepFor(std::chrono::milliseconds(10));
        if (!SyncOutboxTestAccess::flushing(*coordinator, sessionId)) {
            say(QStringLiteral("flush ended"));
            co_return 3;
        }
    }
}

QCoro::Task<int> recover(QStringList args) {
    auto coordinator = makeCoordinator(args, {});
    co_await coordinator->start();
    while (coordinator->totalPendingOutboxCount() > 0 ||
           SyncOutboxTestAccess::flushing(*coordinator, args[5]))
        co_await sleepFor(std::chrono::milliseconds(10));
    say(QStringLiteral("drained"));
    co_await coordinator->stop();
    co_return 0;
}

QCoro::Task<void> run(QStringList args) {
    int code = 2;
    try {
        if (args.size() >= 7 && args[1] == QLatin1String("send"))
            code = co_await sendAll(args);
        else if (args.size() == 6 && args[1] == QLatin1String("recover"))
            code = co_await recover(args);
        else
            say(QStringLiteral("usage: see the source"));
    } catch (const std::exception& error) {
        say(QStringLiteral("error ") + QString::fromUtf8(error.what()));
        code = 1;
    }
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTimer::singleShot(0, [&] { run(app.arguments()); });
    return app.exec();
}
