// Leaves coroutines waiting, with their wake-up queued, when its application object goes without the event
// loop running again, as the app does at its end; then reports how many of their frames are still alive:
//
//   queued_resumption_child <case>   prints "frames left <n>" once the application object has gone.

#include "KivoKit/Support/AsyncChannel.h"
#include "KivoKit/Support/AsyncGate.h"
#include "KivoKit/Support/Clock.h"

#include <QCoreApplication>
#include <QPointer>

#include <cstdio>
#include <cstring>
#include <memory>

using namespace KivoKit;

namespace {

int framesAlive = 0;

// A local of every coroutine below: counts the frames that were not destroyed.
struct FrameProbe {
    FrameProbe() { ++framesAlive; }
    ~FrameProbe() { --framesAlive; }
    FrameProbe(const FrameProbe&) = delete;
    FrameProbe& operator=(const FrameProbe&) = delete;
};

// An owner whose loop waits on a channel and that cancels the loop when it goes, as the library's actors do.
class Owner : public QObject {
public:
    explicit Owner(AsyncChannel<int>& channel) : m_subscription(channel.subscribe()) {}
    ~Owner() override { m_lifetime.cancel(); }

    void start() { run(std::move(m_subscription), m_lifetime.token()); }

private:
    QCoro::Task<void> run(AsyncSubscription<int> subscription, CancellationToken life) {
        FrameProbe probe;
        QPointer<Owner> self(this);
        try {
            while (co_await subscription.next(life)) {
                if (!self)
                    co_return;
                ++m_seen;
            }
        } catch (const CancelledError&) {
        }
    }

    AsyncSubscription<int> m_subscription;
    CancellationSource m_lifetime;
    int m_seen = 0;
};

QCoro::Task<void> sleepUntilCancelled(CancellationToken token) {
    FrameProbe probe;
    try {
        co_await Clock::system().sleep(std::chrono::hours(1), token);
    } catch (const CancelledError&) {
    }
}

QCoro::Task<void> enterGate(AsyncGate& gate) {
    FrameProbe probe;
    try {
        auto pass = co_await gate.enter();
    } catch (const CancelledError&) {
    }
}

// Passes the end on: its own resumption queues the next one's.
QCoro::Task<void> relay(AsyncSubscription<int> from, std::shared_ptr<AsyncChannel<int>> to) {
    FrameProbe probe;
    while (co_await from.next()) {
    }
    to->finish();
}

QCoro::Task<void> awaitEnd(AsyncSubscription<int> subscription) {
    FrameProbe probe;
    while (co_await subscription.next()) {
    }
}

// Starts the case's coroutines and ends what they wait for, without running the event loop.
bool runCase(const char* name) {
    if (std::strcmp(name, "owner") == 0) {
        AsyncChannel<int> channel;
        auto owner = std::make_unique<Owner>(channel);
        owner->start();
        owner.reset();
        return true;
    }
    if (std::strcmp(name, "sleep") == 0) {
        CancellationSource source;
        sleepUntilCancelled(source.token());
        source.cancel();
        return true;
    }
    if (std::strcmp(name, "gate") == 0) {
        auto gate = std::make_unique<AsyncGate>();
        auto held = gate->enter(); // completes at once: the gate was free
        enterGate(*gate);
        gate.reset();
        return true;
    }
    if (std::strcmp(name, "chain") == 0) {
        AsyncChannel<int> first;
        auto second = std::make_shared<AsyncChannel<int>>();
        awaitEnd(second->subscribe());
        relay(first.subscribe(), second);
        first.finish();
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    {
        QCoreApplication application(argc, argv);
        if (!runCase(argv[1]))
            return 2;
        if (framesAlive == 0)
            return 3; // the case ended its coroutines by itself: it proves nothing
    }
    std::printf("frames left %d\n", framesAlive);
    std::fflush(stdout); // before the leak checker reports and ends the process
    return 0;
}
