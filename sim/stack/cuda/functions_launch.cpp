// Kernels and functions (attributes, names, occupancy) and every driver
// launch interface, through the runtime's one launch path.

#include <algorithm>

#include "sim/stack/cuda/driver_api.h"
#include "sim/stack/cuda/driver_modules.h"
#include "sim/stack/cudart/registry.h"

using namespace vexol::sim;
using namespace vexol::sim::driver;

namespace {

// Answers driver queries about kernels and functions and sends each launch variant down one path.
// The launch entry points differ in their SimLaunchApi value, in the stream flavour and in where
// the shape comes from; launchDriver then checks the arguments and the context and hands over to
// runtime().launch. The queries turn a CUfunction or CUkernel into the runtime's cudart::Kernel
// with kernelOf, and a null result becomes CUDA_ERROR_INVALID_HANDLE. The dynamic shared memory
// limit is the one piece of kernel state written here: setFunctionAttribute stores it in the
// Kernel and functionAttribute reads it back.
cudart::Kernel* kernelOf(const void* f) { return runtime().kernel(f); }

// The block size the registers allow (65536 registers per block, allocated
// per warp in units of 256), in whole warps, at most 1024.
int maxThreadsFor(const SimKernel& k) {
    const int regs = std::max(1, k.registersPerThread);
    // Registers times 32 threads, rounded up to the allocation unit: 100 registers need 3200,
    // which becomes 3328. The floor of one register above keeps this from being zero, as it is a
    // divisor below.
    const int perWarp = ((regs * 32 + 255) / 256) * 256;
    // Whole warps first, then threads: with 3328 per warp, 65536 / 3328 is 19 warps, so 608
    // threads. With 40 registers 51 warps would fit, 1632 threads, and the cap of 1024 applies.
    // Dividing before multiplying by 32 keeps the result a multiple of 32.
    return std::min(1024, (65536 / perWarp) * 32);
}

// Shared by the CUkernel and CUfunction getters, which have already checked that pi is not null.
// An attribute not listed gives CUDA_ERROR_INVALID_VALUE and leaves *pi untouched.
CUresult functionAttribute(int* pi, CUfunction_attribute attrib, cudart::Kernel& k) {
    const cudaDeviceProp* p = runtime().properties(device().threadDevice());
    // Major and minor in one number, 8 and 6 giving 86; the answer is 90 when the device has no
    // properties.
    const int arch = p ? p->major * 10 + p->minor : 90;
    // Read once, so that the test and the value used further down agree even if another thread
    // stores a new limit in between.
    const int optedIn = k.maxDynamicSharedBytes.load(std::memory_order_relaxed);
    switch (attrib) {
        case CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK: *pi = maxThreadsFor(k.sim); break;
        case CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES: *pi = k.sim.staticSharedBytes; break;
        case CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES: *pi = 0; break;
        case CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES: *pi = k.sim.localBytesPerThread; break;
        case CU_FUNC_ATTRIBUTE_NUM_REGS: *pi = k.sim.registersPerThread; break;
        case CU_FUNC_ATTRIBUTE_PTX_VERSION:
        case CU_FUNC_ATTRIBUTE_BINARY_VERSION: *pi = arch; break;
        // A negative stored value means that no limit has been set, as the setter refuses
        // negatives. The answer is then what 48 KiB leaves after the static part: with 1024 static
        // bytes, 49152 - 1024 = 48128. Zero is a real limit, hence the test for >= 0.
        case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES:
            *pi = optedIn >= 0 ? optedIn : 48 * 1024 - k.sim.staticSharedBytes;
            break;
        case CU_FUNC_ATTRIBUTE_CACHE_MODE_CA:
        case CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT:
        case CU_FUNC_ATTRIBUTE_CLUSTER_SIZE_MUST_BE_SET:
        case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH:
        case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT:
        case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_DEPTH:
        case CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED:
        case CU_FUNC_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE: *pi = 0; break;
        default: return CUDA_ERROR_INVALID_VALUE;
    }
    return CUDA_SUCCESS;
}

// Keeps the dynamic shared size and nothing else. The other accepted attributes are at most
// range-checked, so a caller gets success and functionAttribute goes on reporting 0 for them.
CUresult setFunctionAttribute(CUfunction_attribute attrib, int value, cudart::Kernel& k) {
    switch (attrib) {
        case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES: {
            const cudaDeviceProp* p = runtime().properties(device().threadDevice());
            // The opt-in maximum covers static and dynamic shared memory together, so the kernel's
            // static bytes come off it. With a maximum of 100000 and 4000 static bytes, values up
            // to 96000 pass. Without device properties the limit is 0.
            const int limit = p ? int(p->sharedMemPerBlockOptin) - k.sim.staticSharedBytes : 0;
            if (value < 0 || value > limit) return CUDA_ERROR_INVALID_VALUE;
            k.maxDynamicSharedBytes.store(value, std::memory_order_relaxed);
            return CUDA_SUCCESS;
        }
        case CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT:
            return value >= -1 && value <= 100 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
        case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH:
        case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT:
        case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_DEPTH:
        case CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED:
        case CU_FUNC_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE: return CUDA_SUCCESS;
        default: return CUDA_ERROR_INVALID_VALUE;
    }
}

// Common end of the launch entry points. api says which driver call was made, and config is
// non-null for the two Ex forms alone. A _ptsz form must apply perThread to its stream before
// calling, because from here on both flavours are handled alike.
CUresult launchDriver(SimLaunchApi api, CUfunction f, dim3 grid, dim3 block, unsigned sharedMemBytes,
                      CUstream hStream, void** kernelParams, void** extra,
                      const CUlaunchConfig* config = nullptr) {
    return guarded([&] {
        // The two ways of passing kernel arguments exclude each other, so giving both is refused
        // before the context is even looked at.
        if (kernelParams != nullptr && extra != nullptr) return CUDA_ERROR_INVALID_VALUE;
        if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
        return CUresult(runtime().launch(api, f, grid, block, sharedMemBytes, runtimeStream(hStream), kernelParams,
                                       nullptr, config));
    });
}

}  // namespace

// ---- launches --------------------------------------------------------------

VEXOL_DRIVER_EXPORT CUresult cuLaunchKernel(CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx,
                                            unsigned by, unsigned bz, unsigned sharedMemBytes, CUstream hStream,
                                            void** kernelParams, void** extra) {
    return launchDriver(SimLaunchApi::CuLaunchKernel, f, dim3(gx, gy, gz), dim3(bx, by, bz), sharedMemBytes,
                        hStream, kernelParams, extra);
}

// Differs from cuLaunchKernel in two things: perThread translates the stream first, and the api
// value tells the two calls apart.
VEXOL_DRIVER_EXPORT CUresult cuLaunchKernel_ptsz(CUfunction f, unsigned gx, unsigned gy, unsigned gz,
                                                 unsigned bx, unsigned by, unsigned bz, unsigned sharedMemBytes,
                                                 CUstream hStream, void** kernelParams, void** extra) {
    return launchDriver(SimLaunchApi::CuLaunchKernelPtsz, f, dim3(gx, gy, gz), dim3(bx, by, bz), sharedMemBytes,
                        perThread(hStream), kernelParams, extra);
}

VEXOL_DRIVER_EXPORT CUresult cuLaunchCooperativeKernel(CUfunction f, unsigned gx, unsigned gy, unsigned gz,
                                                       unsigned bx, unsigned by, unsigned bz,
                                                       unsigned sharedMemBytes, CUstream hStream,
                                                       void** kernelParams) {
    return launchDriver(SimLaunchApi::CuLaunchCooperativeKernel, f, dim3(gx, gy, gz), dim3(bx, by, bz),
                        sharedMemBytes, hStream, kernelParams, nullptr);
}

VEXOL_DRIVER_EXPORT CUresult cuLaunchCooperativeKernel_ptsz(CUfunction f, unsigned gx, unsigned gy, unsigned gz,
                                                            unsigned bx, unsigned by, unsigned bz,
                                                            unsigned sharedMemBytes, CUstream hStream,
                                                            void** kernelParams) {
    return launchDriver(SimLaunchApi::CuLaunchCooperativeKernelPtsz, f, dim3(gx, gy, gz), dim3(bx, by, bz),
                        sharedMemBytes, perThread(hStream), kernelParams, nullptr);
}

VEXOL_DRIVER_EXPORT CUresult cuLaunchKernelEx(const CUlaunchConfig* config, CUfunction f, void** kernelParams,
                                              void** extra) {
    // Checked here because the grid, the block and the stream are read from config while the
    // arguments of launchDriver are built, before its own checks run.
    if (config == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return launchDriver(SimLaunchApi::CuLaunchKernelEx, f, dim3(config->gridDimX, config->gridDimY, config->gridDimZ),
                        dim3(config->blockDimX, config->blockDimY, config->blockDimZ), config->sharedMemBytes,
                        config->hStream, kernelParams, extra, config);
}

VEXOL_DRIVER_EXPORT CUresult cuLaunchKernelEx_ptsz(const CUlaunchConfig* config, CUfunction f,
                                                   void** kernelParams, void** extra) {
    if (config == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // The stream inside config stays as the caller gave it, and the translated one travels as a
    // separate argument. Code that receives both must take the stream from the argument.
    return launchDriver(SimLaunchApi::CuLaunchKernelExPtsz, f,
                        dim3(config->gridDimX, config->gridDimY, config->gridDimZ),
                        dim3(config->blockDimX, config->blockDimY, config->blockDimZ), config->sharedMemBytes,
                        perThread(config->hStream), kernelParams, extra, config);
}

// ---- kernels (CUkernel) and functions (CUfunction) -----------------------------

VEXOL_DRIVER_EXPORT CUresult cuKernelGetFunction(CUfunction* func, CUkernel kernel) {
    // Aggregate initialisation, so the arguments must stand in the field order of the CUPTI
    // struct. The struct has to live until call returns, as call gets its address; the other entry
    // points follow the same pattern.
    cuKernelGetFunction_params params{func, kernel};
    return call("cuKernelGetFunction", CUPTI_DRIVER_TRACE_CBID_cuKernelGetFunction, &params, [&] {
        if (func == nullptr) return CUDA_ERROR_INVALID_VALUE;
        // One context per device: one function per kernel.
        cudart::Kernel* k = kernelOf(kernel);
        // kernelOf resolves both kinds of handle, so a CUfunction cast to CUkernel would be found
        // too. The comparison with k->handle lets just the kernel's own handle through.
        if (k == nullptr || static_cast<const void*>(kernel) != k->handle) return CUDA_ERROR_INVALID_HANDLE;
        *func = k->function;
        return CUDA_SUCCESS;
    });
}

// The returned pointer refers to the string held in the kernel record, not to a copy. The caller
// must not free it, and it is good for as long as that record and its name stay unchanged.
// cuFuncGetName works the same way.
VEXOL_DRIVER_EXPORT CUresult cuKernelGetName(const char** name, CUkernel hfunc) {
    cuKernelGetName_params params{name, hfunc};
    return call("cuKernelGetName", CUPTI_DRIVER_TRACE_CBID_cuKernelGetName, &params, [&] {
        if (name == nullptr) return CUDA_ERROR_INVALID_VALUE;
        cudart::Kernel* k = kernelOf(hfunc);
        if (k == nullptr) return CUDA_ERROR_INVALID_HANDLE;
        *name = k->sim.name.c_str();
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuKernelGetAttribute(int* pi, CUfunction_attribute attrib, CUkernel kernel,
                                                  CUdevice dev) {
    cuKernelGetAttribute_params params{pi, attrib, kernel, dev};
    return call("cuKernelGetAttribute", CUPTI_DRIVER_TRACE_CBID_cuKernelGetAttribute, &params, [&] {
        if (pi == nullptr) return CUDA_ERROR_INVALID_VALUE;
        if (!runtime().properties(dev)) return CUDA_ERROR_INVALID_DEVICE;
        cudart::Kernel* k = kernelOf(kernel);
        return k ? functionAttribute(pi, attrib, *k) : CUDA_ERROR_INVALID_HANDLE;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuKernelSetAttribute(CUfunction_attribute attrib, int val, CUkernel kernel,
                                                  CUdevice dev) {
    cuKernelSetAttribute_params params{attrib, val, kernel, dev};
    return call("cuKernelSetAttribute", CUPTI_DRIVER_TRACE_CBID_cuKernelSetAttribute, &params, [&] {
        if (!runtime().properties(dev)) return CUDA_ERROR_INVALID_DEVICE;
        cudart::Kernel* k = kernelOf(kernel);
        return k ? setFunctionAttribute(attrib, val, *k) : CUDA_ERROR_INVALID_HANDLE;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuFuncGetName(const char** name, CUfunction f) {
    cuFuncGetName_params params{name, f};
    return call("cuFuncGetName", CUPTI_DRIVER_TRACE_CBID_cuFuncGetName, &params, [&] {
        if (name == nullptr) return CUDA_ERROR_INVALID_VALUE;
        cudart::Kernel* k = kernelOf(f);
        if (k == nullptr) return CUDA_ERROR_INVALID_HANDLE;
        *name = k->sim.name.c_str();
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuFuncGetAttribute(int* pi, CUfunction_attribute attrib, CUfunction f) {
    cuFuncGetAttribute_params params{pi, attrib, f};
    return call("cuFuncGetAttribute", CUPTI_DRIVER_TRACE_CBID_cuFuncGetAttribute, &params, [&] {
        if (pi == nullptr) return CUDA_ERROR_INVALID_VALUE;
        cudart::Kernel* k = kernelOf(f);
        return k ? functionAttribute(pi, attrib, *k) : CUDA_ERROR_INVALID_HANDLE;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuFuncSetAttribute(CUfunction f, CUfunction_attribute attrib, int value) {
    cuFuncSetAttribute_params params{f, attrib, value};
    return call("cuFuncSetAttribute", CUPTI_DRIVER_TRACE_CBID_cuFuncSetAttribute, &params, [&] {
        cudart::Kernel* k = kernelOf(f);
        // Writes the same field as cuKernelSetAttribute, so a limit set through one handle is seen
        // through the other when both resolve to one Kernel.
        return k ? setFunctionAttribute(attrib, value, *k) : CUDA_ERROR_INVALID_HANDLE;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuFuncSetCacheConfig(CUfunction f, CUfunc_cache config) {
    cuFuncSetCacheConfig_params params{f, config};
    return call("cuFuncSetCacheConfig", CUPTI_DRIVER_TRACE_CBID_cuFuncSetCacheConfig, &params, [&] {
        if (kernelOf(f) == nullptr) return CUDA_ERROR_INVALID_HANDLE;
        return config <= CU_FUNC_CACHE_PREFER_EQUAL ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuFuncGetModule(CUmodule* hmod, CUfunction hfunc) {
    cuFuncGetModule_params params{hmod, hfunc};
    return call("cuFuncGetModule", CUPTI_DRIVER_TRACE_CBID_cuFuncGetModule, &params, [&] {
        if (hmod == nullptr) return CUDA_ERROR_INVALID_VALUE;
        // Ownership is looked up with moduleOf rather than kernelOf. A null answer, for a handle
        // of no loaded module, is reported as an invalid handle.
        CUmodule m = moduleOf(hfunc);
        if (m == nullptr) return CUDA_ERROR_INVALID_HANDLE;
        *hmod = m;
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, CUfunction func,
                                                                         int blockSize, size_t dynamicSMemSize) {
    // A CUfunction or a CUkernel cast to one (cuda.h); the device resolves both.
    return guarded([&] {
        return device().driverOccupancyMaxActiveBlocksPerMultiprocessor(numBlocks, func, blockSize,
                                                                        dynamicSMemSize);
    });
}

VEXOL_DRIVER_EXPORT CUresult cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, CUfunction func,
                                                                                  int blockSize,
                                                                                  size_t dynamicSMemSize,
                                                                                  unsigned int flags) {
    // Any bit besides the caching override is refused. That flag makes no difference to the count,
    // since it is not passed on.
    if (flags & ~unsigned(CU_OCCUPANCY_DISABLE_CACHING_OVERRIDE)) return CUDA_ERROR_INVALID_VALUE;
    return cuOccupancyMaxActiveBlocksPerMultiprocessor(numBlocks, func, blockSize, dynamicSMemSize);
}

// The block size of highest occupancy (blocks resident on a multiprocessor
// times threads), trying the warp multiples from the largest the function
// and blockSizeLimit allow downwards; a tie keeps the larger block (cuda.h:
// "the maximum number of active warps with the fewest blocks per
// multiprocessor"), and minGridSize fills every multiprocessor at that
// occupancy.
VEXOL_DRIVER_EXPORT CUresult cuOccupancyMaxPotentialBlockSizeWithFlags(int* minGridSize, int* blockSize, CUfunction func,
                                                                       CUoccupancyB2DSize blockSizeToDynamicSMemSize,
                                                                       size_t dynamicSMemSize, int blockSizeLimit,
                                                                       unsigned int flags) {
    if (minGridSize == nullptr || blockSize == nullptr || blockSizeLimit < 0) return CUDA_ERROR_INVALID_VALUE;
    if (flags & ~unsigned(CU_OCCUPANCY_DISABLE_CACHING_OVERRIDE)) return CUDA_ERROR_INVALID_VALUE;
    return guarded([&] {
        cudart::Kernel* k = kernelOf(func);
        if (k == nullptr) return CUDA_ERROR_INVALID_HANDLE;
        const cudaDeviceProp* p = runtime().properties(device().threadDevice());
        if (p == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
        int limit = maxThreadsFor(k->sim);
        if (blockSizeLimit > 0) limit = std::min(limit, blockSizeLimit);
        int best = 0, bestBlocks = 0, bestOccupancy = 0;
        // Starts at the limit rounded up to whole warps and steps one warp down. With a limit of
        // 100, aligned runs through 128, 96, 64 and 32, and the std::min below turns the first
        // into 100. With a limit of 0 the loop does not run and both results are 0.
        for (int aligned = (limit + 31) / 32 * 32; aligned > 0; aligned -= 32) {
            const int size = std::min(limit, aligned);
            // The callback, if given, takes precedence over dynamicSMemSize and is called once for
            // each size tried, since the shared memory needed may depend on the block size.
            const size_t smem = blockSizeToDynamicSMemSize ? blockSizeToDynamicSMemSize(size) : dynamicSMemSize;
            int blocks = 0;
            if (CUresult r = device().driverOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, func, size, smem);
                r != CUDA_SUCCESS) {
                // One failing query ends the search. The results are written after the loop, so
                // the caller's variables stay untouched.
                return r;
            }
            // Strictly greater, so a later equal product does not win: 4 blocks of 256 and 8
            // blocks of 128 both make 1024 threads, and 256 stays. A size of which no block fits
            // is not taken either.
            if (blocks * size > bestOccupancy) {
                best = size;
                bestBlocks = blocks;
                bestOccupancy = blocks * size;
            }
        }
        *blockSize = best;
        *minGridSize = bestBlocks * p->multiProcessorCount;
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuOccupancyMaxPotentialBlockSize(int* minGridSize, int* blockSize, CUfunction func,
                                                              CUoccupancyB2DSize blockSizeToDynamicSMemSize,
                                                              size_t dynamicSMemSize, int blockSizeLimit) {
    return cuOccupancyMaxPotentialBlockSizeWithFlags(minGridSize, blockSize, func, blockSizeToDynamicSMemSize,
                                                     dynamicSMemSize, blockSizeLimit, CU_OCCUPANCY_DEFAULT);
}

// ---- the launch interface before CUDA 4 (PyCUDA still sets shapes with it) --

VEXOL_DRIVER_EXPORT CUresult cuFuncSetBlockShape(CUfunction hfunc, int x, int y, int z) {
    cuFuncSetBlockShape_params params{hfunc, x, y, z};
    return call("cuFuncSetBlockShape", CUPTI_DRIVER_TRACE_CBID_cuFuncSetBlockShape, &params, [&] {
        cudart::Kernel* k = kernelOf(hfunc);
        if (k == nullptr) return CUDA_ERROR_INVALID_HANDLE;
        // The product is taken in 64 bits, since 65536 by 65536 by 1 is 4294967296 and does not
        // fit an int. The shape is checked against the kernel's register limit and not stored.
        if (x <= 0 || y <= 0 || z <= 0 || int64_t(x) * y * z > maxThreadsFor(k->sim)) return CUDA_ERROR_INVALID_VALUE;
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuFuncSetSharedSize(CUfunction hfunc, unsigned int bytes) {
    cuFuncSetSharedSize_params params{hfunc, bytes};
    return call("cuFuncSetSharedSize", CUPTI_DRIVER_TRACE_CBID_cuFuncSetSharedSize, &params, [&] {
        // The handle alone decides the result; bytes goes no further than the params struct.
        return kernelOf(hfunc) != nullptr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
    });
}
