#pragma once

// Runs coroutines inside a test: the event loop spins until the task completes, and a watchdog turns a hang
// into a test failure instead of a stuck CI job.

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace VantorTest {

struct WatchdogExpired : std::runtime_error {
    WatchdogExpired() : std::runtime_error("coroutine watchdog expired") {}
};

namespace detail {

template <typename T> struct RunState {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
    QEventLoop* loop = nullptr;
};

// Owns the task and shares its state, so that a task that completes after the watchdog gave up touches
// nothing that is gone.
template <typename T>
QCoro::Task<void> runAndSignal(QCoro::Task<T> task, std::shared_ptr<RunState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->result.emplace(0);
        } else {
            state->result.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}

} // namespace detail

// Returns the task's value or rethrows its exception. Throws WatchdogExpired (and records a test failure)
// when the task has not completed within `watchdog`.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds watchdog = std::chrono::seconds(20)) {
    auto state = std::make_shared<detail::RunState<T>>();
    auto running = detail::runAndSignal(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, [&] { loop.quit(); });
        timer.start(watchdog);
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->done) {
        ADD_FAILURE() << "coroutine did not finish within " << watchdog.count() << " ms";
        throw WatchdogExpired();
    }
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->result);
}

// Spins the event loop until `condition` holds or `watchdog` passes; returns whether it held.
template <typename Condition>
bool spinUntil(Condition condition, std::chrono::milliseconds watchdog = std::chrono::seconds(20)) {
    QEventLoop loop;
    QTimer poll;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] { loop.quit(); });
    if (condition())
        return true;
    poll.start(5);
    timer.start(watchdog);
    loop.exec();
    return condition();
}

} // namespace VantorTest
