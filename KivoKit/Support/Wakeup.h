#pragma once

// The suspension point shared by the awaitables of this folder, and by anyone who needs a coroutine to wait
// for one event: a coroutine waits on a WakeSignal, and whoever signals it (a timer, a send, a cancellation)
// only queues the resumption, which then runs from the event loop. So a coroutine never resumes inside the
// call that woke it (send(), cancel(), ...), where the caller may be in the middle of changing its own
// state.

#include <QTimer>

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

private:
    void schedule() {
        if (!m_handle || m_posted)
            return;
        m_posted = true;
        QTimer::singleShot(0, [self = shared_from_this()] {
            self->m_posted = false;
            if (auto handle = std::exchange(self->m_handle, {}))
                handle.resume();
        });
    }

    std::coroutine_handle<> m_handle;
    bool m_signalled = false;
    bool m_posted = false;
};

namespace detail {
// The folder's own code names it here.
using WakeSignal = KivoKit::WakeSignal;
} // namespace detail

} // namespace KivoKit
