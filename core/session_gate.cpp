#include "core/session_gate.h"

#include <thread>

namespace vexol {

void SessionGate::leave() {
    const uint64_t before = state_.fetch_sub(kOneHolder, std::memory_order_acq_rel);
    // The last one out of a closed gate wakes the closer.
    if (before == kOneHolder) state_.notify_all();
}

void SessionGate::close() {
    state_.fetch_and(~kOpen, std::memory_order_acq_rel);
    for (uint64_t s = state_.load(std::memory_order_acquire); (s >> 1) != 0;
         s = state_.load(std::memory_order_acquire)) {
        state_.wait(s, std::memory_order_acquire);
    }
}

bool SessionGate::closeUntil(std::chrono::steady_clock::time_point deadline) {
    state_.fetch_and(~kOpen, std::memory_order_acq_rel);
    // No timed wait on atomics: poll, politely.
    auto nap = std::chrono::microseconds(50);
    while (holders() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(nap);
        if (nap < std::chrono::milliseconds(5)) nap *= 2;
    }
    return true;
}

}  // namespace vexol
