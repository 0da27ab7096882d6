// Initialisation, versions, the entry-point query, error names and the
// answer of every function the simulation does not model.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "sim/stack/cuda/driver_api.h"
#include "sim/stack/cuda/driver_entry.h"

namespace vexol::sim::driver {

CUresult toDriver(cudaError_t e) {
    switch (e) {
        case cudaSuccess: return CUDA_SUCCESS;
        case cudaErrorInvalidValue:
        case cudaErrorInvalidConfiguration:
        case cudaErrorInvalidPitchValue:
        case cudaErrorInvalidMemcpyDirection: return CUDA_ERROR_INVALID_VALUE;
        case cudaErrorMemoryAllocation: return CUDA_ERROR_OUT_OF_MEMORY;
        case cudaErrorInitializationError: return CUDA_ERROR_NOT_INITIALIZED;
        case cudaErrorInvalidResourceHandle:
        case cudaErrorInvalidDeviceFunction: return CUDA_ERROR_INVALID_HANDLE;
        case cudaErrorNoDevice: return CUDA_ERROR_NO_DEVICE;
        case cudaErrorInvalidDevice: return CUDA_ERROR_INVALID_DEVICE;
        case cudaErrorNotReady: return CUDA_ERROR_NOT_READY;
        case cudaErrorCooperativeLaunchTooLarge: return CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE;
        case cudaErrorNotSupported: return CUDA_ERROR_NOT_SUPPORTED;
        case cudaErrorStreamCaptureUnsupported: return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
        case cudaErrorStreamCaptureInvalidated: return CUDA_ERROR_STREAM_CAPTURE_INVALIDATED;
        case cudaErrorIllegalState: return CUDA_ERROR_ILLEGAL_STATE;
        default: return CUDA_ERROR_UNKNOWN;
    }
}

bool initialised() {
    // Before cuInit (or the runtime's initialisation) every call but the
    // version and entry-point queries answers "not initialised".
    if (!cudaInitState().initialised) return false;
    return runtime().initialiseOnce();
}

CUcontext currentContext() { return device().threadContext(); }

CUresult currentDevice(CUdevice* dev) {
    if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
    *dev = device().threadDevice();
    return CUDA_SUCCESS;
}

}  // namespace vexol::sim::driver

using namespace vexol::sim;
using namespace vexol::sim::driver;

namespace {

struct ErrorName {
    int value;
    const char* name;
    const char* description;
};
constexpr ErrorName kErrorNames[] = {
#include "sim/stack/cuda/generated/driver_error_names.inc"
};

const ErrorName* errorName(CUresult e) {
    for (const auto& n : kErrorNames)
        if (n.value == int(e)) return &n;
    return nullptr;
}

// What the entry-point query gives for a function the driver exports but the
// simulation does not model. A real driver of this version has every one, and
// clients check that those of their CUDA major version are there (cuda.core
// refuses a driver that lacks one): by default the stand-in, which answers
// CUDA_ERROR_NOT_SUPPORTED. VEXOL_SIM_DRIVER_UNMODELLED=null gives a null
// pointer and CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND instead, as cuda.h allows
// for a function "not supported on the platform".
bool unmodelledAsNull() {
    static const bool null = [] {
        const char* text = std::getenv("VEXOL_SIM_DRIVER_UNMODELLED");
        return text != nullptr && std::strcmp(text, "null") == 0;
    }();
    return null;
}

}  // namespace

extern "C" int vexolSimDriverUnsupported(const char* name) {
    return unsupportedCall(name, CUDA_ERROR_NOT_SUPPORTED);
}

VEXOL_DRIVER_EXPORT CUresult cuInit(unsigned int flags) {
    try {
        // The driver's initialisation, which loads CUDA_INJECTION64_PATH.
        if (!runtime().initialiseOnce()) return CUDA_ERROR_NOT_INITIALIZED;
        cuInit_params params{flags};
        return device().driverCall("cuInit", CUPTI_DRIVER_TRACE_CBID_cuInit, &params,
                                   [&] { return flags == 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE; });
    } catch (...) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
}

VEXOL_DRIVER_EXPORT CUresult cuDriverGetVersion(int* version) {
    if (version == nullptr) return CUDA_ERROR_INVALID_VALUE;
    *version = simulatedDriverVersion();
    return CUDA_SUCCESS;
}

VEXOL_DRIVER_EXPORT CUresult cuGetProcAddress_v2(const char* symbol, void** pfn, int cudaVersion,
                                                 cuuint64_t flags,
                                                 CUdriverProcAddressQueryResult* symbolStatus) {
    // Served before cuInit: clients look cuInit itself up this way.
    if (symbol == nullptr || pfn == nullptr) return CUDA_ERROR_INVALID_VALUE;
    constexpr cuuint64_t kKnownFlags = CU_GET_PROC_ADDRESS_LEGACY_STREAM |
                                       CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM;
    if (flags & ~kKnownFlags) return CUDA_ERROR_INVALID_VALUE;
    if (cudaVersion > simulatedDriverVersion()) return CUDA_ERROR_INVALID_VALUE;
    const bool perThread = (flags & CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM) != 0;
    // The newest ABI not newer than asked for, of the stream flavour asked
    // for when the function has one.
    const VexolDriverEntry* best = nullptr;
    bool known = false;
    for (unsigned i = 0; i < vexolDriverEntryCount; ++i) {
        const VexolDriverEntry& e = vexolDriverEntries[i];
        if (std::strcmp(e.name, symbol) != 0) continue;
        known = true;
        if (e.version > unsigned(cudaVersion)) continue;
        if (e.perThreadStream && !perThread) continue;
        if (best == nullptr || e.perThreadStream > best->perThreadStream ||
            (e.perThreadStream == best->perThreadStream && e.version > best->version))
            best = &e;
    }
    *pfn = nullptr;
    CUdriverProcAddressQueryResult status = CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND;
    if (best != nullptr && (best->fn != best->standIn || !unmodelledAsNull())) {
        *pfn = best->fn;
        status = CU_GET_PROC_ADDRESS_SUCCESS;
    } else if (known && best == nullptr) {
        status = CU_GET_PROC_ADDRESS_VERSION_NOT_SUFFICIENT;
    }
    if (symbolStatus != nullptr) *symbolStatus = status;
    return CUDA_SUCCESS;
}

// The legacy ABI, which cuda.h maps onto the newest one by a macro.
#undef cuGetProcAddress
extern "C" CUresult cuGetProcAddress(const char* symbol, void** pfn, int cudaVersion, cuuint64_t flags);
VEXOL_DRIVER_EXPORT CUresult cuGetProcAddress(const char* symbol, void** pfn, int cudaVersion,
                                              cuuint64_t flags) {
    return cuGetProcAddress_v2(symbol, pfn, cudaVersion, flags, nullptr);
}

VEXOL_DRIVER_EXPORT CUresult cuGetExportTable(const void** ppExportTable, const CUuuid* /*id*/) {
    // The driver's private interface, which runtimes linked into a program
    // (CuPy's, cuBLAS's) need: the simulation has none, and says so once.
    // The toolkit's compilers (NVRTC, nvJitLink, NVVM) ask too and work
    // without it: no message for them.
    Dl_info caller{};
    const char* from = dladdr(__builtin_return_address(0), &caller) != 0 ? caller.dli_fname : nullptr;
    bool compiler = false;
    for (const char* lib : {"/libnvrtc", "/libnvJitLink", "/libnvvm", "/libnvptxcompiler"})
        compiler = compiler || (from != nullptr && std::strstr(from, lib) != nullptr);
    static std::once_flag once;
    if (!compiler)
        std::call_once(once, [] {
            std::fprintf(stderr,
                         "vexol-sim: the program asked the CUDA driver for its private export tables "
                         "(cuGetExportTable), which a CUDA runtime linked into a program (CuPy's, "
                         "cuBLAS's) needs: it cannot run on the simulated CUDA stack\n");
        });
    if (ppExportTable != nullptr) *ppExportTable = nullptr;
    device().noteCall("cuGetExportTable");
    return CUDA_ERROR_NOT_SUPPORTED;
}

VEXOL_DRIVER_EXPORT CUresult cuGetErrorName(CUresult error, const char** pStr) {
    if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const ErrorName* n = errorName(error);
    *pStr = n ? n->name : nullptr;
    return n ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

VEXOL_DRIVER_EXPORT CUresult cuGetErrorString(CUresult error, const char** pStr) {
    if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const ErrorName* n = errorName(error);
    *pStr = n ? n->description : nullptr;
    return n ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}
