// Kernel launches on the simulated device and its occupancy query.

#include "sim/device/simulated_device.h"

#include <cuda_occupancy.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {
namespace {

// The smallest shared-memory carveout (KiB steps of a Hopper SM) that holds
// one block's shared memory.
uint32_t carveoutFor(size_t bytesPerBlock, size_t smPerSm) {
    // In ascending order, so the first step that fits is the smallest. A need of 20000 bytes
    // passes over 0, 8192 and 16384 and stops at 32 KiB, giving 32768.
    static constexpr uint32_t kSteps[] = {0, 8, 16, 32, 64, 100, 132, 164, 196, 228};
    for (uint32_t kib : kSteps) {
        const size_t bytes = size_t{kib} * 1024;
        if (bytes >= bytesPerBlock && bytes <= std::max(smPerSm, bytes)) return uint32_t(bytes);
    }
    // Reached when the need is above the largest step, 228 KiB (233472 bytes); the SM's whole
    // shared memory is reported then.
    return uint32_t(smPerSm);
}

}  // namespace

// ======================================================== kernel launch

namespace {

// What one launch entry point looks like to CUPTI: its callback domain, id and name. For the
// driver entries nested just repeats the entry itself; launch() does not read it there, since it
// returns from the driver path first.
struct ApiInfo {
    bool runtime;
    CUpti_CallbackId cbid;
    const char* name;
    SimLaunchApi nested;   // the driver launch a runtime launch makes
    bool cooperative;
};

// Runtime entries with the _ptsz suffix map to driver entries with the same suffix, and
// cooperative ones to cooperative ones, so nested callbacks match the outer call. The legacy
// cudaLaunch and the plain __cudaLaunchKernel stub both end in cuLaunchKernel.
ApiInfo apiInfo(SimLaunchApi api) {
    using A = SimLaunchApi;
    switch (api) {
        case A::CudaLaunch:
            return {true, CUPTI_RUNTIME_TRACE_CBID_cudaLaunch_v3020, "cudaLaunch", A::CuLaunchKernel, false};
        case A::CudaLaunchKernel:
            return {true, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000, "cudaLaunchKernel",
                    A::CuLaunchKernel, false};
        case A::CudaLaunchKernelPtsz:
            return {true, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_ptsz_v7000, "cudaLaunchKernel_ptsz",
                    A::CuLaunchKernelPtsz, false};
        case A::CudaLaunchCooperativeKernel:
            return {true, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_v9000,
                    "cudaLaunchCooperativeKernel", A::CuLaunchCooperativeKernel, true};
        case A::CudaLaunchCooperativeKernelPtsz:
            return {true, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_ptsz_v9000,
                    "cudaLaunchCooperativeKernel_ptsz", A::CuLaunchCooperativeKernelPtsz, true};
        case A::CudaLaunchKernelExC:
            return {true, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_v11060, "cudaLaunchKernelExC",
                    A::CuLaunchKernelEx, false};
        case A::CudaLaunchKernelExCPtsz:
            return {true, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_ptsz_v11060,
                    "cudaLaunchKernelExC_ptsz", A::CuLaunchKernelExPtsz, false};
        case A::CudaLaunchKernelStub:
            return {true, CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_v13000, "__cudaLaunchKernel",
                    A::CuLaunchKernel, false};
        case A::CudaLaunchKernelStubPtsz:
            return {true, CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_ptsz_v13000,
                    "__cudaLaunchKernel_ptsz", A::CuLaunchKernelPtsz, false};
        case A::CuLaunchKernel:
            return {false, CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel, "cuLaunchKernel", api, false};
        case A::CuLaunchKernelPtsz:
            return {false, CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel_ptsz, "cuLaunchKernel_ptsz", api, false};
        case A::CuLaunchCooperativeKernel:
            return {false, CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel, "cuLaunchCooperativeKernel",
                    api, true};
        case A::CuLaunchCooperativeKernelPtsz:
            return {false, CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel_ptsz,
                    "cuLaunchCooperativeKernel_ptsz", api, true};
        case A::CuLaunchKernelEx:
            return {false, CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx, "cuLaunchKernelEx", api, false};
        case A::CuLaunchKernelExPtsz:
            return {false, CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx_ptsz, "cuLaunchKernelEx_ptsz", api,
                    false};
    }
    return {true, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000, "cudaLaunchKernel",
            SimLaunchApi::CuLaunchKernel, false};
}

// Every parameter block a launch may carry; the one its API uses is filled.
struct LaunchParams {
    cudaLaunchKernel_v7000_params rt;               // 211/214 and 269/270 share this layout
    cudaLaunchConfig_t rtConfig;
    cudaLaunchKernelExC_v11060_params rtEx;         // 430/431 share this layout
    SimStubLaunchParams stub;
    cuLaunchKernel_params drv;                      // 307/442
    cuLaunchCooperativeKernel_params drvCoop;       // 477/478
    CUlaunchConfig drvConfig;
    cuLaunchKernelEx_params drvEx;                  // 652/653

    // Fills the block that belongs to api and returns its address. The result points into this
    // object, and the Ex blocks also point at a config member beside them, so the object has to
    // stay in place until the API call has returned. A null result means that the call is reported
    // without a parameter block.
    const void* fill(SimLaunchApi api, const void* hostFn, cudaKernel_t handle, CUfunction fn,
                     const SimLaunch& l, const SimCudaBehaviour& cuda) {
        using A = SimLaunchApi;
        switch (api) {
            case A::CudaLaunch: return nullptr;
            case A::CudaLaunchKernel:
            case A::CudaLaunchKernelPtsz:
            case A::CudaLaunchCooperativeKernel:
            case A::CudaLaunchCooperativeKernelPtsz:
                rt = {hostFn, l.grid, l.block, l.args, l.dynSmem, l.stream};
                return &rt;
            case A::CudaLaunchKernelExC:
            case A::CudaLaunchKernelExCPtsz:
                rtConfig = {};
                rtConfig.gridDim = l.grid;
                rtConfig.blockDim = l.block;
                rtConfig.dynamicSmemBytes = l.dynSmem;
                rtConfig.stream = l.stream;
                rtEx = {&rtConfig, hostFn, l.args};
                return &rtEx;
            case A::CudaLaunchKernelStub:
            case A::CudaLaunchKernelStubPtsz:
                if (!cuda.stubLaunchParams) return nullptr;
                // The stub block carries the cudaKernel_t, where the other runtime blocks carry
                // the host function.
                stub = {handle, l.grid, l.block, l.args, l.dynSmem, l.stream};
                return &stub;
            case A::CuLaunchKernel:
            case A::CuLaunchKernelPtsz:
                drv = {fn,      l.grid.x,           l.grid.y,  l.grid.z, l.block.x, l.block.y,
                       l.block.z, unsigned(l.dynSmem), reinterpret_cast<CUstream>(l.stream), l.args,
                       nullptr};
                return &drv;
            case A::CuLaunchCooperativeKernel:
            case A::CuLaunchCooperativeKernelPtsz:
                drvCoop = {fn,       l.grid.x,  l.grid.y,  l.grid.z,           l.block.x,
                           l.block.y, l.block.z, unsigned(l.dynSmem), reinterpret_cast<CUstream>(l.stream),
                           l.args};
                return &drvCoop;
            case A::CuLaunchKernelEx:
            case A::CuLaunchKernelExPtsz:
                drvConfig = {};
                drvConfig.gridDimX = l.grid.x;
                drvConfig.gridDimY = l.grid.y;
                drvConfig.gridDimZ = l.grid.z;
                drvConfig.blockDimX = l.block.x;
                drvConfig.blockDimY = l.block.y;
                drvConfig.blockDimZ = l.block.z;
                drvConfig.sharedMemBytes = unsigned(l.dynSmem);
                drvConfig.hStream = reinterpret_cast<CUstream>(l.stream);
                drvEx = {&drvConfig, fn, l.args, nullptr};
                return &drvEx;
        }
        return nullptr;
    }
};

}  // namespace

// Keeps a copy of the kernel under the address of the caller's object, which is its identity from
// then on. Registering again is allowed, so the launch and handle methods do it on each call. The
// caller must hold mu. The returned name is interned because kernel records store it as a bare
// pointer.
const char* SimRuntimeSide::registerKernelLocked(const SimKernel& kernel) {
    auto [it, fresh] = kernels.try_emplace(&kernel, kernel);
    auto& known = it->second;
    // try_emplace leaves an existing entry alone, so a change has to be found by comparing fields.
    // Without this, graph launches and occupancy queries, which read the stored copy, would go on
    // using the old kernel's name and resources.
    if (!fresh && (known.name != kernel.name || known.registersPerThread != kernel.registersPerThread ||
                   known.staticSharedBytes != kernel.staticSharedBytes ||
                   known.localBytesPerThread != kernel.localBytesPerThread ||
                   known.durationNs != kernel.durationNs))
        known = kernel;  // another kernel now lives at this address
    return intern(kernel.name);
}

// Gives each host kernel two handles out of one two-byte allocation: the address of the first byte
// serves as its cudaKernel_t, the address of the second as its CUfunction. The bytes carry no
// data; what counts is that the addresses differ and stay the same on later calls. Both are
// entered in kernelByHandle so they can be traced back.
const uint8_t* SimRuntimeSide::kernelTagsLocked(const void* hostKey) {
    auto& tags = kernelTags[hostKey];
    if (!tags) {
        tags.reset(new uint8_t[2]{});
        kernelByHandle[tags.get()] = hostKey;
        kernelByHandle[tags.get() + 1] = hostKey;
    }
    return tags.get();
}

// Turns a host function, a cudaKernel_t or a CUfunction back into the host key. With tags at
// address T, T yields 1 in which and T + 1 yields 2. An unknown handle returns null and leaves
// *which untouched, so callers test the pointer first. The caller must hold mu.
const void* SimRuntimeSide::resolveKernelLocked(const void* handle, int* which) const {
    // which: 0 host function, 1 cudaKernel_t / CUkernel, 2 CUfunction.
    if (kernels.count(handle) != 0) {
        *which = 0;
        return handle;
    }
    auto it = kernelByHandle.find(handle);
    if (it == kernelByHandle.end()) return nullptr;
    const uint8_t* tags = kernelTags.at(it->second).get();
    *which = handle == tags ? 1 : 2;
    return it->second;
}

void SimulatedDevice::registerKernel(const SimKernel& kernel) {
    std::lock_guard lock(impl_->mu);
    impl_->registerKernelLocked(kernel);
}

cudaKernel_t SimulatedDevice::kernelHandle(const SimKernel& kernel) {
    std::lock_guard lock(impl_->mu);
    // Registering comes before the tags are made, so a handle that resolves also has an entry in
    // kernels; kernelFor and the occupancy queries rely on that when they call at().
    impl_->registerKernelLocked(kernel);
    return reinterpret_cast<cudaKernel_t>(const_cast<uint8_t*>(impl_->kernelTagsLocked(&kernel)));
}

CUfunction SimulatedDevice::functionHandle(const SimKernel& kernel) {
    std::lock_guard lock(impl_->mu);
    impl_->registerKernelLocked(kernel);
    return reinterpret_cast<CUfunction>(const_cast<uint8_t*>(impl_->kernelTagsLocked(&kernel) + 1));
}

// Accepts the three kinds of handle. The result points at the registered copy, not at the caller's
// object, and is null for an unknown handle.
const SimKernel* SimulatedDevice::kernelFor(const void* handle) const {
    std::lock_guard lock(impl_->mu);
    int which = 0;
    const void* key = impl_->resolveKernelLocked(handle, &which);
    if (!key) return nullptr;
    return &impl_->kernels.at(key);
}

// Returns 0 if the launch fits, 1 for a bad grid or block and 2 for too much shared memory;
// callers map the codes to their own errors. The device must have been checked already, since it
// indexes devices directly. When both are wrong, the shape wins.
int SimulatedDevice::Impl::checkShape(const SimKernel& k, int device, dim3 grid, dim3 block,
                                      size_t dynSmem) const {
    const auto& d = devices[size_t(device)];
    // Widening the first factor makes the product 64-bit: 2147483649 x 2 x 1 is 4294967298, where
    // 32 bits would wrap to 2 and pass as a tiny block.
    const uint64_t threads = uint64_t(block.x) * block.y * block.z;
    if (threads == 0 || threads > uint64_t(d.maxThreadsPerBlock) || grid.x == 0 || grid.y == 0 ||
        grid.z == 0)
        return 1;
    // Static and dynamic shared memory count together: with a limit of 65536 bytes, 1024 static
    // and 65000 dynamic make 66024 and yield 2. A negative static size counts as 0.
    if (size_t(std::max(0, k.staticSharedBytes)) + dynSmem > d.sharedMemPerBlockOptin) return 2;
    return 0;
}

// How many blocks of this size fit on one SM at once. A kernel that cannot fit at all gives 0, not
// an error, and so does a failure in the calculator. The callers have already checked the device
// and rejected a blockSize of zero or less.
int SimulatedDevice::Impl::activeBlocks(const SimKernel& k, int device, int blockSize,
                                        size_t dynamicSMemSize) const {
    const auto& d = devices[size_t(device)];
    const size_t smemPerBlock = size_t(std::max(0, k.staticSharedBytes)) + dynamicSMemSize;
    if (blockSize > d.maxThreadsPerBlock || smemPerBlock > d.sharedMemPerBlockOptin) return 0;
    // What the runtime computes: the toolkit's occupancy calculator over the
    // device's figures and the kernel's resources.
    cudaOccDeviceProp prop;
    prop.computeMajor = d.major;
    prop.computeMinor = d.minor;
    prop.maxThreadsPerBlock = d.maxThreadsPerBlock;
    prop.maxThreadsPerMultiprocessor = d.maxThreadsPerMultiProcessor;
    prop.regsPerBlock = d.regsPerBlock;
    prop.regsPerMultiprocessor = d.regsPerMultiprocessor;
    prop.warpSize = d.warpSize;
    prop.sharedMemPerBlock = d.sharedMemPerBlock;
    prop.sharedMemPerMultiprocessor = d.sharedMemPerMultiprocessor;
    prop.numSms = d.multiProcessorCount;
    prop.sharedMemPerBlockOptin = d.sharedMemPerBlockOptin;
    prop.reservedSharedMemPerBlock = d.reservedSharedMemPerBlock;
    cudaOccFuncAttributes attr;
    attr.maxThreadsPerBlock = d.maxThreadsPerBlock;
    attr.numRegs = std::max(0, k.registersPerThread);
    attr.sharedSizeBytes = size_t(std::max(0, k.staticSharedBytes));
    // Lets the calculator go up to the opt-in limit, the same limit that the early test above
    // uses.
    attr.shmemLimitConfig = FUNC_SHMEM_LIMIT_OPTIN;
    attr.maxDynamicSharedSizeBytes = dynamicSMemSize;
    attr.numBlockBarriers = 1;
    cudaOccDeviceState state;
    cudaOccResult result{};
    if (cudaOccMaxActiveBlocksPerMultiprocessor(&result, &prop, &attr, &state, blockSize, dynamicSMemSize) !=
        CUDA_OCC_SUCCESS)
        return 0;
    return std::max(0, result.activeBlocksPerMultiprocessor);
}

// Resolves func under the lock, copies the two figures that matter and runs the calculation
// without the lock. The order of tests decides the error reported: null output, device, function,
// then block size. *numBlocks is left alone on failure.
cudaError_t SimulatedDevice::occupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks,
                                                                       const void* func,
                                                                       int blockSize,
                                                                       size_t dynamicSMemSize) {
    auto injected = impl_->enter("cudaOccupancyMaxActiveBlocksPerMultiprocessor");
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    cudaOccupancyMaxActiveBlocksPerMultiprocessor_v6050_params params{numBlocks, func, blockSize,
                                                                      dynamicSMemSize};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API,
        CUPTI_RUNTIME_TRACE_CBID_cudaOccupancyMaxActiveBlocksPerMultiprocessor_v6050,
        "cudaOccupancyMaxActiveBlocksPerMultiprocessor", &params, nullptr, nullptr, corr,
        [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!numBlocks) return cudaErrorInvalidValue;
            if (!impl_->validDevice(device)) return cudaErrorNoDevice;
            // Only the figures the calculation needs (the name is not copied).
            SimKernel k;
            {
                std::lock_guard lock(impl_->mu);
                // The runtime takes a host function or a cudaKernel_t (an
                // unknown pointer is taken for a cudaKernel_t); a CUfunction
                // is neither.
                int which = 0;
                const void* key = impl_->resolveKernelLocked(func, &which);
                if (!key || which == 2) return cudaErrorInvalidDeviceFunction;
                const auto& known = impl_->kernels.at(key);
                k.staticSharedBytes = known.staticSharedBytes;
                k.registersPerThread = known.registersPerThread;
            }
            if (blockSize <= 0) return cudaErrorInvalidValue;
            *numBlocks = impl_->activeBlocks(k, device, blockSize, dynamicSMemSize);
            return cudaSuccess;
        });
}

// Same calculation as the runtime query, with driver error codes and other handle rules: an
// unknown handle or a host function gives CUDA_ERROR_INVALID_HANDLE.
CUresult SimulatedDevice::driverOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks,
                                                                         CUfunction func,
                                                                         int blockSize,
                                                                         size_t dynamicSMemSize) {
    auto injected = impl_->enter("cuOccupancyMaxActiveBlocksPerMultiprocessor");
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    cuOccupancyMaxActiveBlocksPerMultiprocessor_params params{numBlocks, func, blockSize,
                                                              dynamicSMemSize};
    return impl_->apiCall<CUresult>(
        CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuOccupancyMaxActiveBlocksPerMultiprocessor,
        "cuOccupancyMaxActiveBlocksPerMultiprocessor", &params, nullptr, nullptr, corr,
        [&]() -> CUresult {
            if (injected) return CUresult(*injected);
            if (!numBlocks) return CUDA_ERROR_INVALID_VALUE;
            if (!impl_->validDevice(device)) return CUDA_ERROR_NO_DEVICE;
            SimKernel k;
            {
                std::lock_guard lock(impl_->mu);
                // The driver takes a CUfunction or a CUkernel cast to one; a
                // host function pointer is not a driver handle.
                int which = 0;
                const void* key = impl_->resolveKernelLocked(func, &which);
                if (!key || which == 0) return CUDA_ERROR_INVALID_HANDLE;
                const auto& known = impl_->kernels.at(key);
                k.staticSharedBytes = known.staticSharedBytes;
                k.registersPerThread = known.registersPerThread;
            }
            if (blockSize <= 0) return CUDA_ERROR_INVALID_VALUE;
            *numBlocks = impl_->activeBlocks(k, device, blockSize, dynamicSMemSize);
            return CUDA_SUCCESS;
        });
}

// Builds the kernel's activity record at launch time and queues it on the stream as Work. What is
// known now goes into the record; its kind and times are filled in when emit runs with the start
// and end. launch() and graphLaunch share it, the latter once per kernel node. The caller must
// hold mu and run the returned function, if not empty, after releasing it.
std::function<void()> SimulatedDevice::Impl::enqueueKernelLocked(
    const SimKernel& kernel, const char* symbol, int device, Stream& s, dim3 grid, dim3 block,
    size_t dynSmem, uint32_t corr, uint8_t launchType, uint32_t graphId, uint64_t graphNodeId) {
    const auto& d = devices[size_t(device)];
    CUpti_ActivityKernel10 rec{};
    rec.cacheConfig.config.requested = 0;
    rec.cacheConfig.config.executed = 0;
    rec.sharedMemoryConfig = 1;
    rec.registersPerThread = uint16_t(std::max(0, kernel.registersPerThread));
    rec.partitionedGlobalCacheRequested = CUPTI_ACTIVITY_PARTITIONED_GLOBAL_CACHE_CONFIG_NOT_SUPPORTED;
    rec.partitionedGlobalCacheExecuted = CUPTI_ACTIVITY_PARTITIONED_GLOBAL_CACHE_CONFIG_NOT_SUPPORTED;
    rec.deviceId = uint32_t(device);
    rec.contextId = contexts[size_t(device)]->uid;
    rec.streamId = s.id;
    rec.gridX = int32_t(grid.x);
    rec.gridY = int32_t(grid.y);
    rec.gridZ = int32_t(grid.z);
    rec.blockX = int32_t(block.x);
    rec.blockY = int32_t(block.y);
    rec.blockZ = int32_t(block.z);
    rec.staticSharedMemory = kernel.staticSharedBytes;
    rec.dynamicSharedMemory = int32_t(dynSmem);
    rec.localMemoryPerThread = uint32_t(std::max(0, kernel.localBytesPerThread));
    const uint64_t localTotal = uint64_t(rec.localMemoryPerThread) *
                                uint64_t(std::max(0, d.maxThreadsPerMultiProcessor)) *
                                uint64_t(std::max(0, d.multiProcessorCount));
    // The 32-bit field saturates while _v2 keeps the full value: 65536 bytes x 2048 threads x 132
    // SMs is 17716740096, reported here as 4294967295.
    rec.localMemoryTotal = uint32_t(std::min<uint64_t>(localTotal, UINT32_MAX));
    rec.localMemoryTotal_v2 = localTotal;
    rec.correlationId = corr;
    rec.gridId = nextGridId++;
    rec.name = symbol;
    rec.queued = CUPTI_TIMESTAMP_UNKNOWN;
    rec.submitted = CUPTI_TIMESTAMP_UNKNOWN;
    rec.launchType = launchType;
    // The reserved bytes count toward the carveout: 1024 static, 15000 dynamic and 1024 reserved
    // make 17024, which no longer fits 16 KiB and gives 32768.
    rec.sharedMemoryExecuted = carveoutFor(size_t(std::max(0, kernel.staticSharedBytes)) + dynSmem +
                                               d.reservedSharedMemPerBlock,
                                           d.sharedMemPerMultiprocessor);
    rec.shmemLimitConfig = CUPTI_FUNC_SHMEM_LIMIT_DEFAULT;
    rec.channelID = 1;
    rec.channelType = CUPTI_CHANNEL_TYPE_COMPUTE;
    rec.graphId = graphId;
    rec.graphNodeId = graphNodeId;
    Impl* impl = this;
    Work work;
    work.duration = kernel.durationNs;
    // Decided at enqueue time, whereas emit tests the enabled kinds again when it runs.
    work.serialize = kindOn(CUPTI_ACTIVITY_KIND_KERNEL);
    const auto times = opts.cuda.kernelTimes;
    // The lambda can outlive this call, so it captures the record by value; it is mutable because
    // it completes its own copy.
    work.emit = [impl, rec, times](uint64_t start, uint64_t end) mutable {
        // Independent of the kernel kinds: sampling records go out even when the launch leaves no
        // kernel record, and ahead of it otherwise.
        if (impl->kindOn(CUPTI_ACTIVITY_KIND_PC_SAMPLING))
            impl->emitPcActivityRecords(rec.correlationId, start);
        // One record per launch: kind 3 serialises kernels and wins over 10
        // when both are enabled.
        if (impl->kindOn(CUPTI_ACTIVITY_KIND_KERNEL))
            rec.kind = CUPTI_ACTIVITY_KIND_KERNEL;
        else if (impl->kindOn(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL))
            rec.kind = CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
        else
            return;
        using Times = SimCudaBehaviour::KernelTimes;
        rec.start = times == Times::Zero ? 0 : start;
        // Real reports both times, Zero neither, and any other setting a start with an end of 0.
        // writeRecord below still gets the true end.
        rec.end = times == Times::Real ? end : 0;
        rec.completed = rec.end;
        impl->writeRecord(&rec, sizeof(rec), end);
    };
    return scheduleLocked(s, std::move(work));
}

// how.api keeps the default of SimLaunch; the cast of the result is right as long as that default
// is a runtime entry, because launch() returns a CUresult for the driver ones.
cudaError_t SimulatedDevice::launchKernel(const SimKernel& kernel, dim3 grid, dim3 block,
                                          size_t dynSmem, cudaStream_t stream) {
    SimLaunch how;
    how.grid = grid;
    how.block = block;
    how.dynSmem = dynSmem;
    how.stream = stream;
    return cudaError_t(launch(kernel, how));
}

// Both families end in driverBody, which checks, enqueues and emits. A driver entry calls it
// inside one apiCall; a runtime entry first does its own checks, then makes the nested driver call
// and translates the result. The returned int is a cudaError_t or a CUresult according to how.api.
int SimulatedDevice::launch(const SimKernel& kernel, const SimLaunch& how) {
    const ApiInfo info = apiInfo(how.api);
    auto injected = impl_->enter(info.name);
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    const SimCudaBehaviour& cuda = impl_->opts.cuda;
    const char* symbol;
    cudaKernel_t handle;
    CUfunction fn;
    {
        // Done before the outcome is known, because apiCall is given the symbol and the parameter
        // block even for a launch that then fails.
        std::lock_guard lock(impl_->mu);
        symbol = impl_->registerKernelLocked(kernel);
        const uint8_t* tags = impl_->kernelTagsLocked(&kernel);
        handle = reinterpret_cast<cudaKernel_t>(const_cast<uint8_t*>(tags));
        fn = reinterpret_cast<CUfunction>(const_cast<uint8_t*>(tags + 1));
    }
    const uint8_t launchType = info.cooperative ? uint8_t(CUPTI_ACTIVITY_LAUNCH_TYPE_COOPERATIVE_SINGLE_DEVICE)
                                                : uint8_t(CUPTI_ACTIVITY_LAUNCH_TYPE_REGULAR);

    // The id the kernel record carries: the driver launch's.
    uint32_t recordCorr = corr;
    // The driver launch: validates, enqueues, returns a CUresult.
    auto driverBody = [&](std::optional<int> driverInjected) -> CUresult {
        if (driverInjected) return CUresult(*driverInjected);
        // Tested before checkShape, which would index devices with a bad number.
        if (!ctx || !impl_->validDevice(device)) return CUDA_ERROR_INVALID_CONTEXT;
        // The driver path has one code for both shape and memory failures; the runtime path tells
        // them apart before it gets here.
        if (impl_->checkShape(kernel, device, how.grid, how.block, how.dynSmem) != 0)
            return CUDA_ERROR_INVALID_VALUE;
        std::function<void()> emit;
        {
            std::lock_guard lock(impl_->mu);
            auto* s = impl_->findStreamLocked(how.stream, device);
            if (!s) return CUDA_ERROR_INVALID_HANDLE;
            // The trailing zeros are the graph and node ids, which an ordinary launch does not
            // have.
            emit = impl_->enqueueKernelLocked(kernel, symbol, device, *s, how.grid, how.block,
                                              how.dynSmem, recordCorr, launchType, 0, 0);
        }
        if (emit) emit();
        return CUDA_SUCCESS;
    };

    LaunchParams params;
    const void* block = params.fill(how.api, &kernel, handle, fn, how, cuda);
    const bool stub = how.api == SimLaunchApi::CudaLaunchKernelStub ||
                      how.api == SimLaunchApi::CudaLaunchKernelStubPtsz;
    // Affects the outer runtime call alone: the kernel record and the nested driver call still get
    // the symbol.
    const char* cbSymbol = stub && !cuda.stubLaunchSymbolName ? nullptr : symbol;

    if (!info.runtime) {
        return int(impl_->apiCall<CUresult>(CUPTI_CB_DOMAIN_DRIVER_API, info.cbid, info.name, block,
                                            symbol, ctx, corr,
                                            [&]() -> CUresult { return driverBody(injected); }));
    }
    return int(impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, info.cbid, info.name, block, cbSymbol, ctx, corr,
        [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            // A launch rejected here does not reach the driver, so neither a nested callback nor
            // an injected driver fault takes place.
            if (!ctx || !impl_->validDevice(device)) return cudaErrorNoDevice;
            switch (impl_->checkShape(kernel, device, how.grid, how.block, how.dynSmem)) {
                case 1: return cudaErrorInvalidConfiguration;
                case 2: return cudaErrorInvalidValue;
                default: break;
            }
            const ApiInfo nested = apiInfo(info.nested);
            auto driverInjected = impl_->enter(nested.name);
            const Impl::NestedIds ids = impl_->nestedIds(corr, false);
            // driverBody reads this through its reference capture, so it must be set before the
            // call.
            recordCorr = ids.record;
            CUresult drv;
            if (cuda.nestedDriverCallbacks) {
                LaunchParams inner;
                const void* innerBlock = inner.fill(info.nested, &kernel, handle, fn, how, cuda);
                drv = impl_->apiCall<CUresult>(
                    CUPTI_CB_DOMAIN_DRIVER_API, nested.cbid, nested.name, innerBlock, symbol, ctx,
                    ids.callback, [&]() -> CUresult { return driverBody(driverInjected); });
            } else {
                drv = driverBody(driverInjected);
            }
            // A bad stream keeps its own error. Bad shapes were caught above, so what remains,
            // such as an injected driver error, becomes cudaErrorLaunchFailure.
            if (drv == CUDA_ERROR_INVALID_HANDLE) return cudaErrorInvalidResourceHandle;
            return drv == CUDA_SUCCESS ? cudaSuccess : cudaErrorLaunchFailure;
        }));
}

}  // namespace vexol::sim
