// The runtime's entry-point query (cudaGetDriverEntryPoint*): answered by
// the driver library's cuGetProcAddress_v2, as the real runtime asks the
// driver. The simulated libcuda.so.1 beside this library is the one asked,
// whatever else the process has loaded under that name.

#include <dlfcn.h>

#include <cudaTypedefs.h>

#include <string>

#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim;
using namespace vexol::sim::cudart;

namespace {

// Returns the driver library's symbol query, or null when the library or the symbol could not be
// found. The lambda initialises a function-local static, so the search runs once, even with
// several threads calling first, and a null result is kept too: later calls do not search again.
// The handle is never closed, which keeps the returned pointer valid.
PFN_cuGetProcAddress_v12000 driverQuery() {
    static const PFN_cuGetProcAddress_v12000 query = [] {
        void* handle = nullptr;
        Dl_info self{};
        // dladdr, given an address inside this very function, reports the file this code was
        // loaded from, which gives the directory to look in.
        if (dladdr(reinterpret_cast<void*>(&driverQuery), &self) != 0 && self.dli_fname != nullptr) {
            std::string path(self.dli_fname);
            // Keeps the directory with its slash: /opt/sim/libx.so becomes /opt/sim/libcuda.so.1.
            // With no slash, npos + 1 wraps to 0 and the bare library name remains.
            path = path.substr(0, path.find_last_of('/') + 1) + "libcuda.so.1";
            handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        }
        // Reached when the path is unknown or did not load; a bare name goes through the loader's
        // usual search.
        if (handle == nullptr) handle = dlopen("libcuda.so.1", RTLD_NOW | RTLD_GLOBAL);
        return handle ? reinterpret_cast<PFN_cuGetProcAddress_v12000>(dlsym(handle, "cuGetProcAddress_v2"))
                      : nullptr;
    }();
    return query;
}

}  // namespace

extern "C" {

cudaError_t cudaGetDriverEntryPointByVersion(const char* symbol, void** funcPtr,
                                             unsigned int cudaVersion, unsigned long long flags,
                                             cudaDriverEntryPointQueryResult* driverStatus) {
    return api([&] {
        cudaGetDriverEntryPointByVersion_v12050_params params{symbol, funcPtr, cudaVersion, flags,
                                                              driverStatus};
        // The argument checks sit inside the callback, so a call with bad arguments passes through
        // runtimeCall as well.
        return device().runtimeCall(
            "cudaGetDriverEntryPointByVersion",
            CUPTI_RUNTIME_TRACE_CBID_cudaGetDriverEntryPointByVersion_v12050, &params, [&] {
                if (symbol == nullptr || funcPtr == nullptr) return cudaErrorInvalidValue;
                constexpr unsigned long long kKnownFlags =
                    cudaEnableDefault | cudaEnableLegacyStream | cudaEnablePerThreadDefaultStream;
                // Rejects any bit outside the known ones: the mask is 3, so flags of 4 fail here
                // while 1, 2 and 3 go on to the driver.
                if (flags & ~kKnownFlags) return cudaErrorInvalidValue;
                auto query = driverQuery();
                if (query == nullptr) return cudaErrorInitializationError;
                // The runtime's flags and statuses are the driver's values.
                CUdriverProcAddressQueryResult status{};
                const CUresult r = query(symbol, funcPtr, int(cudaVersion), flags, &status);
                // Every driver failure becomes the same runtime error, and driverStatus is then
                // left unwritten.
                if (r != CUDA_SUCCESS) return cudaErrorInvalidValue;
                if (driverStatus) *driverStatus = cudaDriverEntryPointQueryResult(status);
                return cudaSuccess;
            });
    });
}

cudaError_t cudaGetDriverEntryPointByVersion_ptsz(const char* symbol, void** funcPtr,
                                                  unsigned int cudaVersion,
                                                  unsigned long long flags,
                                                  cudaDriverEntryPointQueryResult* driverStatus) {
    return cudaGetDriverEntryPointByVersion(symbol, funcPtr, cudaVersion, flags, driverStatus);
}

cudaError_t cudaGetDriverEntryPoint(const char* symbol, void** funcPtr, unsigned long long flags,
                                    cudaDriverEntryPointQueryResult* driverStatus) {
    // Without a version from the caller, the simulated driver's own version is the one asked for.
    return cudaGetDriverEntryPointByVersion(symbol, funcPtr, unsigned(simulatedDriverVersion()), flags,
                                            driverStatus);
}

cudaError_t cudaGetDriverEntryPoint_ptsz(const char* symbol, void** funcPtr,
                                         unsigned long long flags,
                                         cudaDriverEntryPointQueryResult* driverStatus) {
    return cudaGetDriverEntryPoint(symbol, funcPtr, flags, driverStatus);
}

}  // extern "C"
