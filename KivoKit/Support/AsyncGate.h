#pragma once

#include "KivoKit/Support/Cancellation.h"

#include <QCoroTask>

#include <memory>

namespace KivoKit {

// One holder at a time; waiters get the gate in the order they asked for it (FIFO hand-over: a release passes
// the gate straight to the oldest waiter, so a newcomer cannot overtake it).
//
//   auto pass = co_await gate.enter(token); // throws CancelledError if cancelled while waiting
//   ... // the gate is released when `pass` is destroyed
class AsyncGate {
public:
    class Pass {
    public:
        Pass() = default;
        Pass(Pass&&) noexcept;
        Pass& operator=(Pass&&) noexcept;
        ~Pass();
        void release();
        explicit operator bool() const;

    private:
        friend class AsyncGate;
        struct State;
        std::shared_ptr<State> m_state;
    };

    AsyncGate();
    ~AsyncGate();
    QCoro::Task<Pass> enter(CancellationToken token = {});
    bool isHeld() const;
    int waiterCount() const;

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

} // namespace KivoKit
