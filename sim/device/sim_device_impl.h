#pragma once
// Internal state of SimulatedDevice, shared by its translation units
// (simulated_device.cpp and the sim_*.cpp files). Not part of the public API.
//
// The device is composed of one type per role, each with its state and the
// operations that need nothing else:
//   SimTimeline       - the device model: devices, GPU clock, streams,
//                       events, telemetry (sim_timeline.h);
//   SimRuntimeSide    - what the runtime and driver keep for the program:
//                       contexts, threads, kernels, modules, the memory
//                       table (sim_runtime_side.h);
//   SimCuptiSide      - the subscriber, activity buffers, PC sampling and
//                       SASS state (sim_cupti_side.h);
//   SimFaultInjection - injected statuses, the call log, held calls
//                       (sim_fault_injection.h).
// Impl adds the lock they share and the operations that span roles: API
// calls with their callbacks, launches, copies, graphs, the activity
// worker on the GPU clock, and the host-work thread (declared last, so it
// stops before any state its host functions reach is destroyed).
//
// Locks, never nested except as noted:
//   mu      - devices, contexts, streams, events, kernels, modules, the
//             subscriber, the profiler scripts and their state;
//   logMu   - status injection and the call log (sim_fault_injection.h);
//   bufMu   - activity buffers, the completion queue and the worker.
// No user function (callback, buffer request/complete) runs under mu or
// logMu. The buffer-request function runs under bufMu, so it must not call
// back into the device (the library's only allocates).

#include "sim/device/simulated_device.h"
#include "sim/device/cubin_lines.h"
#include "sim/device/sim_fault_injection.h"
#include "sim/device/sim_timeline.h"
#include "sim/device/sim_cupti_side.h"
#include "sim/device/sim_runtime_side.h"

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

struct SimulatedDevice::Impl : SimFaultInjection, SimTimeline, SimCuptiSide, SimRuntimeSide {
    // --------------------------------------------------------------- state
    SimulatedDevice* self;
    SimOptions opts;

    mutable std::mutex mu;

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
        std::function<std::vector<cudaGraph_t>()> bodies;  // conditional nodes (GraphNodeSpec::bodies)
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

    // Host functions of streams (sim_host_work.cpp).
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

    // runtime library support: the host-work thread (last: see above)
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

    Impl(SimulatedDevice* owner, std::vector<SimDeviceProps> devs, SimOptions o);
    ~Impl();

    // ------------------------------------------------------------- clock
    void waitUntil(uint64_t gpuTime);   // blocking host call: sleep or advance

    // --------------------------------------------------- contexts, threads
    // Creates the primary context if needed; returns it and whether it was new.
    CUcontext primaryLocked(int device, bool* created);
    // What the runtime does before any call: the thread's current context,
    // or the primary context of its device, made current.
    CUcontext runtimeContext();

    // --------------------------------------------------------- callbacks
    void fireApi(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, CUpti_ApiCallbackSite site,
                 const char* function, const void* params, void* ret, const char* symbol,
                 CUcontext ctx, uint32_t correlationId, uint64_t* correlationData);
    void fireResource(CUpti_CallbackId cbid, CUcontext ctx, CUstream stream, void* descriptor);
    void finishCallback();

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
    void startWorkerLocked();
    void workerLoop();
    void drainAllAtDestruction();
    void emitPcActivityRecords(uint32_t correlationId, uint64_t start);
};

}  // namespace vexol::sim
