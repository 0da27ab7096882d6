// The device's table of application memory: which addresses are device,
// pinned or managed memory, and on which device.

#include "sim/device/simulated_device.h"

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {

// Keeps a map from base address to allocation behind one lock, memMu. Adding and removing go by
// base address, while lookups accept any address inside a block. Results are copies, so they stay
// valid after the entry is erased. Blocks must not overlap, because a lookup tests just the
// nearest base at or below the address.
void SimulatedDevice::addAllocation(const Allocation& allocation) {
    std::lock_guard lock(impl_->memMu);
    impl_->allocations[key(allocation.base)] = allocation;
}

std::optional<SimulatedDevice::Allocation> SimulatedDevice::removeAllocation(const void* base) {
    std::lock_guard lock(impl_->memMu);
    auto it = impl_->allocations.find(key(base));
    if (it == impl_->allocations.end()) return std::nullopt;
    Allocation removed = it->second;
    impl_->allocations.erase(it);
    return removed;
}

std::optional<SimulatedDevice::Allocation> SimulatedDevice::findAllocation(const void* ptr) const {
    std::lock_guard lock(impl_->memMu);
    // With blocks at 0x1000 and 0x2000, looking up 0x1800 lands on 0x2000 and steps back to
    // 0x1000, whose size then decides.
    auto it = impl_->allocations.upper_bound(key(ptr));
    if (it == impl_->allocations.begin()) return std::nullopt;
    --it;
    const Allocation& a = it->second;
    // A zero-byte allocation still owns its base address.
    if (key(ptr) - key(a.base) < std::max<size_t>(a.bytes, 1)) return a;
    return std::nullopt;
}

size_t SimulatedDevice::allocatedBytes(int device) const {
    std::lock_guard lock(impl_->memMu);
    size_t total = 0;
    for (const auto& [base, a] : impl_->allocations)
        if (a.device == device && (a.kind == CUPTI_ACTIVITY_MEMORY_KIND_DEVICE ||
                                   a.kind == CUPTI_ACTIVITY_MEMORY_KIND_MANAGED))
            total += a.bytes;
    return total;
}

}  // namespace vexol::sim
