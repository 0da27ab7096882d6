#include "backends/nvidia/cupti_utils.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "backends/nvidia/platform/gpu_platform.h"
#include "core/debug_logger.h"

namespace vexol {

namespace {

constexpr const char* kSourcePath = "backends/nvidia/cupti_utils";
constexpr int32_t kChipNameErrorLine = 146;

// Device ordinals below this are also published in a lock-free table: the
// launch path and the activity path read a device's limits on every kernel,
// and after the first query they never change.
constexpr int32_t kFastDevices = 64;

// What one device query yields: the limits, and the figures of the toolkit's
// occupancy calculator (known: the query answered).
struct DeviceLimits {
    SmProps sm;
    bool known = false;
    cudaOccDeviceProp occ;
};

struct SmPropsCache {
    std::mutex mutex;
    std::unordered_map<int, DeviceLimits> entries;
    std::atomic<bool> published[kFastDevices] = {};  // set once fast[d] is written
    DeviceLimits fast[kFastDevices];
};

SmPropsCache& smPropsCache() {
    // Leaked on purpose: kernel records may still be converted on CUPTI's
    // thread while static destructors run at exit.
    static SmPropsCache* const cache = new SmPropsCache();
    return *cache;
}

int32_t positiveOr(int64_t value, int32_t fallback) {
    return value > 0 && value <= INT32_MAX ? static_cast<int32_t>(value) : fallback;
}

DeviceLimits queryDeviceLimitsLocked(int32_t device) {
    DeviceLimits limits;
    SmProps& props = limits.sm;  // defaults
    cudaDeviceProp prop{};
    if (platform::gpu().getDeviceProperties(&prop, device) != cudaSuccess) return limits;
    limits.known = true;
    limits.occ = cudaOccDeviceProp(prop);
    // A device (or a driver shim) reporting zero or negative limits would
    // otherwise poison every later occupancy division for that device.
    props.max_threads_per_sm = positiveOr(prop.maxThreadsPerMultiProcessor, props.max_threads_per_sm);
    props.warp_size = positiveOr(prop.warpSize, props.warp_size);
    props.regs_per_sm = positiveOr(prop.regsPerMultiprocessor, props.regs_per_sm);
    // Only the low 32 bits of the byte count are kept.
    props.shared_mem_per_sm = positiveOr(
        static_cast<int32_t>(static_cast<uint32_t>(prop.sharedMemPerMultiprocessor)),
        props.shared_mem_per_sm);
    props.max_blocks_per_sm = positiveOr(prop.maxBlocksPerMultiProcessor, props.max_blocks_per_sm);
    return limits;
}

}  // namespace

namespace {

DeviceLimits deviceLimits(int32_t device) {
    SmPropsCache& cache = smPropsCache();
    const bool fast = device >= 0 && device < kFastDevices;
    if (fast && cache.published[device].load(std::memory_order_acquire)) return cache.fast[device];
    // The query runs under the lock so one device is never queried twice.
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.entries.find(device);
    if (it == cache.entries.end()) {
        it = cache.entries.emplace(device, queryDeviceLimitsLocked(device)).first;
        if (fast) {
            cache.fast[device] = it->second;
            cache.published[device].store(true, std::memory_order_release);
        }
    }
    return it->second;
}

}  // namespace

SmProps GetSMProps(int32_t device) { return deviceLimits(device).sm; }

bool GetOccupancyDeviceProps(int32_t device, cudaOccDeviceProp* out) {
    const DeviceLimits limits = deviceLimits(device);
    if (!limits.known) return false;
    *out = limits.occ;
    return true;
}

int32_t GetMaxThreadsPerSM(int32_t device) { return GetSMProps(device).max_threads_per_sm; }

bool IsContextValid(CUcontext ctx) {
    if (ctx == nullptr) return false;
    CUcontext current = nullptr;
    if (platform::gpu().ctxGetCurrent(&current) != CUDA_SUCCESS) return false;
    return current == ctx;
}

const char* getChipName(uint32_t device) {
    CUpti_Device_GetChipName_Params params{};
    params.structSize = CUpti_Device_GetChipName_Params_STRUCT_SIZE;
    params.deviceIndex = device;
    CUptiResult result = platform::gpu().deviceGetChipName(&params);
    if (LogCuptiErrorIfFailedImpl("CUPTI", "cuptiDeviceGetChipName", result, kSourcePath,
                                  kChipNameErrorLine)) {
        return "";
    }
    return params.pChipName != nullptr ? params.pChipName : "";
}

bool LogCuptiErrorIfFailedImpl(const char* scope, const char* call, CUptiResult result,
                               const char* file, int32_t line) {
    if (result == CUPTI_SUCCESS) return false;
    if (!DebugLogger::isEnabled()) return true;
    const char* text = nullptr;
    if (platform::gpu().getResultString(result, &text) != CUPTI_SUCCESS || text == nullptr) {
        text = "unknown";
    }
    DebugLogger::error("[VEXOL-ERROR] ", file != nullptr ? file : "unknown", ":", line, ": [",
                       scope != nullptr ? scope : "CUPTI", "] ",
                       call != nullptr ? call : "operation", " failed: ", text, " (",
                       static_cast<int>(result), ")");
    return true;
}

void LockSMPropsCacheForFork() { smPropsCache().mutex.lock(); }

void UnlockSMPropsCacheAfterFork() { smPropsCache().mutex.unlock(); }

namespace detail {
void ResetSMPropsCacheForTesting() {
    SmPropsCache& cache = smPropsCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.entries.clear();
    for (auto& published : cache.published) published.store(false, std::memory_order_release);
}
}  // namespace detail

}  // namespace vexol
