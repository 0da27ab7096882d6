#include "sim/stack/cudart/memory_pools.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim::cudart;

namespace {

struct Pool {
    int device = 0;
    bool isDefault = false;
    int followEventDependencies = 1;
    int allowOpportunistic = 1;
    int allowInternalDependencies = 1;
    unsigned long long releaseThreshold = 0;
    unsigned long long used = 0;
    unsigned long long usedHigh = 0;
    std::map<int, cudaMemAccessFlags> access;  // peer devices' access (its own: read-write)
};

struct Pools {
    std::mutex mu;
    std::map<cudaMemPool_t, std::unique_ptr<Pool>> live;
    std::map<int, cudaMemPool_t> defaults;  // by device
    std::map<int, cudaMemPool_t> current;   // by device, when set
    std::map<const void*, std::pair<cudaMemPool_t, size_t>> allocations;
};
Pools& pools() {
    static Pools* const p = new Pools;  // used until the process ends
    return *p;
}

cudaMemPool_t handleOf(Pool* p) { return reinterpret_cast<cudaMemPool_t>(p); }

cudaMemPool_t defaultPoolLocked(Pools& ps, int device) {
    auto it = ps.defaults.find(device);
    if (it != ps.defaults.end()) return it->second;
    auto p = std::make_unique<Pool>();
    p->device = device;
    p->isDefault = true;
    const cudaMemPool_t h = handleOf(p.get());
    ps.live.emplace(h, std::move(p));
    ps.defaults[device] = h;
    return h;
}

Pool* findLocked(Pools& ps, cudaMemPool_t pool) {
    auto it = ps.live.find(pool);
    return it == ps.live.end() ? nullptr : it->second.get();
}

bool validDevice(int device) { return device >= 0 && device < deviceCount(); }

// The runtime call `name` around `body`, which runs with the pools locked.
template <typename Params, typename Body>
cudaError_t poolCall(const char* name, CUpti_CallbackId cbid, const Params& params, Body&& body) {
    return api([&] {
        return device().runtimeCall(name, cbid, &params, [&]() -> cudaError_t {
            Pools& ps = pools();
            std::lock_guard lock(ps.mu);
            return body(ps);
        });
    });
}

}  // namespace

namespace vexol::sim::cudart {

cudaMemPool_t currentPool(int device) {
    Pools& ps = pools();
    std::lock_guard lock(ps.mu);
    auto it = ps.current.find(device);
    return it != ps.current.end() ? it->second : defaultPoolLocked(ps, device);
}

bool isPool(cudaMemPool_t pool) {
    Pools& ps = pools();
    std::lock_guard lock(ps.mu);
    return findLocked(ps, pool) != nullptr;
}

int poolDevice(cudaMemPool_t pool) {
    Pools& ps = pools();
    std::lock_guard lock(ps.mu);
    Pool* p = findLocked(ps, pool);
    return p ? p->device : -1;
}

void poolAllocated(cudaMemPool_t pool, const void* ptr, size_t bytes) {
    Pools& ps = pools();
    std::lock_guard lock(ps.mu);
    Pool* p = findLocked(ps, pool);
    if (p == nullptr || ptr == nullptr) return;
    p->used += bytes;
    p->usedHigh = std::max(p->usedHigh, p->used);
    ps.allocations[ptr] = {pool, bytes};
}

void poolFreed(const void* ptr) {
    Pools& ps = pools();
    std::lock_guard lock(ps.mu);
    auto it = ps.allocations.find(ptr);
    if (it == ps.allocations.end()) return;
    if (Pool* p = findLocked(ps, it->second.first)) p->used -= it->second.second;
    ps.allocations.erase(it);
}

}  // namespace vexol::sim::cudart

extern "C" {

cudaError_t cudaDeviceGetDefaultMemPool(cudaMemPool_t* memPool, int device) {
    cudaDeviceGetDefaultMemPool_v11020_params params{memPool, device};
    return poolCall("cudaDeviceGetDefaultMemPool", CUPTI_RUNTIME_TRACE_CBID_cudaDeviceGetDefaultMemPool_v11020,
                    params, [&](Pools& ps) {
                        if (memPool == nullptr) return cudaErrorInvalidValue;
                        if (!validDevice(device)) return cudaErrorInvalidDevice;
                        *memPool = defaultPoolLocked(ps, device);
                        return cudaSuccess;
                    });
}

cudaError_t cudaDeviceGetMemPool(cudaMemPool_t* memPool, int device) {
    cudaDeviceGetMemPool_v11020_params params{memPool, device};
    return poolCall("cudaDeviceGetMemPool", CUPTI_RUNTIME_TRACE_CBID_cudaDeviceGetMemPool_v11020, params,
                    [&](Pools& ps) {
                        if (memPool == nullptr) return cudaErrorInvalidValue;
                        if (!validDevice(device)) return cudaErrorInvalidDevice;
                        auto it = ps.current.find(device);
                        *memPool = it != ps.current.end() ? it->second : defaultPoolLocked(ps, device);
                        return cudaSuccess;
                    });
}

cudaError_t cudaDeviceSetMemPool(int device, cudaMemPool_t memPool) {
    cudaDeviceSetMemPool_v11020_params params{device, memPool};
    return poolCall("cudaDeviceSetMemPool", CUPTI_RUNTIME_TRACE_CBID_cudaDeviceSetMemPool_v11020, params,
                    [&](Pools& ps) {
                        if (!validDevice(device)) return cudaErrorInvalidDevice;
                        Pool* p = findLocked(ps, memPool);
                        // "The memory pool must be local to the specified device."
                        if (p == nullptr || p->device != device) return cudaErrorInvalidValue;
                        ps.current[device] = memPool;
                        return cudaSuccess;
                    });
}

cudaError_t cudaMemPoolCreate(cudaMemPool_t* memPool, const cudaMemPoolProps* poolProps) {
    cudaMemPoolCreate_v11020_params params{memPool, poolProps};
    return poolCall("cudaMemPoolCreate", CUPTI_RUNTIME_TRACE_CBID_cudaMemPoolCreate_v11020, params,
                    [&](Pools& ps) {
                        if (memPool == nullptr || poolProps == nullptr) return cudaErrorInvalidValue;
                        const cudaMemPoolProps& props = *poolProps;
                        if (props.allocType != cudaMemAllocationTypePinned) return cudaErrorInvalidValue;
                        if (props.location.type != cudaMemLocationTypeDevice) return cudaErrorNotSupported;
                        if (!validDevice(props.location.id)) return cudaErrorInvalidDevice;
                        auto p = std::make_unique<Pool>();
                        p->device = props.location.id;
                        *memPool = handleOf(p.get());
                        ps.live.emplace(*memPool, std::move(p));
                        return cudaSuccess;
                    });
}

// Destroying a device's current pool makes its default pool current again;
// the default pools themselves cannot be destroyed.
cudaError_t cudaMemPoolDestroy(cudaMemPool_t memPool) {
    cudaMemPoolDestroy_v11020_params params{memPool};
    return poolCall("cudaMemPoolDestroy", CUPTI_RUNTIME_TRACE_CBID_cudaMemPoolDestroy_v11020, params,
                    [&](Pools& ps) {
                        Pool* p = findLocked(ps, memPool);
                        if (p == nullptr || p->isDefault) return cudaErrorInvalidValue;
                        auto cur = ps.current.find(p->device);
                        if (cur != ps.current.end() && cur->second == memPool) ps.current.erase(cur);
                        ps.live.erase(memPool);
                        return cudaSuccess;
                    });
}

cudaError_t cudaMemPoolTrimTo(cudaMemPool_t memPool, size_t minBytesToKeep) {
    cudaMemPoolTrimTo_v11020_params params{memPool, minBytesToKeep};
    return poolCall("cudaMemPoolTrimTo", CUPTI_RUNTIME_TRACE_CBID_cudaMemPoolTrimTo_v11020, params,
                    [&](Pools& ps) { return findLocked(ps, memPool) ? cudaSuccess : cudaErrorInvalidValue; });
}

cudaError_t cudaMemPoolSetAttribute(cudaMemPool_t memPool, cudaMemPoolAttr attr, void* value) {
    cudaMemPoolSetAttribute_v11020_params params{memPool, attr, value};
    return poolCall("cudaMemPoolSetAttribute", CUPTI_RUNTIME_TRACE_CBID_cudaMemPoolSetAttribute_v11020, params,
                    [&](Pools& ps) {
                        Pool* p = findLocked(ps, memPool);
                        if (p == nullptr || value == nullptr) return cudaErrorInvalidValue;
                        const int flag = *static_cast<const int*>(value);
                        const auto u64 = *static_cast<const unsigned long long*>(value);
                        switch (attr) {
                            case cudaMemPoolReuseFollowEventDependencies: p->followEventDependencies = flag != 0; break;
                            case cudaMemPoolReuseAllowOpportunistic: p->allowOpportunistic = flag != 0; break;
                            case cudaMemPoolReuseAllowInternalDependencies:
                                p->allowInternalDependencies = flag != 0;
                                break;
                            case cudaMemPoolAttrReleaseThreshold: p->releaseThreshold = u64; break;
                            // High marks can only be reset to zero.
                            case cudaMemPoolAttrReservedMemHigh:
                            case cudaMemPoolAttrUsedMemHigh:
                                if (u64 != 0) return cudaErrorInvalidValue;
                                p->usedHigh = p->used;
                                break;
                            default: return cudaErrorInvalidValue;  // read-only, or not an attribute
                        }
                        return cudaSuccess;
                    });
}

cudaError_t cudaMemPoolGetAttribute(cudaMemPool_t memPool, cudaMemPoolAttr attr, void* value) {
    cudaMemPoolGetAttribute_v11020_params params{memPool, attr, value};
    return poolCall("cudaMemPoolGetAttribute", CUPTI_RUNTIME_TRACE_CBID_cudaMemPoolGetAttribute_v11020, params,
                    [&](Pools& ps) {
                        Pool* p = findLocked(ps, memPool);
                        if (p == nullptr || value == nullptr) return cudaErrorInvalidValue;
                        auto* flag = static_cast<int*>(value);
                        auto* u64 = static_cast<unsigned long long*>(value);
                        switch (attr) {
                            case cudaMemPoolReuseFollowEventDependencies: *flag = p->followEventDependencies; break;
                            case cudaMemPoolReuseAllowOpportunistic: *flag = p->allowOpportunistic; break;
                            case cudaMemPoolReuseAllowInternalDependencies: *flag = p->allowInternalDependencies; break;
                            case cudaMemPoolAttrReleaseThreshold: *u64 = p->releaseThreshold; break;
                            case cudaMemPoolAttrReservedMemCurrent:
                            case cudaMemPoolAttrUsedMemCurrent: *u64 = p->used; break;
                            case cudaMemPoolAttrReservedMemHigh:
                            case cudaMemPoolAttrUsedMemHigh: *u64 = p->usedHigh; break;
                            default: return cudaErrorInvalidValue;
                        }
                        return cudaSuccess;
                    });
}

cudaError_t cudaMemPoolSetAccess(cudaMemPool_t memPool, const cudaMemAccessDesc* descList, size_t count) {
    cudaMemPoolSetAccess_v11020_params params{memPool, descList, count};
    return poolCall("cudaMemPoolSetAccess", CUPTI_RUNTIME_TRACE_CBID_cudaMemPoolSetAccess_v11020, params,
                    [&](Pools& ps) {
                        Pool* p = findLocked(ps, memPool);
                        if (p == nullptr || (count > 0 && descList == nullptr)) return cudaErrorInvalidValue;
                        for (size_t i = 0; i < count; ++i) {
                            const cudaMemAccessDesc& d = descList[i];
                            if (d.location.type != cudaMemLocationTypeDevice) return cudaErrorInvalidValue;
                            if (!validDevice(d.location.id)) return cudaErrorInvalidDevice;
                            if (d.flags != cudaMemAccessFlagsProtNone && d.flags != cudaMemAccessFlagsProtReadWrite)
                                return cudaErrorInvalidValue;  // read-only access is not supported for pools
                        }
                        for (size_t i = 0; i < count; ++i) p->access[descList[i].location.id] = descList[i].flags;
                        return cudaSuccess;
                    });
}

cudaError_t cudaMemPoolGetAccess(cudaMemAccessFlags* flags, cudaMemPool_t memPool, cudaMemLocation* location) {
    cudaMemPoolGetAccess_v11020_params params{flags, memPool, location};
    return poolCall("cudaMemPoolGetAccess", CUPTI_RUNTIME_TRACE_CBID_cudaMemPoolGetAccess_v11020, params,
                    [&](Pools& ps) {
                        Pool* p = findLocked(ps, memPool);
                        if (p == nullptr || flags == nullptr || location == nullptr) return cudaErrorInvalidValue;
                        if (location->type != cudaMemLocationTypeDevice) return cudaErrorInvalidValue;
                        if (!validDevice(location->id)) return cudaErrorInvalidDevice;
                        if (location->id == p->device) {
                            *flags = cudaMemAccessFlagsProtReadWrite;
                        } else {
                            auto it = p->access.find(location->id);
                            *flags = it != p->access.end() ? it->second : cudaMemAccessFlagsProtNone;
                        }
                        return cudaSuccess;
                    });
}

}  // extern "C"
