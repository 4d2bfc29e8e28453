#include "KivoKit/Support/Wakeup.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <map>

namespace KivoKit {

namespace {

// The resumptions queued on one thread, in the order they were queued. Each one is also posted to the
// thread's event loop; whichever comes first, that delivery or resumeQueued(), runs it, and the other finds
// its ticket gone.
struct QueuedResumptions {
    quint64 lastTicket = 0;
    std::map<quint64, std::shared_ptr<WakeSignal>> queued;
};

QueuedResumptions& queuedOnThisThread() {
    thread_local QueuedResumptions queue;
    return queue;
}

// Main thread only.
bool resumeAtExitRegistered = false;

void resumeAtApplicationExit() {
    WakeSignal::resumeQueued();
    resumeAtExitRegistered = false; // a later application object registers again
}

// Qt runs its post routines first thing when the application object goes, while it and its event dispatcher
// still stand; the posted events themselves are deleted, undelivered, much later.
void registerResumeAtExit() {
    if (resumeAtExitRegistered)
        return;
    const QCoreApplication* application = QCoreApplication::instance();
    if (!application || QThread::currentThread() != application->thread())
        return;
    resumeAtExitRegistered = true;
    qAddPostRoutine(resumeAtApplicationExit);
}

} // namespace

void WakeSignal::schedule() {
    if (!m_handle || m_ticket != 0)
        return;
    QueuedResumptions& queue = queuedOnThisThread();
    m_ticket = ++queue.lastTicket;
    queue.queued.emplace(m_ticket, shared_from_this());
    registerResumeAtExit();
    QTimer::singleShot(0, [self = shared_from_this(), ticket = m_ticket] {
        if (self->m_ticket == ticket)
            self->resumeNow();
    });
}

void WakeSignal::resumeNow() {
    // The queue may hold the last reference: keep this object alive through the resumption.
    const std::shared_ptr<WakeSignal> self = shared_from_this();
    queuedOnThisThread().queued.erase(std::exchange(m_ticket, 0));
    if (auto handle = std::exchange(m_handle, {}))
        handle.resume();
}

void WakeSignal::resumeSoon(std::coroutine_handle<> handle) {
    auto wake = create();
    wake->m_handle = handle;
    wake->signal();
}

int WakeSignal::resumeQueued(int limit) {
    auto& queued = queuedOnThisThread().queued;
    int ran = 0;
    while (!queued.empty() && ran < limit) {
        const std::shared_ptr<WakeSignal> next = queued.begin()->second;
        next->resumeNow();
        ++ran;
    }
    return ran;
}

} // namespace KivoKit
