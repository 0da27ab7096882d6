// Device management, attributes, versions, errors and the profiler control
// calls of the simulated runtime.

#include <cstdio>
#include <cstring>
#include <utility>

#include "sim/stack/cudart/registry.h"
#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim::cudart;

namespace {

// The runtime and driver this stack stands in for.
constexpr int kRuntimeVersion = 13000;

constexpr std::pair<int, const char*> kErrorNames[] = {
#include "sim/stack/cudart/error_names.inc"
};

// CUDA's texts for the errors programs meet most; the rest get their name.
constexpr std::pair<int, const char*> kErrorTexts[] = {
    {cudaSuccess, "no error"},
    {cudaErrorInvalidValue, "invalid argument"},
    {cudaErrorMemoryAllocation, "out of memory"},
    {cudaErrorInitializationError, "initialization error"},
    {cudaErrorInvalidConfiguration, "invalid configuration argument"},
    {cudaErrorInvalidSymbol, "invalid device symbol"},
    {cudaErrorInvalidMemcpyDirection, "invalid copy direction for memcpy"},
    {cudaErrorMissingConfiguration, "__global__ function call is not configured"},
    {cudaErrorNoDevice, "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "invalid device ordinal"},
    {cudaErrorInvalidDeviceFunction, "invalid device function"},
    {cudaErrorInvalidResourceHandle, "invalid resource handle"},
    {cudaErrorNotReady, "device not ready"},
    {cudaErrorLaunchFailure, "unspecified launch failure"},
    {cudaErrorCooperativeLaunchTooLarge, "too many blocks in cooperative launch"},
    {cudaErrorNotSupported, "operation not supported"},
    {cudaErrorHostMemoryAlreadyRegistered,
     "part or all of the requested memory range is already mapped"},
    {cudaErrorHostMemoryNotRegistered, "pointer does not correspond to a registered memory region"},
    {cudaErrorStreamCaptureUnsupported, "operation not permitted when stream is capturing"},
    {cudaErrorStreamCaptureInvalidated,
     "operation failed due to a previous error during capture"},
    {cudaErrorIllegalState, "the operation cannot be performed in the present state"},
    {cudaErrorUnknown, "unknown error"},
};

const char* lookup(const std::pair<int, const char*>* table, size_t n, int code) {
    for (size_t i = 0; i < n; ++i)
        if (table[i].first == code) return table[i].second;
    return nullptr;
}

// The value of one device attribute, from the device's properties.
cudaError_t attributeOf(const cudaDeviceProp& p, cudaDeviceAttr attr, int* value) {
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; break;
        case cudaDevAttrMaxBlockDimX: *value = p.maxThreadsDim[0]; break;
        case cudaDevAttrMaxBlockDimY: *value = p.maxThreadsDim[1]; break;
        case cudaDevAttrMaxBlockDimZ: *value = p.maxThreadsDim[2]; break;
        case cudaDevAttrMaxGridDimX: *value = p.maxGridSize[0]; break;
        case cudaDevAttrMaxGridDimY: *value = p.maxGridSize[1]; break;
        case cudaDevAttrMaxGridDimZ: *value = p.maxGridSize[2]; break;
        case cudaDevAttrMaxSharedMemoryPerBlock: *value = int(p.sharedMemPerBlock); break;
        case cudaDevAttrTotalConstantMemory: *value = int(p.totalConstMem); break;
        case cudaDevAttrWarpSize: *value = p.warpSize; break;
        case cudaDevAttrMaxPitch: *value = int(p.memPitch); break;
        case cudaDevAttrMaxRegistersPerBlock: *value = p.regsPerBlock; break;
        case cudaDevAttrClockRate: *value = 1980000; break;
        case cudaDevAttrMemoryClockRate: *value = 2619000; break;
        case cudaDevAttrTextureAlignment: *value = int(p.textureAlignment); break;
        case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; break;
        case cudaDevAttrKernelExecTimeout: *value = 0; break;
        case cudaDevAttrIntegrated: *value = 0; break;
        case cudaDevAttrCanMapHostMemory: *value = p.canMapHostMemory; break;
        case cudaDevAttrComputeMode: *value = cudaComputeModeDefault; break;
        case cudaDevAttrConcurrentKernels: *value = p.concurrentKernels; break;
        case cudaDevAttrEccEnabled: *value = p.ECCEnabled; break;
        case cudaDevAttrPciBusId: *value = p.pciBusID; break;
        case cudaDevAttrPciDeviceId: *value = p.pciDeviceID; break;
        case cudaDevAttrPciDomainId: *value = p.pciDomainID; break;
        case cudaDevAttrAsyncEngineCount: *value = p.asyncEngineCount; break;
        case cudaDevAttrUnifiedAddressing: *value = p.unifiedAddressing; break;
        case cudaDevAttrGlobalMemoryBusWidth: *value = p.memoryBusWidth; break;
        case cudaDevAttrL2CacheSize: *value = p.l2CacheSize; break;
        case cudaDevAttrMaxThreadsPerMultiProcessor: *value = p.maxThreadsPerMultiProcessor; break;
        case cudaDevAttrComputeCapabilityMajor: *value = p.major; break;
        case cudaDevAttrComputeCapabilityMinor: *value = p.minor; break;
        case cudaDevAttrStreamPrioritiesSupported: *value = p.streamPrioritiesSupported; break;
        case cudaDevAttrGlobalL1CacheSupported: *value = p.globalL1CacheSupported; break;
        case cudaDevAttrLocalL1CacheSupported: *value = p.localL1CacheSupported; break;
        case cudaDevAttrMaxSharedMemoryPerMultiprocessor:
            *value = int(p.sharedMemPerMultiprocessor);
            break;
        case cudaDevAttrMaxRegistersPerMultiprocessor: *value = p.regsPerMultiprocessor; break;
        case cudaDevAttrManagedMemory: *value = p.managedMemory; break;
        case cudaDevAttrIsMultiGpuBoard: *value = 0; break;
        case cudaDevAttrConcurrentManagedAccess: *value = p.concurrentManagedAccess; break;
        case cudaDevAttrComputePreemptionSupported: *value = p.computePreemptionSupported; break;
        case cudaDevAttrCanUseHostPointerForRegisteredMem:
            *value = p.canUseHostPointerForRegisteredMem;
            break;
        case cudaDevAttrCooperativeLaunch: *value = p.cooperativeLaunch; break;
        case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = int(p.sharedMemPerBlockOptin); break;
        case cudaDevAttrMaxBlocksPerMultiprocessor: *value = p.maxBlocksPerMultiProcessor; break;
        case cudaDevAttrReservedSharedMemoryPerBlock: *value = int(p.reservedSharedMemPerBlock); break;
        case cudaDevAttrMemoryPoolsSupported: *value = p.memoryPoolsSupported; break;
        case cudaDevAttrHostRegisterSupported: *value = p.hostRegisterSupported; break;
        case cudaDevAttrPageableMemoryAccess: *value = 0; break;
        case cudaDevAttrClusterLaunch: *value = p.clusterLaunch; break;
        case cudaDevAttrMaxPersistingL2CacheSize: *value = p.persistingL2CacheMaxSize; break;
        case cudaDevAttrMaxAccessPolicyWindowSize: *value = p.accessPolicyMaxWindowSize; break;
        case cudaDevAttrGPUDirectRDMASupported: *value = p.gpuDirectRDMASupported; break;
        case cudaDevAttrNumaConfig: *value = 0; break;
        case cudaDevAttrNumaId: *value = p.deviceNumaId; break;
        case cudaDevAttrHostNumaId: *value = p.hostNumaId; break;
        default: return cudaErrorInvalidValue;  // attributes this device does not model
    }
    return cudaSuccess;
}

}  // namespace

extern "C" {

const char* cudaGetErrorName(cudaError_t error) {
    const char* name = lookup(kErrorNames, std::size(kErrorNames), int(error));
    return name ? name : "cudaErrorUnknown";
}

const char* cudaGetErrorString(cudaError_t error) {
    if (const char* text = lookup(kErrorTexts, std::size(kErrorTexts), int(error))) return text;
    if (const char* name = lookup(kErrorNames, std::size(kErrorNames), int(error))) return name;
    return "unrecognized error code";
}

cudaError_t cudaGetLastError() { return takeLastError(); }
cudaError_t cudaPeekAtLastError() { return peekLastError(); }

cudaError_t cudaRuntimeGetVersion(int* runtimeVersion) {
    if (runtimeVersion == nullptr) return record(cudaErrorInvalidValue);
    *runtimeVersion = kRuntimeVersion;
    return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* driverVersion) {
    if (driverVersion == nullptr) return record(cudaErrorInvalidValue);
    *driverVersion = vexol::sim::simulatedDriverVersion();
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
    return api([&] { return device().getDeviceCount(count); });
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int dev) {
    return api([&] { return device().getDeviceProperties(prop, dev); });
}

cudaError_t cudaGetDevice(int* dev) {
    return api([&] { return device().getDevice(dev); });
}

cudaError_t cudaSetDevice(int dev) {
    return api([&] { return device().setDevice(dev); });
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
    return api([&] {
        cudaSetDeviceFlags_v3020_params params{flags};
        return device().runtimeCall("cudaSetDeviceFlags",
                                    CUPTI_RUNTIME_TRACE_CBID_cudaSetDeviceFlags_v3020, &params,
                                    [&] {
                                        constexpr unsigned kKnown = cudaDeviceScheduleMask |
                                                                    cudaDeviceMapHost |
                                                                    cudaDeviceLmemResizeToMax |
                                                                    cudaDeviceSyncMemops;
                                        return (flags & ~kKnown) ? cudaErrorInvalidValue
                                                                 : cudaSuccess;
                                    });
    });
}

cudaError_t cudaGetDeviceFlags(unsigned int* flags) {
    return api([&] {
        if (flags == nullptr) return cudaErrorInvalidValue;
        *flags = cudaDeviceMapHost;
        return cudaSuccess;
    });
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int dev) {
    return api([&] {
        cudaDeviceGetAttribute_v5000_params params{value, attr, dev};
        return device().runtimeCall(
            "cudaDeviceGetAttribute", CUPTI_RUNTIME_TRACE_CBID_cudaDeviceGetAttribute_v5000, &params,
            [&] {
                if (value == nullptr) return cudaErrorInvalidValue;
                const cudaDeviceProp* prop = properties(dev);
                if (prop == nullptr) return cudaErrorInvalidDevice;
                return attributeOf(*prop, attr, value);
            });
    });
}

cudaError_t cudaDeviceGetPCIBusId(char* pciBusId, int len, int dev) {
    return api([&] {
        if (pciBusId == nullptr || len <= 0) return cudaErrorInvalidValue;
        const cudaDeviceProp* prop = properties(dev);
        if (prop == nullptr) return cudaErrorInvalidDevice;
        std::snprintf(pciBusId, size_t(len), "%08X:%02X:%02X.0", prop->pciDomainID, prop->pciBusID,
                      prop->pciDeviceID);
        return cudaSuccess;
    });
}

cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
    return api([&] {
        if (leastPriority) *leastPriority = 0;
        if (greatestPriority) *greatestPriority = -5;
        return cudaSuccess;
    });
}

cudaError_t cudaDeviceCanAccessPeer(int* canAccessPeer, int dev, int peerDev) {
    return api([&] {
        const int count = deviceCount();
        if (canAccessPeer == nullptr) return cudaErrorInvalidValue;
        if (dev < 0 || dev >= count || peerDev < 0 || peerDev >= count) return cudaErrorInvalidDevice;
        *canAccessPeer = dev != peerDev ? 1 : 0;
        return cudaSuccess;
    });
}

cudaError_t cudaDeviceEnablePeerAccess(int peerDevice, unsigned int flags) {
    return api([&] {
        const int count = deviceCount();
        if (flags != 0) return cudaErrorInvalidValue;
        if (peerDevice < 0 || peerDevice >= count) return cudaErrorInvalidDevice;
        return cudaSuccess;
    });
}

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
    return api([&] {
        cudaMemGetInfo_v3020_params params{free, total};
        return device().runtimeCall(
            "cudaMemGetInfo", CUPTI_RUNTIME_TRACE_CBID_cudaMemGetInfo_v3020, &params, [&] {
                if (free == nullptr || total == nullptr) return cudaErrorInvalidValue;
                const int dev = currentDevice();
                const cudaDeviceProp* prop = properties(dev);
                if (prop == nullptr) return cudaErrorInvalidDevice;
                const size_t used = device().allocatedBytes(dev);
                *total = prop->totalGlobalMem;
                *free = used < *total ? *total - used : 0;
                return cudaSuccess;
            });
    });
}

cudaError_t cudaDeviceSynchronize() {
    return api([&] {
        const cudaError_t st = device().deviceSynchronize();
        device().waitHostWork();
        return st;
    });
}

cudaError_t cudaDeviceReset() {
    return api([&] {
        // Work is waited for; allocations stay valid host memory (a program
        // that uses them after a reset is wrong on a real device too).
        return device().runtimeCall("cudaDeviceReset", CUPTI_RUNTIME_TRACE_CBID_cudaDeviceReset_v3020,
                                    nullptr, [&] {
                                        (void)device().deviceSynchronize();
                                        device().waitHostWork();
                                        return cudaSuccess;
                                    });
    });
}

cudaError_t cudaDeviceGetLimit(size_t* pValue, cudaLimit limit) {
    return api([&] {
        if (pValue == nullptr) return cudaErrorInvalidValue;
        switch (limit) {
            case cudaLimitStackSize: *pValue = 1024; break;
            case cudaLimitPrintfFifoSize: *pValue = 1 << 20; break;
            case cudaLimitMallocHeapSize: *pValue = 8 << 20; break;
            default: *pValue = 0; break;
        }
        return cudaSuccess;
    });
}

cudaError_t cudaDeviceSetLimit(cudaLimit /*limit*/, size_t /*value*/) {
    return api([&] { return cudaSuccess; });
}

cudaError_t cudaProfilerStart() {
    return api([&] {
        return device().runtimeCall("cudaProfilerStart",
                                    CUPTI_RUNTIME_TRACE_CBID_cudaProfilerStart_v4000, nullptr,
                                    [] { return cudaSuccess; });
    });
}

cudaError_t cudaProfilerStop() {
    return api([&] {
        return device().runtimeCall("cudaProfilerStop",
                                    CUPTI_RUNTIME_TRACE_CBID_cudaProfilerStop_v4000, nullptr,
                                    [] { return cudaSuccess; });
    });
}

}  // extern "C"

namespace vexol::sim::cudart {

cudaError_t deviceAttribute(int dev, cudaDeviceAttr attr, int* value) {
    if (value == nullptr) return cudaErrorInvalidValue;
    const cudaDeviceProp* prop = properties(dev);
    if (prop == nullptr) return cudaErrorInvalidDevice;
    return attributeOf(*prop, attr, value);
}

}  // namespace vexol::sim::cudart
