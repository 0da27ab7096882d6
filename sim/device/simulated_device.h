#pragma once
// A simulated GPU behind the platform seam. It implements every GpuPlatform
// operation with CUDA's and CUPTI's own types, statuses and record layouts, so
// the code above the seam runs unchanged against it: callbacks carry real
// CUpti_CallbackData / CUpti_ResourceData with the real launch parameter
// blocks, activity records are the real CUpti_Activity* structures written
// into the buffers the registered request function hands out, and buffers are
// completed on a worker thread when full and on the flushing thread on flush.
//
// Tests, benchmarks and the demo install it explicitly:
//
//     vexol::sim::SimulatedDevice sim;
//     vexol::platform::setPlatform(&sim);
//     ... init, sim.launchKernel(k, dim3(64), dim3(256)), shutdown ...
//     vexol::platform::setPlatform(nullptr);
//
// Besides the seam it offers an application side (launches, copies, memsets,
// streams, module loads: what a CUDA program would do), scripted profiler data
// (PC sampling, SASS metrics, SASS-to-source), status injection for any
// operation and a log of the calls made. Every member is thread-safe.
//
// Time: the device has one GPU clock (nanoseconds, far from the wall clock so
// conversions are visible). In ClockMode::RealTime it advances with the host's
// steady clock; in ClockMode::Manual it moves only through advanceClock() and
// blocking operations (synchronous copies, deviceSynchronize), which makes
// timestamps exact for tests. Each stream is a timeline: work starts when the
// stream's previous work ended (and, for the legacy default stream, when all
// streams' work ended) but never before the clock's present, and lasts its
// duration. As on CUDA, an activity record exists only once its work has
// ended: the worker thread puts records into buffers as the clock passes
// their end (a manual clock, when it is moved), a flush hands over only
// those, and a forced flush (CUPTI_ACTIVITY_FLAG_FLUSH_FORCED) also those of
// work still running, with the times the timeline gives it.
//
// Names the simulated CUPTI hands out (kernel names in records, source file
// names, chip names, metric descriptions, SASS function names) are owned by
// the device and stay valid until it is destroyed. Texts CUPTI documents as
// caller-owned are malloc'ed: PC-sampling function names (one copy per
// distinct name from cuptiPCSamplingEnable to cuptiPCSamplingDisable, shared
// by every record of that function in every fetch and in the records Disable
// copies, as CUPTI documents they may be: free() each distinct pointer once,
// after the last fetch) and the file/dir names of SASS-to-source correlation.

#include "backends/nvidia/platform/gpu_platform.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
#include <utility>
#include <vector>

namespace vexol::sim {

// What one device reports. Defaults are those of an H100 SXM5 80 GB.
struct SimDeviceProps {
    std::string name = "NVIDIA H100 80GB HBM3";
    std::array<uint8_t, 16> uuid = {0x5a, 0x1e, 0x7c, 0x03, 0x9b, 0x44, 0x4d, 0x1f,
                                    0x8e, 0x62, 0x0c, 0xd1, 0x37, 0xa9, 0x52, 0x10};
    int major = 9;
    int minor = 0;
    size_t totalGlobalMem = size_t{80} << 30;
    int l2CacheSize = 50 * 1024 * 1024;
    size_t sharedMemPerBlock = 48 * 1024;
    size_t sharedMemPerBlockOptin = 227 * 1024;
    size_t reservedSharedMemPerBlock = 1024;
    int regsPerBlock = 65536;
    int multiProcessorCount = 132;
    int warpSize = 32;
    int maxThreadsPerBlock = 1024;
    int maxThreadsPerMultiProcessor = 2048;
    int regsPerMultiprocessor = 65536;
    size_t sharedMemPerMultiprocessor = 228 * 1024;
    int maxBlocksPerMultiProcessor = 32;
    size_t totalConstMem = 64 * 1024;
    int pciBusID = 0x18;
    std::string chipName = "GH100";
};

// A kernel as the application would launch it. Its address is the "host
// function pointer" of the launch: it goes into cudaLaunchKernel's `func`
// (and, cast, cuLaunchKernel's `f`), and occupancyMaxActiveBlocksPerMultiprocessor
// resolves it to these resources. A kernel is known to the device once it was
// launched or registered with registerKernel().
struct SimKernel {
    std::string name = "kernel";      // the symbol name callbacks and records carry
    int registersPerThread = 32;
    int staticSharedBytes = 0;
    int localBytesPerThread = 0;
    uint64_t durationNs = 10'000;     // GPU time of one launch
};

// One copy. copyKind, srcKind and dstKind are derived from `kind` (and, for
// cudaMemcpyDefault, from the memory kinds) when left unset; host memory
// defaults to pageable and device memory to device.
struct SimMemcpy {
    size_t bytes = 0;
    cudaMemcpyKind kind = cudaMemcpyHostToDevice;
    std::optional<CUpti_ActivityMemoryKind> srcKind;
    std::optional<CUpti_ActivityMemoryKind> dstKind;
    std::optional<CUpti_ActivityMemcpyKind> copyKind;  // e.g. arrays: HTOA, ATOD...
    bool async = false;          // cudaMemcpyAsync (cbid 41) instead of cudaMemcpy (31)
    cudaStream_t stream = nullptr;
    uint64_t durationNs = 0;     // 0: derived from bytes and the link's bandwidth
    // The runtime call makes the driver copy (cuMemcpy / cuMemcpyAsync)
    // inside itself, as CUDA's runtime does (see SimCudaBehaviour for how it
    // is reported). False: the runtime moves the bytes itself.
    bool nestDriverCall = true;
    // The addresses the callback's parameter block carries (null: made up).
    // The device never touches the bytes; a runtime on top moves them.
    void* dst = nullptr;
    const void* src = nullptr;
    // The runtime call that makes this copy when it is not cudaMemcpy/Async
    // (e.g. cudaMemcpy2D, cudaMemcpyToSymbol): its name (a literal: it is the
    // call log's and status injection's key), callback id and parameter block.
    const char* function = nullptr;
    CUpti_CallbackId cbid = 0;
    const void* params = nullptr;
    // `function` is a driver call (cuMemcpyHtoD_v2...) made by the program
    // itself: reported in the driver domain, on the thread's current
    // context, with no call nested inside.
    bool driverApi = false;
};

struct SimMemset {
    size_t bytes = 0;
    int value = 0;
    bool async = false;          // cudaMemsetAsync (51) instead of cudaMemset (49)
    cudaStream_t stream = nullptr;
    CUpti_ActivityMemoryKind memoryKind = CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
    uint64_t durationNs = 0;
    void* ptr = nullptr;         // the address the parameter block carries (null: made up)
    // A driver call (cuMemsetD8_v2, cuMemsetD32Async...) made by the program
    // itself, as for SimMemcpy::driverApi: its name (a literal), callback id
    // and parameter block.
    const char* function = nullptr;
    CUpti_CallbackId cbid = 0;
    const void* params = nullptr;
};

// --- PC sampling script ---------------------------------------------------

struct SimStallReason {
    uint32_t index = 0;
    std::string name;
};

// One sampled PC as the sampling API reports it.
struct SimPcSample {
    uint64_t cubinCrc = 0;
    uint64_t pcOffset = 0;
    uint32_t functionIndex = 0;
    std::string functionName;            // empty: the record's functionName is null
    uint32_t correlationId = 0;
    std::vector<std::pair<uint32_t, uint32_t>> stalls;  // (stall reason index, samples)
};

// One PC-sampling activity record (kind 30), emitted for every kernel launched
// while kind 30 is enabled, with the launch's correlation id. With kind 14
// enabled a source locator record precedes it (one per distinct file/line).
struct SimPcActivitySample {
    uint64_t pcOffset = 0;
    uint32_t functionId = 0;
    CUpti_ActivityPCSamplingStallReason stallReason = CUPTI_ACTIVITY_PC_SAMPLING_STALL_NONE;
    uint32_t samples = 1;
    uint32_t latencySamples = 0;
    std::string fileName;                // source locator
    uint32_t lineNumber = 0;
};

struct SimPcSamplingScript {
    // activityEnable of kinds 30 (PC sampling) and 14 (source locator)
    // succeeds when true and returns CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED
    // (38) when false, as CUDA 13 does for both.
    bool activityApiSupported = false;
    std::vector<SimStallReason> stallReasons = defaultStallReasons();
    // What the sampling API yields at each pcSamplingStop (served by
    // pcSamplingGetData in batches of the caller's collectNumPcs).
    std::vector<SimPcSample> samples;
    std::vector<SimPcActivitySample> activitySamples;
    // The range CUPTI accepts for the sampling period attribute (2^period
    // cycles); values outside fail the configuration call with
    // CUPTI_ERROR_INVALID_PARAMETER and mark that entry's attributeStatus.
    uint32_t minSamplingPeriod = 5;
    uint32_t maxSamplingPeriod = 31;
    // cuptiPCSamplingGetData returns CUPTI_ERROR_OUT_OF_MEMORY (8) with no
    // PCs for this many calls after each stop, as when the hardware buffer
    // filled ("user will get pc data as 0"); more data is only ever signalled
    // by remainingNumPcs.
    int hardwareBufferFullFetches = 0;
    // What one cuptiPCSamplingGetData can hand over at most (the PCs a
    // hardware buffer holds), whatever the caller's collectNumPcs allows.
    size_t pcsPerFetch = 512;
    // PCs of each stop that no fetch sees: they are still in the hardware
    // buffer, and only cuptiPCSamplingDisable copies them into the sampling
    // data buffer of the configuration (discarding what does not fit).
    size_t pcsLeftForDisable = 2;
    // The stall reason count cuptiPCSamplingGetNumStallReasons reports, when
    // set (a count too large to allocate exercises the engine's roll-back).
    std::optional<size_t> reportedStallReasonCount;

    static std::vector<SimStallReason> defaultStallReasons();
};

// --- SASS metrics script --------------------------------------------------

struct SimSassMetric {
    std::string name;
    uint64_t id = 0;
    std::string description;
};

struct SimSassRecord {
    uint32_t cubinCrc = 0;
    uint32_t functionIndex = 0;
    std::string functionName;            // empty: the record's functionName is null
    uint32_t pcOffset = 0;
    // Instance values in order; padded with zeros / cut to numInstances.
    std::vector<CUpti_SassMetrics_InstanceValue> instances;
};

struct SimSassScript {
    std::vector<SimSassMetric> metrics = {
        {"smsp__sass_inst_executed", 0x1001, "warp-level SASS instructions executed"},
        {"smsp__sass_thread_inst_executed", 0x1002, "thread-level SASS instructions executed"},
        {"smsp__sass_inst_executed_op_global_ld", 0x1003, "global load instructions executed"},
    };
    size_t numInstances = 1;             // I of getDataProperties
    std::vector<SimSassRecord> records;  // R records, pending until flushed
    bool flushConsumes = true;           // false: every flush returns the same records
};

// One line of the SASS-to-source table. Looked up by (CRC of the cubin bytes
// passed, function name, pc offset) before the cubin's own line table (which
// answers for nvcc-built cubins: unknown function 999, no ELF image 24); an
// empty dir gives a null dirName.
struct SimSourceLine {
    uint64_t cubinCrc = 0;
    std::string functionName;
    uint64_t pcOffset = 0;
    std::string fileName;
    std::string dirName;
    uint32_t lineNumber = 0;
};

enum class ClockMode { RealTime, Manual };

// What CUDA 13's headers leave open, as switches. Tests run the library
// against both settings of each.
struct SimCudaBehaviour {
    // A runtime launch, copy or memset fires the driver call it makes inside
    // (a launch: cbid 307, 442, 477, 478, 652 or 653; a copy: cuMemcpy /
    // cuMemcpyAsync / cuMemcpyPeer*; a memset: cuMemsetD8*) as a callback of
    // its own. Off, the driver call is not reported, and records name the
    // runtime call (kernels, memsets) or carry an id no callback showed plus
    // runtimeCorrelationId (copies, whose record has that field).
    bool nestedDriverCallbacks = true;
    // That nested driver call shares the runtime call's correlation id. Off
    // (as the headers describe: every call has an id of its own, and a copy,
    // memset or kernel record carries the id of the driver call that made
    // it, a copy's also runtimeCorrelationId), it has its own.
    bool nestedDriverSharesCorrelation = false;
    // __cudaLaunchKernel / _ptsz (505/506), what nvcc 13 emits for <<<>>>,
    // has no generated parameter struct. true: functionParams points at a
    // SimStubLaunchParams; false: it is null.
    bool stubLaunchParams = true;
    // Whether 505/506 set symbolName.
    bool stubLaunchSymbolName = true;
    // Kernel records' times: real, zero ("timestamp information could not be
    // collected", which concurrent-kernel records may carry) or unfinished
    // (end 0, as a forced flush hands back work still running).
    enum class KernelTimes { Real, Zero, Unfinished };
    KernelTimes kernelTimes = KernelTimes::Real;
    // CUDA calls a subscriber makes inside its callback fire callbacks of
    // their own (NVIDIA's samples make such calls; nothing says they are
    // hidden). Off: they are not reported.
    bool callbacksInsideCallbacks = true;
    // CUpti_CallbackData::correlationData: the header promises one 64-bit
    // slot per call, the same at its entry and its exit, and nothing about
    // what it holds at the entry. true: 0 there; false: what was left in
    // that memory (each call's slot starts with a different leftover value).
    bool correlationDataZeroAtEntry = false;
};

struct SimOptions {
    ClockMode clock = ClockMode::RealTime;
    // What driverInitialized() answers: the device stands for a process
    // whose CUDA is up (true) or not yet initialised (false).
    bool driverInitialized = true;
    uint64_t clockBaseNs = 1'000'000'000'000ull;  // GPU clock at construction
    size_t maxCallLog = 1'000'000;                // ordered call log cap (counts are exact)
    SimCudaBehaviour cuda;
};

// ---- Launch APIs ---------------------------------------------------------
// Every way a CUDA 13 program launches a kernel, each firing its own callback
// id with the parameter block of the toolkit's generated meta headers
// (generated_cuda_runtime_api_meta.h, generated_cuda_meta.h).
enum class SimLaunchApi {
    CudaLaunch,                         // runtime 13, no parameter struct: params null
    CudaLaunchKernel,                   // runtime 211, cudaLaunchKernel_v7000_params
    CudaLaunchKernelPtsz,               // runtime 214, cudaLaunchKernel_ptsz_v7000_params
    CudaLaunchCooperativeKernel,        // runtime 269, cudaLaunchCooperativeKernel_v9000_params
    CudaLaunchCooperativeKernelPtsz,    // runtime 270
    CudaLaunchKernelExC,                // runtime 430, cudaLaunchKernelExC_v11060_params
    CudaLaunchKernelExCPtsz,            // runtime 431
    CudaLaunchKernelStub,               // runtime 505 __cudaLaunchKernel (see SimCudaBehaviour)
    CudaLaunchKernelStubPtsz,           // runtime 506 __cudaLaunchKernel_ptsz
    CuLaunchKernel,                     // driver 307, cuLaunchKernel_params
    CuLaunchKernelPtsz,                 // driver 442
    CuLaunchCooperativeKernel,          // driver 477, cuLaunchCooperativeKernel_params
    CuLaunchCooperativeKernelPtsz,      // driver 478
    CuLaunchKernelEx,                   // driver 652, cuLaunchKernelEx_params (a CUlaunchConfig)
    CuLaunchKernelExPtsz,               // driver 653
};

// The parameter block the simulated 505/506 callbacks carry when
// SimCudaBehaviour::stubLaunchParams is on: the kernel handle nvcc's stub
// passes, then the fields of cudaLaunchKernel_v7000_params after `func`.
// Real CUPTI documents no layout for these ids.
struct SimStubLaunchParams {
    cudaKernel_t kernel;
    dim3 gridDim;
    dim3 blockDim;
    void** args;
    size_t sharedMem;
    cudaStream_t stream;
};

struct SimLaunch {
    SimLaunchApi api = SimLaunchApi::CudaLaunchKernel;
    dim3 grid{1, 1, 1};
    dim3 block{1, 1, 1};
    size_t dynSmem = 0;
    cudaStream_t stream = nullptr;
    void** args = nullptr;
};

// Which call launches a graph: runtime 311/312 or driver 514/515.
enum class SimGraphLaunchApi { CudaGraphLaunch, CudaGraphLaunchPtsz, CuGraphLaunch, CuGraphLaunchPtsz };

// A loaded module.
struct SimModule {
    CUmodule handle = nullptr;
    uint32_t moduleId = 0;
    uint64_t crc = 0;
};

class SimulatedDevice final : public platform::GpuPlatform {
public:
    explicit SimulatedDevice(std::vector<SimDeviceProps> devices = {SimDeviceProps{}},
                             SimOptions options = {});
    ~SimulatedDevice() override;
    SimulatedDevice(const SimulatedDevice&) = delete;
    SimulatedDevice& operator=(const SimulatedDevice&) = delete;

    // ======================= application side ============================
    // Each call behaves like its CUDA counterpart: it fires the subscribed
    // callback at API entry (site 0) and exit (site 1) when that domain/cbid
    // is enabled, creates the device's primary context on first use (making
    // it current on the calling thread if it has none), and enqueues GPU work
    // that produces activity records of the enabled kinds.

    // cudaLaunchKernel (runtime cbid 211, cudaLaunchKernel_v7000_params) with
    // cuLaunchKernel (driver cbid 307, cuLaunchKernel_params) nested inside,
    // sharing one correlation id. A block beyond maxThreadsPerBlock or shared
    // memory beyond the opt-in limit fails with cudaErrorInvalidConfiguration
    // and produces no record.
    cudaError_t launchKernel(const SimKernel& kernel, dim3 grid, dim3 block, size_t dynSmem = 0,
                             cudaStream_t stream = nullptr);
    void registerKernel(const SimKernel& kernel);

    // ---- launch APIs and kernel handles (for a runtime/driver stand-in) ----
    // Launches through the API `how.api` names: its callbacks (entry, exit),
    // for a runtime API the driver launch nested inside (SimCudaBehaviour),
    // and one kernel record. Returns that API's status: a cudaError_t for the
    // runtime APIs, a CUresult for the driver ones. Invalid shapes fail as
    // CUDA does (runtime: cudaErrorInvalidConfiguration / InvalidValue,
    // driver: CUDA_ERROR_INVALID_VALUE) and produce no record. The kernel is
    // registered by the call.
    int launch(const SimKernel& kernel, const SimLaunch& how);
    // The kernel's cudaKernel_t (= CUkernel), what __cudaGetKernel and
    // cudaGetKernel return, and its CUfunction in the current context (what
    // cuKernelGetFunction returns). Distinct from the host function (the
    // SimKernel's address) and from each other, as on a real device: the
    // runtime's occupancy query accepts the host function and the
    // cudaKernel_t, the driver's the CUfunction and the CUkernel.
    cudaKernel_t kernelHandle(const SimKernel& kernel);
    CUfunction functionHandle(const SimKernel& kernel);
    // The kernel a host function, cudaKernel_t or CUfunction names (null if
    // none). The pointer stays valid while the device lives.
    const SimKernel* kernelFor(const void* handle) const;
    // cuOccupancyMaxActiveBlocksPerMultiprocessor: a CUfunction or a CUkernel
    // cast to one; a host function pointer is CUDA_ERROR_INVALID_HANDLE.
    CUresult driverOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, CUfunction func,
                                                             int blockSize,
                                                             size_t dynamicSMemSize);

    // ---- graphs (sim_graphs.cpp) -----------------------------------------
    // cudaGraphCreate (286): resource callback 9 (GRAPH_CREATED).
    cudaError_t graphCreate(cudaGraph_t* graph);
    // cudaGraphAddKernelNode (289), appended after the graph's last node:
    // resource callback 13 (GRAPHNODE_CREATED) with CUpti_GraphData (no
    // launch parameters, as in CUPTI). A bad shape fails here with
    // cudaErrorInvalidConfiguration / cudaErrorInvalidValue.
    cudaError_t graphAddKernelNode(cudaGraphNode_t* node, cudaGraph_t graph, const SimKernel& kernel,
                                   dim3 grid, dim3 block, size_t dynSmem = 0);
    // cudaGraphInstantiate (443): the graph is cloned; resource callback 20
    // (GRAPHNODE_CLONED, node = clone, originalNode = the added node) per
    // node, then 18 (GRAPHEXEC_CREATED).
    cudaError_t graphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph);
    // cudaGraphExecKernelNodeSetParams (326): the instantiated graph's clone
    // of `node` (a kernel node of the graph it was instantiated from) runs
    // `kernel` with this shape from its next launch on; `params` is the
    // call's parameter block for its callbacks.
    cudaError_t graphExecKernelNodeSetParams(cudaGraphExec_t exec, cudaGraphNode_t node,
                                             const SimKernel& kernel, dim3 grid, dim3 block,
                                             size_t dynSmem, const void* params);
    // cudaGraphLaunch / _ptsz (311/312) or cuGraphLaunch / _ptsz (514/515).
    // No callback per node; one kernel record per node, in order on the
    // stream, each with the launch's correlation id, graphId = the id of the
    // instantiated graph and graphNodeId = the id of the cloned node.
    // Returns that API's status (cudaError_t or CUresult).
    int graphLaunch(cudaGraphExec_t exec, cudaStream_t stream = nullptr,
                    SimGraphLaunchApi api = SimGraphLaunchApi::CudaGraphLaunch);
    // cudaGraphExecDestroy (313) / cudaGraphDestroy (314).
    cudaError_t graphExecDestroy(cudaGraphExec_t exec);
    cudaError_t graphDestroy(cudaGraph_t graph);
    // The ids records carry (cuGraphGetId / cuGraphNodeGetId); 0 if unknown.
    uint32_t graphId(cudaGraph_t graph) const;
    uint32_t graphExecId(cudaGraphExec_t exec) const;
    uint64_t graphNodeId(cudaGraphNode_t node) const;
    // The clones an instantiation made of a graph's nodes, in node order.
    std::vector<cudaGraphNode_t> graphExecNodes(cudaGraphExec_t exec) const;

    // cudaMemcpy (31) / cudaMemcpyAsync (41). A synchronous copy waits (or, in
    // manual clock mode, advances the clock) until it is done.
    cudaError_t memcpy(const SimMemcpy& copy);
    cudaError_t memcpy(size_t bytes, cudaMemcpyKind kind);
    cudaError_t memcpyAsync(size_t bytes, cudaMemcpyKind kind, cudaStream_t stream = nullptr);
    // cudaMemcpyPeer (160) / cudaMemcpyPeerAsync (161): a kind-22
    // CUpti_ActivityMemcpyPtoP4 record when kind 22 is enabled, else a kind-1
    // record with copyKind PTOP when kind 1 is.
    cudaError_t memcpyPeer(size_t bytes, int dstDevice, int srcDevice, bool async = false,
                           cudaStream_t stream = nullptr);
    // cudaMemset (49) / cudaMemsetAsync (51).
    cudaError_t memset(const SimMemset& set);
    cudaError_t memset(size_t bytes, int value = 0);

    // Streams (cudaStreamCreate 129 / cudaStreamDestroy 201 / cudaStreamSynchronize 131).
    cudaError_t streamCreate(cudaStream_t* stream);
    cudaError_t streamDestroy(cudaStream_t stream);
    cudaError_t streamSynchronize(cudaStream_t stream);
    // Holding a stream parks the work enqueued on it (and events recorded on
    // it) until release: nothing of it starts, no record is written, its
    // events stay not-ready. Release schedules the parked work from the
    // present. For tests of give-up paths.
    void holdStream(cudaStream_t stream);
    void releaseStream(cudaStream_t stream);
    // CUPTI's streamId of a stream (the legacy default stream is 7).
    uint32_t streamId(cudaStream_t stream) const;

    // cudaSetDevice (16): the device the runtime uses on this thread; also
    // makes that device's primary context current.
    cudaError_t setDevice(int device);
    // cuCtxSetCurrent on the calling thread (cuCtxPopCurrent_v2 is a seam call).
    CUresult ctxSetCurrent(CUcontext ctx);
    // The primary context of a device (created, without making it current).
    CUcontext primaryContext(int device);

    // cuModuleLoadData: resource callback 6 (MODULE_LOADED) with
    // CUpti_ModuleResourceData pointing at the device's copy of the bytes.
    // moduleProfiled fires 8 (MODULE_PROFILED), unloadModule fires 7
    // (MODULE_UNLOAD_STARTING) and then drops the copy.
    SimModule loadModule(std::vector<uint8_t> cubin);
    SimModule loadModule(std::string_view cubin) {
        return loadModule(std::vector<uint8_t>(cubin.begin(), cubin.end()));
    }
    void moduleProfiled(const SimModule& module);
    void unloadModule(const SimModule& module);

    // The correlation id of the calling thread's last API call through the
    // device, leaving out calls made inside a callback (0 before any).
    static uint32_t lastCorrelationId();
    // The correlation id that call's records carry: the driver call's inside
    // it (see SimCudaBehaviour), else the call's own.
    static uint32_t lastRecordCorrelationId();

    // =================== runtime library support =========================
    // What a CUDA runtime built on the device (the simulated stack's
    // libcudart.so.13) needs beyond the calls above: generic API calls, the
    // memory table, streams and events with flags, host functions.
    // (sim_api_calls.cpp, sim_memory.cpp, sim_host_work.cpp)

    // A runtime (driver) call without a member of its own: logged and open to
    // status injection under `function` (a literal), with the entry and exit
    // callbacks of `cbid` around `body`, and its own correlation id. Runtime
    // calls run on the thread's runtime context (creating the primary context
    // of its device), driver calls on the thread's current context.
    cudaError_t runtimeCall(const char* function, CUpti_CallbackId cbid, const void* params,
                            const std::function<cudaError_t()>& body);
    CUresult driverCall(const char* function, CUpti_CallbackId cbid, const void* params,
                        const std::function<CUresult()>& body);
    // The calling thread's device (its current context's, else the one
    // cudaSetDevice chose), without an API call of its own.
    int threadDevice();
    // The calling thread's current context (null: none), without an API call.
    CUcontext threadContext();
    // Logs a call the device does no work for (`function` a literal), e.g.
    // a driver function the simulation does not model.
    void noteCall(const char* function);

    // Memory the application holds. Copies take their memory kinds from here
    // (host memory never registered is pageable); NVML's memory figures too.
    struct Allocation {
        const void* base = nullptr;
        size_t bytes = 0;
        CUpti_ActivityMemoryKind kind = CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
        int device = 0;
    };
    void addAllocation(const Allocation& allocation);
    // Removes the allocation starting at `base`; nullopt when there is none.
    std::optional<Allocation> removeAllocation(const void* base);
    // The allocation containing `ptr`.
    std::optional<Allocation> findAllocation(const void* ptr) const;
    // Bytes of device and managed memory allocated on a device.
    size_t allocatedBytes(int device) const;

    // cudaStreamCreateWithFlags (198) / cudaStreamCreateWithPriority (202):
    // a cudaStreamNonBlocking stream does not wait for the legacy default
    // stream, nor the legacy default stream for it.
    cudaError_t streamCreateWithFlags(cudaStream_t* stream, unsigned flags);
    cudaError_t streamCreateWithPriority(cudaStream_t* stream, unsigned flags, int priority);
    // cudaStreamQuery (132): cudaErrorNotReady while work on it is running.
    cudaError_t streamQuery(cudaStream_t stream);
    // cudaStreamWaitEvent (147): later work on the stream starts after the
    // event's recorded work (an unrecorded event is no dependency).
    cudaError_t streamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned flags);
    // cudaEventCreateWithFlags (134). cudaEventDisableTiming makes
    // eventElapsedTime fail with cudaErrorInvalidResourceHandle.
    cudaError_t eventCreateWithFlags(cudaEvent_t* event, unsigned flags);
    // cudaEventSynchronize (137): waits for the recorded work.
    cudaError_t eventSynchronize(cudaEvent_t event);
    // cudaLaunchHostFunc (284) / cudaStreamAddCallback (197): the function
    // runs on the device's host-work thread, in enqueue order, once the
    // stream's work before it has ended; it takes no GPU time.
    cudaError_t launchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData);
    cudaError_t streamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback,
                                  void* userData, unsigned flags);
    // Waits until every host function enqueued so far has returned (what a
    // synchronising call of a runtime adds); returns at once on the
    // host-work thread itself, where waiting would deadlock.
    void waitHostWork();

    // ---- graph nodes besides kernels, stream capture (sim_graph_nodes.cpp)
    // A node as a runtime describes it. onLaunch runs at each launch of an
    // instantiated graph, when the node is enqueued (a runtime moves the
    // bytes of copy and memset nodes there; the device never touches them).
    struct GraphNodeSpec {
        CUgraphNodeType type = CU_GRAPH_NODE_TYPE_KERNEL;
        const SimKernel* kernel = nullptr;  // kernel nodes
        dim3 grid{1, 1, 1};
        dim3 block{1, 1, 1};
        size_t dynSmem = 0;
        SimMemcpy copy;                     // memcpy nodes: bytes, kind, memory kinds
        SimMemset set;                      // memset nodes: bytes, value, memory kind
        cudaHostFn_t fn = nullptr;          // host nodes
        void* userData = nullptr;
        std::function<void()> onLaunch;
        // Conditional nodes: the body graphs an instantiation of the graph
        // runs in the node's place, in order (the runtime chooses them from
        // the condition's value, fixed before launch here: kernels never run
        // to set it).
        std::function<std::vector<cudaGraph_t>()> bodies;
    };
    // Appends a node after the graph's last node, firing only the resource
    // callback GRAPHNODE_CREATED: what capturing a call does (the captured
    // call's own API callbacks are the caller's).
    cudaError_t graphAddNode(cudaGraphNode_t* node, cudaGraph_t graph, const GraphNodeSpec& spec);
    // cudaGraphAddMemcpyNode (290), cudaGraphAddMemsetNode (293),
    // cudaGraphAddHostNode (296): graphAddNode inside that API's callbacks.
    cudaError_t graphAddNodeCall(const char* function, CUpti_CallbackId cbid, const void* params,
                                 cudaGraphNode_t* node, cudaGraph_t graph,
                                 const GraphNodeSpec& spec);
    // cudaGraphGetNodes (322): the nodes in order (count only when nodes is null).
    cudaError_t graphGetNodes(cudaGraph_t graph, cudaGraphNode_t* nodes, size_t* numNodes);
    // cudaGraphClone (301): resource callbacks GRAPH_CLONED, then
    // GRAPHNODE_CLONED per node.
    cudaError_t graphClone(cudaGraph_t* clone, cudaGraph_t original);
    // cudaStreamBeginCapture (315) / cudaStreamEndCapture (319). While a
    // stream captures, the runtime adds the work enqueued on it to the
    // capture's graph (capturingGraph) instead of running it. A capture
    // invalidated by an illegal call ends with
    // cudaErrorStreamCaptureInvalidated and no graph.
    cudaError_t streamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode);
    // cudaStreamBeginCaptureToGraph (452): the capture appends to `graph`,
    // which the capture's end returns (params: the call's parameter block).
    cudaError_t streamBeginCaptureToGraph(cudaStream_t stream, cudaGraph_t graph, cudaStreamCaptureMode mode,
                                          const void* params);
    cudaError_t streamEndCapture(cudaStream_t stream, cudaGraph_t* graph);
    cudaGraph_t capturingGraph(cudaStream_t stream);
    void invalidateCapture(cudaStream_t stream);
    // Capture across streams. An event recorded in a capturing stream
    // carries the capture (true: the stream captures, nothing is recorded);
    // a stream that waits for such an event joins the capture (true: the
    // wait is part of the capture, nothing waits) until the capture ends.
    bool captureEventRecord(cudaEvent_t event, cudaStream_t stream);
    bool captureStreamWaitEvent(cudaStream_t stream, cudaEvent_t event);

    // ========================== clock =====================================
    uint64_t gpuNow() const;              // the GPU clock (= getTimestamp)
    void advanceClock(uint64_t ns);       // moves the clock forward in either mode

    // ========================== scripts ===================================
    void setPcSamplingScript(SimPcSamplingScript script);
    void setSassScript(SimSassScript script);
    void queueSassRecords(std::vector<SimSassRecord> records);  // appended to pending
    void addSourceLine(SimSourceLine line);
    // Status of a correlation lookup that finds no line for a function the
    // cubin has (built without -lineinfo, say): default success with null
    // names and line 0.
    void setSourceMissStatus(CUptiResult status);

    // ========================== inspection ================================
    // Configuration attributes of the last successful or failed
    // pcSamplingSetConfigurationAttribute call, in the order given.
    std::vector<CUpti_PCSamplingConfigurationInfo> pcSamplingConfig() const;
    bool pcSamplingEnabled() const;
    bool pcSamplingRunning() const;
    bool sassMetricsEnabled() const;
    std::vector<CUpti_SassMetrics_Config> sassConfig(uint32_t deviceIndex) const;
    bool activityKindEnabled(CUpti_ActivityKind kind) const;
    bool callbackEnabled(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const;
    bool subscribed() const;
    // Every context created so far, in order: its device, and whether it
    // was made while a subscriber's callback ran on the creating thread
    // (the tool's doing, not the program's).
    struct ContextCreation {
        int device = 0;
        bool insideCallback = false;
    };
    std::vector<ContextCreation> contextCreations() const;
    // Another tool holds CUPTI's only subscriber slot under `name`
    // (CUPTI shows it as "CUPTI for <name>"): every subscribe is refused
    // with CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED and that name.
    void holdSubscriberSlot(std::string name);
    void releaseSubscriberSlot();
    size_t buffersRequested() const;
    size_t buffersCompleted() const;
    size_t buffersCompletedOnWorker() const;
    size_t recordsWritten() const;
    size_t recordsDropped() const;        // no buffer available, or buffer too small
    size_t liveEvents() const;

    // ========================== status injection ==========================
    // `op` is the CUDA/CUPTI function name ("cudaEventQuery", "cuCtxGetCurrent",
    // "cuptiSubscribe", "cuptiActivityEnable", "cudaLaunchKernel", ...); for
    // cuptiActivityEnable/Disable also "cuptiActivityEnable:<kind>". A status
    // set with setStatus is returned by every call until cleared; failNext
    // returns it for the next `times` calls (before setStatus applies). An
    // application-side call that fails still fires its exit callback, with
    // the status as return value, and enqueues nothing.
    void setStatus(std::string_view op, int status);
    void failNext(std::string_view op, int status, int times = 1);
    void clearStatus(std::string_view op);
    void clearAllStatuses();

    // ========================== held calls ================================
    // A real library keeps a lock of its own while a call runs. From now on
    // every call of `op` keeps the device's library lock for `hold` before
    // doing its work, and every other call passes through that lock on
    // entry; a zero hold ends it for `op` (sim_held_calls.cpp). A fork that
    // lands inside a held call copies the lock held into the child, whose
    // next call waits for ever, as it would on a real stack.
    void holdCalls(std::string_view op, std::chrono::nanoseconds hold);

    // ========================== telemetry =================================
    // What a management library reads off the device (sim_telemetry.cpp).
    // Times are on the GPU clock (gpuNow()); work counts from the moment it
    // is placed on its stream's timeline, so work queued for later counts
    // only once the window reaches it.
    struct BusyTime {
        uint64_t compute = 0;      // kernels running (any stream)
        uint64_t memory = 0;       // memsets and on-device copies running
        uint64_t toDeviceBytes = 0;    // moved host -> device in the window
        uint64_t fromDeviceBytes = 0;  // moved device -> host in the window
    };
    // Busy nanoseconds (the union over streams) and PCIe bytes of `device`
    // in [from, to). History older than kTelemetryHistoryNs before the
    // latest work is forgotten.
    BusyTime busyTime(int device, uint64_t from, uint64_t to) const;
    static constexpr uint64_t kTelemetryHistoryNs = 5'000'000'000ull;
    // (Memory in use is allocatedBytes(), below.)
    int deviceCount() const;
    SimDeviceProps deviceProps(int device) const;

    // ========================== call log ==================================
    // Every operation, seam or application side, in call order (capped at
    // SimOptions::maxCallLog) and counted (never capped).
    std::vector<std::string> calls() const;
    size_t callCount(std::string_view op) const;
    void clearCalls();

    // ======================= GpuPlatform (the seam) =======================
    VEXOL_GPU_PLATFORM_OVERRIDES

    // ============ CUDA calls of the simulated stack beyond the seam =======
    // The runtime and driver calls a CUDA runtime or driver built on the
    // device (sim/stack) makes, with the statuses of CUDA's own.
    cudaError_t getDevice(int* device);
    cudaError_t occupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func,
                                                          int blockSize, size_t dynamicSMemSize);
    cudaError_t free(void* devPtr);
    CUresult ctxGetDevice(CUdevice* device);
    CUresult deviceGetName(char* name, int len, CUdevice dev);
    CUresult deviceGet(CUdevice* device, int ordinal);
    CUresult devicePrimaryCtxRetain(CUcontext* ctx, CUdevice dev);
    CUresult devicePrimaryCtxRelease(CUdevice dev);

    // The CRC the device computes for cubin bytes (CRC-32, so it also fits
    // the 32-bit cubinCrc of SASS metric records).
    static uint64_t cubinCrc(const void* bytes, size_t size);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexol::sim
