#include "KivoKit/Support/AsyncGate.h"

#include "KivoKit/Support/Wakeup.h"

#include <algorithm>
#include <deque>

namespace KivoKit {

namespace {
struct GateWaiter {
    std::shared_ptr<detail::WakeSignal> wake = detail::WakeSignal::create();
    bool granted = false;
    bool abandoned = false; // cancelled, or the gate went away
};
} // namespace

struct AsyncGate::Impl {
    bool held = false;
    std::deque<std::shared_ptr<GateWaiter>> waiters;

    // Passes the gate straight to the oldest waiter, so that it stays held and no newcomer overtakes.
    void release() {
        if (waiters.empty()) {
            held = false;
            return;
        }
        auto next = waiters.front();
        waiters.pop_front();
        next->granted = true;
        next->wake->signal();
    }
};

struct AsyncGate::Pass::State {
    std::weak_ptr<AsyncGate::Impl> gate;
    bool released = false;
};

AsyncGate::Pass::Pass(Pass&&) noexcept = default;

AsyncGate::Pass& AsyncGate::Pass::operator=(Pass&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

AsyncGate::Pass::~Pass() {
    release();
}

void AsyncGate::Pass::release() {
    if (!m_state || m_state->released)
        return;
    m_state->released = true;
    if (auto gate = m_state->gate.lock())
        gate->release();
}

AsyncGate::Pass::operator bool() const {
    return m_state && !m_state->released;
}

AsyncGate::AsyncGate() : d(std::make_shared<Impl>()) {}

AsyncGate::~AsyncGate() {
    // Waiters can never be let in now: end them as cancelled.
    auto waiters = std::move(d->waiters);
    d->waiters.clear();
    for (auto& waiter : waiters) {
        waiter->abandoned = true;
        waiter->wake->signal();
    }
}

QCoro::Task<AsyncGate::Pass> AsyncGate::enter(CancellationToken token) {
    token.throwIfCancelled();
    std::shared_ptr<Impl> gate = d;
    auto makePass = [](const std::shared_ptr<Impl>& impl) {
        Pass pass;
        pass.m_state = std::make_shared<Pass::State>();
        pass.m_state->gate = impl;
        return pass;
    };
    if (!gate->held) {
        gate->held = true;
        co_return makePass(gate);
    }
    auto waiter = std::make_shared<GateWaiter>();
    gate->waiters.push_back(waiter);
    std::weak_ptr<Impl> weakGate = gate;
    gate.reset(); // the gate may be destroyed while we wait
    {
        CancelCallbackGuard guard(token, [weakGate, waiter] {
            if (waiter->granted || waiter->abandoned)
                return;
            waiter->abandoned = true;
            if (auto impl = weakGate.lock()) {
                auto& queue = impl->waiters;
                queue.erase(std::remove(queue.begin(), queue.end(), waiter), queue.end());
            }
            waiter->wake->signal();
        });
        co_await waiter->wake->wait();
    }
    if (!waiter->granted)
        throw CancelledError();
    // Granted before any cancellation: the pass is ours even if a cancel followed; the caller's next check
    // sees the cancellation and dropping the pass hands the gate on.
    co_return makePass(weakGate.lock());
}

bool AsyncGate::isHeld() const {
    return d->held;
}

int AsyncGate::waiterCount() const {
    return int(d->waiters.size());
}

} // namespace KivoKit
