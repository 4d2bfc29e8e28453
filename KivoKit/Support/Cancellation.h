#pragma once

#include <QObject>

#include <exception>
#include <functional>
#include <memory>

namespace KivoKit {

// Thrown by the awaitables of this folder when their token is cancelled while they wait.
struct CancelledError : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
};

namespace detail {
struct CancellationState;
}

// A read-only view of a cancellation request. Copies share one state. A default-constructed token is never
// cancelled. Lives on one thread (the event-loop thread that uses it).
class CancellationToken {
public:
    CancellationToken();

    bool isCancelled() const;
    void throwIfCancelled() const; // throws CancelledError

    // Calls `callback` once when cancelled (at once if already cancelled). The returned id removes it.
    quint64 onCancel(std::function<void()> callback) const;
    void removeCallback(quint64 id) const;

    // A token that is cancelled when this one or `other` is.
    CancellationToken linkedWith(const CancellationToken& other) const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state);
    std::shared_ptr<detail::CancellationState> m_state;
};

// The owner side: cancels every token it handed out.
class CancellationSource {
public:
    CancellationSource();
    CancellationToken token() const;
    void cancel();
    bool isCancelled() const;

private:
    std::shared_ptr<detail::CancellationState> m_state;
};

// RAII registration of a cancel callback; removes it on destruction.
class CancelCallbackGuard {
public:
    CancelCallbackGuard(const CancellationToken& token, std::function<void()> callback);
    ~CancelCallbackGuard();
    CancelCallbackGuard(const CancelCallbackGuard&) = delete;
    CancelCallbackGuard& operator=(const CancelCallbackGuard&) = delete;

private:
    CancellationToken m_token;
    quint64 m_id = 0;
};

} // namespace KivoKit
