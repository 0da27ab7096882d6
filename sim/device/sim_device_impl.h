#pragma once
// Internal state of SimulatedDevice, shared by its translation units
// (simulated_device.cpp and the sim_*.cpp files). Not part of the public API.
//
// Locks, never nested except as noted:
//   mu      - devices, contexts, streams, events, kernels, modules, the
//             subscriber, the profiler scripts and their state;
//   logMu   - status injection and the call log;
//   bufMu   - activity buffers, the completion queue and the worker.
// No user function (callback, buffer request/complete) runs under mu or
// logMu. The buffer-request function runs under bufMu, so it must not call
// back into the device (the library's only allocates).

#include "sim/device/simulated_device.h"
#include "sim/device/cubin_lines.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vexol::sim {

// Handles (streams, events, modules) as map keys.
inline uintptr_t key(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

// What a piece of GPU work keeps busy, for the device's telemetry: kernels
// (the default) occupy the SMs, copies across PCIe move their bytes one way,
// memsets and on-device copies occupy memory only, host-to-host copies
// nothing of the device.
enum class WorkEngine : uint8_t { Compute, Memory, HostToDevice, DeviceToHost, None };

struct SimulatedDevice::Impl {
    // ---------------------------------------------------------------- types
    struct Context {
        int device = 0;
        uint32_t uid = 0;       // CUPTI's contextId / contextUid
        // Set once, never cleared; atomic so that a context on a thread's
        // stack can be found without mu (the contexts list itself is fixed
        // at construction).
        std::atomic<bool> created{false};
        int retainCount = 0;
    };

    // A piece of GPU work on a stream: it lasts `duration` and, when scheduled,
    // `emit(start, end)` writes its records (outside mu). An event mark is work
    // of duration 0 that stamps the event.
    struct Work {
        uint64_t duration = 0;
        std::function<void(uint64_t start, uint64_t end)> emit;
        uintptr_t event = 0;
        uint64_t notBefore = 0; // GPU time it may start at the earliest (stream waits)
        WorkEngine engine = WorkEngine::Compute;
        uint64_t bytes = 0;
        // A kernel while CUPTI_ACTIVITY_KIND_KERNEL is enabled: that kind
        // serialises every kernel of the device.
        bool serialize = false;
    };

    struct Stream {
        int device = 0;
        uint32_t id = 0;
        bool isDefault = false;
        uint64_t tail = 0;      // GPU time when the stream's last work ends
        bool held = false;
        std::vector<Work> parked;
        bool nonBlocking = false;  // cudaStreamNonBlocking: no legacy default-stream sync
        int priority = 0;
    };

    struct Event {
        bool recorded = false;
        bool parked = false;    // recorded on a held stream, not yet scheduled
        uint64_t time = 0;      // GPU time at which the event completes
        unsigned flags = 0;     // cudaEventCreateWithFlags
    };

    struct Module {
        uint32_t id = 0;
        std::vector<uint8_t> bytes;
        uint64_t crc = 0;
        CUcontext ctx = nullptr;
    };

    struct Subscriber {
        CUpti_CallbackFunc fn = nullptr;
        void* userdata = nullptr;
        bool active = false;
        std::array<std::vector<bool>, CUPTI_CB_DOMAIN_SIZE> enabled;
        std::string name;
    };

    struct Injection {
        std::optional<int> sticky;
        std::deque<std::pair<int, int>> next;  // (status, remaining times)
    };

    struct Buffer {
        uint8_t* data = nullptr;
        size_t size = 0;
        size_t used = 0;        // bytes up to the end of the last record
        size_t records = 0;
        size_t maxRecords = 0;  // 0: as many as fit
        uint64_t seq = 0;
    };

    struct ThreadState {
        std::vector<CUcontext> stack;   // current context is the back
        int device = 0;
    };

    // --------------------------------------------------------------- state
    SimulatedDevice* self;
    std::vector<SimDeviceProps> devices;
    SimOptions opts;
    uint64_t instance;                  // distinguishes thread-local state of devices
    std::chrono::steady_clock::time_point t0;
    std::atomic<uint64_t> skewNs{0};    // advanceClock and manual-mode blocking

    mutable std::mutex mu;
    std::condition_variable cbCv;       // with mu: in-flight callbacks
    std::vector<std::unique_ptr<Context>> contexts;  // primary context per device
    std::vector<SimulatedDevice::ContextCreation> contextCreations;  // guarded by mu
    std::string heldSubscriberSlot;  // another tool's name while it holds the slot; guarded by mu
    bool slotHeldByOther = false;    // guarded by mu
    std::vector<std::unique_ptr<Stream>> defaultStreams;  // per device
    std::map<uintptr_t, std::unique_ptr<Stream>> streams;
    uint32_t nextStreamId = 13;
    std::map<uintptr_t, std::unique_ptr<Event>> events;
    std::unordered_map<const void*, SimKernel> kernels;    // by host function
    // Per kernel two bytes whose addresses are its cudaKernel_t ([0]) and
    // CUfunction ([1]); handles resolve back to the host function.
    std::unordered_map<const void*, std::unique_ptr<uint8_t[]>> kernelTags;
    std::unordered_map<const void*, const void*> kernelByHandle;
    std::map<uintptr_t, std::unique_ptr<Module>> modules;
    uint32_t nextModuleId = 1;
    int64_t nextGridId = 1;
    std::set<std::string, std::less<>> interned;
    std::unique_ptr<Subscriber> subscriber;   // kept after unsubscribe (stale handles)
    std::atomic<int> inflightCallbacks{0};
    std::atomic<bool> unsubscribing{false};  // an unsubscribe waits for in-flight callbacks
    std::atomic<uint32_t> nextCorrelation{1};

    // Graphs (sim_graphs.cpp). A node is a kernel with its shape; an
    // instantiated graph holds clones of its graph's nodes.
    struct GraphNode {
        uint64_t id = 0;
        const void* kernel = nullptr;   // host function key into kernels
        dim3 grid, block;
        size_t dynSmem = 0;
        // Nodes other than kernels (sim_graph_nodes.cpp): the node's type
        // and what a graph launch enqueues for it (under mu; returns the
        // emit to run after unlocking, or nothing).
        CUgraphNodeType type = CU_GRAPH_NODE_TYPE_KERNEL;
        const GraphNode* original = nullptr;  // in an instantiated graph: the node it was cloned from
        std::function<std::function<void()>(Impl& impl, Stream& s, int device, uint32_t corr,
                                             uint32_t graphId, uint64_t nodeId)>
            enqueue;
    };
    struct Graph {
        uint32_t id = 0;
        std::vector<std::unique_ptr<GraphNode>> nodes;
    };
    struct GraphExec {
        uint32_t id = 0;
        std::vector<std::unique_ptr<GraphNode>> nodes;  // clones, in order
    };
    std::map<uintptr_t, std::unique_ptr<Graph>> graphs;
    std::map<uintptr_t, std::unique_ptr<GraphExec>> graphExecs;
    uint32_t nextGraphId = 1;
    uint64_t nextGraphNodeId = 1;

    // PC sampling
    SimPcSamplingScript pc;
    bool pcEnabled = false;
    bool pcRunning = false;
    bool pcStartStopControl = false;    // configured ENABLE_START_STOP_CONTROL = 1
    CUpti_PCSamplingData* pcDataBuffer = nullptr;  // configured SAMPLING_DATA_BUFFER
    int pcBufferFullLeft = 0;
    CUcontext pcCtx = nullptr;
    std::vector<CUpti_PCSamplingConfigurationInfo> pcConfig;
    std::deque<SimPcSample> pcPending;   // fetchable
    std::deque<SimPcSample> pcHeld;      // only Disable copies these
    // The names handed out since Enable, one malloc'ed copy per function.
    std::map<std::string, char*, std::less<>> pcNames;
    std::map<std::pair<std::string, uint32_t>, uint32_t> sourceLocatorIds;
    uint32_t nextSourceLocatorId = 1;

    // SASS metrics
    SimSassScript sass;
    std::map<uint32_t, std::vector<CUpti_SassMetrics_Config>> sassConfigs;  // per device
    bool sassEnabled = false;
    CUcontext sassCtx = nullptr;
    std::deque<SimSassRecord> sassPending;
    std::vector<SimSourceLine> sourceLines;
    CUptiResult sourceMissStatus = CUPTI_SUCCESS;
    // Line tables of the cubins SASS-to-source was asked about, by CRC (null:
    // the bytes were no ELF image).
    std::map<uint64_t, std::shared_ptr<const CubinLineTable>> lineTables;
    // The CRC of each cubin buffer SASS-to-source was asked about, by address
    // and size, with a fingerprint of its bytes (sim_sass.cpp): a profiler
    // asks once per sampled PC, always with the same buffer, and hashing the
    // whole image each time made a lookup cost as much as the cubin is long.
    struct ImageCrc {
        uint64_t fingerprint = 0;
        uint64_t crc = 0;
    };
    std::map<std::pair<const void*, size_t>, ImageCrc> imageCrcs;

    // held calls (sim_held_calls.cpp)
    std::mutex libraryMu;               // what a held call keeps while held
    std::mutex heldMu;                  // guards heldCalls
    std::map<std::string, std::chrono::nanoseconds, std::less<>> heldCalls;
    std::atomic<bool> anyHeld{false};
    // Passes the library lock, keeping it as long as op's hold asks.
    void passLibraryLock(std::string_view op);

    // status injection and call log
    mutable std::mutex logMu;
    std::map<std::string, Injection, std::less<>> injections;
    // Set once a status was ever injected: the record walk's per-record call
    // then goes through enter() too.
    std::atomic<bool> anyInjection{false};
    std::vector<const char*> callLog;
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> callCounts;
    std::unordered_map<const char*, size_t*> countersByName;  // into callCounts
    std::array<std::pair<const char*, size_t*>, 64> counterCache{};  // before countersByName

    // runtime library support: the memory table and the host-work thread
    mutable std::mutex memMu;
    std::map<uintptr_t, Allocation> allocations;  // by base address
    // Host functions of streams, run in enqueue order on one thread.
    struct HostWork {
        struct Item {
            uint64_t readyAt = 0;  // GPU time the stream's earlier work ends
            std::function<void()> fn;
        };
        std::mutex mu;
        std::condition_variable cv;  // with mu: new items, finished items, stop
        std::deque<Item> queue;
        uint64_t enqueued = 0;
        uint64_t finished = 0;
        bool stop = false;
        std::thread thread;
        ~HostWork();  // stops the thread; items not yet run are dropped
    };
    std::once_flag hostWorkOnce;
    std::unique_ptr<HostWork> hostWork;           // created at the first host function
    std::atomic<HostWork*> hostWorkReady{nullptr};  // set once hostWork runs
    cudaError_t enqueueHostWork(cudaStream_t stream, std::function<void()> fn);
    // Runs fn on the host-work thread once the GPU clock reaches readyAt.
    // Never under mu (it may start the thread).
    void pushHostWork(uint64_t readyAt, std::function<void()> fn);
    // Work of a copy or memset on a stream, with its record (sim_transfers.cpp).
    // corr is the id of the call that made the work (the driver call inside
    // a runtime call), runtimeCorr the runtime call's (0: none).
    Work copyWorkLocked(int device, const Stream& s, CUpti_ActivityMemoryKind src,
                        CUpti_ActivityMemoryKind dst, CUpti_ActivityMemcpyKind copyKind, size_t bytes,
                        bool async, uint64_t durationNs, uint32_t corr, uint32_t runtimeCorr,
                        uint32_t graphId, uint64_t graphNodeId);
    // The correlation ids of the work a runtime call makes through the
    // driver call inside it: `callback` for that driver call's callbacks,
    // `record` for the work's records (see SimCudaBehaviour).
    struct NestedIds {
        uint32_t callback = 0;
        uint32_t record = 0;
    };
    NestedIds nestedIds(uint32_t runtimeCorr, bool recordHasRuntimeId);
    // The driver call a runtime copy or memset makes inside itself (logged,
    // open to status injection, reported as driver callback `cbid` when the
    // behaviour says so) around work(record correlation id). Returns the
    // runtime call's status.
    cudaError_t nestedDriverCall(const char* function, CUpti_CallbackId cbid, const void* params,
                                 CUcontext ctx, uint32_t runtimeCorr, bool recordHasRuntimeId,
                                 const std::function<cudaError_t(uint32_t recordCorr)>& work);
    Work memsetWorkLocked(int device, const Stream& s, const SimMemset& set, uint32_t corr,
                          uint32_t graphId, uint64_t graphNodeId);
    // Stream capture (sim_graph_nodes.cpp): the graph a stream is capturing into.
    struct Capture {
        cudaGraph_t graph = nullptr;
        cudaStreamCaptureMode mode = cudaStreamCaptureModeGlobal;
        bool invalidated = false;
        // False for a stream that joined the capture by waiting for an
        // event recorded in it: only the stream that began it ends it.
        bool origin = true;
    };
    std::map<uintptr_t, Capture> captures;  // by stream, under mu
    std::map<uintptr_t, cudaGraph_t> captureEvents;  // events recorded in a capture, under mu

    // activity
    std::array<std::atomic<bool>, CUPTI_ACTIVITY_KIND_COUNT> kindEnabled{};
    mutable std::mutex bufMu;
    std::condition_variable bufCv;      // with bufMu: queue and in-flight completions
    CUpti_BuffersCallbackRequestFunc requestFn = nullptr;
    CUpti_BuffersCallbackCompleteFunc completeFn = nullptr;
    Buffer current;
    std::deque<Buffer> fullQueue;       // waiting for the worker
    // Records of work not yet ended, by the GPU time it ends (then by write
    // order).
    std::multimap<uint64_t, std::vector<uint8_t>> unfinished;
    std::set<uint64_t> completing;      // seqs handed out and not yet completed
    uint64_t nextBufferSeq = 1;
    std::thread worker;
    bool stopWorker = false;
    // When the worker, waiting, looks at the clock again (UINT64_MAX: only
    // when woken). A record that ends before then wakes it; the others wait
    // for that look, so a launch loop does not wake it once per launch.
    uint64_t workerWakeAt = UINT64_MAX;
    // The worker moves finished records in batches this far apart at most
    // (a record waits in the buffer anyway until the buffer completes).
    static constexpr uint64_t kWorkerBatchNs = 200'000;
    size_t buffersRequested = 0;
    size_t buffersCompleted = 0;
    size_t buffersCompletedOnWorker = 0;
    size_t recordsWritten = 0;
    size_t recordsDropped = 0;
    size_t droppedSinceQuery = 0;       // for cuptiActivityGetNumDroppedRecords

    // telemetry (sim_telemetry.cpp), under mu
    // Disjoint busy spans of one engine on one device, [start, end) of the
    // GPU clock, merged as they are added; spans older than the longest
    // window anyone asks about are dropped.
    struct BusySpans {
        std::map<uint64_t, uint64_t> spans;  // start -> end
        void add(uint64_t start, uint64_t end, uint64_t keepFrom);
        uint64_t covered(uint64_t from, uint64_t to) const;
    };
    // Transfers across PCIe: (start, end, bytes) in order of start.
    struct Transfer {
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t bytes = 0;
    };
    struct Telemetry {
        BusySpans compute;
        BusySpans memory;                   // memsets and on-device copies
        std::deque<Transfer> toDevice;
        std::deque<Transfer> fromDevice;
    };
    std::vector<Telemetry> telemetry = std::vector<Telemetry>(devices.size());  // per device
    void noteWorkLocked(int device, const Work& work, uint64_t start, uint64_t end);

    Impl(SimulatedDevice* owner, std::vector<SimDeviceProps> devs, SimOptions o);
    ~Impl();

    // ------------------------------------------------- injection and log
    // Logs the call and returns the injected status, if any.
    std::optional<int> enter(const char* op);
    std::optional<int> enter(const char* op, std::string_view qualified);
    std::optional<int> takeInjectionLocked(std::string_view op);

    // ------------------------------------------------------------- clock
    uint64_t now() const;
    void waitUntil(uint64_t gpuTime);   // blocking host call: sleep or advance

    // --------------------------------------------------- contexts, threads
    ThreadState& thread();
    bool validDevice(int device) const { return device >= 0 && device < int(devices.size()); }
    Context* findContextLocked(CUcontext ctx) const;
    // Creates the primary context if needed; returns it and whether it was new.
    CUcontext primaryLocked(int device, bool* created);
    // What the runtime does before any call: the thread's current context,
    // or the primary context of its device, made current.
    CUcontext runtimeContext();
    int currentDevice();
    const char* intern(std::string_view text);

    // ----------------------------------------------------------- streams
    Stream* findStreamLocked(cudaStream_t stream, int device);
    // Places work on the stream's timeline (or parks it on a held stream);
    // returns the emit to run after unlocking, bound to its times.
    std::function<void()> scheduleLocked(Stream& stream, Work work);
    uint64_t readyTimeLocked(const Stream& stream) const;

    // --------------------------------------------------------- callbacks
    void fireApi(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, CUpti_ApiCallbackSite site,
                 const char* function, const void* params, void* ret, const char* symbol,
                 CUcontext ctx, uint32_t correlationId, uint64_t* correlationData);
    void fireResource(CUpti_CallbackId cbid, CUcontext ctx, CUstream stream, void* descriptor);
    bool callbackEnabledLocked(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const;
    void finishCallback();
    static bool insideCallback();   // on this thread, inside a subscriber's callback

    // One runtime (or driver) API call: entry callback, body, exit callback.
    template <typename Result, typename Body>
    Result apiCall(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, const char* function,
                   const void* params, const char* symbol, CUcontext ctx, uint32_t corr,
                   Body&& body) {
        uint64_t correlationData = opts.cuda.correlationDataZeroAtEntry ? 0 : leftoverSlotValue();
        Result result{};
        fireApi(domain, cbid, CUPTI_API_ENTER, function, params, &result, symbol, ctx, corr,
                &correlationData);
        result = body();
        fireApi(domain, cbid, CUPTI_API_EXIT, function, params, &result, symbol, ctx, corr,
                &correlationData);
        return result;
    }
    uint32_t newCorrelation();
    // A value a call's slot may hold before its entry: differs from call to
    // call and is never 0.
    static uint64_t leftoverSlotValue();

    // ---------------------------------------------------------- kernels
    // Registers (or refreshes) a kernel by its host function; returns the
    // interned symbol. Caller holds mu.
    const char* registerKernelLocked(const SimKernel& kernel);
    // The host function key a host function, cudaKernel_t or CUfunction
    // names (null if none); *isFunction tells a CUfunction. Caller holds mu.
    const void* resolveKernelLocked(const void* handle, int* which) const;
    const uint8_t* kernelTagsLocked(const void* hostKey);
    // Active blocks per multiprocessor of a kernel (the occupancy query).
    int activeBlocks(const SimKernel& k, int device, int blockSize, size_t dynSmem) const;
    // Validates a launch shape for the device: 0 if it runs, 1 for a bad
    // grid/block, 2 for too much shared memory.
    int checkShape(const SimKernel& k, int device, dim3 grid, dim3 block, size_t dynSmem) const;
    // Places one kernel on a stream's timeline with its record prepared.
    // Caller holds mu; run the returned emit after unlocking.
    std::function<void()> enqueueKernelLocked(const SimKernel& k, const char* symbol, int device,
                                              Stream& s, dim3 grid, dim3 block, size_t dynSmem,
                                              uint32_t corr, uint8_t launchType, uint32_t graphId,
                                              uint64_t graphNodeId);

    // --------------------------------------------------------- activity
    bool kindOn(CUpti_ActivityKind kind) const {
        return size_t(kind) < kindEnabled.size() && kindEnabled[kind].load(std::memory_order_acquire);
    }
    // Writes a record of work that ends at GPU time readyAt (0: now): on
    // CUDA a record exists only once its work is done, so until the clock
    // reaches readyAt it waits among the unfinished ones, which the worker
    // moves into buffers as their work ends (and a forced flush hands over
    // as they are).
    void writeRecord(const void* record, size_t size, uint64_t readyAt = 0);
    void writeRecordLocked(const void* record, size_t size);
    // Moves the unfinished records whose work ended by `until` into buffers,
    // in the order their work ended. Caller holds bufMu.
    void releaseFinishedLocked(uint64_t until);
    // Wakes the worker so that it looks at the clock again.
    void clockMoved();
    void startWorkerLocked();
    void workerLoop();
    void completeBuffer(const Buffer& buffer, bool onWorker);
    void drainAllAtDestruction();
    static size_t recordSize(CUpti_ActivityKind kind);
    void emitPcActivityRecords(uint32_t correlationId, uint64_t start);
    // PC sampling stops: the script's samples become fetchable, but for the
    // ones left in the hardware buffer. Caller holds mu.
    void stopPcSamplingLocked();
    // Moves the first n samples of `from` into the records of `data`.
    // Caller holds mu.
    void copyPcRecordsLocked(std::deque<SimPcSample>& from, size_t n, CUpti_PCSamplingData* data);
};

}  // namespace vexol::sim
