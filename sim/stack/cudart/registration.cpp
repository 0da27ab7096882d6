// The host-stub interface nvcc emits: registration of fat binaries, kernels
// and variables (from static constructors), and the launch configuration
// stack <<<>>> pushes and the stub pops.

#include <vector>

#include "sim/stack/cudart/registry.h"
#include "sim/stack/cudart/runtime.h"

namespace vexol::sim::cudart {
namespace {

struct CallConfiguration {
    dim3 grid;
    dim3 block;
    size_t sharedMem = 0;
    cudaStream_t stream = nullptr;
};

// <<<>>> pushes; the stub it calls pops. Kernel arguments may launch kernels
// themselves, so this is a stack.
thread_local std::vector<CallConfiguration> tl_configurations;

}  // namespace
}  // namespace vexol::sim::cudart

using namespace vexol::sim::cudart;

extern "C" {

void** __cudaRegisterFatBinary(void* fatCubin) {
    try {
        return Registry::instance().registerFatBinary(fatCubin);
    } catch (...) {
        static void* unusable = nullptr;
        return &unusable;
    }
}

void __cudaRegisterFatBinaryEnd(void** /*fatCubinHandle*/) {
    // Eager loading (CUDA_MODULE_LOADING=EAGER) happens at initialisation;
    // nothing to finish here.
}

void __cudaUnregisterFatBinary(void** fatCubinHandle) {
    try {
        Registry::instance().unregisterFatBinary(fatCubinHandle);
    } catch (...) {
    }
}

void __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun, char* /*deviceFun*/,
                            const char* deviceName, int /*thread_limit*/, uint3* /*tid*/,
                            uint3* /*bid*/, dim3* /*bDim*/, dim3* /*gDim*/, int* /*wSize*/) {
    try {
        Registry::instance().registerFunction(fatCubinHandle, hostFun, deviceName);
    } catch (...) {
    }
}

void __cudaRegisterVar(void** fatCubinHandle, char* hostVar, char* /*deviceAddress*/,
                       const char* deviceName, int /*ext*/, size_t size, int constant,
                       int /*global*/) {
    try {
        Registry::instance().registerVar(fatCubinHandle, hostVar, deviceName, size, constant != 0);
    } catch (...) {
    }
}

void __cudaRegisterManagedVar(void** fatCubinHandle, void** hostVarPtrAddress,
                              char* /*deviceAddress*/, const char* deviceName, int /*ext*/,
                              size_t size, int constant, int /*global*/) {
    try {
        // A managed variable's host shadow is a pointer the runtime points
        // at the variable's memory.
        Variable* v = Registry::instance().registerVar(
            fatCubinHandle, reinterpret_cast<char*>(hostVarPtrAddress), deviceName, size,
            constant != 0);
        if (v != nullptr) {
            *hostVarPtrAddress = v->storage.get();
            vexol::sim::processDevice().addAllocation(
                {v->storage.get(), size, CUPTI_ACTIVITY_MEMORY_KIND_MANAGED, 0});
        }
    } catch (...) {
    }
}

char __cudaInitModule(void** /*fatCubinHandle*/) { return 1; }

// Both are runtime API calls of their own on CUDA 13 (callback ids 502 and
// 503), without a generated parameter struct: their callbacks carry none.
unsigned __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem,
                                     struct CUstream_st* stream) {
    const cudaError_t st = api([&] {
        return vexol::sim::processDevice().runtimeCall(
            "__cudaPushCallConfiguration", CUPTI_RUNTIME_TRACE_CBID___cudaPushCallConfiguration_v13000,
            nullptr, [&] {
                tl_configurations.push_back({gridDim, blockDim, sharedMem, stream});
                return cudaSuccess;
            });
    });
    return st == cudaSuccess ? 0 : 1;
}

cudaError_t __cudaPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem,
                                       void* stream) {
    return api([&] {
        return vexol::sim::processDevice().runtimeCall(
            "__cudaPopCallConfiguration", CUPTI_RUNTIME_TRACE_CBID___cudaPopCallConfiguration_v13000,
            nullptr, [&] {
                if (tl_configurations.empty()) return cudaErrorMissingConfiguration;
                const CallConfiguration c = tl_configurations.back();
                tl_configurations.pop_back();
                if (gridDim) *gridDim = c.grid;
                if (blockDim) *blockDim = c.block;
                if (sharedMem) *sharedMem = c.sharedMem;
                if (stream) *static_cast<cudaStream_t*>(stream) = c.stream;
                return cudaSuccess;
            });
    });
}

}  // extern "C"
