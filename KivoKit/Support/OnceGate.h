#pragma once

#include <atomic>

namespace KivoKit {

// Lets exactly one of several racers through: the first claim() returns true, every later one false. Safe
// to claim from any thread.
class OnceGate {
public:
    bool claim() { return !m_claimed.exchange(true, std::memory_order_acq_rel); }
    bool isClaimed() const { return m_claimed.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_claimed{false};
};

} // namespace KivoKit
