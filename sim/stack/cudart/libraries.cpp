// Libraries through the runtime (cudaLibraryLoadData and its family): the
// driver's cuLibrary* calls underneath, as CUDA's runtime makes them, so a
// library and its kernels are the driver's (one module table, kernels the
// runtime's registry adopted: cudaLaunchKernel takes a cudaKernel_t). The
// driver call is reported inside the runtime's. The runtime's status
// values for these calls are the driver's (invalid value 1, invalid image
// 200, invalid handle 400, not found 500, not supported 801).

#include <dlfcn.h>

#include <cuda.h>

#include <string>

#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim;
using namespace vexol::sim::cudart;

namespace {

// A function of the simulated libcuda.so.1 beside this library.
void* driverFunction(const char* name) {
    // The lookup runs once, on the first call, and C++ makes that initialisation safe between
    // threads. The result is kept even when it is null, so a driver library that could not be
    // opened then is not tried again later in the process.
    static void* const handle = [] {
        void* h = nullptr;
        Dl_info self{};
        // dladdr maps the address of this very function back to the shared object holding it, and
        // dli_fname is that object's path. It returns 0 on failure, which leaves h null for the
        // fallback below.
        if (dladdr(reinterpret_cast<void*>(&driverFunction), &self) != 0 && self.dli_fname != nullptr) {
            std::string path(self.dli_fname);
            // Keeps the directory with its slash: "/opt/sim/libx.so" has its last slash at 8, so
            // substr(0, 9) is "/opt/sim/" and the driver's name is appended. With no slash,
            // find_last_of gives npos, npos + 1 wraps to 0, and the bare name goes to the loader's
            // search.
            path = path.substr(0, path.find_last_of('/') + 1) + "libcuda.so.1";
            h = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        }
        // Without a driver next to this library, the loader's own search order decides. RTLD_NOW
        // makes unresolved symbols fail here rather than at a later call, and RTLD_GLOBAL lets
        // libraries loaded afterwards bind to the driver's symbols.
        return h ? h : dlopen("libcuda.so.1", RTLD_NOW | RTLD_GLOBAL);
    }();
    // Null means either no driver library or no such symbol; forward() treats both the same way.
    return handle ? dlsym(handle, name) : nullptr;
}
// The type comes from the declaration in cuda.h, so a call through the pointer is still checked
// against the driver's signature. The string is the name exactly as written, without macro
// expansion, so it must be the symbol the library exports.
#define VEXOL_DRIVER(name) reinterpret_cast<decltype(&::name)>(driverFunction(#name))

// A plain numeric cast, with no table behind it: a driver status of 500 leaves as the runtime's
// 500. It holds only for calls whose two status sets share their numbers.
cudaError_t fromDriver(CUresult r) { return cudaError_t(r); }

// Calls a driver function found by VEXOL_DRIVER with the arguments as given. Handles and output
// pointers are cast by the callers, so the driver writes straight into the program's variables and
// nothing is copied back afterwards.
template <typename Fn, typename... Args>
cudaError_t forward(Fn fn, Args... args) {
    // The pointer is tested at each call, so a missing driver becomes a status the program can
    // read instead of a jump through null.
    if (fn == nullptr) return cudaErrorInitializationError;
    return fromDriver(fn(args...));
}

}  // namespace

extern "C" {

cudaError_t cudaLibraryLoadData(cudaLibrary_t* library, const void* code, cudaJitOption* jitOptions,
                                void** jitOptionsValues, unsigned int numJitOptions, cudaLibraryOption* libraryOptions,
                                void** libraryOptionValues, unsigned int numLibraryOptions) {
    return api([&] {
        // The block is filled by position, so its order must be that of the header's struct. It
        // sits on the stack and is handed over by address, which works because runtimeCall runs
        // inside its lifetime.
        cudaLibraryLoadData_v12060_params params{library,       code,           jitOptions,
                                                 jitOptionsValues, numJitOptions, libraryOptions,
                                                 libraryOptionValues, numLibraryOptions};
        return device().runtimeCall("cudaLibraryLoadData", CUPTI_RUNTIME_TRACE_CBID_cudaLibraryLoadData_v12060,
                                    &params, [&] {
                                        // The lookup and the driver call both happen inside the
                                        // lambda, so a driver that cannot be found is also the
                                        // status of the reported runtime call.
                                        return forward(VEXOL_DRIVER(cuLibraryLoadData),
                                                       reinterpret_cast<CUlibrary*>(library), code,
                                                       reinterpret_cast<CUjit_option*>(jitOptions), jitOptionsValues,
                                                       numJitOptions,
                                                       reinterpret_cast<CUlibraryOption*>(libraryOptions),
                                                       libraryOptionValues, numLibraryOptions);
                                    });
    });
}

// Same path as cudaLibraryLoadData with a file name in place of the image; the name is passed on
// unopened, so a missing or unreadable file is for the driver to report.
cudaError_t cudaLibraryLoadFromFile(cudaLibrary_t* library, const char* fileName, cudaJitOption* jitOptions,
                                    void** jitOptionsValues, unsigned int numJitOptions,
                                    cudaLibraryOption* libraryOptions, void** libraryOptionValues,
                                    unsigned int numLibraryOptions) {
    return api([&] {
        cudaLibraryLoadFromFile_v12060_params params{library,       fileName,       jitOptions,
                                                     jitOptionsValues, numJitOptions, libraryOptions,
                                                     libraryOptionValues, numLibraryOptions};
        return device().runtimeCall(
            "cudaLibraryLoadFromFile", CUPTI_RUNTIME_TRACE_CBID_cudaLibraryLoadFromFile_v12060, &params, [&] {
                return forward(VEXOL_DRIVER(cuLibraryLoadFromFile), reinterpret_cast<CUlibrary*>(library), fileName,
                               reinterpret_cast<CUjit_option*>(jitOptions), jitOptionsValues, numJitOptions,
                               reinterpret_cast<CUlibraryOption*>(libraryOptions), libraryOptionValues,
                               numLibraryOptions);
            });
    });
}

cudaError_t cudaLibraryUnload(cudaLibrary_t library) {
    return api([&] {
        cudaLibraryUnload_v12060_params params{library};
        return device().runtimeCall("cudaLibraryUnload", CUPTI_RUNTIME_TRACE_CBID_cudaLibraryUnload_v12060, &params,
                                    [&] {
                                        // The handle is cast by value, since the runtime's library
                                        // handle is the driver's under another type.
                                        return forward(VEXOL_DRIVER(cuLibraryUnload),
                                                       reinterpret_cast<CUlibrary>(library));
                                    });
    });
}

cudaError_t cudaLibraryGetKernel(cudaKernel_t* pKernel, cudaLibrary_t library, const char* name) {
    return api([&] {
        cudaLibraryGetKernel_v12060_params params{pKernel, library, name};
        return device().runtimeCall("cudaLibraryGetKernel", CUPTI_RUNTIME_TRACE_CBID_cudaLibraryGetKernel_v12060,
                                    &params, [&] {
                                        // The driver stores its CUkernel directly in *pKernel,
                                        // which is why the result can be used as a cudaKernel_t
                                        // without translation.
                                        return forward(VEXOL_DRIVER(cuLibraryGetKernel),
                                                       reinterpret_cast<CUkernel*>(pKernel),
                                                       reinterpret_cast<CUlibrary>(library), name);
                                    });
    });
}

cudaError_t cudaLibraryGetGlobal(void** dptr, size_t* bytes, cudaLibrary_t library, const char* name) {
    return api([&] {
        cudaLibraryGetGlobal_v12060_params params{dptr, bytes, library, name};
        return device().runtimeCall("cudaLibraryGetGlobal", CUPTI_RUNTIME_TRACE_CBID_cudaLibraryGetGlobal_v12060,
                                    &params, [&] {
                                        // CUdeviceptr is an integer as wide as a pointer, so the
                                        // driver's address lands in the program's void* unchanged.
                                        return forward(VEXOL_DRIVER(cuLibraryGetGlobal),
                                                       reinterpret_cast<CUdeviceptr*>(dptr), bytes,
                                                       reinterpret_cast<CUlibrary>(library), name);
                                    });
    });
}

cudaError_t cudaLibraryGetKernelCount(unsigned int* count, cudaLibrary_t lib) {
    return api([&] {
        cudaLibraryGetKernelCount_v12060_params params{count, lib};
        return device().runtimeCall(
            "cudaLibraryGetKernelCount", CUPTI_RUNTIME_TRACE_CBID_cudaLibraryGetKernelCount_v12060, &params,
            [&] { return forward(VEXOL_DRIVER(cuLibraryGetKernelCount), count, reinterpret_cast<CUlibrary>(lib)); });
    });
}

cudaError_t cudaLibraryEnumerateKernels(cudaKernel_t* kernels, unsigned int numKernels, cudaLibrary_t lib) {
    return api([&] {
        cudaLibraryEnumerateKernels_v12060_params params{kernels, numKernels, lib};
        return device().runtimeCall(
            "cudaLibraryEnumerateKernels", CUPTI_RUNTIME_TRACE_CBID_cudaLibraryEnumerateKernels_v12060, &params, [&] {
                // The array is reinterpreted in place, handle for handle, and numKernels is the
                // driver's limit on how many it may write.
                return forward(VEXOL_DRIVER(cuLibraryEnumerateKernels), reinterpret_cast<CUkernel*>(kernels),
                               numKernels, reinterpret_cast<CUlibrary>(lib));
            });
    });
}

}  // extern "C"
