#pragma once
// What the simulated driver library (sim/stack/cuda) uses of the runtime's
// state and helpers, handed over as one table by the runtime's export
// __cudaSimInternals. The driver opens this runtime by path and asks for the
// table, so it shares this runtime's state even in a process where another
// libcudart.so.13 (the toolkit's, bundled by a package) was loaded first and
// would win any binding by soname.

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti_activity.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/device/simulated_device.h"
#include "sim/stack/cudart/arrays.h"
#include "sim/stack/cudart/fatbin_reader.h"

namespace vexol::sim::cudart {

struct Kernel;

struct RuntimeInternals {
    // The runtime's first-call initialisation (the driver's cuInit).
    bool (*initialiseOnce)();
    const cudaDeviceProp* (*properties)(int device);
    int (*deviceCount)();
    cudaError_t (*deviceAttribute)(int device, cudaDeviceAttr attr, int* value);
    // The kernel registry.
    Kernel* (*kernel)(const void* func);
    Kernel* (*adoptKernel)(std::unique_ptr<Kernel> kernel);
    // The one launch path (launch.h).
    int (*launch)(SimLaunchApi api, const void* func, dim3 grid, dim3 block, size_t sharedMem,
                  cudaStream_t stream, void** args, const cudaLaunchConfig_t* rtConfig,
                  const CUlaunchConfig* drvConfig);
    // Memory (memory.h) and capture (graphs.h).
    CUpti_ActivityMemoryKind (*memoryKindOf)(const void* p);
    bool (*isDeviceRange)(const void* p, size_t bytes);
    cudaError_t (*checkCopy)(void* dst, size_t dstSpan, const void* src, size_t srcSpan, cudaMemcpyKind kind);
    cudaError_t (*captureCopy)(cudaGraph_t graph, void* dst, const void* src, size_t count, cudaMemcpyKind kind);
    cudaError_t (*captureMemset)(cudaGraph_t graph, void* ptr, int value, size_t count);
    // Images (fatbin_reader.h, profiler_model.h).
    std::string_view (*fatBinaryImage)(const void* fatCubin);
    std::optional<std::string_view> (*firstCubin)(std::string_view fatBinary);
    std::map<std::string, KernelResources, std::less<>> (*readKernelResources)(std::string_view cubin);
    void (*modelModuleLoaded)(std::string_view cubin,
                              const std::map<std::string, KernelResources, std::less<>>& kernels);
    // Arrays, texture and surface objects (arrays.h).
    cudaError_t (*createArray)(cudaArray_t* out, const cudaChannelFormatDesc* desc, cudaExtent extent,
                               unsigned int flags);
    cudaError_t (*destroyArray)(cudaArray_t array);
    bool (*arrayInfo)(cudaArray_const_t array, ArrayInfo* info);
    cudaError_t (*copyBlock)(const CopyEnd& dst, const CopyEnd& src, size_t widthBytes, size_t height,
                             size_t depth, cudaMemcpyKind kind, bool async, cudaStream_t stream,
                             const char* function, CUpti_CallbackId cbid, const void* params);
    cudaError_t (*createObject)(bool surface, unsigned long long* handle, const cudaResourceDesc* res);
    cudaError_t (*destroyObject)(bool surface, unsigned long long handle);
    bool (*objectResource)(bool surface, unsigned long long handle, cudaResourceDesc* res);
};

}  // namespace vexol::sim::cudart

// The runtime's export of the table (never null).
extern "C" const vexol::sim::cudart::RuntimeInternals* __cudaSimInternals();
