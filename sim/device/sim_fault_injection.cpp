// Fault injection: statuses injected into operations and the call log
// (calls held open: sim_held_calls.cpp).

#include "sim/device/simulated_device.h"

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {

// ============================================= status injection, call log

std::optional<int> SimFaultInjection::takeInjectionLocked(std::string_view op) {
    auto it = injections.find(op);
    if (it == injections.end()) return std::nullopt;
    auto& inj = it->second;
    if (!inj.next.empty()) {
        const int status = inj.next.front().first;
        if (--inj.next.front().second <= 0) inj.next.pop_front();
        return status;
    }
    return inj.sticky;
}

std::optional<int> SimFaultInjection::enter(const char* op) { return enter(op, {}); }

std::optional<int> SimFaultInjection::enter(const char* op, std::string_view qualified) {
    if (anyHeld.load(std::memory_order_acquire)) passLibraryLock(op);
    std::lock_guard lock(logMu);
    if (callLog.size() < maxCallLog) callLog.push_back(op);
    // Operation names are literals: their address finds the counter without
    // hashing the text (counter nodes never move), first in a small
    // direct-mapped cache, then in the map behind it.
    auto& cached = counterCache[(reinterpret_cast<uintptr_t>(op) >> 3) % counterCache.size()];
    if (cached.first != op) {
        size_t*& counter = countersByName[op];
        if (counter == nullptr) counter = &callCounts.try_emplace(op, 0).first->second;
        cached = {op, counter};
    }
    ++*cached.second;
    // Nothing injected (the usual case): no look-up by name at all.
    if (injections.empty()) return std::nullopt;
    if (!qualified.empty()) {
        if (auto s = takeInjectionLocked(qualified)) return s;
    }
    return takeInjectionLocked(op);
}

void SimulatedDevice::setStatus(std::string_view op, int status) {
    std::lock_guard lock(impl_->logMu);
    impl_->injections[std::string(op)].sticky = status;
    impl_->anyInjection.store(true, std::memory_order_release);
}

void SimulatedDevice::failNext(std::string_view op, int status, int times) {
    if (times <= 0) return;
    std::lock_guard lock(impl_->logMu);
    impl_->injections[std::string(op)].next.emplace_back(status, times);
    impl_->anyInjection.store(true, std::memory_order_release);
}

void SimulatedDevice::clearStatus(std::string_view op) {
    std::lock_guard lock(impl_->logMu);
    auto it = impl_->injections.find(op);
    if (it != impl_->injections.end()) impl_->injections.erase(it);
}

void SimulatedDevice::clearAllStatuses() {
    std::lock_guard lock(impl_->logMu);
    impl_->injections.clear();
}

std::vector<std::string> SimulatedDevice::calls() const {
    std::lock_guard lock(impl_->logMu);
    return {impl_->callLog.begin(), impl_->callLog.end()};
}

size_t SimulatedDevice::callCount(std::string_view op) const {
    std::lock_guard lock(impl_->logMu);
    auto it = impl_->callCounts.find(op);
    return it == impl_->callCounts.end() ? 0 : it->second;
}

void SimulatedDevice::clearCalls() {
    std::lock_guard lock(impl_->logMu);
    impl_->callLog.clear();
    impl_->callCounts.clear();
    impl_->countersByName.clear();
    impl_->counterCache.fill({nullptr, nullptr});
}

}  // namespace vexol::sim
