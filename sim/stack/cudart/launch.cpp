// Kernel launches through every runtime interface, kernel handles, function
// attributes and the occupancy queries. Kernels do not execute: a launch is
// checked, reported to the subscriber and timed on its stream.

#include <algorithm>

#include "sim/stack/cudart/graphs.h"
#include "sim/stack/cudart/launch.h"
#include "sim/stack/cudart/profiler_model.h"
#include "sim/stack/cudart/registry.h"
#include "sim/stack/cudart/runtime.h"

namespace vexol::sim::cudart {

// Tells which error numbering an int status belongs to: launch and captureLaunch answer driver
// interfaces with CUresult values and the others with cudaError_t values. Interfaces not listed
// fall to the default and count as runtime ones, so a new driver interface must be added here or
// its callers would receive runtime codes.
bool isDriverApi(SimLaunchApi api) {
    switch (api) {
        case SimLaunchApi::CuLaunchKernel:
        case SimLaunchApi::CuLaunchKernelPtsz:
        case SimLaunchApi::CuLaunchCooperativeKernel:
        case SimLaunchApi::CuLaunchCooperativeKernelPtsz:
        case SimLaunchApi::CuLaunchKernelEx:
        case SimLaunchApi::CuLaunchKernelExPtsz: return true;
        default: return false;
    }
}

namespace {

// A launch into a capturing stream: the launch API's callbacks (with its
// parameter block) around a new kernel node; no kernel runs, no record.
int captureLaunch(SimLaunchApi api, cudaGraph_t graph, Kernel& k, dim3 grid, dim3 block,
                  size_t sharedMem, cudaStream_t stream, void** args,
                  const cudaLaunchConfig_t* rtConfig, const CUlaunchConfig* drvConfig) {
    // The work done inside the reported call, shared by rt and drv. It runs only when runtimeCall
    // or driverCall invokes it, so the node is added within the API's reporting rather than before
    // it.
    auto node = [&] { return captureKernel(graph, k.sim, grid, block, sharedMem); };
    auto rt = [&](const char* name, CUpti_CallbackId cbid, const void* params) {
        return int(device().runtimeCall(name, cbid, params, node));
    };
    // The driver form has to answer in CUresult, so a failure of the capture, whatever its
    // cudaError_t, becomes CUDA_ERROR_INVALID_VALUE. The runtime form above passes the capture's
    // own code on.
    auto drv = [&](const char* name, CUpti_CallbackId cbid, const void* params) {
        return int(device().driverCall(name, cbid, params, [&] {
            return node() == cudaSuccess ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
        }));
    };
    // The parameter blocks name the kernel by the address of its SimKernel, not by the pointer the
    // caller passed, which may have been a host stub or a handle.
    const void* func = &k.sim;
    // All the parameter blocks are built up front as locals, so the one the switch picks stays
    // alive for the whole reported call, which gets only its address. Each holds the same launch
    // in the layout its interface uses: the stub form carries the handle, the driver forms carry
    // the function and a flattened grid and block.
    cudaLaunchKernel_v7000_params launchParams{func, grid, block, args, sharedMem, stream};
    cudaLaunchCooperativeKernel_v9000_params coopParams{func, grid, block, args, sharedMem, stream};
    cudaLaunchKernelExC_v11060_params exParams{rtConfig, func, args};
    SimStubLaunchParams stubParams{k.handle, grid, block, args, sharedMem, stream};
    cuLaunchKernel_params cuParams{k.function, grid.x, grid.y, grid.z, block.x, block.y, block.z,
                                   unsigned(sharedMem), reinterpret_cast<CUstream>(stream), args,
                                   nullptr};
    cuLaunchKernelEx_params cuExParams{drvConfig, k.function, args, nullptr};
    // Pairs each interface with its name, callback id and parameter block. These three must agree,
    // because a subscriber casts the untyped params pointer according to the callback id. The
    // plain and _ptsz forms share a block and differ in name and id.
    switch (api) {
        case SimLaunchApi::CudaLaunchKernelStub:
            return rt("__cudaLaunchKernel", CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_v13000, &stubParams);
        case SimLaunchApi::CudaLaunchKernelStubPtsz:
            return rt("__cudaLaunchKernel_ptsz", CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_ptsz_v13000,
                      &stubParams);
        case SimLaunchApi::CudaLaunchKernel:
            return rt("cudaLaunchKernel", CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000, &launchParams);
        case SimLaunchApi::CudaLaunchKernelPtsz:
            return rt("cudaLaunchKernel_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_ptsz_v7000,
                      &launchParams);
        case SimLaunchApi::CudaLaunchCooperativeKernel:
            return rt("cudaLaunchCooperativeKernel",
                      CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_v9000, &coopParams);
        case SimLaunchApi::CudaLaunchCooperativeKernelPtsz:
            return rt("cudaLaunchCooperativeKernel_ptsz",
                      CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_ptsz_v9000, &coopParams);
        case SimLaunchApi::CudaLaunchKernelExC:
            return rt("cudaLaunchKernelExC", CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_v11060, &exParams);
        case SimLaunchApi::CudaLaunchKernelExCPtsz:
            return rt("cudaLaunchKernelExC_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_ptsz_v11060,
                      &exParams);
        case SimLaunchApi::CuLaunchKernel:
            return drv("cuLaunchKernel", CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel, &cuParams);
        case SimLaunchApi::CuLaunchKernelPtsz:
            return drv("cuLaunchKernel_ptsz", CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel_ptsz, &cuParams);
        case SimLaunchApi::CuLaunchKernelEx:
            return drv("cuLaunchKernelEx", CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx, &cuExParams);
        case SimLaunchApi::CuLaunchKernelExPtsz:
            return drv("cuLaunchKernelEx_ptsz", CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx_ptsz, &cuExParams);
        default:
            // Launch interfaces not captured here (cudaLaunch, the driver's
            // cooperative launch) end the capture as unsupported calls do.
            device().invalidateCapture(stream);
            return isDriverApi(api) ? int(CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED)
                                    : int(cudaErrorStreamCaptureUnsupported);
    }
}

}  // namespace

// Every launch entry point of this file ends here. The steps run in order: find the kernel, check
// the dynamic shared memory, divert to captureLaunch if the stream is capturing, otherwise launch
// on the device and then update the profiler model. The result is an int because it holds a
// CUresult or a cudaError_t depending on api, and the caller casts it back. The two config
// pointers are used only by the capture path, for its parameter blocks.
int launch(SimLaunchApi api, const void* func, dim3 grid, dim3 block, size_t sharedMem,
           cudaStream_t stream, void** args, const cudaLaunchConfig_t* rtConfig,
           const CUlaunchConfig* drvConfig) {
    Kernel* k = Registry::instance().kernel(func);
    if (k == nullptr) return isDriverApi(api) ? int(CUDA_ERROR_INVALID_HANDLE)
                                              : int(cudaErrorInvalidDeviceFunction);
    // Relaxed order is enough, as the limit is a single number and no other data is published
    // through it.
    const int optedIn = k->maxDynamicSharedBytes.load(std::memory_order_relaxed);
    // A request is refused only when it exceeds both the kernel's opted-in limit and 48 KiB. With
    // a limit of 60000, a request for 61000 bytes fails; with a limit of 1000, a request for 40000
    // still passes, being under 49152. A negative limit means none was set, and this check is then
    // skipped.
    if (optedIn >= 0 && sharedMem > size_t(optedIn) && sharedMem > 48 * 1024)
        return isDriverApi(api) ? int(CUDA_ERROR_INVALID_VALUE) : int(cudaErrorInvalidValue);
    // Must come before the device launch: a capturing stream gets a graph node and no launch, so
    // neither the duration nor the profiler model is touched.
    if (cudaGraph_t graph = device().capturingGraph(stream))
        return captureLaunch(api, graph, *k, grid, block, sharedMem, stream, args, rtConfig, drvConfig);
    SimLaunch how;
    how.api = api;
    how.grid = grid;
    how.block = block;
    how.dynSmem = sharedMem;
    how.stream = stream;
    how.args = args;
    // The duration is stored in the kernel's shared SimKernel, not in the launch description. The
    // lock is held from that write until the device and the model have used it; without it, two
    // threads launching the same kernel with different grids could time one launch with the
    // other's duration.
    std::lock_guard lock(k->launchMu);
    k->sim.durationNs = modelDurationNs(grid, block);
    const int status = device().launch(k->sim, how);
    // Zero is success in both numberings, so one test serves runtime and driver launches. A
    // refused launch leaves the model unchanged.
    if (status == 0) modelLaunch(k->sim, grid, block);
    return status;
}

}  // namespace vexol::sim::cudart

using namespace vexol::sim;
using namespace vexol::sim::cudart;

namespace {

// With 100 registers a warp needs 3200, rounded up to 3328; 65536 / 3328 gives 19 whole warps, so
// 608 threads. With 64 registers the result is 32 warps, exactly the cap of 1024, so only kernels
// with more registers than that are limited by them.
int maxThreadsFor(const vexol::sim::SimKernel& k) {
    // The block size the registers allow (65536 registers per block,
    // allocated per warp in units of 256), in whole warps, at most 1024.
    const int regs = std::max(1, k.registersPerThread);
    // Rounding up before dividing matters: dividing by the raw 3200 of a 100-register kernel would
    // give 20 warps, one more than the allocation units allow.
    const int perWarp = ((regs * 32 + 255) / 256) * 256;
    return std::min(1024, (65536 / perWarp) * 32);
}

// Checks that all blocks of a cooperative launch can be resident at once, by comparing the grid
// with the blocks per multiprocessor times the number of multiprocessors. If 8 blocks fit on each
// of 100 multiprocessors, a grid of 800 blocks passes and one of 801 is too large. The kernel
// lookup is dereferenced unchecked, so callers must first make sure that func is registered.
cudaError_t cooperativeFits(const void* func, dim3 grid, dim3 block, size_t sharedMem) {
    int perSm = 0;
    const cudaError_t st = device().occupancyMaxActiveBlocksPerMultiprocessor(
        &perSm, Registry::instance().kernel(func)->handle, int(block.x * block.y * block.z),
        sharedMem);
    if (st != cudaSuccess) return st;
    const cudaDeviceProp* prop = properties(currentDevice());
    if (prop == nullptr) return cudaErrorNoDevice;
    // Widening the first factor makes the whole product 64-bit; a grid of 65536 x 65536 x 1 would
    // wrap to 0 in 32 bits and seem to fit.
    const uint64_t blocks = uint64_t(grid.x) * grid.y * grid.z;
    return blocks <= uint64_t(perSm) * uint64_t(prop->multiProcessorCount)
               ? cudaSuccess
               : cudaErrorCooperativeLaunchTooLarge;
}

}  // namespace

extern "C" {

cudaError_t __cudaGetKernel(cudaKernel_t* kernel, const void* func) {
    return api([&] {
        // Callback id 504, no generated parameter struct.
        return device().runtimeCall("__cudaGetKernel", CUPTI_RUNTIME_TRACE_CBID___cudaGetKernel_v13000,
                                    nullptr, [&] {
                                        // The arguments are checked inside the body handed to
                                        // runtimeCall, not ahead of it, so a call with bad
                                        // arguments still goes through the reporting.
                                        if (kernel == nullptr) return cudaErrorInvalidValue;
                                        Kernel* k = Registry::instance().kernel(func);
                                        if (k == nullptr) return cudaErrorInvalidDeviceFunction;
                                        *kernel = k->handle;
                                        return cudaSuccess;
                                    });
    });
}

cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args,
                               size_t sharedMem, cudaStream_t stream) {
    return api([&] {
        // The kernel handle is passed where launch expects a function pointer; the registry lookup
        // there resolves it. The cast is sound because a stub launch is not a driver interface, so
        // its status is a cudaError_t.
        return cudaError_t(launch(SimLaunchApi::CudaLaunchKernelStub, kernel, gridDim, blockDim,
                                  sharedMem, stream, args));
    });
}

// Differs from the plain form in the reported interface and in passing the stream through
// perThread. The mapping has to happen before launch, which looks up the capturing graph by the
// stream it is given.
cudaError_t __cudaLaunchKernel_ptsz(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args,
                                    size_t sharedMem, cudaStream_t stream) {
    return api([&] {
        return cudaError_t(launch(SimLaunchApi::CudaLaunchKernelStubPtsz, kernel, gridDim,
                                  blockDim, sharedMem, perThread(stream), args));
    });
}

cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                             size_t sharedMem, cudaStream_t stream) {
    return api([&] {
        return cudaError_t(launch(SimLaunchApi::CudaLaunchKernel, func, gridDim, blockDim,
                                  sharedMem, stream, args));
    });
}

cudaError_t cudaLaunchKernel_ptsz(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                  size_t sharedMem, cudaStream_t stream) {
    return api([&] {
        return cudaError_t(launch(SimLaunchApi::CudaLaunchKernelPtsz, func, gridDim, blockDim,
                                  sharedMem, perThread(stream), args));
    });
}

namespace {

// Shared body of the two ExC entry points. It validates the config, applies the cooperative limit
// if an attribute asks for it, and then unpacks the config into an ordinary launch. The config
// itself is passed along too, because a captured launch reports it in its parameter block.
cudaError_t launchEx(SimLaunchApi which, const cudaLaunchConfig_t* config, const void* func,
                     void** args) {
    return api([&] {
        if (config == nullptr) return cudaErrorInvalidValue;
        // A null attribute list is accepted only with a count of zero, since the loop below
        // indexes it.
        if (config->numAttrs > 0 && config->attrs == nullptr) return cudaErrorInvalidValue;
        bool cooperative = false;
        // One cooperative attribute with a nonzero value is enough; a later one set to zero does
        // not cancel it.
        for (unsigned i = 0; i < config->numAttrs; ++i)
            if (config->attrs[i].id == cudaLaunchAttributeCooperative && config->attrs[i].val.cooperative)
                cooperative = true;
        if (cooperative) {
            // Needed before cooperativeFits, which dereferences the lookup. Launches that are not
            // cooperative leave this check to launch.
            if (Registry::instance().kernel(func) == nullptr) return cudaErrorInvalidDeviceFunction;
            if (auto st = cooperativeFits(func, config->gridDim, config->blockDim,
                                          config->dynamicSmemBytes);
                st != cudaSuccess)
                return st;
        }
        cudaStream_t stream = config->stream;
        // The mapping is done here for the _ptsz form, so its entry point must hand over the
        // config untouched. launchCooperative works the other way round and receives a stream its
        // caller has already mapped.
        if (which == SimLaunchApi::CudaLaunchKernelExCPtsz) stream = perThread(stream);
        return cudaError_t(launch(which, func, config->gridDim, config->blockDim,
                                  config->dynamicSmemBytes, stream, args, config));
    });
}

cudaError_t launchCooperative(SimLaunchApi which, const void* func, dim3 gridDim, dim3 blockDim,
                              void** args, size_t sharedMem, cudaStream_t stream) {
    return api([&] {
        // Guards the unchecked lookup in cooperativeFits, so the order of these two checks must
        // stay.
        if (Registry::instance().kernel(func) == nullptr) return cudaErrorInvalidDeviceFunction;
        if (auto st = cooperativeFits(func, gridDim, blockDim, sharedMem); st != cudaSuccess)
            return st;
        return cudaError_t(launch(which, func, gridDim, blockDim, sharedMem, stream, args));
    });
}

}  // namespace

cudaError_t cudaLaunchKernelExC(const cudaLaunchConfig_t* config, const void* func, void** args) {
    return launchEx(SimLaunchApi::CudaLaunchKernelExC, config, func, args);
}

cudaError_t cudaLaunchKernelExC_ptsz(const cudaLaunchConfig_t* config, const void* func,
                                     void** args) {
    return launchEx(SimLaunchApi::CudaLaunchKernelExCPtsz, config, func, args);
}

cudaError_t cudaLaunchCooperativeKernel(const void* func, dim3 gridDim, dim3 blockDim,
                                        void** args, size_t sharedMem, cudaStream_t stream) {
    return launchCooperative(SimLaunchApi::CudaLaunchCooperativeKernel, func, gridDim, blockDim,
                             args, sharedMem, stream);
}

cudaError_t cudaLaunchCooperativeKernel_ptsz(const void* func, dim3 gridDim, dim3 blockDim,
                                             void** args, size_t sharedMem, cudaStream_t stream) {
    return launchCooperative(SimLaunchApi::CudaLaunchCooperativeKernelPtsz, func, gridDim,
                             blockDim, args, sharedMem, perThread(stream));
}

// Returns the kernel's driver-side function, the same value captured driver launches report.
// Unlike cudaGetKernel, it does not go through runtimeCall.
cudaError_t cudaGetFuncBySymbol(cudaFunction_t* functionPtr, const void* symbolPtr) {
    return api([&] {
        if (functionPtr == nullptr) return cudaErrorInvalidValue;
        Kernel* k = Registry::instance().kernel(symbolPtr);
        if (k == nullptr) return cudaErrorInvalidDeviceFunction;
        *functionPtr = reinterpret_cast<cudaFunction_t>(k->function);
        return cudaSuccess;
    });
}

cudaError_t cudaGetKernel(cudaKernel_t* kernelPtr, const void* entryFuncAddr) {
    return api([&] {
        cudaGetKernel_v12000_params params{kernelPtr, entryFuncAddr};
        return device().runtimeCall("cudaGetKernel", CUPTI_RUNTIME_TRACE_CBID_cudaGetKernel_v12000,
                                    &params, [&] {
                                        if (kernelPtr == nullptr) return cudaErrorInvalidValue;
                                        Kernel* k = Registry::instance().kernel(entryFuncAddr);
                                        if (k == nullptr) return cudaErrorInvalidDeviceFunction;
                                        *kernelPtr = k->handle;
                                        return cudaSuccess;
                                    });
    });
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
    return api([&] {
        cudaFuncGetAttributes_v3020_params params{attr, func};
        return device().runtimeCall(
            "cudaFuncGetAttributes", CUPTI_RUNTIME_TRACE_CBID_cudaFuncGetAttributes_v3020, &params,
            [&]() -> cudaError_t {
                if (attr == nullptr) return cudaErrorInvalidValue;
                Kernel* k = Registry::instance().kernel(func);
                if (k == nullptr) return cudaErrorInvalidDeviceFunction;
                *attr = cudaFuncAttributes{};
                // Negative sizes are raised to zero before the cast, because size_t would turn -1
                // into an enormous value.
                attr->sharedSizeBytes = size_t(std::max(0, k->sim.staticSharedBytes));
                attr->constSizeBytes = 0;
                attr->localSizeBytes = size_t(std::max(0, k->sim.localBytesPerThread));
                attr->maxThreadsPerBlock = maxThreadsFor(k->sim);
                attr->numRegs = k->sim.registersPerThread;
                // The image's own architectures; sm_90's when it says none.
                const ImageArchitectures built =
                    k->module != nullptr ? k->module->architectures : ImageArchitectures{};
                // Zero marks an architecture the image does not state, and a kernel without a
                // module gets zeros as well. The two fields fall back separately, so an image may
                // supply one and take 90 for the other.
                attr->ptxVersion = built.ptx != 0 ? built.ptx : 90;
                attr->binaryVersion = built.binary != 0 ? built.binary : 90;
                const int optedIn = k->maxDynamicSharedBytes.load(std::memory_order_relaxed);
                // Without an opt-in, the static share is taken off the 48 KiB default: 1024 static
                // bytes leave 49152 - 1024 = 48128. An opted-in value is reported as set, since
                // cudaFuncSetAttribute already counted the static share when accepting it.
                attr->maxDynamicSharedSizeBytes =
                    optedIn >= 0 ? optedIn : 48 * 1024 - int(attr->sharedSizeBytes);
                attr->preferredShmemCarveout = -1;
                return cudaSuccess;
            });
    });
}

cudaError_t cudaFuncSetAttribute(const void* func, enum cudaFuncAttribute attr, int value) {
    return api([&] {
        Kernel* k = Registry::instance().kernel(func);
        if (k == nullptr) return cudaErrorInvalidDeviceFunction;
        if (attr == cudaFuncAttributeMaxDynamicSharedMemorySize) {
            // Static and dynamic memory together may take at most 227 KiB (232448 bytes), so a
            // kernel with 4096 static bytes can opt in to 228352 at most. Zero is a valid limit;
            // negative values are refused because they stand for "not set" in the stored field.
            if (value < 0 || value + k->sim.staticSharedBytes > 227 * 1024)
                return cudaErrorInvalidValue;
            k->maxDynamicSharedBytes = value;
        }
        // Other attributes are accepted for a known kernel but store nothing.
        return cudaSuccess;
    });
}

// The cache preference has no effect here; only the kernel is checked.
cudaError_t cudaFuncSetCacheConfig(const void* func, enum cudaFuncCache /*cacheConfig*/) {
    return api([&] {
        return Registry::instance().kernel(func) ? cudaSuccess : cudaErrorInvalidDeviceFunction;
    });
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func,
                                                          int blockSize, size_t dynamicSMemSize) {
    return api([&] {
        // A host stub is the program's; the device knows the kernel by its
        // SimKernel. Handles and unknown pointers go to the device as they
        // are, which answers as CUDA does (a CUfunction or an unknown
        // pointer: cudaErrorInvalidDeviceFunction), with its callbacks.
        Kernel* k = Registry::instance().kernel(func);
        const void* asked = k && func == k->hostFun ? static_cast<const void*>(&k->sim) : func;
        return device().occupancyMaxActiveBlocksPerMultiprocessor(numBlocks, asked, blockSize,
                                                                  dynamicSMemSize);
    });
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks,
                                                                   const void* func,
                                                                   int blockSize,
                                                                   size_t dynamicSMemSize,
                                                                   unsigned int flags) {
    // Unknown flag bits are refused before the query. This happens outside api(), so the error is
    // passed to record directly. The one permitted flag does not change the answer, as the query
    // below is made without it.
    if ((flags & ~unsigned(cudaOccupancyDisableCachingOverride)) != 0)
        return record(cudaErrorInvalidValue);
    return cudaOccupancyMaxActiveBlocksPerMultiprocessor(numBlocks, func, blockSize,
                                                         dynamicSMemSize);
}

// For 2 blocks and 512 static bytes: 233472 / 2 - 1024 - 512 = 115200 bytes each. With 300 blocks
// the share is 778 bytes, less than the reserve, and the signed arithmetic lets the clamp turn the
// negative result into 0. The block size must be positive but does not enter the result.
cudaError_t cudaOccupancyAvailableDynamicSMemPerBlock(size_t* dynamicSmemSize, const void* func,
                                                      int numBlocks, int blockSize) {
    return api([&] {
        if (dynamicSmemSize == nullptr || numBlocks <= 0 || blockSize <= 0)
            return cudaErrorInvalidValue;
        Kernel* k = Registry::instance().kernel(func);
        if (k == nullptr) return cudaErrorInvalidDeviceFunction;
        // Shared memory per SM (228 KiB), less 1 KiB reserved per block,
        // shared among the blocks, less the kernel's static share, capped
        // at the per-block opt-in limit.
        const long perBlock = long(228 * 1024) / numBlocks - 1024 - k->sim.staticSharedBytes;
        *dynamicSmemSize = size_t(std::clamp<long>(perBlock, 0, 227 * 1024 - k->sim.staticSharedBytes));
        return cudaSuccess;
    });
}

}  // extern "C"
