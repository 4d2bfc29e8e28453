#pragma once

#include <utility>

namespace KivoKit {

// Runs `body` when the scope ends, however it ends (return, exception, or a coroutine destroyed while
// suspended). Use: `ScopeExit cleanup{[&] { ... }};`
template <typename F> class ScopeExit {
public:
    explicit ScopeExit(F body) : m_body(std::move(body)) {}
    ~ScopeExit() { m_body(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F m_body;
};

template <typename F> ScopeExit(F) -> ScopeExit<F>;

} // namespace KivoKit
