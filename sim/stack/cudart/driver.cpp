// The simulated driver functions the runtime hands out through
// cudaGetDriverEntryPointByVersion (libcuda itself is not replaced: programs
// and vexol reach the driver through the runtime's entry-point query). Each
// reports its own driver-API callback.

#include <cudaTypedefs.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "sim/stack/cudart/launch.h"
#include "sim/stack/cudart/registry.h"
#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim;
using namespace vexol::sim::cudart;

namespace {

// Looks a driver symbol up by name and CUDA version in a static table and returns the address of a
// local function with that call's signature. Those functions run their work through drv, which
// initialises the simulator and turns exceptions into a CUresult, and they reach shared state
// through device() and the kernel Registry. Where a runtime function does the work, toDriver
// translates its error code. The launch variants meet in launchDriver. This constant is both the
// version reported to programs and the highest one a query may ask for.
constexpr int kDriverVersion = 13000;

// Translates a runtime error into the driver's enum. The mapping narrows: an invalid configuration
// becomes CUDA_ERROR_INVALID_VALUE, for example. A code without a case comes out as
// CUDA_ERROR_UNKNOWN, so an error callers must tell apart needs its own line here.
CUresult toDriver(cudaError_t e) {
    switch (e) {
        case cudaSuccess: return CUDA_SUCCESS;
        case cudaErrorInvalidValue: return CUDA_ERROR_INVALID_VALUE;
        case cudaErrorInvalidConfiguration: return CUDA_ERROR_INVALID_VALUE;
        case cudaErrorInvalidResourceHandle: return CUDA_ERROR_INVALID_HANDLE;
        case cudaErrorInvalidDeviceFunction: return CUDA_ERROR_INVALID_HANDLE;
        case cudaErrorNoDevice: return CUDA_ERROR_NO_DEVICE;
        case cudaErrorInvalidDevice: return CUDA_ERROR_INVALID_DEVICE;
        case cudaErrorNotReady: return CUDA_ERROR_NOT_READY;
        case cudaErrorCooperativeLaunchTooLarge: return CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE;
        case cudaErrorNotSupported: return CUDA_ERROR_NOT_SUPPORTED;
        default: return CUDA_ERROR_UNKNOWN;
    }
}

// Runs a driver function's body behind a C boundary. Programs call in through plain function
// pointers, so whatever the body throws has to end here as a CUresult.
template <typename Body>
CUresult drv(Body&& body) noexcept {
    try {
        // Initialisation comes before the body, so calls made ahead of cuInit also find the
        // simulator set up. If it fails, the body does not run at all.
        if (!initialiseOnce()) return CUDA_ERROR_NOT_INITIALIZED;
        return body();
    } catch (...) {
        // The catch does not look at the exception, so a failed allocation and any other throw
        // read the same to the caller.
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
}

// Finds the record behind a function handle, or null when the registry does not know it, so
// callers test the result before use. The lookup takes an untyped address; simKernelGetFunction
// passes a CUkernel to the same one.
Kernel* kernelOf(CUfunction f) { return Registry::instance().kernel(reinterpret_cast<const void*>(f)); }

// --- the functions handed out ---

CUresult simInit(unsigned int flags) {
    return drv([&] {
        // Carries the arguments in the layout CUPTI defines for this callback id, so struct, name
        // string and id have to change together. It is passed by address and only needs to live
        // until driverCall returns.
        cuInit_params params{flags};
        return device().driverCall("cuInit", CUPTI_DRIVER_TRACE_CBID_cuInit, &params,
                                   [&] { return flags == 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE; });
    });
}

// Reports the same number that caps cudaGetDriverEntryPointByVersion, so a program that reads the
// version here and passes it to that query is accepted.
CUresult simDriverGetVersion(int* version) {
    return drv([&] {
        cuDriverGetVersion_params params{version};
        return device().driverCall("cuDriverGetVersion", CUPTI_DRIVER_TRACE_CBID_cuDriverGetVersion,
                                   &params, [&] {
                                       if (!version) return CUDA_ERROR_INVALID_VALUE;
                                       *version = kDriverVersion;
                                       return CUDA_SUCCESS;
                                   });
    });
}

CUresult simDeviceGet(CUdevice* dev, int ordinal) { return drv([&] { return device().deviceGet(dev, ordinal); }); }

CUresult simDeviceGetCount(int* count) {
    return drv([&] {
        cuDeviceGetCount_params params{count};
        return device().driverCall("cuDeviceGetCount", CUPTI_DRIVER_TRACE_CBID_cuDeviceGetCount,
                                   &params, [&] {
                                       if (!count) return CUDA_ERROR_INVALID_VALUE;
                                       *count = deviceCount();
                                       return CUDA_SUCCESS;
                                   });
    });
}

CUresult simDeviceGetName(char* name, int len, CUdevice dev) {
    return drv([&] { return device().deviceGetName(name, len, dev); });
}

CUresult simDeviceGetUuid(CUuuid* uuid, CUdevice dev) {
    return drv([&] {
        // The second ABI of this call is the one implemented, so the params type, name string and
        // callback id carry _v2 while the table lists the function under its base name.
        cuDeviceGetUuid_v2_params params{uuid, dev};
        return device().driverCall("cuDeviceGetUuid_v2", CUPTI_DRIVER_TRACE_CBID_cuDeviceGetUuid_v2,
                                   &params, [&] {
                                       if (!uuid) return CUDA_ERROR_INVALID_VALUE;
                                       const cudaDeviceProp* p = properties(dev);
                                       if (!p) return CUDA_ERROR_INVALID_DEVICE;
                                       std::memcpy(uuid->bytes, p->uuid.bytes, sizeof(uuid->bytes));
                                       return CUDA_SUCCESS;
                                   });
    });
}

CUresult simDeviceGetAttribute(int* pi, CUdevice_attribute attrib, CUdevice dev) {
    return drv([&] {
        cuDeviceGetAttribute_params params{pi, attrib, dev};
        return device().driverCall(
            "cuDeviceGetAttribute", CUPTI_DRIVER_TRACE_CBID_cuDeviceGetAttribute, &params, [&] {
                if (!pi) return CUDA_ERROR_INVALID_VALUE;
                if (!properties(dev)) return CUDA_ERROR_INVALID_DEVICE;
                // The runtime's attribute ids are the driver's.
                return toDriver(cudaDeviceGetAttribute(pi, cudaDeviceAttr(attrib), dev));
            });
    });
}

CUresult simDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice dev) {
    return drv([&] { return device().devicePrimaryCtxRetain(ctx, dev); });
}

CUresult simDevicePrimaryCtxRelease(CUdevice dev) {
    return drv([&] { return device().devicePrimaryCtxRelease(dev); });
}

CUresult simCtxGetCurrent(CUcontext* ctx) { return drv([&] { return device().ctxGetCurrent(ctx); }); }
CUresult simCtxSetCurrent(CUcontext ctx) { return drv([&] { return device().ctxSetCurrent(ctx); }); }
CUresult simCtxPushCurrent(CUcontext ctx) { return drv([&] { return device().ctxPushCurrent(ctx); }); }
CUresult simCtxPopCurrent(CUcontext* ctx) { return drv([&] { return device().ctxPopCurrent(ctx); }); }
CUresult simCtxGetDevice(CUdevice* dev) { return drv([&] { return device().ctxGetDevice(dev); }); }

// CUDA 13's form: the device of `ctx`, or of the current context when null.
CUresult simCtxGetDeviceV2(CUdevice* dev, CUcontext ctx) {
    return drv([&] {
        cuCtxGetDevice_v2_params params{dev, ctx};
        return device().driverCall("cuCtxGetDevice_v2", CUPTI_DRIVER_TRACE_CBID_cuCtxGetDevice_v2,
                                   &params, [&] {
                                       if (!dev) return CUDA_ERROR_INVALID_VALUE;
                                       if (ctx == nullptr) return device().ctxGetDevice(dev);
                                       // Finds the device by comparing ctx with each device's
                                       // primary context. ctx is non-null by now, so a device
                                       // whose context handle is null cannot match by accident.
                                       for (int d = 0; d < deviceCount(); ++d) {
                                           if (device().primaryContext(d) == ctx) {
                                               *dev = d;
                                               return CUDA_SUCCESS;
                                           }
                                       }
                                       return CUDA_ERROR_INVALID_CONTEXT;
                                   });
    });
}

CUresult simCtxSynchronize() {
    return drv([&] {
        return device().driverCall("cuCtxSynchronize", CUPTI_DRIVER_TRACE_CBID_cuCtxSynchronize,
                                   nullptr, [&] {
                                       // The result is kept aside instead of returned at once, so
                                       // waitHostWork runs even when the device synchronise fails,
                                       // and the caller still gets that error.
                                       const CUresult r = toDriver(device().deviceSynchronize());
                                       device().waitHostWork();
                                       return r;
                                   });
    });
}

CUresult simKernelGetFunction(CUfunction* func, CUkernel kernel) {
    return drv([&] {
        cuKernelGetFunction_params params{func, kernel};
        return device().driverCall(
            "cuKernelGetFunction", CUPTI_DRIVER_TRACE_CBID_cuKernelGetFunction, &params, [&] {
                if (!func) return CUDA_ERROR_INVALID_VALUE;
                // One context per device: one function per kernel.
                Kernel* k = Registry::instance().kernel(kernel);
                // The registry also resolves addresses that are not a CUkernel, such as the
                // CUfunction kernelOf gives it. Finding a record is therefore not enough: the
                // argument must equal the record's own handle.
                if (!k || kernel != k->handle) return CUDA_ERROR_INVALID_HANDLE;
                *func = k->function;
                return CUDA_SUCCESS;
            });
    });
}

// The string handed back is the registry's own storage, not a copy. The caller must not free it,
// and it is valid only while the Kernel record and its name stay unchanged.
CUresult simFuncGetName(const char** name, CUfunction f) {
    return drv([&] {
        cuFuncGetName_params params{name, f};
        return device().driverCall("cuFuncGetName", CUPTI_DRIVER_TRACE_CBID_cuFuncGetName, &params,
                                   [&] {
                                       if (!name) return CUDA_ERROR_INVALID_VALUE;
                                       Kernel* k = kernelOf(f);
                                       if (!k) return CUDA_ERROR_INVALID_HANDLE;
                                       *name = k->sim.name.c_str();
                                       return CUDA_SUCCESS;
                                   });
    });
}

CUresult simFuncGetAttribute(int* pi, CUfunction_attribute attrib, CUfunction f) {
    return drv([&] {
        cuFuncGetAttribute_params params{pi, attrib, f};
        return device().driverCall(
            "cuFuncGetAttribute", CUPTI_DRIVER_TRACE_CBID_cuFuncGetAttribute, &params, [&] {
                if (!pi) return CUDA_ERROR_INVALID_VALUE;
                Kernel* k = kernelOf(f);
                if (!k) return CUDA_ERROR_INVALID_HANDLE;
                cudaFuncAttributes a;
                // The address of the embedded SimKernel goes where programs pass a host function
                // pointer. Any failure becomes an invalid handle, without going through toDriver.
                if (cudaFuncGetAttributes(&a, &k->sim) != cudaSuccess) return CUDA_ERROR_INVALID_HANDLE;
                switch (attrib) {
                    case CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK: *pi = a.maxThreadsPerBlock; break;
                    case CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES: *pi = int(a.sharedSizeBytes); break;
                    case CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES: *pi = int(a.constSizeBytes); break;
                    case CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES: *pi = int(a.localSizeBytes); break;
                    case CU_FUNC_ATTRIBUTE_NUM_REGS: *pi = a.numRegs; break;
                    case CU_FUNC_ATTRIBUTE_PTX_VERSION: *pi = a.ptxVersion; break;
                    case CU_FUNC_ATTRIBUTE_BINARY_VERSION: *pi = a.binaryVersion; break;
                    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES:
                        *pi = a.maxDynamicSharedSizeBytes;
                        break;
                    // An attribute with no case above yields 0 together with CUDA_SUCCESS, so the
                    // caller cannot tell it from a real zero.
                    default: *pi = 0; break;
                }
                return CUDA_SUCCESS;
            });
    });
}

CUresult simOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, CUfunction func,
                                                      int blockSize, size_t dynamicSMemSize) {
    // A CUfunction or a CUkernel cast to one (cuda.h); the device resolves both.
    return drv([&] {
        return device().driverOccupancyMaxActiveBlocksPerMultiprocessor(numBlocks, func, blockSize,
                                                                        dynamicSMemSize);
    });
}

// Shared tail of the five launch functions. The api tag tells launch which of them was called, and
// config stays null except for the two Ex forms.
CUresult launchDriver(SimLaunchApi api, CUfunction f, dim3 grid, dim3 block, unsigned sharedMemBytes,
                      CUstream hStream, void** kernelParams, const CUlaunchConfig* config = nullptr) {
    return drv([&] {
        // The result is cast, not translated: for these api tags launch has to return a value
        // already numbered as a CUresult, and toDriver would remap it. The stream cast changes
        // nothing, since both handle types point to CUstream_st.
        return CUresult(launch(api, f, grid, block, sharedMemBytes,
                               reinterpret_cast<cudaStream_t>(hStream), kernelParams, nullptr, config));
    });
}

CUresult simLaunchKernel(CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx,
                         unsigned by, unsigned bz, unsigned sharedMemBytes, CUstream hStream,
                         void** kernelParams, void** /*extra*/) {
    return launchDriver(SimLaunchApi::CuLaunchKernel, f, dim3(gx, gy, gz), dim3(bx, by, bz),
                        sharedMemBytes, hStream, kernelParams);
}

CUresult simLaunchKernelPtsz(CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx,
                             unsigned by, unsigned bz, unsigned sharedMemBytes, CUstream hStream,
                             void** kernelParams, void** /*extra*/) {
    // In the _ptsz form the default stream is the calling thread's own, so a null handle is
    // replaced. Any other handle passes unchanged, including CU_STREAM_LEGACY, which still names
    // the legacy default stream.
    return launchDriver(SimLaunchApi::CuLaunchKernelPtsz, f, dim3(gx, gy, gz), dim3(bx, by, bz),
                        sharedMemBytes, hStream ? hStream : CU_STREAM_PER_THREAD, kernelParams);
}

CUresult simLaunchCooperativeKernel(CUfunction f, unsigned gx, unsigned gy, unsigned gz,
                                    unsigned bx, unsigned by, unsigned bz, unsigned sharedMemBytes,
                                    CUstream hStream, void** kernelParams) {
    return launchDriver(SimLaunchApi::CuLaunchCooperativeKernel, f, dim3(gx, gy, gz),
                        dim3(bx, by, bz), sharedMemBytes, hStream, kernelParams);
}

CUresult simLaunchKernelEx(const CUlaunchConfig* config, CUfunction f, void** kernelParams,
                           void** /*extra*/) {
    // Checked ahead of launchDriver because the argument list below already reads through config.
    // A null config therefore returns before drv, and so before initialiseOnce.
    if (config == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return launchDriver(SimLaunchApi::CuLaunchKernelEx, f,
                        dim3(config->gridDimX, config->gridDimY, config->gridDimZ),
                        dim3(config->blockDimX, config->blockDimY, config->blockDimZ),
                        config->sharedMemBytes, config->hStream, kernelParams, config);
}

CUresult simLaunchKernelExPtsz(const CUlaunchConfig* config, CUfunction f, void** kernelParams,
                               void** /*extra*/) {
    if (config == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // Only the stream argument is replaced; config->hStream keeps the caller's null. Code that
    // receives both has to take the stream from the argument, or the launch would go to the wrong
    // default stream.
    return launchDriver(SimLaunchApi::CuLaunchKernelExPtsz, f,
                        dim3(config->gridDimX, config->gridDimY, config->gridDimZ),
                        dim3(config->blockDimX, config->blockDimY, config->blockDimZ),
                        config->sharedMemBytes,
                        config->hStream ? config->hStream : CU_STREAM_PER_THREAD, kernelParams, config);
}

CUresult simStreamSynchronize(CUstream hStream) {
    return drv([&] { return toDriver(cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(hStream))); });
}

// The entry-point table: a base name, the CUDA version each ABI appeared in,
// newest last.
struct EntryPoint {
    std::string_view name;
    // Encoded as major * 1000 + minor * 10, so 11040 is CUDA 11.4 and 2020 is 2.2.
    unsigned version;
    void* fn;
    void* perThreadFn = nullptr;  // the _ptsz variant, for cudaEnablePerThreadDefaultStream
};

// The cast to void* means the compiler no longer checks that a function's signature fits the name
// and version beside it. This short form leaves perThreadFn null, which makes the lookup fall back
// to fn.
#define VEXOL_ENTRY(name, version, fn) {name, version, reinterpret_cast<void*>(&fn)}
#define VEXOL_ENTRY_PT(name, version, fn, ptFn) \
    {name, version, reinterpret_cast<void*>(&fn), reinterpret_cast<void*>(&ptFn)}
// Rows that share a name must stay in ascending version order, because the lookup keeps the last
// one that fits. If the 13000 row of cuCtxGetDevice came before the 2000 row, a query for 13000
// would get the older one-argument form.
const EntryPoint kEntryPoints[] = {
    VEXOL_ENTRY("cuInit", 2000, simInit),
    VEXOL_ENTRY("cuDriverGetVersion", 2020, simDriverGetVersion),
    VEXOL_ENTRY("cuDeviceGet", 2000, simDeviceGet),
    VEXOL_ENTRY("cuDeviceGetCount", 2000, simDeviceGetCount),
    VEXOL_ENTRY("cuDeviceGetName", 2000, simDeviceGetName),
    VEXOL_ENTRY("cuDeviceGetUuid", 11040, simDeviceGetUuid),
    VEXOL_ENTRY("cuDeviceGetAttribute", 2000, simDeviceGetAttribute),
    VEXOL_ENTRY("cuDevicePrimaryCtxRetain", 7000, simDevicePrimaryCtxRetain),
    VEXOL_ENTRY("cuDevicePrimaryCtxRelease", 11000, simDevicePrimaryCtxRelease),
    VEXOL_ENTRY("cuCtxGetCurrent", 4000, simCtxGetCurrent),
    VEXOL_ENTRY("cuCtxSetCurrent", 4000, simCtxSetCurrent),
    VEXOL_ENTRY("cuCtxPushCurrent", 4000, simCtxPushCurrent),
    VEXOL_ENTRY("cuCtxPopCurrent", 4000, simCtxPopCurrent),
    VEXOL_ENTRY("cuCtxGetDevice", 2000, simCtxGetDevice),
    VEXOL_ENTRY("cuCtxGetDevice", 13000, simCtxGetDeviceV2),
    VEXOL_ENTRY("cuCtxSynchronize", 2000, simCtxSynchronize),
    VEXOL_ENTRY("cuKernelGetFunction", 12000, simKernelGetFunction),
    VEXOL_ENTRY("cuFuncGetName", 12030, simFuncGetName),
    VEXOL_ENTRY("cuFuncGetAttribute", 2020, simFuncGetAttribute),
    VEXOL_ENTRY("cuOccupancyMaxActiveBlocksPerMultiprocessor", 6050,
                simOccupancyMaxActiveBlocksPerMultiprocessor),
    VEXOL_ENTRY_PT("cuLaunchKernel", 4000, simLaunchKernel, simLaunchKernelPtsz),
    VEXOL_ENTRY("cuLaunchCooperativeKernel", 9000, simLaunchCooperativeKernel),
    VEXOL_ENTRY_PT("cuLaunchKernelEx", 11060, simLaunchKernelEx, simLaunchKernelExPtsz),
    VEXOL_ENTRY("cuStreamSynchronize", 2000, simStreamSynchronize),
};
#undef VEXOL_ENTRY
#undef VEXOL_ENTRY_PT

}  // namespace

extern "C" {

// The return value covers bad arguments, while the search result travels separately: a symbol that
// is absent or too new still returns cudaSuccess, with *funcPtr null and the reason in
// *driverStatus if that was given. The argument errors below leave both outputs unwritten.
cudaError_t cudaGetDriverEntryPointByVersion(const char* symbol, void** funcPtr,
                                             unsigned int cudaVersion, unsigned long long flags,
                                             cudaDriverEntryPointQueryResult* driverStatus) {
    return api([&] {
        cudaGetDriverEntryPointByVersion_v12050_params params{symbol, funcPtr, cudaVersion, flags,
                                                              driverStatus};
        return device().runtimeCall(
            "cudaGetDriverEntryPointByVersion",
            CUPTI_RUNTIME_TRACE_CBID_cudaGetDriverEntryPointByVersion_v12050, &params, [&] {
                if (symbol == nullptr || funcPtr == nullptr) return cudaErrorInvalidValue;
                constexpr unsigned long long kKnownFlags =
                    cudaEnableDefault | cudaEnableLegacyStream | cudaEnablePerThreadDefaultStream;
                // Unknown bits are refused rather than ignored. The legacy and per-thread flags
                // are 1 and 2, so a value of 4 fails here.
                if (flags & ~kKnownFlags) return cudaErrorInvalidValue;
                // A version above the driver's own is refused, not answered with the newest row:
                // 13000 passes and 13010 does not.
                if (cudaVersion > unsigned(kDriverVersion)) return cudaErrorInvalidValue;
                *funcPtr = nullptr;
                auto status = cudaDriverEntryPointSymbolNotFound;
                // There is no early exit, since a later row may supersede a match. For
                // cuCtxGetDevice at 12000 the 2000 row matches and the 13000 row changes nothing;
                // at 13000 the second row overwrites the first with simCtxGetDeviceV2.
                for (const auto& e : kEntryPoints) {
                    if (e.name != symbol) continue;
                    if (e.version <= cudaVersion) {
                        // The newest ABI not newer than asked for; per-thread
                        // default stream variants only when asked for.
                        const bool perThread = (flags & cudaEnablePerThreadDefaultStream) != 0;
                        *funcPtr = perThread && e.perThreadFn ? e.perThreadFn : e.fn;
                        status = cudaDriverEntryPointSuccess;
                    } else if (status != cudaDriverEntryPointSuccess) {
                        // Set only while no row has fit: cuKernelGetFunction asked for at 11000
                        // ends here, with *funcPtr still null.
                        status = cudaDriverEntryPointVersionNotSufficent;
                    }
                }
                if (driverStatus) *driverStatus = status;
                return cudaSuccess;
            });
    });
}

// The flags pass through unchanged, so the per-thread variants are still selected by
// cudaEnablePerThreadDefaultStream alone and not by calling this export.
cudaError_t cudaGetDriverEntryPointByVersion_ptsz(const char* symbol, void** funcPtr,
                                                  unsigned int cudaVersion,
                                                  unsigned long long flags,
                                                  cudaDriverEntryPointQueryResult* driverStatus) {
    return cudaGetDriverEntryPointByVersion(symbol, funcPtr, cudaVersion, flags, driverStatus);
}

// Queries at kDriverVersion, so the newest row of a name wins: cuCtxGetDevice resolves to the
// two-argument form.
cudaError_t cudaGetDriverEntryPoint(const char* symbol, void** funcPtr, unsigned long long flags,
                                    cudaDriverEntryPointQueryResult* driverStatus) {
    return cudaGetDriverEntryPointByVersion(symbol, funcPtr, unsigned(kDriverVersion), flags,
                                            driverStatus);
}

cudaError_t cudaGetDriverEntryPoint_ptsz(const char* symbol, void** funcPtr,
                                         unsigned long long flags,
                                         cudaDriverEntryPointQueryResult* driverStatus) {
    return cudaGetDriverEntryPoint(symbol, funcPtr, flags, driverStatus);
}

}  // extern "C"
