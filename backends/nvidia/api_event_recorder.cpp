/*
 * Turns the enter and exit callbacks of CUDA runtime and driver calls into timed api_event records
 * on the thread that made the call. configure folds two constant id tables, plus the launch ids
 * when asked for, into one bit per id; requiredCallbacks lists the set bits, and onCallback tests
 * the same bits first. An enter callback leaves its time in a thread-local slot; the matching exit
 * empties the slot, completes the record and hands it to pushActivityRecord. configure must run
 * before requiredCallbacks for launch ids to be listed. Calls made under an OwnCudaCalls guard are
 * passed over at entry.
 */
#include "backends/nvidia/api_event_recorder.h"

#include "backends/nvidia/activity_push.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "backends/nvidia/callback_id_set.h"
#include "backends/nvidia/kernel_launch_handler.h"
#include "backends/nvidia/launch_scope.h"
#include "core/activity_record.h"
#include "core/call_stack.h"
#include "core/name_table.h"
#include "core/ring_buffer.h"
#include "core/debug_logger.h"

namespace vexol {

namespace {

// The host waits for the GPU in these (synchronisations, synchronous copies
// and memsets), or for memory (allocations and frees, pool forms included).
constexpr CallbackIdSet<CUPTI_RUNTIME_TRACE_CBID_SIZE> kRuntimeIds{
    CUPTI_RUNTIME_TRACE_CBID_cudaDeviceSynchronize_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaThreadSynchronize_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaStreamSynchronize_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaStreamSynchronize_ptsz_v7000,
    CUPTI_RUNTIME_TRACE_CBID_cudaEventSynchronize_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaStreamWaitEvent_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaStreamWaitEvent_ptsz_v7000,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy_ptds_v7000,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2D_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2D_ptds_v7000,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy3D_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy3D_ptds_v7000,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyPeer_v4000,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy3DPeer_v4000,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy3DPeer_ptds_v7000,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyToArray_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyFromArray_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2DToArray_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2DFromArray_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyArrayToArray_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2DArrayToArray_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyToSymbol_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyToSymbol_ptds_v7000,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyFromSymbol_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyFromSymbol_ptds_v7000,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemset_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemset_ptds_v7000,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemset2D_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemset2D_ptds_v7000,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemset3D_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMemset3D_ptds_v7000,
    CUPTI_RUNTIME_TRACE_CBID_cudaMalloc_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMallocPitch_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMalloc3D_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMallocArray_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMalloc3DArray_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMallocMipmappedArray_v5000,
    CUPTI_RUNTIME_TRACE_CBID_cudaMallocHost_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaHostAlloc_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMallocManaged_v6000,
    CUPTI_RUNTIME_TRACE_CBID_cudaMallocAsync_v11020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMallocAsync_ptsz_v11020,
    CUPTI_RUNTIME_TRACE_CBID_cudaMallocFromPoolAsync_v11020,
    CUPTI_RUNTIME_TRACE_CBID_cudaFree_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaFreeArray_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaFreeMipmappedArray_v5000,
    CUPTI_RUNTIME_TRACE_CBID_cudaFreeHost_v3020,
    CUPTI_RUNTIME_TRACE_CBID_cudaFreeAsync_v11020,
    CUPTI_RUNTIME_TRACE_CBID_cudaFreeAsync_ptsz_v11020,
};

// The driver API's counterpart, for applications that call the driver directly; onCallback skips
// these ids when they occur inside a recorded runtime call. Each versioned or per-thread-stream
// form (_v2, _ptds, _ptsz) has an id of its own, so a form left out of the table is not recorded
// as a wait or allocation.
constexpr CallbackIdSet<CUPTI_DRIVER_TRACE_CBID_SIZE> kDriverIds{
    CUPTI_DRIVER_TRACE_CBID_cuCtxSynchronize,
    CUPTI_DRIVER_TRACE_CBID_cuCtxSynchronize_v2,
    CUPTI_DRIVER_TRACE_CBID_cuStreamSynchronize,
    CUPTI_DRIVER_TRACE_CBID_cuStreamSynchronize_ptsz,
    CUPTI_DRIVER_TRACE_CBID_cuEventSynchronize,
    CUPTI_DRIVER_TRACE_CBID_cuStreamWaitEvent,
    CUPTI_DRIVER_TRACE_CBID_cuStreamWaitEvent_ptsz,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpy,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpy_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyPeer,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyPeer_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyHtoD,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyHtoD_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyHtoD_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyDtoH,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyDtoH_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyDtoH_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyDtoD,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyDtoD_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyDtoD_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyDtoA,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyDtoA_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyDtoA_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyAtoD,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyAtoD_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyAtoD_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyHtoA,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyHtoA_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyHtoA_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyAtoH,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyAtoH_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyAtoH_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyAtoA,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyAtoA_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpyAtoA_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpy2D,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpy2D_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpy2D_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpy2DUnaligned,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpy2DUnaligned_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpy2DUnaligned_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpy3D,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpy3D_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpy3D_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpy3DPeer,
    CUPTI_DRIVER_TRACE_CBID_cuMemcpy3DPeer_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD8,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD8_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD8_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD16,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD16_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD16_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD32,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD32_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD32_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD2D8,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD2D8_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD2D8_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD2D16,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD2D16_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD2D16_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD2D32,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD2D32_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemsetD2D32_v2_ptds,
    CUPTI_DRIVER_TRACE_CBID_cuMemAlloc,
    CUPTI_DRIVER_TRACE_CBID_cuMemAlloc_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemAllocPitch_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemAllocHost,
    CUPTI_DRIVER_TRACE_CBID_cuMemAllocHost_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemHostAlloc,
    CUPTI_DRIVER_TRACE_CBID_cuMemAllocManaged,
    CUPTI_DRIVER_TRACE_CBID_cuMemAllocAsync,
    CUPTI_DRIVER_TRACE_CBID_cuMemAllocAsync_ptsz,
    CUPTI_DRIVER_TRACE_CBID_cuMemAllocFromPoolAsync,
    CUPTI_DRIVER_TRACE_CBID_cuMemAllocFromPoolAsync_ptsz,
    CUPTI_DRIVER_TRACE_CBID_cuMemFree,
    CUPTI_DRIVER_TRACE_CBID_cuMemFree_v2,
    CUPTI_DRIVER_TRACE_CBID_cuMemFreeHost,
    CUPTI_DRIVER_TRACE_CBID_cuMemFreeAsync,
    CUPTI_DRIVER_TRACE_CBID_cuMemFreeAsync_ptsz,
};

// The two APIs number their calls separately, so the same cbid means different calls in each and
// the domain has to choose the table. Callbacks of other domains never count as a wait or an
// allocation.
bool waitOrAlloc(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
    if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) return kRuntimeIds.has(cbid);
    if (domain == CUPTI_CB_DOMAIN_DRIVER_API) return kDriverIds.has(cbid);
    return false;
}

// The OS thread id, asked once per thread (and again in a forked child,
// whose thread has another id).
std::atomic<uint32_t> g_forkGeneration{1};
// A thread's cached id and the fork generation it was read in. Generation 0 is never current at
// first, since g_forkGeneration starts at 1, so a new thread's first lookup always asks the
// kernel.
struct ThreadId {
    uint32_t generation = 0;
    int32_t tid = 0;
};
thread_local ThreadId t_threadId;
// Registered during static initialisation, for the child side only: the parent's threads keep
// their ids and their cached values. The variable exists just to run the registration.
[[maybe_unused]] const int g_tidForkHandler =
    pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); });

int32_t osThreadId() {
    ThreadId& t = t_threadId;
    const uint32_t generation = g_forkGeneration.load(std::memory_order_relaxed);
    // After a fork the child's thread still carries the parent thread's cached value. With
    // generation 1 cached, the child handler raises the global to 2, the two differ, and the id is
    // read again once; later calls match and make no system call.
    if (t.generation != generation) {
        t.tid = static_cast<int32_t>(syscall(SYS_gettid));
        t.generation = generation;
    }
    return t.tid;
}

// The recorded call this thread is inside of, and its entry time when CUPTI
// lends no per-call slot.
struct Open {
    bool open = false;
    // Compared at the exit together with corr, so that a driver call's exit cannot close the
    // runtime call that encloses it.
    CUpti_CallbackDomain domain = CUPTI_CB_DOMAIN_INVALID;
    uint32_t corr = 0;
    int64_t start_ns = 0;
};
thread_local Open t_open;

// A count and not a flag, so guards may nest: with two alive it is 2, and the end of the inner one
// leaves 1, which still hides the thread's calls.
thread_local int t_ownCalls = 0;

}  // namespace

// The count belongs to the current thread, so a guard must be destroyed on the thread that created
// it, and it hides no calls made by other threads.
OwnCudaCalls::OwnCudaCalls() { ++t_ownCalls; }
OwnCudaCalls::~OwnCudaCalls() { --t_ownCalls; }

// Asks records() for each id, so the list follows the latest configure and holds exactly the calls
// onCallback will accept. A list taken before a later configure does not change with it.
std::vector<std::pair<CUpti_CallbackDomain, CUpti_CallbackId>> ApiEventRecorder::requiredCallbacks() const {
    std::vector<std::pair<CUpti_CallbackDomain, CUpti_CallbackId>> ids;
    // Id 0 is CUPTI's invalid id in both APIs, so the walks begin at 1.
    for (CUpti_CallbackId id = 1; id < CUPTI_RUNTIME_TRACE_CBID_SIZE; ++id)
        if (records(CUPTI_CB_DOMAIN_RUNTIME_API, id)) ids.emplace_back(CUPTI_CB_DOMAIN_RUNTIME_API, id);
    for (CUpti_CallbackId id = 1; id < CUPTI_DRIVER_TRACE_CBID_SIZE; ++id)
        if (records(CUPTI_CB_DOMAIN_DRIVER_API, id)) ids.emplace_back(CUPTI_CB_DOMAIN_DRIVER_API, id);
    return ids;
}

// Every bit is assigned, not just set, so a second call with launches false also clears the launch
// ids an earlier one added. Wait and allocation ids stay recorded whatever the arguments.
void ApiEventRecorder::configure(bool launches, bool stacks) {
    stacks_ = stacks;
    // Evaluated once per id here, so that a callback costs a bit test in place of the table and
    // launch lookups.
    const auto recorded = [launches](CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
        return waitOrAlloc(domain, cbid) || (launches && isLaunchCallback(domain, cbid));
    };
    for (CUpti_CallbackId id = 0; id < CUPTI_RUNTIME_TRACE_CBID_SIZE; ++id)
        runtime_[id] = recorded(CUPTI_CB_DOMAIN_RUNTIME_API, id);
    for (CUpti_CallbackId id = 0; id < CUPTI_DRIVER_TRACE_CBID_SIZE; ++id)
        driver_[id] = recorded(CUPTI_CB_DOMAIN_DRIVER_API, id);
}

void ApiEventRecorder::onCallback(CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                                  const CUpti_CallbackData& info) {
    // Ids subscribed for other purposes may arrive here too; they leave before any thread state is
    // touched. An unrecorded runtime call therefore opens nothing, and a recorded driver call
    // inside it gets a record of its own.
    if (!records(domain, cbid)) return;
    Open& open = t_open;
    if (info.callbackSite == CUPTI_API_ENTER) {
        // Testing at the entry is enough: a call skipped here leaves no matching open call, so its
        // exit is dropped by the check further down.
        if (t_ownCalls > 0) return;  // ours, not the application's
        // The driver call inside a recorded runtime call is the same call.
        // Anything else found open lost its exit (tracing stopped between).
        if (open.open && domain == CUPTI_CB_DOMAIN_DRIVER_API && open.domain == CUPTI_CB_DOMAIN_RUNTIME_API) return;
        // Read after the filters, so skipped calls do not pay for a clock read.
        const int64_t now = detail::GetTimestampNs();
        // CUPTI's per-call slot is the launch handler's (a launch may be
        // recorded too): the entry time waits in the thread's open call.
        open = Open{true, domain, info.correlationId, now};
        return;
    }
    if (info.callbackSite != CUPTI_API_EXIT) return;
    // A nested call's exit, or an exit whose entry was not seen.
    if (!open.open || open.domain != domain || open.corr != info.correlationId) return;
    // Read before the name, scope and stack work below, so that the recorder's own cost is not
    // counted in the call's duration.
    const int64_t end = detail::GetTimestampNs();
    const int64_t start = open.start_ns;
    // The start time is copied out first because this resets it to 0. Emptying the slot ends the
    // call for this thread: if it stayed open, a later direct driver call would be taken for one
    // nested in it and go unrecorded.
    open = Open{};

    ActivityRecord rec;
    rec.type = TraceType::ApiEvent;
    rec.name_id = NameTable::instance().internCached(info.functionName);
    rec.tid = osThreadId();
    rec.start_ns = start;
    // A cudaMemcpy entered at 1000 ns and left at 5000 ns gets 4000. The cuMemcpyHtoD_v2 made
    // inside it changes nothing: its entry returns early and its exit fails the domain comparison.
    rec.duration_ns = end - start;
    rec.corr_id = info.correlationId;
    // Serves only to fetch the thread's current scope through the helper launches use; the prefix
    // and depth are copied and the rest is discarded.
    LaunchMeta scope;
    fillLaunchScope(scope);
    rec.scope_prefix_id = scope.scope_prefix_id;
    // The leaf is the API function's own name, so the call appears under the surrounding scope as
    // an entry of its own.
    rec.scope_leaf_id = rec.name_id;
    rec.scope_depth = scope.scope_depth;
    // Frame 0 is the capture, frame 1 this function.
    rec.stack_id = stacks_ ? CaptureCleanStackId(2) : 0;
    // The application's thread never waits for the collector: a full ring
    // (a burst of PC samples fills it in microseconds) sets the record aside
    // as a completion's would be, and only a full set-aside list drops it,
    // counted.
    pushActivityRecord(rec);
}

}  // namespace vexol
