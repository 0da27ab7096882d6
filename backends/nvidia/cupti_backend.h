#pragma once
// The NVIDIA tracing backend: owns the CUPTI subscription, dispatches CUPTI
// callbacks to the family handlers, hands CUPTI its activity buffers and
// walks the filled ones, and hosts the optional per-scope profiling engine.

#include <cuda.h>
#include <cupti.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backends/nvidia/api_event_recorder.h"
#include "backends/nvidia/cubin_info.h"
#include "backends/nvidia/cupti_handler.h"
#include "backends/nvidia/engine/profiling_engine.h"
#include "backends/nvidia/launch_join_table.h"
#include "core/activity_record.h"
#include "backends/nvidia/collector_gpu.h"
#include "core/monitor_types.h"

namespace vexol {

class CuptiBackend : public IMonitorBackend {
public:
    CuptiBackend();
    ~CuptiBackend() override;
    CuptiBackend(const CuptiBackend&) = delete;
    CuptiBackend& operator=(const CuptiBackend&) = delete;

    void initialize(const MonitorOptions& opts) override;
    void shutdown() override;
    void start() override;
    void stop() override;
    bool IsMonitoringMode() override { return true; }
    bool IsProfilingMode() override { return engine_kind_ != ProfilingEngine::None; }
    void OnScopeStart(const char* name) override;
    void OnScopeStop(const char* name) override;
    void OnPerfScopeStart(const char* name) override;
    void OnPerfScopeStop(const char* name) override;
    std::optional<PerfMetricEvent> TakeLastPerfEvent() override;
    BackendSubscription subscription() const override {
        return {subscriber != nullptr, subscription_refused, refused_by};
    }
    CollectorGpu* collectorGpu() override { return &nvidia::collectorGpu(); }

    void RegisterHandler(const std::shared_ptr<ICuptiHandler>& handler);

    // The program created a context (CUPTI's context-created callback, on
    // the creating thread): the first one runs the first-context hook (a
    // session waiting for CUDA opens), then the device's limits are read
    // and a profiling engine, if the session has one, attaches to it. CUDA
    // is up here; nothing of ours creates a context, ever.
    void onContextCreated(CUcontext ctx);
    // For a session opened after the program initialised CUDA: attaches to
    // the calling thread's current context, if it has one (no callback will
    // announce it).
    void attachToCurrentContext() override;

    // The functions handed to CUPTI.
    static void CUPTIAPI VexolCallback(void* userdata, CUpti_CallbackDomain domain,
                                       CUpti_CallbackId cbid, const void* cbdata);
    static void CUPTIAPI BufferRequested(uint8_t** buffer, size_t* size, size_t* maxNumRecords);
    static void CUPTIAPI BufferCompleted(CUcontext ctx, uint32_t streamId, uint8_t* buffer,
                                         size_t size, size_t validSize);
    // Adds the records CUPTI reports it dropped since the last query to the
    // session's count.
    static void collectCuptiDroppedRecords();

    // State shared with the handlers (they keep only a pointer to the
    // backend) and with the engine. The mutexes say what they guard.
    CUpti_SubscriberHandle subscriber = nullptr;
    // Another tool held CUPTI's only subscriber slot; refused_by is its name
    // as CUPTI reported it (may be empty).
    bool subscription_refused = false;
    std::string refused_by;
    std::atomic<bool> active{false};
    bool initialized = false;
    MonitorOptions opts;

    // The launch facts waiting for their activity records (and records
    // waiting for their call's exit).
    LaunchJoinTable joins;
    // The API exit of call corr at the present: its entry gets the exit time
    // (or goes, if the call failed), and a record that waited for it is
    // pushed.
    // A call that did not fail settles later, without a lock (see
    // LaunchJoinTable::exitLater).
    void finishApiCall(uint64_t corr, bool failed);
    // Applies the queued exits, pushing the records that waited for them.
    void applyQueuedExits();
    // LaunchJoinTable::holdUntilExit, after the queued exits.
    bool holdUntilExit(ActivityRecord& record, uint64_t entryCorr, bool active);
    // Pushes every held record as it is (no exit came before tracing stopped).
    void releaseAwaitingExit();

    // Entries whose record never comes (CUPTI dropped it, a graph of unknown
    // kernel count, a call that made no work) must not stay forever: when
    // buffers are completed, at most once per launch_meta_scan_interval_ns,
    // entries whose call returned more than launch_meta_max_age_ns ago are
    // dropped (a record is delivered by the first flush after its work
    // ended, so only work running longer than that loses its API facts).
    // And the table never holds more than joins.capacity entries: a call
    // beyond it keeps none (its record then has no API facts). Both are
    // counted.
    // (Atomic so that a test may change them while completions run.)
    std::atomic<int64_t> launch_meta_max_age_ns{60'000'000'000};
    std::atomic<int64_t> launch_meta_scan_interval_ns{1'000'000'000};
    std::atomic<int64_t> launch_meta_last_scan_ns{0};
    std::atomic<uint64_t> launch_meta_aged_out{0};
    std::atomic<uint64_t> launch_meta_refused_reported{0};
    // Drops the entries older than launch_meta_max_age_ns at `now` (wall
    // clock), unless one was done less than the scan interval ago, and
    // reports the losses so far as diagnostic records.
    void ageLaunchMeta(int64_t now);

    // Kernel, copy and memset nodes per graph and per instantiated graph,
    // counted from resource callbacks, so that a graph launch's entry lives
    // until its last kernel, copy or memset record. Keys are CUgraph / CUgraphExec handles.
    std::mutex graph_mutex;
    std::unordered_map<const void*, int32_t> graph_kernel_nodes;
    std::unordered_map<const void*, int32_t> graph_exec_kernels;
    // Kernel nodes of an instantiated graph, 0 when unknown.
    int32_t graphExecKernels(const void* exec);


    std::mutex cubin_mutex;
    CubinMap cubin_map;

    std::vector<std::shared_ptr<ICuptiHandler>> handlers;
    std::mutex handler_mutex;

    // The host's synchronising and allocating calls (and launches, if asked)
    // as api_event records; configured by initialize.
    ApiEventRecorder api_events;

    // Every handled API call passes through the callback at its entry and its
    // exit, so dispatch reads an immutable copy of `handlers` without a lock: each
    // registration publishes a new copy, and every copy ever published stays
    // alive (in handler_snapshots, under handler_mutex) until the backend is
    // destroyed, so a callback still walking an older copy is never left
    // with freed memory.
    using HandlerList = std::vector<std::shared_ptr<ICuptiHandler>>;
    // A published copy of the handlers with, for every runtime and driver
    // callback id, the one handler that takes it (null: none), so that the
    // callback asks no handler per call.
    struct HandlerSnapshot {
        HandlerList list;
        ICuptiHandler* runtime[CUPTI_RUNTIME_TRACE_CBID_SIZE] = {};
        ICuptiHandler* driver[CUPTI_DRIVER_TRACE_CBID_SIZE] = {};
        ICuptiHandler* apiHandler(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const {
            if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) return cbid < CUPTI_RUNTIME_TRACE_CBID_SIZE ? runtime[cbid] : nullptr;
            return cbid < CUPTI_DRIVER_TRACE_CBID_SIZE ? driver[cbid] : nullptr;
        }
    };
    std::vector<std::unique_ptr<const HandlerSnapshot>> handler_snapshots;
    std::atomic<const HandlerSnapshot*> handler_view{nullptr};

    // Buffer completions may run on CUPTI's worker and on a flushing thread
    // at once, so the throttle's last start is an atomic too.
    std::atomic<uint64_t> last_kernel_start_ns{0};
    std::atomic<uint64_t> kernels_seen{0};
    std::atomic<uint64_t> kernels_emitted{0};
    std::atomic<uint64_t> kernels_throttled{0};

    // The device of the first context an engine attached to (0 before).
    std::atomic<uint32_t> device_id{0};

    // One profiling engine per context the program created, in creation
    // order. Scope hooks walk a copy taken under the lock, so a context
    // created meanwhile never waits for an engine's work.
    std::mutex engines_mutex;
    std::vector<std::shared_ptr<IProfilingEngine>> engines;
    std::vector<CUcontext> engine_contexts;  // beside engines, same order

private:
    static const HandlerSnapshot kNoHandlers;

    const HandlerList& copyHandlers_() const { return snapshot_().list; }
    const HandlerSnapshot& snapshot_() const;
    // Fills the device-limits cache for the context's device, so the
    // completion path never queries the runtime.
    static void primeDeviceLimits_(CUcontext ctx);
    void walkBuffer_(uint8_t* buffer, size_t validSize);
    // Enables the API callbacks of a domain that a handler or the api_event
    // recorder takes, one id at a time: CUPTI then calls back for nothing
    // else of that domain.
    void enableHandledCallbacks_(CUpti_CallbackDomain domain);
    // Reports the entries aged out or refused since the last report.
    void reportLaunchMetaLosses_();
    std::unique_ptr<IProfilingEngine> makeEngine_() const;
    std::vector<std::shared_ptr<IProfilingEngine>> enginesCopy_();
    ProfilingEngine engine_kind_ = ProfilingEngine::None;
    // Engines may attach: set once the backend is fully initialised, cleared
    // as it shuts down (read by context callbacks on any thread).
    std::atomic<bool> attachable_{false};
    void releaseSubscription_();
};

// The refused subscription in the log itself: a diagnostic record on the
// system channel naming the tool that holds CUPTI (`holder`, may be empty).
void writeRefusedSubscriptionDiagnostic(const std::string& holder);

// Run once, at the first context the program creates while a backend is
// subscribed, before the backend attaches to it (null: nothing). Set before
// the backend subscribes.
void setFirstContextHook(void (*hook)());

// Run on each thread at its first runtime or driver API call seen after the
// hook was set (null: nothing), before the call is handled: a session that
// opened on another thread enters what this thread began before it (the
// NVTX ranges it opened).
void setThreadCatchUpHook(void (*hook)());

// The one initialised backend, for CUPTI callbacks that carry no user data.
// Read by CUPTI's completion threads while the application thread shuts
// down, hence atomic.
extern std::atomic<CuptiBackend*> g_activeBackend;

// The pair that converts CUPTI activity time to wall time:
// wall = wall_base_ns + (cupti - cupti_base_ns).
struct CuptiTimeBase {
    int64_t wall_base_ns = 0;
    uint64_t cupti_base_ns = 0;
};

// Captures the bases on first use (wall clock once; the CUPTI clock until it
// reads non-zero) and returns them. Safe from concurrent completions.
CuptiTimeBase captureCuptiTimeBase();

// Forgets the bases so the next completed buffer captures them afresh. For
// tests that install a new simulated clock; never called by the library.
void resetCuptiTimeBaseForTesting();

// Held by fork()'s caller across the fork, so the child's copy is unlocked.
void lockCuptiTimeBaseForFork();
void unlockCuptiTimeBaseAfterFork();

}  // namespace vexol
