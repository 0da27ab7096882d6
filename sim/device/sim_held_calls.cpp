// Calls held open on request: the device's stand-in for the lock a real
// library keeps while one of its calls runs.

#include <thread>

#include "sim/device/simulated_device.h"

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {

void SimulatedDevice::holdCalls(std::string_view op, std::chrono::nanoseconds hold) {
    std::lock_guard lock(impl_->heldMu);
    if (hold.count() > 0) {
        impl_->heldCalls.insert_or_assign(std::string(op), hold);
    } else if (auto it = impl_->heldCalls.find(op); it != impl_->heldCalls.end()) {
        impl_->heldCalls.erase(it);
    }
    // Once set it stays set: every call keeps passing the lock, like a real
    // library's calls, even when nothing is held any more.
    if (!impl_->heldCalls.empty()) impl_->anyHeld.store(true, std::memory_order_release);
}

void SimFaultInjection::passLibraryLock(std::string_view op) {
    std::chrono::nanoseconds hold{0};
    {
        std::lock_guard lock(heldMu);
        if (auto it = heldCalls.find(op); it != heldCalls.end()) hold = it->second;
    }
    std::lock_guard lock(libraryMu);
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
}

}  // namespace vexol::sim
