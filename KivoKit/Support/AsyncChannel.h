#pragma once

// A multi-subscriber, unbounded broadcast channel for coroutines on one event-loop thread.
//
//   AsyncChannel<Event> channel;
//   auto sub = channel.subscribe();          // subscribe before the producer starts: there is no replay
//   channel.send(event);                     // every live subscriber gets its own copy, in order
//   std::optional<Event> e = co_await sub.next(token); // nullopt once the channel finished and sub is drained
//   channel.finish();                        // wakes every waiter; later sends are dropped
//
// Dropping a Subscription unsubscribes it. A waiting next() resumes from the event loop, never inside send().
// next() throws CancelledError when its token is cancelled while it waits.
//
// Declarations only; the implementation follows in this header.

#include "KivoKit/Support/Cancellation.h"

#include <QCoroTask>

#include <optional>

namespace KivoKit {

template <typename T> class AsyncChannel;

template <typename T> class AsyncSubscription {
public:
    AsyncSubscription(AsyncSubscription&&) noexcept;
    AsyncSubscription& operator=(AsyncSubscription&&) noexcept;
    ~AsyncSubscription();

    QCoro::Task<std::optional<T>> next(CancellationToken token = {});
    // The next buffered value without waiting.
    std::optional<T> tryNext();
    bool isFinished() const;
};

template <typename T> class AsyncChannel {
public:
    AsyncChannel();
    ~AsyncChannel(); // finishes the channel

    AsyncSubscription<T> subscribe();
    void send(T value);
    void finish();
    bool isFinished() const;
    int subscriberCount() const;
};

} // namespace KivoKit
