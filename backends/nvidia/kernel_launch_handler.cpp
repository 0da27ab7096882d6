#include "backends/nvidia/kernel_launch_handler.h"

#include <cuda_runtime_api.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "backends/nvidia/activity_push.h"
#include "backends/nvidia/activity_time.h"
#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/launch_scope.h"
#include "backends/nvidia/occupancy.h"
#include "backends/nvidia/platform/gpu_platform.h"
#include "core/activity_record.h"
#include "core/call_stack.h"
#include "core/debug_logger.h"
#include "core/name_table.h"
#include "core/thread_local_address.h"

namespace vexol {

namespace {

constexpr const char* kUnit = "backends/nvidia/kernel_launch_handler";

// How a launch callback's parameter block names the launch shape, from the
// toolkit's generated meta headers. Ids without a generated struct (13, and
// 505/506, what nvcc 13 emits for <<<>>>) are never read: their shape and
// occupancy come from the kernel record.
enum class Layout {
    NotLaunch,
    Undocumented,   // runtime 13, 505, 506; driver 115, 116, 117
    RuntimeKernel,  // cudaLaunchKernel_v7000_params and the same layout (211, 214, 269, 270)
    RuntimeEx,      // cudaLaunchKernelExC_v11060_params (430, 431)
    DriverKernel,   // cuLaunchKernel_params (307, 442) and cuLaunchCooperativeKernel_params (477, 478)
    DriverEx,       // cuLaunchKernelEx_params (652, 653)
    Graph,          // cudaGraphLaunch (311, 312), cuGraphLaunch (514, 515)
};

Layout runtimeLayout(CUpti_CallbackId cbid) {
    switch (cbid) {
        case CUPTI_RUNTIME_TRACE_CBID_cudaLaunch_v3020:
        case CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_v13000:
        case CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_ptsz_v13000:
            return Layout::Undocumented;
        case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000:
        case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_ptsz_v7000:
        case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_v9000:
        case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_ptsz_v9000:
            return Layout::RuntimeKernel;
        case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_v11060:
        case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_ptsz_v11060:
            return Layout::RuntimeEx;
        case CUPTI_RUNTIME_TRACE_CBID_cudaGraphLaunch_v10000:
        case CUPTI_RUNTIME_TRACE_CBID_cudaGraphLaunch_ptsz_v10000:
            return Layout::Graph;
        default:
            return Layout::NotLaunch;
    }
}

Layout driverLayout(CUpti_CallbackId cbid) {
    switch (cbid) {
        case CUPTI_DRIVER_TRACE_CBID_cuLaunch:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchGrid:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchGridAsync:
            return Layout::Undocumented;
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel_ptsz:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel_ptsz:
            return Layout::DriverKernel;
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx_ptsz:
            return Layout::DriverEx;
        case CUPTI_DRIVER_TRACE_CBID_cuGraphLaunch:
        case CUPTI_DRIVER_TRACE_CBID_cuGraphLaunch_ptsz:
            return Layout::Graph;
        default:
            return Layout::NotLaunch;
    }
}

Layout layoutOf(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
    if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) return runtimeLayout(cbid);
    if (domain == CUPTI_CB_DOMAIN_DRIVER_API) return driverLayout(cbid);
    return Layout::NotLaunch;
}

// The runtime launch (or graph launch) this thread is inside of, between its
// entry and exit: the driver launch the runtime makes inside it is the same
// launch, whatever correlation id CUPTI gives it.
//
// Once the stack has shown that it reports the driver launch inside a
// runtime launch, the runtime entry's facts wait here (deferred) and are
// stored once, by the driver entry, under the id the kernel record carries:
// one insertion per launch and no alias. The record cannot come before that
// entry: the driver call makes the work.
struct Nesting {
    bool inside = false;
    uint64_t corr = 0;
    bool deferred = false;
    bool driver_seen = false;  // the driver launch inside came
    uint64_t stored_corr = 0;  // the id the deferred facts went under (0: none, or refused)
    LaunchMeta meta;           // the deferred facts
};
thread_local Nesting t_nesting;

// What a launch's entry tells its exit, in CUPTI's per-call 64-bit slot
// (CUpti_CallbackData::correlationData): a tag and the call's own id, so
// that a slot this entry never wrote (callbacks enabled during the call)
// matches nothing.
enum class CallSlot : uint64_t {
    Stored = 0x76784C53ull,   // the entry's facts are in the join table under the call's id
    Nested = 0x76784C4Eull,   // a driver call inside a runtime launch: an alias, no exit of its own
    Refused = 0x76784C52ull,  // the table was full: nothing to settle
    Deferred = 0x76784C44ull, // a runtime launch whose facts wait for its driver launch (see Nesting)
};
constexpr uint64_t callSlotValue(CallSlot what, uint64_t corr) {
    return (static_cast<uint64_t>(what) << 32) | (corr & 0xFFFFFFFFull);
}

void setShape(LaunchMeta& meta, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
              unsigned bz, uint64_t dynSmem) {
    meta.grid_x = static_cast<int32_t>(gx);
    meta.grid_y = static_cast<int32_t>(gy);
    meta.grid_z = static_cast<int32_t>(gz);
    meta.block_x = static_cast<int32_t>(bx);
    meta.block_y = static_cast<int32_t>(by);
    meta.block_z = static_cast<int32_t>(bz);
    meta.dyn_shared_bytes = static_cast<int32_t>(dynSmem);
}

// Reads grid, block and dynamic shared memory from a documented parameter
// block; returns the kernel as the launch names it (a host function for the
// runtime, a CUfunction for the driver), null when the block lacks what it
// needs.
struct LaunchFunc {
    const void* func = nullptr;
    bool driver = false;
};

LaunchFunc readLaunchShape(Layout layout, const void* params, LaunchMeta& meta) {
    switch (layout) {
        case Layout::RuntimeKernel: {
            const auto* p = static_cast<const cudaLaunchKernel_v7000_params*>(params);
            setShape(meta, p->gridDim.x, p->gridDim.y, p->gridDim.z, p->blockDim.x, p->blockDim.y,
                     p->blockDim.z, p->sharedMem);
            return {p->func, false};
        }
        case Layout::RuntimeEx: {
            const auto* p = static_cast<const cudaLaunchKernelExC_v11060_params*>(params);
            if (p->config == nullptr) return {};
            const cudaLaunchConfig_t& c = *p->config;
            setShape(meta, c.gridDim.x, c.gridDim.y, c.gridDim.z, c.blockDim.x, c.blockDim.y,
                     c.blockDim.z, c.dynamicSmemBytes);
            return {p->func, false};
        }
        case Layout::DriverKernel: {
            // cuLaunchCooperativeKernel_params begins like cuLaunchKernel_params.
            const auto* p = static_cast<const cuLaunchKernel_params*>(params);
            setShape(meta, p->gridDimX, p->gridDimY, p->gridDimZ, p->blockDimX, p->blockDimY,
                     p->blockDimZ, p->sharedMemBytes);
            return {static_cast<const void*>(p->f), true};
        }
        case Layout::DriverEx: {
            const auto* p = static_cast<const cuLaunchKernelEx_params*>(params);
            if (p->config == nullptr) return {};
            const CUlaunchConfig& c = *p->config;
            setShape(meta, c.gridDimX, c.gridDimY, c.gridDimZ, c.blockDimX, c.blockDimY,
                     c.blockDimZ, c.sharedMemBytes);
            return {static_cast<const void*>(p->f), true};
        }
        default:
            return {};
    }
}

const void* graphExecOf(CUpti_CallbackDomain domain, const void* params) {
    if (params == nullptr) return nullptr;
    if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
        return static_cast<const cudaGraphLaunch_v10000_params*>(params)->graphExec;
    }
    return static_cast<const cuGraphLaunch_params*>(params)->hGraph;
}

// What a kernel record does to the entry it joined: consumed, except that a
// graph launch's other kernels share it (an unknown count keeps it until
// tracing stops).
LaunchJoinTable::After afterKernel(LaunchMeta& meta) {
    return meta.graph_launch ? afterGraphLaunchRecord(meta) : LaunchJoinTable::After::Consume;
}

// Launch shape and occupancy taken from the kernel record itself.
void detailsFromRecord(ActivityRecord& rec, const CUpti_ActivityKernel10& k) {
    rec.has_details = true;
    rec.grid_x = k.gridX;
    rec.grid_y = k.gridY;
    rec.grid_z = k.gridZ;
    rec.block_x = k.blockX;
    rec.block_y = k.blockY;
    rec.block_z = k.blockZ;
    rec.local_bytes = static_cast<int32_t>(k.localMemoryPerThread);
    OccupancyFromRecord(rec);
}

}  // namespace

bool isLaunchCallback(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
    return layoutOf(domain, cbid) != Layout::NotLaunch;
}

bool KernelLaunchHandler::shouldHandle(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const {
    return layoutOf(domain, cbid) != Layout::NotLaunch;
}

std::vector<CUpti_CallbackDomain> KernelLaunchHandler::requiredDomains() const {
    return {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_CB_DOMAIN_DRIVER_API};
}

std::vector<CUpti_ActivityKind> KernelLaunchHandler::requiredActivityKinds() const {
    // Only the concurrent kind: CUPTI_ACTIVITY_KIND_KERNEL serialises every
    // kernel of the application.
    return {CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL};
}

void KernelLaunchHandler::exit_(CUpti_CallbackDomain domain, const CUpti_CallbackData& info) {
    const uint64_t corr = info.correlationId;
    if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
        Nesting& nest = threadLocalOnce(t_nesting);
        const bool deferred = nest.inside && nest.deferred && nest.corr == corr;
        nest.inside = false;
        nest.deferred = false;
        if (deferred) {
            if (nest.stored_corr != 0) {
                backend_->finishApiCall(nest.stored_corr, callFailed(info));
            } else if (!nest.driver_seen && !callFailed(info)) {
                // No driver launch was seen inside: stored now, under the
                // runtime call's id, with its exit.
                nest.meta.api_exit_ns = detail::GetTimestampNs();
                backend_->joins.put(corr, nest.meta, /*keepRicher=*/true);
            }
            return;
        }
    }
    if (info.correlationData != nullptr) {
        // What the entry left in the call's own slot says what to do: only
        // a call whose entry stored facts settles them. Anything else (the
        // nested driver call, an entry not seen or refused) leaves the table
        // alone.
        if (*info.correlationData == callSlotValue(CallSlot::Stored, corr)) {
            backend_->finishApiCall(corr, callFailed(info));
        }
        return;
    }
    // No slot: the thread's nesting window tells the nested driver call.
    if (domain == CUPTI_CB_DOMAIN_DRIVER_API && t_nesting.inside) return;
    backend_->finishApiCall(corr, callFailed(info));
}

void KernelLaunchHandler::handle(CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                                 const void* cbdata) {
    if (!backend_->active.load(std::memory_order_acquire)) {
        // Still close the nesting window of a runtime launch that began
        // while tracing was on.
        const auto* info = static_cast<const CUpti_CallbackData*>(cbdata);
        if (info != nullptr && info->callbackSite == CUPTI_API_EXIT &&
            domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
            t_nesting.inside = false;
            t_nesting.deferred = false;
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
        exit_(domain, *info);
        return;
    }
    if (info->callbackSite != CUPTI_API_ENTER) return;

    // The driver launch a runtime launch makes inside itself is the same
    // launch: it adds nothing (no stack walk, no occupancy query). When CUPTI
    // gives it an id of its own, the record may carry either id, so that id
    // becomes an alias of the runtime call's entry.
    Nesting& nest = threadLocalOnce(t_nesting);  // one thread-local access per callback
    if (domain == CUPTI_CB_DOMAIN_DRIVER_API && nest.inside) {
        logDebug("[DEBUG-CALLBACK] Skipping overwrite of rich metadata for CorrID ", corr,
                 " by Driver API.");
        if (!driver_launches_reported_.load(std::memory_order_relaxed)) {
            driver_launches_reported_.store(true, std::memory_order_relaxed);
        }
        if (nest.deferred) {
            if (!nest.driver_seen) {
                nest.driver_seen = true;
                if (backend_->joins.put(corr, nest.meta, /*keepRicher=*/true) != LaunchJoinTable::Put::Refused) {
                    nest.stored_corr = corr;
                }
            }
        } else {
            backend_->joins.alias(nest.corr, corr);
        }
        if (info->correlationData != nullptr) *info->correlationData = callSlotValue(CallSlot::Nested, corr);
        return;
    }

    const Layout layout = layoutOf(domain, cbid);
    LaunchMeta meta;
    meta.api_enter_ns = detail::GetTimestampNs();
    fillLaunchName(meta, info->symbolName, info->functionName, "kernel_launch");

    // Frame 0 is the capture, frame 1 this function: the stack starts at
    // whoever dispatched the callback.
    meta.stack_id = backend_->opts.enable_stack_trace ? CaptureCleanStackId(2) : 0;

    fillLaunchScope(meta);
    meta.named_by_symbol = info->symbolName != nullptr && info->symbolName[0] != '\0';

    if (layout == Layout::Graph) {
        meta.graph_launch = true;
        meta.graph_kernels_left =
            backend_->graphExecKernels(graphExecOf(domain, info->functionParams));
    } else if (backend_->opts.enable_kernel_details && info->functionParams != nullptr &&
               layout != Layout::Undocumented) {
        logDebug("[KernelLaunchHandler] details path domain=", static_cast<int>(domain),
                 " cbid=", cbid, " corr=", corr, " params=", info->functionParams);
        // Only the shape is read here: the occupancy follows from the kernel
        // record's own resources, so the launch makes no CUDA call.
        const LaunchFunc f = readLaunchShape(layout, info->functionParams, meta);
        if (f.func != nullptr) meta.has_details = true;
    }

    if (domain == CUPTI_CB_DOMAIN_RUNTIME_API && layout != Layout::Graph &&
        driver_launches_reported_.load(std::memory_order_relaxed)) {
        nest.inside = true;
        nest.corr = corr;
        nest.deferred = true;
        nest.driver_seen = false;
        nest.stored_corr = 0;
        nest.meta = meta;
        if (info->correlationData != nullptr) *info->correlationData = callSlotValue(CallSlot::Deferred, corr);
        return;
    }

    // A full table keeps nothing: this launch's record comes without API
    // facts (counted).
    const bool stored = backend_->joins.put(corr, meta, /*keepRicher=*/true) != LaunchJoinTable::Put::Refused;
    // CUPTI's slot is undefined at the entry: it is always written.
    if (info->correlationData != nullptr) {
        *info->correlationData = callSlotValue(stored ? CallSlot::Stored : CallSlot::Refused, corr);
    }
    if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
        nest.inside = true;
        nest.corr = corr;
        nest.deferred = false;
    }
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
    backend_->joins.join(corr_id, afterKernel);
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
    rec.name_id = NameTable::instance().internCached((k->name != nullptr && k->name[0] != '\0') ? k->name : "kernel");
    rec.type = TraceType::Kernel;
    rec.stream = k->streamId;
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

    bool found = false;
    bool beforeExit = false;
    bool detailsKnown = false;
    LaunchMeta occ;  // only the figures ComputeOccupancyLimits reads
    const bool active = backend_->active.load(std::memory_order_acquire);
    const uint64_t entryCorr = backend_->joins.join(k->correlationId, [&](LaunchMeta& meta) {
        found = true;
        takeCallFacts(rec, meta, meta.named_by_symbol ? meta.name_id : rec.name_id);
        if (meta.has_details) {
            detailsKnown = true;
            rec.has_details = true;
            rec.grid_x = meta.grid_x;
            rec.grid_y = meta.grid_y;
            rec.grid_z = meta.grid_z;
            rec.block_x = meta.block_x;
            rec.block_y = meta.block_y;
            rec.block_z = meta.block_z;
            rec.local_bytes = static_cast<int32_t>(k->localMemoryPerThread);
            rec.const_bytes = meta.const_bytes;
        }
        if (!meta.graph_launch && meta.api_exit_ns == 0 && active) {
            // Delivered before the launch returned: the entry stays for
            // the exit, which completes the record.
            beforeExit = true;
            return LaunchJoinTable::After::AwaitExit;
        }
        return afterKernel(meta);
    });

    // The property cache may query the device: never under a join-table lock.
    if (detailsKnown) {
        OccupancyFromRecord(rec);
        occ.max_active_blocks = rec.max_active_blocks;
        ComputeOccupancyLimits(rec, occ);
    } else if (found && backend_->opts.enable_kernel_details) {
        // A launch whose parameters are undocumented (505/506, cudaLaunch)
        // or a graph's kernel: the record carries the shape.
        detailsFromRecord(rec, *k);
        occ.max_active_blocks = rec.max_active_blocks;
        ComputeOccupancyLimits(rec, occ);
    }

    const WallSpan span = toWallSpan(k->start, k->end, wall_base_ns, cupti_base_ns,
                                     rec.api_start_ns != 0 ? rec.api_start_ns : detail::GetTimestampNs());
    rec.start_ns = span.start_ns;
    rec.duration_ns = span.duration_ns;

    // Counted before the push (the count does not depend on the ring taking
    // the record): a locked increment right after the record's copy would
    // first wait for all of that copy's stores to drain.
    backend_->kernels_emitted.fetch_add(1, std::memory_order_relaxed);
    if (beforeExit && backend_->holdUntilExit(rec, entryCorr, active)) return true;
    pushActivityRecord(rec);
    logDebug("[KernelLaunchHandler] activity pushed corr=", rec.corr_id,
             " duration_ns=", rec.duration_ns, " has_details=", rec.has_details ? 1 : 0);
    return true;
}

}  // namespace vexol
