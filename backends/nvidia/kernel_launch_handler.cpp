#include "backends/nvidia/kernel_launch_handler.h"

#include <cuda_runtime_api.h>

#include "backends/nvidia/activity_push.h"
#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/launch_scope.h"
#include "backends/nvidia/occupancy.h"
#include "backends/nvidia/platform/gpu_platform.h"
#include "core/activity_record.h"
#include "core/call_stack.h"
#include "core/debug_logger.h"

namespace vexol {

namespace {

constexpr const char* kUnit = "backends/nvidia/kernel_launch_handler";

// Correlation id of the runtime launch this thread is inside of (between its
// entry, stored with details, and its exit): the driver launch nested in it
// carries the same id.
thread_local uint64_t t_detailedRuntimeCorr = 0;

constexpr CUpti_CallbackId kRuntimeLaunch = CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000;  // 211
constexpr CUpti_CallbackId kDriverLaunch = CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel;            // 307

bool isRuntimeLaunch(CUpti_CallbackId cbid) {
    return cbid == CUPTI_RUNTIME_TRACE_CBID_cudaLaunch_v3020 ||  // 13
           cbid == kRuntimeLaunch;
}

bool isDriverLaunch(CUpti_CallbackId cbid) {
    switch (cbid) {
        case CUPTI_DRIVER_TRACE_CBID_cuLaunch:              // 115
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchGrid:          // 116
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchGridAsync:     // 117
        case kDriverLaunch:                                 // 307
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel_ptsz:   // 442
            return true;
        default:
            return false;
    }
}

// The device of the launch's context. A context belongs to one device for
// its whole life, so each thread remembers the last context it launched in
// (by handle and CUPTI's process-unique id) and asks the runtime only when
// the context changes.
int launchDevice(const CUpti_CallbackData& info) {
    struct LastContext {
        CUcontext ctx = nullptr;
        uint32_t uid = 0;
        int device = -1;
    };
    thread_local LastContext last;
    if (info.context != nullptr && info.context == last.ctx && info.contextUid == last.uid) {
        return last.device;
    }
    int device = 0;
    if (platform::gpu().getDevice(&device) != cudaSuccess) return 0;
    if (info.context != nullptr) last = {info.context, info.contextUid, device};
    return device;
}

// Reads grid, block and dynamic shared memory from the launch's own parameter
// block; returns the kernel function the occupancy query needs.
const void* readLaunchShape(CUpti_CallbackDomain domain, const void* params, LaunchMeta& meta) {
    if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
        const auto* p = static_cast<const cudaLaunchKernel_v7000_params*>(params);
        meta.grid_x = static_cast<int32_t>(p->gridDim.x);
        meta.grid_y = static_cast<int32_t>(p->gridDim.y);
        meta.grid_z = static_cast<int32_t>(p->gridDim.z);
        meta.block_x = static_cast<int32_t>(p->blockDim.x);
        meta.block_y = static_cast<int32_t>(p->blockDim.y);
        meta.block_z = static_cast<int32_t>(p->blockDim.z);
        meta.dyn_shared_bytes = static_cast<int32_t>(p->sharedMem);
        return p->func;
    }
    const auto* p = static_cast<const cuLaunchKernel_params*>(params);
    meta.grid_x = static_cast<int32_t>(p->gridDimX);
    meta.grid_y = static_cast<int32_t>(p->gridDimY);
    meta.grid_z = static_cast<int32_t>(p->gridDimZ);
    meta.block_x = static_cast<int32_t>(p->blockDimX);
    meta.block_y = static_cast<int32_t>(p->blockDimY);
    meta.block_z = static_cast<int32_t>(p->blockDimZ);
    meta.dyn_shared_bytes = static_cast<int32_t>(p->sharedMemBytes);
    return static_cast<const void*>(p->f);
}

}  // namespace

bool KernelLaunchHandler::shouldHandle(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const {
    if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) return isRuntimeLaunch(cbid);
    if (domain == CUPTI_CB_DOMAIN_DRIVER_API) return isDriverLaunch(cbid);
    return false;
}

std::vector<CUpti_CallbackDomain> KernelLaunchHandler::requiredDomains() const {
    return {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_CB_DOMAIN_DRIVER_API};
}

std::vector<CUpti_ActivityKind> KernelLaunchHandler::requiredActivityKinds() const {
    return {CUPTI_ACTIVITY_KIND_KERNEL, CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL};
}

void KernelLaunchHandler::handle(CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                                 const void* cbdata) {
    if (!backend_->active.load(std::memory_order_acquire)) {
        // Still close the nesting window of a runtime launch that began
        // while tracing was on.
        const auto* info = static_cast<const CUpti_CallbackData*>(cbdata);
        if (info != nullptr && info->callbackSite == CUPTI_API_EXIT &&
            domain == CUPTI_CB_DOMAIN_RUNTIME_API && info->correlationId == t_detailedRuntimeCorr) {
            t_detailedRuntimeCorr = 0;
        }
        return;
    }
    if (cbdata == nullptr) {
        logLocatedError(kUnit, 65, "[KernelLaunchHandler] cbInfo is null");
        return;
    }
    const auto* info = static_cast<const CUpti_CallbackData*>(cbdata);
    const uint64_t corr = info->correlationId;

    if (info->callbackSite == CUPTI_API_EXIT) {
        uint64_t& inside = t_detailedRuntimeCorr;
        if (inside == corr) {
            // A driver launch nested in a runtime launch: the runtime call's
            // own exit, which follows, sets the exit time the record keeps.
            if (domain == CUPTI_CB_DOMAIN_DRIVER_API) return;
            inside = 0;  // the runtime launch's exit closes the window
        }
        const int64_t now = detail::GetTimestampNs();
        std::lock_guard<std::mutex> lock(backend_->launch_meta_mutex);
        auto it = backend_->launch_meta.find(corr);
        if (it != backend_->launch_meta.end()) it->second.api_exit_ns = now;
        return;
    }
    if (info->callbackSite != CUPTI_API_ENTER) return;

    // The runtime launch reaches the driver launch with the same correlation
    // id. The runtime call saw the host function (its occupancy query is the
    // one that works) and entered first, so the nested driver call never
    // replaces details the runtime already recorded, and need not gather its
    // own (no stack walk, no occupancy query on this path).
    if (domain == CUPTI_CB_DOMAIN_DRIVER_API) {
        // The usual case, the runtime launch this driver call is nested in,
        // is known on this thread without the map.
        if (t_detailedRuntimeCorr == corr) {
            logDebug("[DEBUG-CALLBACK] Skipping overwrite of rich metadata for CorrID ", corr,
                     " by Driver API.");
            return;
        }
        std::lock_guard<std::mutex> lock(backend_->launch_meta_mutex);
        auto it = backend_->launch_meta.find(corr);
        if (it != backend_->launch_meta.end() && it->second.has_details) {
            logDebug("[DEBUG-CALLBACK] Skipping overwrite of rich metadata for CorrID ", corr,
                     " by Driver API.");
            return;
        }
    }

    LaunchMeta meta;
    meta.api_enter_ns = detail::GetTimestampNs();
    fillLaunchName(meta, info->symbolName, info->functionName, "kernel_launch");

    // Frame 0 is the capture, frame 1 this function: the stack starts at
    // whoever dispatched the callback.
    meta.stack_id = backend_->opts.enable_stack_trace ? CaptureCleanStackId(2) : 0;

    fillLaunchScope(meta);

    const bool launchWithShape =
        (domain == CUPTI_CB_DOMAIN_RUNTIME_API && cbid == kRuntimeLaunch) ||
        (domain == CUPTI_CB_DOMAIN_DRIVER_API && cbid == kDriverLaunch);
    if (backend_->opts.enable_kernel_details && info->functionParams != nullptr &&
        launchWithShape) {
        logDebug("[KernelLaunchHandler] details path domain=", static_cast<int>(domain),
                 " cbid=", cbid, " corr=", corr, " params=", info->functionParams);
        meta.has_details = true;
        const void* func = readLaunchShape(domain, info->functionParams, meta);
        CalculateOccupancy(meta, func, launchDevice(*info));
    }

    std::lock_guard<std::mutex> lock(backend_->launch_meta_mutex);
    bool existed = false;
    LaunchMeta& entry = backend_->launchMetaEntryLocked(corr, &existed);
    if (existed && entry.has_details &&
        (!meta.has_details || domain == CUPTI_CB_DOMAIN_DRIVER_API)) {
        logDebug("[DEBUG-CALLBACK] Skipping overwrite of rich metadata for CorrID ", corr,
                 " by Driver API.");
        return;
    }
    entry = meta;
    if (meta.has_details && domain == CUPTI_CB_DOMAIN_RUNTIME_API) t_detailedRuntimeCorr = corr;
}

bool KernelLaunchHandler::throttle_(uint64_t start, uint32_t corr_id) {
    const MonitorOptions& opts = backend_->opts;
    if (opts.kernel_sample_rate_ms <= 0 || opts.profiling_engine == ProfilingEngine::PcSampling) {
        return false;
    }
    const uint64_t interval = static_cast<uint64_t>(opts.kernel_sample_rate_ms) * 1'000'000ull;
    // Completions may run on two threads at once: the last start only moves
    // forward, through a compare-and-swap.
    uint64_t last = backend_->last_kernel_start_ns.load(std::memory_order_acquire);
    for (;;) {
        if (start < last + interval) break;
        if (backend_->last_kernel_start_ns.compare_exchange_weak(last, start,
                                                                 std::memory_order_acq_rel)) {
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(backend_->launch_meta_mutex);
        auto it = backend_->launch_meta.find(corr_id);
        if (it != backend_->launch_meta.end()) backend_->eraseLaunchMetaLocked(it);
    }
    logDebug("[KernelLaunchHandler] activity throttled corr=", corr_id, " start=", start,
             " last=", last, " intervalNs=", interval);
    backend_->kernels_throttled.fetch_add(1);
    return true;
}

bool KernelLaunchHandler::handleActivityRecord(const CUpti_Activity* record, int64_t wall_base_ns,
                                               uint64_t cupti_base_ns) {
    if (record == nullptr) {
        logLocatedError(kUnit, 157, "[KernelLaunchHandler] null activity record");
        return false;
    }
    logDebug("[KernelLaunchHandler] activity begin kind=", static_cast<int>(record->kind));
    if (record->kind != CUPTI_ACTIVITY_KIND_KERNEL &&
        record->kind != CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) {
        return false;
    }
    const auto* k = reinterpret_cast<const CUpti_ActivityKernel10*>(record);
    backend_->kernels_seen.fetch_add(1, std::memory_order_relaxed);

    if (throttle_(k->start, k->correlationId)) return true;

    ActivityRecord rec;
    rec.device_id = static_cast<int32_t>(k->deviceId);
    copyText(rec.name, (k->name != nullptr && k->name[0] != '\0') ? k->name : "kernel");
    rec.type = TraceType::Kernel;
    rec.stream = k->streamId;
    rec.start_ns = wall_base_ns + static_cast<int64_t>(k->start - cupti_base_ns);
    rec.duration_ns = static_cast<int64_t>(k->end - k->start);
    rec.dyn_shared_bytes = k->dynamicSharedMemory;
    rec.static_shared_bytes = k->staticSharedMemory;
    rec.num_regs = k->registersPerThread;
    rec.corr_id = k->correlationId;
    rec.local_mem_total = k->localMemoryTotal;
    rec.cache_config_requested = static_cast<uint8_t>(k->cacheConfig.both & 0x0F);
    rec.cache_config_executed = static_cast<uint8_t>(k->cacheConfig.both >> 4);
    rec.shared_mem_executed = k->sharedMemoryExecuted;

    logDebug("[KernelLaunchHandler] activity kernel corr=", k->correlationId,
             " device=", k->deviceId, " stream=", k->streamId, " start=", k->start,
             " end=", k->end);

    {
        std::lock_guard<std::mutex> lock(backend_->launch_meta_mutex);
        auto it = backend_->launch_meta.find(k->correlationId);
        if (it != backend_->launch_meta.end()) {
            const LaunchMeta& meta = it->second;
            rec.api_start_ns = meta.api_enter_ns;
            rec.api_exit_ns = meta.api_exit_ns;
            copyText(rec.user_scope, meta.user_scope);
            rec.scope_depth = meta.scope_depth;
            rec.stack_id = meta.stack_id;
            if (meta.has_details) {
                rec.has_details = true;
                rec.grid_x = meta.grid_x;
                rec.grid_y = meta.grid_y;
                rec.grid_z = meta.grid_z;
                rec.block_x = meta.block_x;
                rec.block_y = meta.block_y;
                rec.block_z = meta.block_z;
                rec.local_bytes = static_cast<int32_t>(k->localMemoryPerThread);
                rec.const_bytes = meta.const_bytes;
                rec.occupancy = meta.occupancy;
                rec.max_active_blocks = meta.max_active_blocks;
                ComputeOccupancyLimits(rec, meta);
            }
            backend_->eraseLaunchMetaLocked(it);
        }
    }

    // Counted before the push (the count does not depend on the ring taking
    // the record): a locked increment right after the record's copy would
    // first wait for all of that copy's stores to drain.
    backend_->kernels_emitted.fetch_add(1, std::memory_order_relaxed);
    pushActivityRecord(rec);
    logDebug("[KernelLaunchHandler] activity pushed corr=", rec.corr_id,
             " duration_ns=", rec.duration_ns, " has_details=", rec.has_details ? 1 : 0);
    return true;
}

}  // namespace vexol
