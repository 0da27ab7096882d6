#include "backends/nvidia/cupti_backend.h"

#include <cstdlib>
#include <iterator>
#include <set>
#include <thread>
#include <utility>

#include "backends/nvidia/activity_buffers.h"
#include "backends/nvidia/activity_taken.h"
#include "core/monitor_overhead.h"
#include "backends/nvidia/activity_push.h"
#include "backends/nvidia/callbacks_in_flight.h"
#include "backends/nvidia/cupti_utils.h"
#include "backends/nvidia/engine/pc_sampling_engine.h"
#include "backends/nvidia/engine/sass_metrics_engine.h"
#include "backends/nvidia/kernel_launch_handler.h"
#include "backends/nvidia/mem_transfer_handler.h"
#include "backends/nvidia/platform/gpu_platform.h"
#include "backends/nvidia/resource_handler.h"
#include "core/diagnostics.h"
#include "core/loss_report.h"
#include "core/activity_record.h"
#include "core/collector.h"
#include "core/ring_buffer.h"
#include "core/debug_logger.h"
#include "core/diagnostics.h"

namespace vexol {

std::atomic<CuptiBackend*> g_activeBackend{nullptr};

namespace {
std::atomic<void (*)()> g_firstContextHook{nullptr};
// The name CUPTI shows other tools for this subscriber.
constexpr const char* kSubscriberName = "vexol";
}  // namespace

void writeRefusedSubscriptionDiagnostic(const std::string& holder) {
    writeDiagnostic("cupti_subscription_refused", 1,
                    "CUPTI subscription refused: its only subscriber slot is held by " +
                        (holder.empty() ? std::string("an unnamed tool") : "\"" + holder + "\"") +
                        "; no kernel, copy or memset records");
}

void setFirstContextHook(void (*hook)()) { g_firstContextHook.store(hook, std::memory_order_release); }

namespace {
std::atomic<void (*)()> g_catchUpHook{nullptr};
std::atomic<uint64_t> g_catchUpGeneration{0};
}  // namespace

void setThreadCatchUpHook(void (*hook)()) {
    g_catchUpHook.store(hook, std::memory_order_release);
    g_catchUpGeneration.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

constexpr const char* kUnit = "backends/nvidia/cupti_backend";

// The time bases are process-wide: every backend of the process converts with
// the pair captured at the first completed buffer.
struct TimeBaseState {
    std::mutex mutex;
    std::atomic<bool> wall_captured{false};
    std::atomic<int64_t> wall_base_ns{0};
    std::atomic<uint64_t> cupti_base_ns{0};
};

TimeBaseState& timeBaseState() {
    static TimeBaseState* state = new TimeBaseState();  // outlives late completions
    return *state;
}

const char* resultText(CUptiResult status) {
    const char* text = nullptr;
    if (platform::gpu().getResultString(status, &text) != CUPTI_SUCCESS || text == nullptr) {
        return "unknown";
    }
    return text;
}

using DomainSet = std::set<CUpti_CallbackDomain>;
using CallbackSet = std::set<std::pair<CUpti_CallbackDomain, CUpti_CallbackId>>;
using KindSet = std::set<CUpti_ActivityKind>;

DomainSet collectDomains(const std::vector<std::shared_ptr<ICuptiHandler>>& handlers) {
    DomainSet domains;
    for (const auto& h : handlers) {
        for (auto d : h->requiredDomains()) domains.insert(d);
    }
    return domains;
}

KindSet collectKinds(const std::vector<std::shared_ptr<ICuptiHandler>>& handlers) {
    KindSet kinds;
    for (const auto& h : handlers) {
        for (auto k : h->requiredActivityKinds()) kinds.insert(k);
    }
    return kinds;
}

// PC sampling records that no handler claimed still count as one sample each.
void pushUnclaimedPcSample(const CUpti_Activity* record) {
    const auto* pc = reinterpret_cast<const CUpti_ActivityPCSampling3*>(record);
    ActivityRecord rec;
    rec.type = TraceType::ProfileSample;
    rec.corr_id = pc->correlationId;
    copyText(rec.sample_kind, "pc_sampling");
    rec.sample_count = pc->samples;
    rec.stall_reason = static_cast<uint32_t>(pc->stallReason);
    // The record carries no device; the backend's engine device is the best
    // guess, 0 without one.
    if (CuptiBackend* backend = g_activeBackend.load(std::memory_order_acquire)) {
        rec.device_id = static_cast<int32_t>(backend->device_id.load(std::memory_order_relaxed));
    }
    pushActivityRecord(rec);
}

}  // namespace

CuptiTimeBase captureCuptiTimeBase() {
    TimeBaseState& s = timeBaseState();
    if (!s.wall_captured.load(std::memory_order_acquire) ||
        s.cupti_base_ns.load(std::memory_order_acquire) == 0) {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.wall_captured.load(std::memory_order_relaxed)) {
            s.wall_base_ns.store(detail::GetTimestampNs(), std::memory_order_relaxed);
            s.wall_captured.store(true, std::memory_order_release);
        }
        if (s.cupti_base_ns.load(std::memory_order_relaxed) == 0) {
            uint64_t now = 0;
            if (platform::gpu().getTimestamp(&now) == CUPTI_SUCCESS && now != 0) {
                s.cupti_base_ns.store(now, std::memory_order_release);
            }
        }
    }
    CuptiTimeBase base;
    base.wall_base_ns = s.wall_base_ns.load(std::memory_order_acquire);
    base.cupti_base_ns = s.cupti_base_ns.load(std::memory_order_acquire);
    return base;
}

void resetCuptiTimeBaseForTesting() {
    TimeBaseState& s = timeBaseState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.wall_captured.store(false, std::memory_order_release);
    s.wall_base_ns.store(0, std::memory_order_relaxed);
    s.cupti_base_ns.store(0, std::memory_order_release);
}

void lockCuptiTimeBaseForFork() { timeBaseState().mutex.lock(); }

void unlockCuptiTimeBaseAfterFork() { timeBaseState().mutex.unlock(); }

CuptiBackend::CuptiBackend() = default;

CuptiBackend::~CuptiBackend() {
    // Releases members only. A backend that is destroyed while still
    // registered must not be reached by late completions.
    CuptiBackend* self = this;
    g_activeBackend.compare_exchange_strong(self, nullptr);
}

void CuptiBackend::primeDeviceLimits_(CUcontext ctx) {
    uint32_t device = 0;
    if (platform::gpu().getDeviceId(ctx, &device) == CUPTI_SUCCESS) (void)GetSMProps(static_cast<int32_t>(device));
}

std::unique_ptr<IProfilingEngine> CuptiBackend::makeEngine_() const {
    switch (engine_kind_) {
        case ProfilingEngine::PcSampling: return std::make_unique<PcSamplingEngine>();
        case ProfilingEngine::SassMetrics: return std::make_unique<SassMetricsEngine>();
        default: return nullptr;
    }
}

std::vector<std::shared_ptr<IProfilingEngine>> CuptiBackend::enginesCopy_() {
    std::lock_guard<std::mutex> lock(engines_mutex);
    return engines;
}

void CuptiBackend::onContextCreated(CUcontext ctx) {
    if (ctx == nullptr) return;
    if (void (*hook)() = g_firstContextHook.exchange(nullptr, std::memory_order_acq_rel)) hook();
    primeDeviceLimits_(ctx);
    if (engine_kind_ == ProfilingEngine::None || !attachable_.load(std::memory_order_acquire)) return;
    {
        std::lock_guard<std::mutex> lock(engines_mutex);
        for (CUcontext known : engine_contexts)
            if (known == ctx) return;
    }
    std::unique_ptr<IProfilingEngine> engine = makeEngine_();
    if (!engine) return;
    uint32_t device = 0;
    platform::gpu().getDeviceId(ctx, &device);
    const char* chip = getChipName(device);
    EngineContext ectx;
    ectx.cuda_ctx = ctx;
    ectx.device_id = device;
    ectx.chip_name = chip ? chip : "";
    ectx.cubin_mutex = &cubin_mutex;
    ectx.cubin_map = &cubin_map;
    engine->initialize(opts, ectx);
    engine->start();
    {
        std::lock_guard<std::mutex> lock(engines_mutex);
        // Shutdown may have taken the engines meanwhile: this one would be
        // left running.
        if (attachable_.load(std::memory_order_acquire)) {
            if (engines.empty()) device_id.store(device, std::memory_order_relaxed);
            engines.push_back(std::move(engine));
            engine_contexts.push_back(ctx);
            return;
        }
    }
    engine->stop();
    engine->shutdown();
}

void CuptiBackend::attachToCurrentContext() {
    CUcontext ctx = nullptr;
    if (platform::gpu().ctxGetCurrent(&ctx) == CUDA_SUCCESS && ctx != nullptr) onContextCreated(ctx);
}

const CuptiBackend::HandlerSnapshot CuptiBackend::kNoHandlers;

void CuptiBackend::RegisterHandler(const std::shared_ptr<ICuptiHandler>& handler) {
    if (!handler) return;
    std::lock_guard<std::mutex> lock(handler_mutex);
    handlers.push_back(handler);
    auto snapshot = std::make_unique<HandlerSnapshot>();
    snapshot->list = handlers;
    // The first handler registered that takes an id handles it.
    const auto firstFor = [&](CUpti_CallbackDomain domain, CUpti_CallbackId cbid) -> ICuptiHandler* {
        for (const auto& h : handlers) {
            if (h->shouldHandle(domain, cbid)) return h.get();
        }
        return nullptr;
    };
    for (CUpti_CallbackId id = 0; id < CUPTI_RUNTIME_TRACE_CBID_SIZE; ++id)
        snapshot->runtime[id] = firstFor(CUPTI_CB_DOMAIN_RUNTIME_API, id);
    for (CUpti_CallbackId id = 0; id < CUPTI_DRIVER_TRACE_CBID_SIZE; ++id)
        snapshot->driver[id] = firstFor(CUPTI_CB_DOMAIN_DRIVER_API, id);
    handler_snapshots.push_back(std::move(snapshot));
    handler_view.store(handler_snapshots.back().get(), std::memory_order_release);
}

const CuptiBackend::HandlerSnapshot& CuptiBackend::snapshot_() const {
    const HandlerSnapshot* view = handler_view.load(std::memory_order_acquire);
    return view != nullptr ? *view : kNoHandlers;
}

void CuptiBackend::ageLaunchMeta(int64_t now) {
    int64_t last = launch_meta_last_scan_ns.load(std::memory_order_relaxed);
    if (now - last < launch_meta_scan_interval_ns.load(std::memory_order_relaxed) ||
        !launch_meta_last_scan_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        return;
    }
    applyQueuedExits();  // an entry still without its exit is not aged
    const uint64_t aged = joins.dropReturnedBefore(now - launch_meta_max_age_ns.load(std::memory_order_relaxed));
    if (aged != 0) launch_meta_aged_out.fetch_add(aged, std::memory_order_relaxed);
    reportLaunchMetaLosses_();
}

int32_t CuptiBackend::graphExecKernels(const void* exec) {
    if (exec == nullptr) return 0;
    std::lock_guard<std::mutex> lock(graph_mutex);
    auto it = graph_exec_kernels.find(exec);
    return it == graph_exec_kernels.end() ? 0 : it->second;
}

void CuptiBackend::finishApiCall(uint64_t corr, bool failed) {
    const int64_t now = detail::GetTimestampNs();
    // The usual exit takes no lock: the next join applies it.
    if (!failed && joins.exitLater(corr, now)) return;
    if (std::optional<ActivityRecord> early = joins.exit(corr, now, failed)) {
        pushActivityRecord(*early);
    }
}

void CuptiBackend::applyQueuedExits() {
    for (const ActivityRecord& record : joins.applyQueuedExits()) pushActivityRecord(record);
}

bool CuptiBackend::holdUntilExit(ActivityRecord& record, uint64_t entryCorr, bool active) {
    // The exit may be queued already.
    applyQueuedExits();
    return joins.holdUntilExit(record, entryCorr, active);
}

void CuptiBackend::releaseAwaitingExit() {
    applyQueuedExits();
    for (const ActivityRecord& record : joins.takeHeld()) pushActivityRecord(record);
}

void CuptiBackend::initialize(const MonitorOptions& options) {
    opts = options;
    DebugLogger::setEnabled(opts.enable_debug_output);

    // The engines themselves attach to the contexts the program creates.
    engine_kind_ = ProfilingEngine::None;
    switch (opts.profiling_engine) {
        case ProfilingEngine::PcSampling:
        case ProfilingEngine::SassMetrics:
            engine_kind_ = opts.profiling_engine;
            logDebug("[CuptiBackend] Engine: ",
                     engine_kind_ == ProfilingEngine::PcSampling ? "PcSampling" : "SassMetrics");
            break;
        case ProfilingEngine::RangeProfiler:
            logLocatedError(kUnit, 58,
                            "[CuptiBackend] RangeProfiler engine requires VEXOL_HAS_PERFWORKS; "
                            "falling back to None");
            break;
        default:
            logDebug("[CuptiBackend] Engine: None (monitoring only)");
            break;
    }

    g_activeBackend.store(this, std::memory_order_release);
    // A new backend may sit where a closed one was.
    reopenCallbacksTo(this);
    // Records set aside while the ring was full reach the log through the
    // collector even when no later completion moves them.
    setCollectorRefill(&refillSpilledActivity);

    api_events.configure(opts.record_launch_api_events, opts.enable_stack_trace);
    RegisterHandler(std::make_shared<ResourceHandler>(this));
    RegisterHandler(std::make_shared<KernelLaunchHandler>(this));
    RegisterHandler(std::make_shared<MemTransferHandler>(this));

    logDebug("Subscribing to CUPTI...");
    const CUptiResult subscribed = platform::gpu().subscribeNamed(
        &subscriber, &CuptiBackend::VexolCallback, this, kSubscriberName, &refused_by);
    if (subscribed == CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED) {
        // Another tool holds the only slot: the session goes on without GPU
        // records, and its opener says so.
        subscriber = nullptr;
        subscription_refused = true;
        writeRefusedSubscriptionDiagnostic(refused_by);
        return;
    }
    if (subscribed != CUPTI_SUCCESS) {
        subscriber = nullptr;
        logPlainError("",
                      "[VEXOL Monitor] ERROR: Failed to subscribe to CUPTI\n"
                      "[VEXOL Monitor] This may indicate:\n"
                      "  - CUPTI library not found or incompatible\n"
                      "  - Insufficient permissions\n"
                      "  - CUDA driver issues");
        return;
    }
    logDebug("CUPTI subscription successful");

    DomainSet domains;
    CallbackSet callbacks;
    {
        std::lock_guard<std::mutex> lock(handler_mutex);
        for (const auto& h : handlers) {
            for (auto d : h->requiredDomains()) domains.insert(d);
            for (auto cb : h->requiredCallbacks()) callbacks.insert(cb);
        }
    }
    for (auto domain : domains) {
        if (domain == CUPTI_CB_DOMAIN_RUNTIME_API || domain == CUPTI_CB_DOMAIN_DRIVER_API) {
            enableHandledCallbacks_(domain);
            continue;
        }
        CUptiResult st = platform::gpu().enableDomain(1, subscriber, domain);
        if (st != CUPTI_SUCCESS) logPlainError("[VEXOL Monitor] ", resultText(st));
    }
    for (const auto& [domain, cbid] : callbacks) {
        CUptiResult st = platform::gpu().enableCallback(1, subscriber, domain, cbid);
        if (st != CUPTI_SUCCESS) logPlainError("[VEXOL Monitor] ", resultText(st));
    }

    CUptiResult st = platform::gpu().activityRegisterCallbacks(&CuptiBackend::BufferRequested,
                                                               &CuptiBackend::BufferCompleted);
    if (st != CUPTI_SUCCESS) {
        logLocatedError(kUnit, 102, "FATAL: Failed to register activity callbacks.");
        LogCuptiErrorIfFailedImpl("CUPTI", "cuptiActivityRegisterCallbacks", st, kUnit, 103);
        initialized = false;
        return;
    }
    initialized = true;
    attachable_.store(true, std::memory_order_release);
    logDebug("Callbacks registered successfully.");
}

void CuptiBackend::start() {
    if (!initialized) return;
    kernels_seen.store(0);
    kernels_emitted.store(0);
    kernels_throttled.store(0);

    CUptiResult st = platform::gpu().activityEnable(CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR);
    // From CUDA 13 on kind 14 is a legacy-profiler kind and refused with
    // status 38: expected, not an error.
    if (st != CUPTI_SUCCESS && st != CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED) {
        logPlainError("[VEXOL Monitor] ", resultText(st));
    }

    for (auto kind : collectKinds(copyHandlers_())) {
        st = platform::gpu().activityEnable(kind);
        if (st != CUPTI_SUCCESS) logPlainError("[VEXOL Monitor] ", resultText(st));
    }

    active.store(true, std::memory_order_seq_cst);
    logDebug("Backend started.");
}

void CuptiBackend::stop() {
    if (!initialized) return;
    active.store(false, std::memory_order_seq_cst);

    const uint64_t returnedBefore = activityBuffersReturned();
    LogCuptiErrorIfFailedImpl("Perfworks", "cuptiActivityFlushAll",
                              platform::gpu().activityFlushAll(1), kUnit, 186);
    // Records dropped after the last completed buffer (every request was
    // declined, so none completed since) are counted only here.
    collectCuptiDroppedRecords();
    // Calls still awaiting their records, and not one buffer came back even
    // from the forced flush: the records went to another tool.
    if (activityBuffersReturned() == returnedBefore) {
        const size_t awaiting = joins.size();
        if (awaiting != 0) reportActivityBuffersTaken(activityBufferBytesOut(), awaiting);
    }
    // No exit is seen any more: records that came before theirs go as they are.
    releaseAwaitingExit();
    flushSpilledActivity();

    for (auto kind : collectKinds(copyHandlers_())) platform::gpu().activityDisable(kind);

    // Graph launches whose kernel count was unknown kept their entry for
    // every kernel that might still come; tracing has stopped.
    joins.dropOpenGraphLaunches();

    logDebug("[KernelLaunchHandler] activity summary seen=", kernels_seen.load(),
             " emitted=", kernels_emitted.load(), " throttled=", kernels_throttled.load());
    // Kernel shares computed from this log are then sampled, not complete.
    if (const uint64_t left = kernels_throttled.load(); left != 0) {
        writeDiagnostic("kernels_sampled_out", left,
                        "kernels left out by kernel_sample_rate_ms=" +
                            std::to_string(opts.kernel_sample_rate_ms) + ": kernel shares are sampled");
    }
    reportLaunchMetaLosses_();
}

void CuptiBackend::shutdown() {
    if (!initialized) {
        // A subscription whose activity registration failed still routes API
        // callbacks to this object; end it quietly so none outlives it.
        if (subscriber != nullptr) {
            releaseSubscription_();
        }
        return;
    }
    attachable_.store(false, std::memory_order_release);
    std::vector<std::shared_ptr<IProfilingEngine>> attached;
    {
        std::lock_guard<std::mutex> lock(engines_mutex);
        attached.swap(engines);
        engine_contexts.clear();
    }
    for (const auto& engine : attached) {
        engine->stop();
        engine->shutdown();
    }

    LogCuptiErrorIfFailedImpl("Perfworks", "cuptiActivityFlushAll",
                              platform::gpu().activityFlushAll(1), kUnit, 122);
    collectCuptiDroppedRecords();
    releaseAwaitingExit();
    flushSpilledActivity();

    releaseSubscription_();
    g_activeBackend.store(nullptr, std::memory_order_release);
    initialized = false;
}

void CuptiBackend::enableHandledCallbacks_(CUpti_CallbackDomain domain) {
    const CUpti_CallbackId size = domain == CUPTI_CB_DOMAIN_RUNTIME_API
                                      ? static_cast<CUpti_CallbackId>(CUPTI_RUNTIME_TRACE_CBID_SIZE)
                                      : static_cast<CUpti_CallbackId>(CUPTI_DRIVER_TRACE_CBID_SIZE);
    const HandlerList& list = copyHandlers_();
    for (CUpti_CallbackId cbid = 1; cbid < size; ++cbid) {
        bool taken = api_events.records(domain, cbid);
        for (const auto& h : list) taken = taken || h->shouldHandle(domain, cbid);
        if (!taken) continue;
        const CUptiResult st = platform::gpu().enableCallback(1, subscriber, domain, cbid);
        if (st != CUPTI_SUCCESS) logPlainError("[VEXOL Monitor] ", resultText(st));
    }
}

void CuptiBackend::reportLaunchMetaLosses_() {
    // Records joined to no entry carry no scope, API times or stack.
    if (const uint64_t aged = launch_meta_aged_out.exchange(0, std::memory_order_relaxed)) {
        writeDiagnostic("launch_meta_aged_out", aged,
                        "calls whose activity record never came within " +
                            std::to_string(launch_meta_max_age_ns.load() / 1'000'000'000) +
                            " s of their return: their API facts were dropped");
    }
    const uint64_t refusedSoFar = joins.refused();
    const uint64_t reported = launch_meta_refused_reported.exchange(refusedSoFar, std::memory_order_relaxed);
    if (const uint64_t refused = refusedSoFar > reported ? refusedSoFar - reported : 0) {
        writeDiagnostic("launch_meta_refused", refused,
                        "calls made while " + std::to_string(joins.capacity.load()) +
                            " awaited their record: their records carry no scope, API times or stack");
    }
}

void CuptiBackend::releaseSubscription_() {
    {
        std::lock_guard<std::mutex> lock(handler_mutex);
        for (auto domain : collectDomains(handlers)) {
            platform::gpu().enableDomain(0, subscriber, domain);
        }
    }
    platform::gpu().unsubscribe(subscriber);
    subscriber = nullptr;
    // No callback starts any more, but some may still run on other threads.
    // A callback that CUPTI began before the unsubscribe but that counts
    // itself in only after the wait saw none finds the backend closed and
    // leaves it alone.
    closeCallbacksTo(this);
}

// The engines' work at a scope's edges runs on the application's thread;
// the CUDA calls it makes (a synchronisation before collecting) are ours.
void CuptiBackend::OnScopeStart(const char* name) {
    logDebug("OnScopeStart");
    const OwnCudaCalls ours;
    for (const auto& engine : enginesCopy_()) engine->onScopeStart(name);
}

void CuptiBackend::OnScopeStop(const char* name) {
    logDebug("OnScopeStop");
    const OwnCudaCalls ours;
    for (const auto& engine : enginesCopy_()) engine->onScopeStop(name);
}

void CuptiBackend::OnPerfScopeStart(const char* name) {
    const OwnCudaCalls ours;
    for (const auto& engine : enginesCopy_()) engine->onPerfScopeStart(name);
}

void CuptiBackend::OnPerfScopeStop(const char* name) {
    const OwnCudaCalls ours;
    for (const auto& engine : enginesCopy_()) engine->onPerfScopeStop(name);
}

std::optional<PerfMetricEvent> CuptiBackend::TakeLastPerfEvent() {
    // One event per scope: the first engine's that has one.
    const OwnCudaCalls ours;
    for (const auto& engine : enginesCopy_())
        if (auto event = engine->takeLastPerfEvent()) return event;
    return std::nullopt;
}

void CUPTIAPI CuptiBackend::VexolCallback(void* userdata, CUpti_CallbackDomain domain,
                                          CUpti_CallbackId cbid, const void* cbdata) {
    // CUDA calls the handlers make (device and occupancy queries) fire
    // callbacks of their own on a real stack: those are ours, not the
    // application's.
    // Counted first, before the backend is touched: shutdown waits for the
    // count to fall.
    const CallbackInFlight inFlight;
    if (inFlight.nested()) return;
    if (cbdata == nullptr || userdata == nullptr) return;
    if (callbacksClosedTo(userdata)) return;
    auto* self = static_cast<CuptiBackend*>(userdata);
    const HandlerSnapshot& snapshot = self->snapshot_();

    if (domain == CUPTI_CB_DOMAIN_DRIVER_API || domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
        // The first API call of a thread since the hook was set catches the
        // thread up before its call is handled.
        const uint64_t generation = g_catchUpGeneration.load(std::memory_order_acquire);
        if (generation != inFlight.thread().catch_up_seen) {
            inFlight.thread().catch_up_seen = generation;
            if (void (*hook)() = g_catchUpHook.load(std::memory_order_acquire)) hook();
        }
        // The api_event's time brackets the handler's work: taken before it
        // at the entry, after it at the exit.
        const auto* info = static_cast<const CUpti_CallbackData*>(cbdata);
        const bool timed = self->active.load(std::memory_order_relaxed) && self->api_events.records(domain, cbid);
        if (timed && info->callbackSite == CUPTI_API_ENTER) self->api_events.onCallback(domain, cbid, *info);
        if (ICuptiHandler* h = snapshot.apiHandler(domain, cbid)) h->handle(domain, cbid, cbdata);
        if (timed && info->callbackSite == CUPTI_API_EXIT) self->api_events.onCallback(domain, cbid, *info);
        return;
    }
    for (const auto& h : snapshot.list) {
        if (h->shouldHandle(domain, cbid)) h->handle(domain, cbid, cbdata);
    }
}

void CUPTIAPI CuptiBackend::BufferRequested(uint8_t** buffer, size_t* size,
                                            size_t* maxNumRecords) {
    size_t bytes = 0;
    uint8_t* mem = buffer != nullptr ? takeActivityBuffer(&bytes) : nullptr;
    if (buffer) *buffer = mem;
    if (size) *size = bytes;
    if (maxNumRecords) *maxNumRecords = 0;
}

void CUPTIAPI CuptiBackend::BufferCompleted(CUcontext /*ctx*/, uint32_t /*streamId*/,
                                            uint8_t* buffer, size_t /*size*/, size_t validSize) {
    CuptiBackend* self = g_activeBackend.load(std::memory_order_acquire);
    if (self == nullptr) {
        logPlainError("[CUPTI] ", "BufferCompleted: No active backend!");
        returnActivityBuffer(buffer);
        return;
    }
    {
        // One record for the whole completion when any of its records had to
        // wait for room (on an application thread: CUPTI may complete there).
        detail::HeldThread held(kRingBackoff, false);
        held.setDetail("a completed activity buffer waited for room in the activity ring");
        self->walkBuffer_(buffer, validSize);
    }
    returnActivityBuffer(buffer);
    self->ageLaunchMeta(detail::GetTimestampNs());
    collectCuptiDroppedRecords();
}

void CuptiBackend::collectCuptiDroppedRecords() {
    // Records CUPTI itself lost (buffers are global, so no context or
    // stream; the count resets on each call), reported in the log.
    size_t lost = 0;
    if (platform::gpu().activityGetNumDroppedRecords(nullptr, 0, &lost) == CUPTI_SUCCESS && lost != 0) {
        countCuptiDroppedRecords(lost);
    }
}

void CuptiBackend::walkBuffer_(uint8_t* buffer, size_t validSize) {
    const CuptiTimeBase base = captureCuptiTimeBase();
    beginActivityCompletion();
    const HandlerList& list = copyHandlers_();
    if (validSize == 0 || buffer == nullptr) return;
    // The records' calls returned, most of them: their exits join first.
    applyQueuedExits();

    CUpti_Activity* record = nullptr;
    for (;;) {
        CUptiResult st = platform::gpu().activityGetNextRecord(buffer, validSize, &record);
        if (st != CUPTI_SUCCESS) {
            if (st != CUPTI_ERROR_MAX_LIMIT_REACHED) {
                logPlainError("[CUPTI] ", "Error parsing buffer: ", static_cast<int>(st));
            }
            break;
        }
        bool consumed = false;
        for (const auto& h : list) {
            if (h->handleActivityRecord(record, base.wall_base_ns, base.cupti_base_ns)) {
                consumed = true;
                break;
            }
        }
        if (!consumed && record->kind == CUPTI_ACTIVITY_KIND_PC_SAMPLING) {
            pushUnclaimedPcSample(record);
        }
    }
}

}  // namespace vexol
