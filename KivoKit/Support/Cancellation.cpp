/*
 * Keeps a cancellation flag and its callbacks in one state that a source and its tokens share.
 * Callbacks registered before the cancellation wait in a map and run inside cancel(), on its
 * caller's stack; later ones run at once. Linking tokens of two uncancelled states makes a third
 * state, which either parent cancels through a callback. Nothing here is locked.
 */
#include "KivoKit/Support/Cancellation.h"

#include <map>
#include <utility>
#include <vector>

namespace KivoKit {

namespace detail {

struct CancellationState {
    bool cancelled = false;
    // Starts at 1 because onCancel returns 0 when nothing was registered.
    quint64 nextId = 1;
    std::map<quint64, std::function<void()>> callbacks;
    // A linked state's registrations in its parents, removed when it goes away so that a long-lived parent
    // does not collect callbacks of short-lived linked tokens.
    std::vector<std::pair<std::weak_ptr<CancellationState>, quint64>> parentRegistrations;

    ~CancellationState() {
        for (auto& [weakParent, id] : parentRegistrations)
            if (auto parent = weakParent.lock())
                parent->callbacks.erase(id);
    }

    quint64 add(std::function<void()> callback) {
        const quint64 id = nextId++;
        callbacks.emplace(id, std::move(callback));
        return id;
    }

    void cancel() {
        if (cancelled)
            return;
        // Set before the callbacks run, so that a nested cancel() returns at once and a callback
        // registered meanwhile runs directly.
        cancelled = true;
        // One at a time: a callback may remove (or add) others while we run.
        while (!callbacks.empty()) {
            auto it = callbacks.begin();
            // Moved out and erased before the call, so that it runs once and no iterator is held
            // while it changes the map.
            auto callback = std::move(it->second);
            callbacks.erase(it);
            callback();
        }
    }
};

} // namespace detail

CancellationToken::CancellationToken() = default;

CancellationToken::CancellationToken(std::shared_ptr<detail::CancellationState> state)
    : m_state(std::move(state)) {}

bool CancellationToken::isCancelled() const {
    return m_state && m_state->cancelled;
}

void CancellationToken::throwIfCancelled() const {
    if (isCancelled())
        throw CancelledError();
}

quint64 CancellationToken::onCancel(std::function<void()> callback) const {
    if (!m_state || !callback)
        return 0;
    if (m_state->cancelled) {
        callback();
        return 0;
    }
    return m_state->add(std::move(callback));
}

void CancellationToken::removeCallback(quint64 id) const {
    if (m_state && id != 0)
        m_state->callbacks.erase(id);
}

CancellationToken CancellationToken::linkedWith(const CancellationToken& other) const {
    // A token without a state can never be cancelled, so the other one alone is enough.
    if (!other.m_state || other.m_state == m_state)
        return *this;
    if (!m_state)
        return other;
    auto linked = std::make_shared<detail::CancellationState>();
    if (isCancelled() || other.isCancelled()) {
        linked->cancelled = true;
        return CancellationToken(linked);
    }
    // A strong reference in the callbacks would let the parents keep the linked state alive, and
    // its destructor could not unregister them.
    std::weak_ptr<detail::CancellationState> weakLinked = linked;
    for (const auto& parent : {m_state, other.m_state}) {
        const quint64 id = parent->add([weakLinked] {
            if (auto state = weakLinked.lock())
                state->cancel();
        });
        linked->parentRegistrations.emplace_back(parent, id);
    }
    return CancellationToken(linked);
}

CancellationSource::CancellationSource() : m_state(std::make_shared<detail::CancellationState>()) {}

CancellationToken CancellationSource::token() const {
    return CancellationToken(m_state);
}

void CancellationSource::cancel() {
    // Keep the state alive while callbacks run, even if one of them drops the last other reference.
    auto state = m_state;
    state->cancel();
}

bool CancellationSource::isCancelled() const {
    return m_state->cancelled;
}

CancelCallbackGuard::CancelCallbackGuard(const CancellationToken& token, std::function<void()> callback)
    : m_token(token), m_id(token.onCancel(std::move(callback))) {}

CancelCallbackGuard::~CancelCallbackGuard() {
    // An id of 0, from a token without a state or a callback run at once, is ignored.
    m_token.removeCallback(m_id);
}

} // namespace KivoKit
