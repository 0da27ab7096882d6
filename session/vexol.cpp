#include "vexol/vexol.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "backends/nvidia/cuda_collector.h"
#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/nvml/nvml_collector.h"
#include "backends/nvidia/platform/gpu_platform.h"
#include "session/attach.h"
#include "core/debug_logger.h"
#include "core/diagnostics.h"
#include "core/logger/log_base_path.h"
#include "session/monitor.h"
#include "core/monitor_overhead.h"
#include "session/open_scopes.h"
#include "core/ring_buffer.h"
#include "core/runtime.h"
#include "model/models.h"

namespace vexol {

InitOptions g_opts;

namespace {

// The unit name its messages have always carried.
constexpr const char* kUnit = "core/vexol";

// How long process exit waits for threads still inside a scope or marker
// before it leaves the session to them.
constexpr std::chrono::seconds kExitPatience{2};

// Held for the whole of init and of shutdown: one session changes hands at a
// time. Threads of a program (a Python program's, a signal's finishing
// thread) may open and close sessions at once; unserialised, one would tear
// the monitor and the runtime down under another's feet. Recursive: a CUDA
// call inside init may reach the injection entry on the same thread.
std::recursive_mutex g_lifecycleMutex;

std::string generateSessionId() {
    std::random_device device;
    std::mt19937 gen(static_cast<uint32_t>(device()));
    std::uniform_int_distribution<int> digit(0, 15);
    std::uniform_int_distribution<int> variant(8, 11);
    constexpr const char* kHex = "0123456789abcdef";

    std::string id;
    id.reserve(36);
    auto digits = [&](int n) {
        for (int i = 0; i < n; ++i) id += kHex[digit(gen)];
    };
    digits(8);
    id += '-';
    digits(4);
    id += "-4";
    digits(3);
    id += '-';
    id += kHex[variant(gen)];
    digits(3);
    id += '-';
    digits(12);
    return id;
}

const char* telemetryUnavailableReason(BackendKind backend) {
    switch (backend) {
        case BackendKind::Amd: return "AMD telemetry not available (VEXOL_ENABLE_AMD=OFF or ROCm not found).";
        case BackendKind::None: return "";
        default: return "NVIDIA telemetry not available (VEXOL_ENABLE_NVIDIA=OFF or NVML not found).";
    }
}

void writeSystemStop(Runtime& rt, std::string name) {
    SystemStopEvent e;
    e.pid = detail::GetPid();
    e.app = rt.app_name;
    e.session_id = rt.session_id;
    e.name = std::move(name);
    e.ts_ns = detail::GetTimestampNs();
    e.devices = deviceListOf(rt);
    e.host = hostSampleOf(rt);
    rt.logger->write(model::SystemStopModel(e));
}

// A session none of whose records carried a device list (a run shorter than
// the first device sample, or one whose sampling thread was starved) would
// say nothing of its devices at all: their first sample is awaited, briefly,
// and written as the session's one system_sample. One that does not come in
// time is reported instead.
void writeDevicesIfNoneRecorded(Runtime& rt) {
    if (!rt.samples || !rt.telemetry_collector || rt.samples->devicesServed()) return;
    if (!rt.samples->awaitFreshDevices()) {
        writeDiagnostic("devices_not_sampled", 1,
                        "the first device-telemetry sample was not ready when the session closed; "
                        "no record of the session carries device telemetry");
        return;
    }
    SystemSampleEvent e;
    e.pid = detail::GetPid();
    e.app = rt.app_name;
    e.session_id = rt.session_id;
    e.name = rt.app_name;
    e.ts_ns = detail::GetTimestampNs();
    e.devices = deviceListOf(rt);
    e.host = hostSampleOf(rt);
    if (!e.devices.empty()) rt.logger->write(model::SystemSampleModel(e));
}

ShutdownEvent shutdownEventOf(const Runtime& rt) {
    ShutdownEvent e;
    e.pid = detail::GetPid();
    e.app = rt.app_name;
    e.session_id = rt.session_id;
    e.ts_ns = detail::GetTimestampNs();
    return e;
}

void writeShutdownRecord(Runtime& rt) { rt.logger->write(model::ShutdownEventModel(shutdownEventOf(rt))); }

// A session whose producers did not all leave by process exit: they may
// still be writing, so the log is neither closed nor destroyed. It gets its
// shutdown record and its gathered lines reach the files; the runtime is
// left to the threads still using it.
void abandonSessionAtExit() {
    Runtime* rt = runtime();
    if (rt == nullptr) return;
    if (rt->logger) {
        detail::reportScopesOpenAtClose(rt->serial);
        writeShutdownRecord(*rt);
        rt->logger->flush();
    }
    detail::releaseRuntimeUnclosed();
}

// Everything shutdown does once the monitor is down and no producer is
// inside the session: its last records, the log closed, the runtime
// destroyed.
void closeSession() {
    Runtime* rt = runtime();
    if (rt == nullptr) return;
    rt->sampler.stop();
    if (rt->logger) {
        if (rt->sampling_marker_open) writeSystemStop(*rt, "sampling_end");
        writeDevicesIfNoneRecorded(*rt);
        detail::reportScopesOpenAtClose(rt->serial);
        const ShutdownEvent shutdown = shutdownEventOf(*rt);
        const model::ShutdownEventModel shutdownRecord(shutdown);
        try {
            // What the files cannot take now is counted, the shutdown record
            // included, so the last loss report is the whole of it.
            rt->logger->settle(shutdownRecord);
            rt->losses.writeNew(*rt->logger, true);
        } catch (...) {
        }
        detail::closeDiagnostics();
        rt->logger->write(shutdownRecord);
        rt->logger->close();
    }
    const uint64_t dropped = rt->losses.ringDropped();
    if (dropped != 0) logDebug("Dropped ", dropped, " activity records (ring buffer full)");
    set_runtime(nullptr);
}

// A process that exits with a session still open must neither abort on a
// joinable collector thread nor lose the log's buffered tail. The GPU
// libraries may already be torn down by then, so the backend is left alone.
void closeSessionAtExit() {
    // A thread that is opening or closing a session right now keeps it: this
    // late, waiting long for it could hold the exit up for good.
    std::unique_lock<std::recursive_mutex> lifecycle(g_lifecycleMutex, std::defer_lock);
    // Polled rather than a timed lock, which not every tool sees taken.
    const auto giveUp = std::chrono::steady_clock::now() + kExitPatience;
    while (!lifecycle.try_lock()) {
        if (std::chrono::steady_clock::now() >= giveUp) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool producersLeft =
        detail::sessionGate().closeUntil(std::chrono::steady_clock::now() + kExitPatience);
    detail::AbandonMonitorAtExit();
    if (producersLeft) {
        closeSession();
    } else {
        abandonSessionAtExit();
    }
}

// Under the lifecycle lock. A plain flag rather than a once_flag: a fork
// while another thread was inside call_once would leave the child's flag
// busy for ever.
void registerExitHandlerOnce() {
    static bool registered = false;
    if (registered) return;
    registered = std::atexit(closeSessionAtExit) == 0;
}

void shutdownLocked();
void disownDeferredInChild();

}  // namespace

namespace detail {

void DisownSessionInChild() {
    sessionGate().resetInChild();
    // Another thread of the parent may have been inside init or shutdown at
    // the fork; that thread does not exist here to release the lock.
    ::new (static_cast<void*>(&g_lifecycleMutex)) std::recursive_mutex();
    // Nor a session the parent left waiting for CUDA: that subscription and
    // that CUDA are the parent's.
    disownDeferredInChild();
    // The parent's runtime: its logger's gathered lines, its files and its
    // sampler thread are the parent's. Never flushed, closed or joined here.
    releaseRuntimeUnclosed();
}

}  // namespace detail

namespace {

MonitorOptions monitorOptionsFor(const InitOptions& options) {
    MonitorOptions monitorOptions;
    monitorOptions.enable_kernel_details =
        options.enable_kernel_details || options.profiling_engine != ProfilingEngine::None;
    monitorOptions.enable_debug_output = options.enable_debug_output;
    monitorOptions.enable_stack_trace = options.enable_stack_trace;
    monitorOptions.record_launch_api_events = options.record_launch_api_events;
    monitorOptions.kernel_sample_rate_ms = options.kernel_sample_rate_ms;
    monitorOptions.sampling_period = 5000;
    monitorOptions.profiling_engine = options.profiling_engine;
    return monitorOptions;
}

// Subscribes to CUPTI and enables what the session records: CUPTI calls
// only, so it may run inside CUDA's own initialisation.
void startMonitor(const InitOptions& options) {
    logDebug("Initializing Monitor (CUPTI)...");
    Monitor::Initialize(monitorOptionsFor(options));
    logDebug("Starting Monitor...");
    Monitor::Start();
    logDebug("Monitor started");
}

bool wantsNvidia(const InitOptions& options) {
    return options.backend == BackendKind::Auto || options.backend == BackendKind::Nvidia;
}

std::string logBasePath(const InitOptions& options, const std::string& app) {
    if (options.log_path.empty()) return app + ".log";
    // A directory gets the application's files in it, not hidden ones.
    if (namesADirectory(options.log_path))
        return options.log_path + (options.log_path.back() == '/' ? "" : "/") + app + ".log";
    return options.log_path;
}

// Opens the log: from here on diagnostics are held for it.
bool openLog(const InitOptions& options) {
    auto rt = std::make_unique<Runtime>();
    rt->app_name = options.app_name.empty() ? std::string("vexol") : options.app_name;
    rt->session_id = generateSessionId();
    static std::atomic<uint64_t> lastSerial{0};
    rt->serial = lastSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    rt->logger = std::make_shared<Logger>();
    rt->host_collector = std::make_unique<HostCollector>();
    rt->cuda_collector = std::make_unique<nvidia::CudaCollector>();

    const std::string basePath = logBasePath(options, rt->app_name);
    Logger::Options logOptions;
    logOptions.basePath = basePath;
    logOptions.maxBytes = 67108864;
    logOptions.maxFiles = 100;
    logOptions.compressRotated = true;
    logOptions.flushEveryWrite = false;

    logDebug("Opening log file: ", basePath);
    if (!rt->logger->open(logOptions)) {
        logLocatedError(kUnit, 133, "Failed to open logger at: ", basePath);
        return false;
    }
    rt->profiling_engine = options.profiling_engine;
    rt->system_sample_rate_ms = options.system_sample_rate_ms;
    set_runtime(std::move(rt));
    Runtime& session = *runtime();
    // Losses reported while the session opens are held until the init
    // record is written, then follow it.
    detail::openDiagnostics(session.logger, session.app_name, session.session_id);
    if (!session.logger->divertedFrom().empty()) {
        writeDiagnostic("log_path_in_use", 1,
                        "file set " + session.logger->divertedFrom() +
                            " is written by another live process; this session writes " +
                            session.logger->basePath());
    }
    return true;
}

// A session whose GPU backend runs without a CUDA library it needs says so in
// its log. A session without a backend (a program that never initialised
// CUDA) looks for none.
void reportMissingCudaLibraries(const InitOptions& options) {
    if (!wantsNvidia(options) || Monitor::GetBackend() == nullptr) return;
    const platform::MissingLibraries missing = platform::gpu().missingLibraries();
    if (missing.count != 0) writeDiagnostic("cuda_library_not_found", missing.count, missing.detail);
}

// Writes the session's first records into the log openLog opened and opens
// the session. `cudaUp`: CUDA has finished initialising in this process, so
// its devices may be queried (none is queried otherwise, which would
// initialise it).
void writeFirstRecords(const InitOptions& options, bool cudaUp, bool nvmlOffThread, bool cudaDeviceSource) {
    Runtime& session = *runtime();
    std::vector<CudaStaticDeviceInfo> cudaDevices;
    if (cudaUp && wantsNvidia(options)) cudaDevices = session.cuda_collector->sampleAll();
    // Device telemetry through NVML, for the NVIDIA backend: the devices of
    // this process by their CUDA ids (none until CUDA is up). Opened from
    // inside CUDA's callback (`nvmlOffThread`), NVML itself is started on
    // the sampling thread, so the program's thread never waits for it.
    if (wantsNvidia(options)) {
        std::shared_ptr<nvidia::nvml::NvmlCollector> telemetry =
            nvmlOffThread ? nvidia::nvml::NvmlCollector::createDeferred() : nvidia::nvml::NvmlCollector::create();
        if (telemetry) {
            telemetry->matchCudaDevices();
            if (cudaUp) {
                telemetry->setCudaDevices(cudaDevices);
            } else if (cudaDeviceSource) {
                telemetry->setCudaDeviceSource(
                    [] { return std::vector<CudaStaticDeviceInfo>(nvidia::CudaCollector().sampleAll()); });
            }
            session.telemetry_collector = telemetry;
            // A session opened before CUDA was up names the devices later.
            session.learn_cuda_devices = [nvml = telemetry.get()](const std::vector<CudaStaticDeviceInfo>& devices) {
                nvml->setCudaDevices(devices);
            };
        }
    }
    // Records read the host sample (and the device list) from here; its first
    // sample primes the CPU counters, so every later load figure covers at
    // least 10 ms. NVML is queried on the cache's thread, never by a record.
    SampleCache::Sources sources{hostSampleSource(session.host_collector.get()), {}};
    if (ISystemCollector<DeviceSample>* collector = session.telemetry_collector.get()) {
        // The runtime destroys the cache (joining its thread) before the collector.
        sources.devices = [collector] { return collector->sampleAll(); };
    }
    session.samples = std::make_unique<SampleCache>(std::move(sources));
    session.samples->start();
    // After the monitor discarded what an earlier cycle left in the ring.
    session.losses.open();

    if (!session.telemetry_collector) {
        logLocatedError(kUnit, 162, "Failed to initialize GPU backend: ",
                        telemetryUnavailableReason(options.backend));
    }
    reportMissingCudaLibraries(options);

    InitEvent initEvent;
    initEvent.pid = detail::GetPid();
    initEvent.app = session.app_name;
    initEvent.session_id = session.session_id;
    initEvent.log_path = session.logger->basePath();
    initEvent.ts_ns = detail::GetTimestampNs();
    initEvent.devices = deviceListOf(session);
    initEvent.cuda_static_devices = std::move(cudaDevices);
    initEvent.host = hostSampleOf(session);
    session.logger->write(model::InitEventModel(initEvent));
    detail::writeSessionOptions(options);
    detail::releaseHeldDiagnostics();

    if (options.sampling_auto_start) {
        SystemStartEvent start;
        start.pid = detail::GetPid();
        start.app = session.app_name;
        start.name = "sampling_start";
        start.session_id = session.session_id;
        start.ts_ns = detail::GetTimestampNs();
        start.devices = deviceListOf(session);
        start.host = hostSampleOf(session);
        session.logger->write(model::SystemStartModel(start));
        session.sampling_marker_open = true;
        if (options.system_sample_rate_ms > 0 && session.telemetry_collector) {
            session.sampler.start(session.app_name, session.session_id, session.logger,
                                  session.telemetry_collector, options.system_sample_rate_ms,
                                  session.app_name);
        }
    }

    registerExitHandlerOnce();
    // Scopes and markers on other threads are recorded from here on, after
    // the session's first records.
    detail::sessionGate().open();
    logDebug("Initialization complete!");
}

// The log and the first records at once (the monitor is up), for a session
// waiting for CUDA: NVML is started off this thread. `cudaDeviceSource`: CUDA
// is not up yet and no callback will say when; the sampling thread asks it
// for its devices.
bool openSession(const InitOptions& options, bool cudaUp, bool cudaDeviceSource = false) {
    if (!openLog(options)) return false;
    writeFirstRecords(options, cudaUp, true, cudaDeviceSource);
    return true;
}

// A session subscribed inside CUDA's initialisation that waits for CUDA to
// be up before it opens.
struct Deferred {
    std::mutex mutex;
    bool waiting = false;  // guarded by mutex
    InitOptions options;   // guarded by mutex
    void (*onOpen)() = nullptr;  // guarded by mutex
};

Deferred& deferred() {
    static Deferred* state = new Deferred();  // reached from exit handlers
    return *state;
}

// Built afresh over the parent's state without destroying it: a thread of
// the parent may have held its lock, or been copying its options, at the
// fork.
void disownDeferredInChild() { ::new (static_cast<void*>(&deferred())) Deferred(); }

// The first context of the program: CUDA is up. Called by the backend on the
// creating thread, inside CUPTI's callback, before it attaches anything to
// the context. A second context created meanwhile on another thread does
// not wait for the first one's opening (its creator may hold what that
// opening needs).
void openDeferredAtFirstContext() {
    // The lifecycle lock first, as everywhere. Never waited for: its holder
    // may be a shutdown waiting for this very callback to end. The next
    // context tries again (a shutdown leaves nothing waiting by then).
    std::unique_lock<std::recursive_mutex> lifecycle(g_lifecycleMutex, std::try_to_lock);
    if (!lifecycle.owns_lock()) {
        setFirstContextHook(&openDeferredAtFirstContext);
        return;
    }
    Deferred& d = deferred();
    std::unique_lock<std::mutex> lock(d.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (!d.waiting) {
        // A session opened before CUDA was up learns the devices now.
        SessionHold rt;
        if (rt && rt->cuda_collector && rt->learn_cuda_devices) rt->learn_cuda_devices(rt->cuda_collector->sampleAll());
        return;
    }
    d.waiting = false;
    if (!openSession(d.options, true)) {
        logLocatedError(kUnit, __LINE__, "No session: the log could not be opened");
        return;
    }
    if (d.onOpen != nullptr) {
        d.onOpen();
        // The program's other threads catch up at their next CUDA call.
        setThreadCatchUpHook(d.onOpen);
    }
}

detail::SubscriptionOutcome subscriptionOutcome() {
    detail::SubscriptionOutcome outcome;
    IMonitorBackend* backend = Monitor::GetBackend();
    if (backend == nullptr) return outcome;
    const BackendSubscription subscription = backend->subscription();
    outcome.subscribed = subscription.subscribed;
    outcome.refused = subscription.refused;
    outcome.refused_by = subscription.refused_by;
    if (outcome.refused) {
        // The one line vexol prints with debug output off: the user must
        // know that GPU records will be missing, and why.
        const std::string holder = outcome.refused_by.empty() ? std::string("another tool") : outcome.refused_by;
        std::fprintf(stderr,
                     "vexol: no GPU records in this run: CUDA's profiling interface is taken by %s "
                     "(it allows one subscriber)\n",
                     holder.c_str());
    }
    return outcome;
}

bool takeDeferred(InitOptions* options) {
    Deferred& d = deferred();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.waiting) return false;
    d.waiting = false;
    *options = d.options;
    return true;
}

}  // namespace

bool init(const InitOptions& options) {
    std::lock_guard<std::recursive_mutex> lifecycle(g_lifecycleMutex);
    g_opts = options;
    DebugLogger::setEnabled(options.enable_debug_output);
    logDebug("Initializing...");

    if (runtime() != nullptr || detail::sessionAwaitsCuda()) {
        logDebug("Runtime already exists, shutting down first...");
        shutdownLocked();
    }

    setFirstContextHook(&openDeferredAtFirstContext);
    if (!openLog(options)) return false;
    // Losses the monitor reports while it starts follow the init record.
    startMonitor(options);
    subscriptionOutcome();
    // CUDA is queried only if the program has initialised it already:
    // opening a session never initialises CUDA nor creates a context.
    const bool cudaUp = wantsNvidia(options) && platform::gpu().driverInitialized();
    writeFirstRecords(options, cudaUp, false, false);
    // The program's current context, if it has one already: no callback
    // announces it any more.
    if (cudaUp) {
        if (IMonitorBackend* backend = Monitor::GetBackend()) backend->attachToCurrentContext();
    }
    return true;
}

namespace detail {

SubscriptionOutcome initSubscribedAwaitingCuda(const InitOptions& options, void (*onOpen)()) {
    std::lock_guard<std::recursive_mutex> lifecycle(g_lifecycleMutex);
    g_opts = options;
    DebugLogger::setEnabled(options.enable_debug_output);
    if (runtime() != nullptr || sessionAwaitsCuda()) shutdownLocked();
    {
        Deferred& d = deferred();
        std::lock_guard<std::mutex> lock(d.mutex);
        d.options = options;
        d.onOpen = onOpen;
        d.waiting = true;
    }
    setFirstContextHook(&openDeferredAtFirstContext);
    startMonitor(options);
    registerExitHandlerOnce();
    SubscriptionOutcome outcome = subscriptionOutcome();
    // No callback will say when CUDA is up: the session opens now, without
    // CUDA's device facts, and says what is missing (the backend's own
    // report came before there was a log to hold it).
    if (outcome.refused && openSessionAwaitingCuda(true)) writeRefusedSubscriptionDiagnostic(outcome.refused_by);
    return outcome;
}

bool openSessionWithoutGpu(const InitOptions& options) {
    std::lock_guard<std::recursive_mutex> lifecycle(g_lifecycleMutex);
    g_opts = options;
    DebugLogger::setEnabled(options.enable_debug_output);
    if (runtime() != nullptr || sessionAwaitsCuda()) shutdownLocked();
    return openSession(options, false);
}

std::unique_lock<std::recursive_mutex> lockLifecycle() { return std::unique_lock<std::recursive_mutex>(g_lifecycleMutex); }

bool sessionAwaitsCuda() {
    Deferred& d = deferred();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.waiting;
}

bool openSessionAwaitingCuda(bool cudaComing) {
    std::lock_guard<std::recursive_mutex> lifecycle(g_lifecycleMutex);
    InitOptions options;
    if (!takeDeferred(&options)) return runtime() != nullptr;
    return openSession(options, false, cudaComing);
}

}  // namespace detail

void shutdown() {
    std::lock_guard<std::recursive_mutex> lifecycle(g_lifecycleMutex);
    shutdownLocked();
}

namespace {

void shutdownLocked() {
    setThreadCatchUpHook(nullptr);
    {
        // A session that never opened: the subscription ends with nothing written.
        Deferred& d = deferred();
        std::lock_guard<std::mutex> lock(d.mutex);
        d.waiting = false;
    }
    // Scopes and markers still running on other threads finish first (their
    // engine work included); later ones record nothing.
    detail::sessionGate().close();
    Monitor::Stop();
    Monitor::Shutdown();
    if (runtime() == nullptr) return;
    closeSession();
    logDebug("Shutdown complete!");
}

}  // namespace
}  // namespace vexol
