#pragma once

// A multi-subscriber, unbounded broadcast channel for coroutines on one event-loop thread.
//
//   AsyncChannel<Event> channel;
//   auto sub = channel.subscribe();          // subscribe before the producer starts: there is no replay
//   channel.send(event);                     // every live subscriber gets its own copy, in order
//   std::optional<Event> e = co_await sub.next(token); // nullopt once the channel finished and sub is
//   drained channel.finish();                        // wakes every waiter; later sends are dropped
//
// Dropping a Subscription unsubscribes it. A waiting next() resumes from the event loop, never inside send().
// next() throws CancelledError when its token is cancelled while it waits.

#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Support/Wakeup.h"

#include <QCoroTask>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace KivoKit {

template <typename T> class AsyncChannel;

namespace detail {

template <typename T> struct ChannelSubscriber {
    std::deque<T> buffer;
    bool detached = false; // the subscription was dropped
    std::vector<std::shared_ptr<WakeSignal>> waiters;

    void wakeAll() {
        for (auto& waiter : waiters)
            waiter->signal();
    }
};

template <typename T> struct ChannelCore {
    bool finished = false;
    std::vector<std::shared_ptr<ChannelSubscriber<T>>> subscribers;
};

} // namespace detail

template <typename T> class AsyncSubscription {
public:
    AsyncSubscription() = default; // subscribed to nothing: finished at once
    AsyncSubscription(AsyncSubscription&&) noexcept = default;
    AsyncSubscription& operator=(AsyncSubscription&& other) noexcept {
        if (this != &other) {
            detach();
            m_core = std::move(other.m_core);
            m_subscriber = std::move(other.m_subscriber);
        }
        return *this;
    }
    ~AsyncSubscription() { detach(); }

    // Waits for the next value; nullopt once the channel finished and everything sent before was taken. Only
    // the subscription's own values are seen, in the order they were sent.
    QCoro::Task<std::optional<T>> next(CancellationToken token = {}) {
        // Copies, not `this`: the subscription object may be moved while we wait.
        auto core = m_core;
        auto subscriber = m_subscriber;
        for (;;) {
            token.throwIfCancelled();
            if (!subscriber)
                co_return std::nullopt;
            if (!subscriber->buffer.empty()) {
                std::optional<T> value(std::move(subscriber->buffer.front()));
                subscriber->buffer.pop_front();
                co_return value;
            }
            if (core->finished || subscriber->detached)
                co_return std::nullopt;
            auto wake = detail::WakeSignal::create();
            subscriber->waiters.push_back(wake);
            {
                CancelCallbackGuard guard(token, [wake] { wake->signal(); });
                co_await wake->wait();
            }
            auto& waiters = subscriber->waiters;
            waiters.erase(std::remove(waiters.begin(), waiters.end(), wake), waiters.end());
        }
    }

    // The next buffered value without waiting.
    std::optional<T> tryNext() {
        if (!m_subscriber || m_subscriber->buffer.empty())
            return std::nullopt;
        std::optional<T> value(std::move(m_subscriber->buffer.front()));
        m_subscriber->buffer.pop_front();
        return value;
    }

    // True once no value can come any more: the channel finished (or the subscription was moved from) and
    // the buffer is drained.
    bool isFinished() const {
        return !m_subscriber ||
               (m_subscriber->buffer.empty() && (m_core->finished || m_subscriber->detached));
    }

private:
    friend class AsyncChannel<T>;
    AsyncSubscription(std::shared_ptr<detail::ChannelCore<T>> core,
                      std::shared_ptr<detail::ChannelSubscriber<T>> subscriber)
        : m_core(std::move(core)), m_subscriber(std::move(subscriber)) {}

    void detach() {
        if (!m_subscriber)
            return;
        auto& list = m_core->subscribers;
        list.erase(std::remove(list.begin(), list.end(), m_subscriber), list.end());
        m_subscriber->detached = true;
        m_subscriber->buffer.clear();
        m_subscriber->wakeAll();
        m_subscriber.reset();
        m_core.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> m_core;
    std::shared_ptr<detail::ChannelSubscriber<T>> m_subscriber;
};

template <typename T> class AsyncChannel {
public:
    AsyncChannel() : m_core(std::make_shared<detail::ChannelCore<T>>()) {}
    ~AsyncChannel() { finish(); }
    AsyncChannel(const AsyncChannel&) = delete;
    AsyncChannel& operator=(const AsyncChannel&) = delete;

    // A subscription sees the values sent after this call. Subscribing to a finished channel gives a
    // subscription that is finished at once.
    AsyncSubscription<T> subscribe() {
        auto subscriber = std::make_shared<detail::ChannelSubscriber<T>>();
        if (!m_core->finished)
            m_core->subscribers.push_back(subscriber);
        return AsyncSubscription<T>(m_core, std::move(subscriber));
    }

    void send(T value) {
        if (m_core->finished || m_core->subscribers.empty())
            return;
        auto& subscribers = m_core->subscribers;
        for (std::size_t i = 0; i + 1 < subscribers.size(); ++i) {
            subscribers[i]->buffer.push_back(value);
            subscribers[i]->wakeAll();
        }
        subscribers.back()->buffer.push_back(std::move(value));
        subscribers.back()->wakeAll();
    }

    void finish() {
        if (m_core->finished)
            return;
        m_core->finished = true;
        // Subscribers keep what is buffered; they leave the list so that the count reads zero.
        auto subscribers = std::move(m_core->subscribers);
        m_core->subscribers.clear();
        for (auto& subscriber : subscribers)
            subscriber->wakeAll();
    }

    bool isFinished() const { return m_core->finished; }
    int subscriberCount() const { return int(m_core->subscribers.size()); }

private:
    std::shared_ptr<detail::ChannelCore<T>> m_core;
};

} // namespace KivoKit
