#pragma once

// The suspension point shared by the awaitables of this folder, and by anyone who needs a coroutine to wait
// for one event: a coroutine waits on a WakeSignal, and whoever signals it (a timer, a send, a cancellation)
// only queues the resumption, which then runs from the event loop. So a coroutine never resumes inside the
// call that woke it (send(), cancel(), ...), where the caller may be in the middle of changing its own
// state.
//
// A queued resumption is never dropped: should the thread's event loop not run again (the application
// object goes right after the objects that cancelled their tasks), the main thread's queue is resumed when
// the application object goes, so the waiting coroutines finish and their frames are freed instead of
// leaked. The coroutines resumed then have seen their owner go, exactly as with a later turn of the event
// loop, and leave without touching it.

#include <QtGlobal>

#include <coroutine>
#include <memory>
#include <utility>

namespace KivoKit {

class WakeSignal : public std::enable_shared_from_this<WakeSignal> {
public:
    static std::shared_ptr<WakeSignal> create() { return std::make_shared<WakeSignal>(); }

    // Marks the signal and, if a coroutine waits, queues its resumption. Several calls before the resumption
    // resume it once.
    void signal() {
        m_signalled = true;
        schedule();
    }
    bool isSignalled() const { return m_signalled; }
    // Forgets a consumed signal so that the same object can be waited on again.
    void reset() { m_signalled = false; }

    // co_await signal->wait(): completes at once when already signalled, else from the event loop after
    // signal().
    auto wait() {
        struct Awaiter {
            std::shared_ptr<WakeSignal> self;
            bool await_ready() const noexcept { return self->m_signalled; }
            void await_suspend(std::coroutine_handle<> handle) {
                self->m_handle = handle;
                if (self->m_signalled)
                    self->schedule();
            }
            void await_resume() const noexcept {}
        };
        return Awaiter{shared_from_this()};
    }

    // Resumes `handle` from this thread's event loop, as a signalled waiter is.
    static void resumeSoon(std::coroutine_handle<> handle);

    // Runs now, on the calling thread, the resumptions queued there, then those that they queue in turn,
    // until none is left (or `limit` ran, against a coroutine that keeps waking itself). Returns how many
    // ran. The application's end does this for the main thread; a worker thread that runs coroutines calls it
    // before its event loop ends.
    static int resumeQueued(int limit = 100000);

private:
    void schedule();
    void resumeNow();

    std::coroutine_handle<> m_handle;
    bool m_signalled = false;
    quint64 m_ticket = 0; // non-zero while a resumption is queued
};

namespace detail {
// The folder's own code names it here.
using WakeSignal = KivoKit::WakeSignal;
} // namespace detail

} // namespace KivoKit
