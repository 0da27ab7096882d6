#pragma once
// The runtime-call side of the simulated device: what a CUDA runtime and
// driver keep for the program, apart from the device model (sim_timeline.h):
// the contexts and each thread's context stack and device, the kernels
// known by their handles, the loaded modules, the correlation ids of API
// calls and the memory table. Not part of the public API. Guarded by the
// device's mu (sim_device_impl.h) but for the memory table (memMu) and the
// thread state (the calling thread's own).

#include "sim/device/simulated_device.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexol::sim {

struct SimRuntimeSide {
    explicit SimRuntimeSide(uint64_t instance) : instance(instance) {}

    struct Context {
        int device = 0;
        uint32_t uid = 0;       // CUPTI's contextId / contextUid
        // Set once, never cleared; atomic so that a context on a thread's
        // stack can be found without mu (the contexts list itself is fixed
        // at construction).
        std::atomic<bool> created{false};
        int retainCount = 0;
    };

    struct Module {
        uint32_t id = 0;
        std::vector<uint8_t> bytes;
        uint64_t crc = 0;
        CUcontext ctx = nullptr;
    };

    struct ThreadState {
        std::vector<CUcontext> stack;   // current context is the back
        int device = 0;
    };

    uint64_t instance;                  // distinguishes thread-local state of devices

    std::vector<std::unique_ptr<Context>> contexts;  // primary context per device
    std::vector<SimulatedDevice::ContextCreation> contextCreations;  // guarded by mu
    std::unordered_map<const void*, SimKernel> kernels;    // by host function
    // Per kernel two bytes whose addresses are its cudaKernel_t ([0]) and
    // CUfunction ([1]); handles resolve back to the host function.
    std::unordered_map<const void*, std::unique_ptr<uint8_t[]>> kernelTags;
    std::unordered_map<const void*, const void*> kernelByHandle;
    std::map<uintptr_t, std::unique_ptr<Module>> modules;
    uint32_t nextModuleId = 1;
    int64_t nextGridId = 1;
    std::set<std::string, std::less<>> interned;
    std::atomic<uint32_t> nextCorrelation{1};

    // the memory table
    mutable std::mutex memMu;
    std::map<uintptr_t, SimulatedDevice::Allocation> allocations;  // by base address

    // --------------------------------------------------- contexts, threads
    ThreadState& thread();
    Context* findContextLocked(CUcontext ctx) const;
    int currentDevice();
    const char* intern(std::string_view text);

    // ---------------------------------------------------------- kernels
    // Registers (or refreshes) a kernel by its host function; returns the
    // interned symbol. Caller holds mu.
    const char* registerKernelLocked(const SimKernel& kernel);
    // The host function key a host function, cudaKernel_t or CUfunction
    // names (null if none); *isFunction tells a CUfunction. Caller holds mu.
    const void* resolveKernelLocked(const void* handle, int* which) const;
    const uint8_t* kernelTagsLocked(const void* hostKey);
};

}  // namespace vexol::sim
