// Contexts. The simulated device has one context per device, its primary
// context: cuCtxCreate retains and pushes it (a program that creates a
// context gets the primary one, with its own retain), cuCtxDestroy pops and
// releases it.

#include <map>
#include <mutex>

#include "sim/stack/cuda/driver_api.h"

using namespace vexol::sim;
using namespace vexol::sim::driver;

namespace {

// Serves the driver's context calls on top of the simulated device, where a context handle stands
// for one device's primary context. Creation, attach and retain lead to one helper that asks the
// device for a retain and then counts it, while destroy, detach and release lead to its
// counterpart. The counts and the creation flags sit in one mutex-guarded record per process,
// which the state and flags queries read back. Calls that need a context look at the calling
// thread's current one, so a context must be created, set or pushed first. Limits, cache and
// shared-memory settings are answered with constants, and their setters only check the argument.
struct Retains {
    // Guards both maps. It is not recursive, so a helper that locks it, such as retain, must have
    // returned before its caller locks it again. It is held around map accesses only, not across
    // calls into the device.
    std::mutex mu;
    std::map<int, int> byDevice;  // primary-context retains per device
    // The flags last given for each device, by a cuCtxCreate variant or by
    // cuDevicePrimaryCtxSetFlags. A device with no entry reads as 0.
    std::map<int, unsigned> flags;
};
// The local static is initialised once even when threads race on the first call, and the object is
// never deleted, so the reference outlives static destruction.
Retains& retains() {
    static Retains* const r = new Retains;  // used from atexit handlers
    return *r;
}

// Tested before the flags map is indexed by a caller's ordinal, since operator[] would otherwise
// add an entry for a device that does not exist.
bool validDevice(CUdevice dev) { return runtime().properties(dev) != nullptr; }

// Maps a handle back to its ordinal by comparing it with each device's primary context. The result
// is -1 when none matches, and callers turn that into CUDA_ERROR_INVALID_CONTEXT.
int deviceOf(CUcontext ctx) {
    for (int d = 0; d < runtime().deviceCount(); ++d)
        if (device().primaryContext(d) == ctx) return d;
    return -1;
}

// The device decides first and the count follows, so a refused retain leaves byDevice as it was.
CUresult retain(CUcontext* ctx, CUdevice dev) {
    const CUresult r = device().devicePrimaryCtxRetain(ctx, dev);
    if (r == CUDA_SUCCESS) {
        std::lock_guard lock(retains().mu);
        ++retains().byDevice[dev];
    }
    return r;
}

CUresult release(CUdevice dev) {
    {
        // The inner scope drops the lock before the device is called.
        std::lock_guard lock(retains().mu);
        int& n = retains().byDevice[dev];
        // Stops at 0 for a release without a counted retain. A count of -1 would swallow the next
        // retain: -1 + 1 gives 0, and cuDevicePrimaryCtxGetState would see no retain held.
        if (n > 0) --n;
    }
    return device().devicePrimaryCtxRelease(dev);
}

// Shared by the cuCtxCreate versions. Both arguments are checked before the retain, so a bad call
// changes nothing, and *pctx is written only once the context has been pushed.
CUresult createContext(CUcontext* pctx, unsigned flags, CUdevice dev) {
    if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (!validDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
    CUcontext ctx = nullptr;
    if (CUresult r = retain(&ctx, dev); r != CUDA_SUCCESS) return r;
    {
        std::lock_guard lock(retains().mu);
        // Flags belong to the device, not to one creation. If a program creates with flags 4 and
        // then again with 0 on the same device, cuCtxGetFlags answers 0 for both, because both are
        // the same context.
        retains().flags[dev] = flags;
    }
    if (CUresult r = device().ctxPushCurrent(ctx); r != CUDA_SUCCESS) return r;
    *pctx = ctx;
    return CUDA_SUCCESS;
}

// Pops the context if current and drops the creator's retain.
CUresult destroyContext(CUcontext ctx) {
    // The handle is resolved before the thread's stack is touched, so an unknown one fails without
    // popping anything.
    const int dev = deviceOf(ctx);
    if (dev < 0) return CUDA_ERROR_INVALID_CONTEXT;
    // Popping unconditionally would take away some other context that the caller has current.
    if (currentContext() == ctx) {
        CUcontext popped = nullptr;
        (void)device().ctxPopCurrent(&popped);
    }
    return release(dev);
}

}  // namespace

VEXOL_DRIVER_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice dev) {
    // Uses guarded rather than call, so this layer checks initialisation and stops exceptions but
    // reports no driver callback itself.
    return guarded([&] { return retain(ctx, dev); });
}

VEXOL_DRIVER_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
    return guarded([&] { return release(dev); });
}

VEXOL_DRIVER_EXPORT CUresult cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int* flags, int* active) {
    cuDevicePrimaryCtxGetState_params params{dev, flags, active};
    return call("cuDevicePrimaryCtxGetState", CUPTI_DRIVER_TRACE_CBID_cuDevicePrimaryCtxGetState,
                &params, [&] {
                    if (flags == nullptr || active == nullptr) return CUDA_ERROR_INVALID_VALUE;
                    if (!validDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
                    // Active once made: by a retain, or by the runtime.
                    bool made = false;
                    // The creation records also cover a context the runtime made without going
                    // through retain here, for which byDevice holds 0. They are walked before the
                    // lock is taken.
                    for (const auto& c : device().contextCreations()) made = made || c.device == dev;
                    // One lock covers both reads, so the count and the flags come from the same
                    // moment. With two retains and one release the count is 1 and the context
                    // still reads as active.
                    std::lock_guard lock(retains().mu);
                    *active = made || retains().byDevice[dev] > 0 ? 1 : 0;
                    *flags = retains().flags[dev];
                    return CUDA_SUCCESS;
                });
}

VEXOL_DRIVER_EXPORT CUresult cuDevicePrimaryCtxSetFlags_v2(CUdevice dev, unsigned int flags) {
    cuDevicePrimaryCtxSetFlags_v2_params params{dev, flags};
    return call("cuDevicePrimaryCtxSetFlags_v2", CUPTI_DRIVER_TRACE_CBID_cuDevicePrimaryCtxSetFlags_v2,
                &params, [&] {
                    if (!validDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
                    std::lock_guard lock(retains().mu);
                    // Replaces the whole value rather than adding bits to it, and needs no retain
                    // or current context.
                    retains().flags[dev] = flags;
                    return CUDA_SUCCESS;
                });
}

VEXOL_DRIVER_EXPORT CUresult cuDevicePrimaryCtxReset_v2(CUdevice dev) {
    cuDevicePrimaryCtxReset_v2_params params{dev};
    return call("cuDevicePrimaryCtxReset_v2", CUPTI_DRIVER_TRACE_CBID_cuDevicePrimaryCtxReset_v2,
                &params, [&] {
                    if (!validDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
                    return toDriver(device().deviceSynchronize());
                });
}

VEXOL_DRIVER_EXPORT CUresult cuCtxCreate_v2(CUcontext* pctx, unsigned int flags, CUdevice dev) {
    cuCtxCreate_v2_params params{pctx, flags, dev};
    return call("cuCtxCreate_v2", CUPTI_DRIVER_TRACE_CBID_cuCtxCreate_v2, &params,
                [&] { return createContext(pctx, flags, dev); });
}

VEXOL_DRIVER_EXPORT CUresult cuCtxCreate_v3(CUcontext* pctx, CUexecAffinityParam* paramsArray,
                                            int numParams, unsigned int flags, CUdevice dev) {
    cuCtxCreate_v3_params params{pctx, paramsArray, numParams, flags, dev};
    // The affinity parameters appear only in the reported parameter block; creation itself takes
    // just the flags and the device.
    return call("cuCtxCreate_v3", CUPTI_DRIVER_TRACE_CBID_cuCtxCreate_v3, &params,
                [&] { return createContext(pctx, flags, dev); });
}

VEXOL_DRIVER_EXPORT CUresult cuCtxCreate_v4(CUcontext* pctx, CUctxCreateParams* ctxParams,
                                            unsigned int flags, CUdevice dev) {
    cuCtxCreate_v4_params params{pctx, ctxParams, flags, dev};
    return call("cuCtxCreate_v4", CUPTI_DRIVER_TRACE_CBID_cuCtxCreate_v4, &params,
                [&] { return createContext(pctx, flags, dev); });
}

VEXOL_DRIVER_EXPORT CUresult cuCtxDestroy_v2(CUcontext ctx) {
    cuCtxDestroy_v2_params params{ctx};
    return call("cuCtxDestroy_v2", CUPTI_DRIVER_TRACE_CBID_cuCtxDestroy_v2, &params,
                [&] { return destroyContext(ctx); });
}

// The context API before CUDA 4: a detach is a destroy, an attach a retain.
VEXOL_DRIVER_EXPORT CUresult cuCtxDetach(CUcontext ctx) {
    cuCtxDetach_params params{ctx};
    return call("cuCtxDetach", CUPTI_DRIVER_TRACE_CBID_cuCtxDetach, &params,
                [&] { return destroyContext(ctx); });
}

VEXOL_DRIVER_EXPORT CUresult cuCtxAttach(CUcontext* pctx, unsigned int flags) {
    cuCtxAttach_params params{pctx, flags};
    return call("cuCtxAttach", CUPTI_DRIVER_TRACE_CBID_cuCtxAttach, &params, [&] {
        // The flags argument must be 0. It is not stored, so attaching leaves the device's flags
        // alone.
        if (pctx == nullptr || flags != 0) return CUDA_ERROR_INVALID_VALUE;
        CUdevice dev = 0;
        // Attaching works on the calling thread's current context and fails with
        // CUDA_ERROR_INVALID_CONTEXT when there is none. It adds a retain but pushes nothing.
        if (CUresult r = currentDevice(&dev); r != CUDA_SUCCESS) return r;
        return retain(pctx, dev);
    });
}

VEXOL_DRIVER_EXPORT CUresult cuCtxGetCurrent(CUcontext* ctx) {
    return guarded([&] { return device().ctxGetCurrent(ctx); });
}
VEXOL_DRIVER_EXPORT CUresult cuCtxSetCurrent(CUcontext ctx) {
    return guarded([&] { return device().ctxSetCurrent(ctx); });
}
VEXOL_DRIVER_EXPORT CUresult cuCtxPushCurrent_v2(CUcontext ctx) {
    return guarded([&] { return device().ctxPushCurrent(ctx); });
}
VEXOL_DRIVER_EXPORT CUresult cuCtxPopCurrent_v2(CUcontext* ctx) {
    return guarded([&] { return device().ctxPopCurrent(ctx); });
}
VEXOL_DRIVER_EXPORT CUresult cuCtxGetDevice(CUdevice* dev) {
    return guarded([&] { return device().ctxGetDevice(dev); });
}

// CUDA 13's form: the device of `ctx`, or of the current context when null.
VEXOL_DRIVER_EXPORT CUresult cuCtxGetDevice_v2(CUdevice* dev, CUcontext ctx) {
    cuCtxGetDevice_v2_params params{dev, ctx};
    return call("cuCtxGetDevice_v2", CUPTI_DRIVER_TRACE_CBID_cuCtxGetDevice_v2, &params, [&] {
        if (dev == nullptr) return CUDA_ERROR_INVALID_VALUE;
        // currentDevice itself reports CUDA_ERROR_INVALID_CONTEXT when the thread has no current
        // context.
        if (ctx == nullptr) return currentDevice(dev);
        const int d = deviceOf(ctx);
        if (d < 0) return CUDA_ERROR_INVALID_CONTEXT;
        *dev = d;
        return CUDA_SUCCESS;
    });
}

namespace {

CUresult synchronize() {
    if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
    const CUresult r = toDriver(device().deviceSynchronize());
    // Runs even if the device synchronisation failed. The result was saved before it, so the
    // caller still gets the device's error.
    device().waitHostWork();
    return r;
}

}  // namespace

VEXOL_DRIVER_EXPORT CUresult cuCtxSynchronize() {
    return call("cuCtxSynchronize", CUPTI_DRIVER_TRACE_CBID_cuCtxSynchronize, nullptr, synchronize);
}

VEXOL_DRIVER_EXPORT CUresult cuCtxSynchronize_v2(CUcontext ctx) {
    cuCtxSynchronize_v2_params params{ctx};
    return call("cuCtxSynchronize_v2", CUPTI_DRIVER_TRACE_CBID_cuCtxSynchronize_v2, &params, synchronize);
}

VEXOL_DRIVER_EXPORT CUresult cuCtxGetApiVersion(CUcontext ctx, unsigned int* version) {
    cuCtxGetApiVersion_params params{ctx, version};
    return call("cuCtxGetApiVersion", CUPTI_DRIVER_TRACE_CBID_cuCtxGetApiVersion, &params, [&] {
        if (version == nullptr) return CUDA_ERROR_INVALID_VALUE;
        // A null ctx means the current context, so it is an error only when the thread has none.
        if (ctx == nullptr && currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
        *version = 3020;  // the context API version of every context since CUDA 3.2
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuCtxGetFlags(unsigned int* flags) {
    cuCtxGetFlags_params params{flags};
    return call("cuCtxGetFlags", CUPTI_DRIVER_TRACE_CBID_cuCtxGetFlags, &params, [&] {
        if (flags == nullptr) return CUDA_ERROR_INVALID_VALUE;
        CUdevice dev = 0;
        if (CUresult r = currentDevice(&dev); r != CUDA_SUCCESS) return r;
        // Taken after currentDevice has given the ordinal, which is the key of the flags map.
        // Flags that were never set come back as 0.
        std::lock_guard lock(retains().mu);
        *flags = retains().flags[dev];
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuCtxGetId(CUcontext ctx, unsigned long long* ctxId) {
    cuCtxGetId_params params{ctx, ctxId};
    return call("cuCtxGetId", CUPTI_DRIVER_TRACE_CBID_cuCtxGetId, &params, [&] {
        if (ctxId == nullptr) return CUDA_ERROR_INVALID_VALUE;
        // A null ctx selects the current context. The id is the ordinal plus one, so device 0
        // gives 1 and device 1 gives 2, and destroying and recreating a context does not change
        // it.
        const int d = deviceOf(ctx ? ctx : currentContext());
        if (d < 0) return CUDA_ERROR_INVALID_CONTEXT;
        *ctxId = unsigned(d) + 1;
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuCtxGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
    cuCtxGetStreamPriorityRange_params params{leastPriority, greatestPriority};
    return call("cuCtxGetStreamPriorityRange", CUPTI_DRIVER_TRACE_CBID_cuCtxGetStreamPriorityRange,
                &params, [&] {
                    if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
                    // Either pointer may be null when the caller wants one bound only. Lower
                    // numbers mean higher priority, so the greatest priority is the smaller
                    // number, -5.
                    if (leastPriority) *leastPriority = 0;
                    if (greatestPriority) *greatestPriority = -5;
                    return CUDA_SUCCESS;
                });
}

VEXOL_DRIVER_EXPORT CUresult cuCtxGetLimit(size_t* pvalue, CUlimit limit) {
    cuCtxGetLimit_params params{pvalue, limit};
    return call("cuCtxGetLimit", CUPTI_DRIVER_TRACE_CBID_cuCtxGetLimit, &params, [&] {
        if (pvalue == nullptr) return CUDA_ERROR_INVALID_VALUE;
        if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
        switch (limit) {
            case CU_LIMIT_STACK_SIZE: *pvalue = 1024; break;
            // The shift is done in size_t: 1 << 20 is 1048576 bytes, and the heap size below, 8 <<
            // 20, is 8388608.
            case CU_LIMIT_PRINTF_FIFO_SIZE: *pvalue = size_t{1} << 20; break;
            case CU_LIMIT_MALLOC_HEAP_SIZE: *pvalue = size_t{8} << 20; break;
            case CU_LIMIT_DEV_RUNTIME_SYNC_DEPTH: *pvalue = 2; break;
            case CU_LIMIT_DEV_RUNTIME_PENDING_LAUNCH_COUNT: *pvalue = 2048; break;
            case CU_LIMIT_MAX_L2_FETCH_GRANULARITY: *pvalue = 64; break;
            case CU_LIMIT_PERSISTING_L2_CACHE_SIZE: *pvalue = 0; break;
            // An unlisted limit returns here with *pvalue untouched.
            default: return CUDA_ERROR_UNSUPPORTED_LIMIT;
        }
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuCtxSetLimit(CUlimit limit, size_t value) {
    cuCtxSetLimit_params params{limit, value};
    return call("cuCtxSetLimit", CUPTI_DRIVER_TRACE_CBID_cuCtxSetLimit, &params, [&] {
        if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
        // Relies on the order of the CUlimit enum: ids up to the persisting L2 cache size pass and
        // later ones are refused. The value is not stored, so cuCtxGetLimit keeps giving its
        // constants.
        return limit <= CU_LIMIT_PERSISTING_L2_CACHE_SIZE ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuCtxGetCacheConfig(CUfunc_cache* config) {
    cuCtxGetCacheConfig_params params{config};
    return call("cuCtxGetCacheConfig", CUPTI_DRIVER_TRACE_CBID_cuCtxGetCacheConfig, &params, [&] {
        if (config == nullptr) return CUDA_ERROR_INVALID_VALUE;
        *config = CU_FUNC_CACHE_PREFER_NONE;
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuCtxSetCacheConfig(CUfunc_cache config) {
    cuCtxSetCacheConfig_params params{config};
    // A range check on the enum, whose last accepted value is PREFER_EQUAL. The choice is not
    // kept, and cuCtxGetCacheConfig goes on answering PREFER_NONE.
    return call("cuCtxSetCacheConfig", CUPTI_DRIVER_TRACE_CBID_cuCtxSetCacheConfig, &params,
                [&] { return config <= CU_FUNC_CACHE_PREFER_EQUAL ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE; });
}

VEXOL_DRIVER_EXPORT CUresult cuCtxGetSharedMemConfig(CUsharedconfig* pConfig) {
    cuCtxGetSharedMemConfig_params params{pConfig};
    return call("cuCtxGetSharedMemConfig", CUPTI_DRIVER_TRACE_CBID_cuCtxGetSharedMemConfig, &params, [&] {
        if (pConfig == nullptr) return CUDA_ERROR_INVALID_VALUE;
        *pConfig = CU_SHARED_MEM_CONFIG_FOUR_BYTE_BANK_SIZE;
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuCtxSetSharedMemConfig(CUsharedconfig config) {
    cuCtxSetSharedMemConfig_params params{config};
    return call("cuCtxSetSharedMemConfig", CUPTI_DRIVER_TRACE_CBID_cuCtxSetSharedMemConfig, &params, [&] {
        // Accepts the default, four-byte and eight-byte settings by enum order, again without
        // storing the choice.
        return config <= CU_SHARED_MEM_CONFIG_EIGHT_BYTE_BANK_SIZE ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
    });
}
