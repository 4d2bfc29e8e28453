#include "KivoKit/Sync/SyncSnapshotStream.h"

#include "KivoKit/Support/Wakeup.h"

#include <QMetaObject>
#include <QObject>

#include <coroutine>
#include <deque>
#include <mutex>

namespace KivoKit {

namespace detail {

struct SnapshotStreamState : std::enable_shared_from_this<SnapshotStreamState> {
    mutable std::mutex lock;
    std::deque<SyncSnapshot> buffer;
    bool finished = false;
    bool detached = false;
    QObject* context = nullptr; // the reader's; cleared (under the lock) before the reader deletes it
    std::coroutine_handle<> waiter;
    bool posted = false;

    // Under the lock: queue the waiting reader's resumption on its own thread, once.
    void wakeLocked() {
        if (!waiter || posted || !context)
            return;
        posted = true;
        // If the reader deletes its context first, the queued call is dropped with it.
        QMetaObject::invokeMethod(
            context, [self = shared_from_this()] { self->resumeWaiter(); }, Qt::QueuedConnection);
    }

    void resumeWaiter() {
        std::coroutine_handle<> handle;
        {
            const std::lock_guard guard(lock);
            posted = false;
            handle = std::exchange(waiter, {});
        }
        if (handle)
            handle.resume();
    }

    bool readyLocked() const { return !buffer.empty() || finished || detached; }

    void wake() {
        const std::lock_guard guard(lock);
        wakeLocked();
    }

    // The next buffered snapshot; none with `ended` set once nothing more can come.
    std::optional<SyncSnapshot> take(bool* ended) {
        const std::lock_guard guard(lock);
        if (!buffer.empty()) {
            std::optional<SyncSnapshot> snapshot(std::move(buffer.front()));
            buffer.pop_front();
            return snapshot;
        }
        *ended = finished || detached;
        return std::nullopt;
    }
};

} // namespace detail

void SyncSnapshotFeed::push(const SyncSnapshot& snapshot) const {
    const std::lock_guard guard(m_state->lock);
    if (m_state->finished || m_state->detached)
        return;
    m_state->buffer.push_back(snapshot);
    m_state->wakeLocked();
}

void SyncSnapshotFeed::finish() const {
    const std::lock_guard guard(m_state->lock);
    m_state->finished = true;
    m_state->wakeLocked();
}

bool SyncSnapshotFeed::isDetached() const {
    const std::lock_guard guard(m_state->lock);
    return m_state->detached;
}

SyncSnapshotStream::SyncSnapshotStream() = default;

SyncSnapshotStream::SyncSnapshotStream(SyncSnapshotStream&& other) noexcept
    : m_state(std::move(other.m_state)), m_context(std::exchange(other.m_context, nullptr)) {}

SyncSnapshotStream& SyncSnapshotStream::operator=(SyncSnapshotStream&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
        m_context = std::exchange(other.m_context, nullptr);
    }
    return *this;
}

SyncSnapshotStream::~SyncSnapshotStream() {
    release();
}

void SyncSnapshotStream::release() {
    if (m_state) {
        std::coroutine_handle<> waiting;
        {
            const std::lock_guard guard(m_state->lock);
            m_state->detached = true;
            m_state->context = nullptr;
            m_state->buffer.clear();
            waiting = std::exchange(m_state->waiter, {});
        }
        m_state.reset();
        // A reader still waiting in next() gets its end from this thread's event loop, not from inside here.
        if (waiting)
            WakeSignal::resumeSoon(waiting);
    }
    // Not deleted at once: the stream may end inside a resumption delivered to this very object (the reader
    // drops its stream when the last snapshot has been read), and Qt still uses the receiver after that.
    if (QObject* context = std::exchange(m_context, nullptr))
        context->deleteLater();
}

std::pair<SyncSnapshotStream, SyncSnapshotFeed> SyncSnapshotStream::make() {
    auto state = std::make_shared<detail::SnapshotStreamState>();
    SyncSnapshotStream stream;
    stream.m_context = new QObject();
    state->context = stream.m_context;
    stream.m_state = state;
    return {std::move(stream), SyncSnapshotFeed(std::move(state))};
}

namespace {

struct WaitForSnapshot {
    std::shared_ptr<detail::SnapshotStreamState> state;
    bool await_ready() const {
        const std::lock_guard guard(state->lock);
        return state->readyLocked();
    }
    void await_suspend(std::coroutine_handle<> handle) {
        const std::lock_guard guard(state->lock);
        state->waiter = handle;
        // A push between await_ready and here found no waiter to wake.
        if (state->readyLocked())
            state->wakeLocked();
    }
    void await_resume() const noexcept {}
};

} // namespace

QCoro::Task<std::optional<SyncSnapshot>> SyncSnapshotStream::next(CancellationToken token) {
    // The state, not `this`: the stream object may be moved while we wait.
    const auto state = m_state;
    for (;;) {
        token.throwIfCancelled();
        if (!state)
            co_return std::nullopt;
        bool ended = false;
        std::optional<SyncSnapshot> snapshot = state->take(&ended);
        if (snapshot || ended)
            co_return snapshot;
        // A named awaiter and guard: GCC 12 destroys some temporaries of a co_await expression twice.
        WaitForSnapshot wait{state};
        CancelCallbackGuard guard(token, [state] { state->wake(); });
        co_await wait;
    }
}

std::optional<SyncSnapshot> SyncSnapshotStream::tryNext() {
    bool ended = false;
    return m_state ? m_state->take(&ended) : std::nullopt;
}

bool SyncSnapshotStream::isFinished() const {
    if (!m_state)
        return true;
    const std::lock_guard guard(m_state->lock);
    return m_state->buffer.empty() && (m_state->finished || m_state->detached);
}

} // namespace KivoKit
