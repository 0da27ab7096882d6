// Device management, attributes, versions, errors and the profiler control
// calls of the simulated runtime.

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "sim/stack/cudart/registry.h"
#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim::cudart;

namespace {

// The runtime and driver this stack stands in for.
constexpr int kRuntimeVersion = 13000;

// The included list must expand to {code, "name"} initialisers. Its order is free, because
// lookup() scans from the front.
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

// Linear scan in which the first match wins. A missing code gives nullptr instead of a default
// text, so that each caller can choose its own fallback.
const char* lookup(const std::pair<int, const char*>* table, size_t n, int code) {
    for (size_t i = 0; i < n; ++i)
        if (table[i].first == code) return table[i].second;
    return nullptr;
}

// The peer access each device enabled: (device, peer) pairs.
struct PeerAccess {
    // Guards `enabled`; hold it for every read or change of the set, since programs may switch
    // peer access from several threads.
    std::mutex mu;
    std::set<std::pair<int, int>> enabled;
};
// The local static is initialised once even when threads race to it. As the object is never
// deleted, calls made from static destructors or threads still running at exit find a live mutex
// and set.
PeerAccess& peerAccess() {
    static PeerAccess* const p = new PeerAccess;  // used until the process ends
    return *p;
}

// The value of one device attribute, from the device's properties.
cudaError_t attributeOf(const cudaDeviceProp& p, cudaDeviceAttr attr, int* value) {
    // Requires a non-null value, which both callers check first. Each handled case writes *value
    // exactly once and falls out to the success return; the default case returns without writing
    // it.
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; break;
        case cudaDevAttrMaxBlockDimX: *value = p.maxThreadsDim[0]; break;
        case cudaDevAttrMaxBlockDimY: *value = p.maxThreadsDim[1]; break;
        case cudaDevAttrMaxBlockDimZ: *value = p.maxThreadsDim[2]; break;
        case cudaDevAttrMaxGridDimX: *value = p.maxGridSize[0]; break;
        case cudaDevAttrMaxGridDimY: *value = p.maxGridSize[1]; break;
        case cudaDevAttrMaxGridDimZ: *value = p.maxGridSize[2]; break;
        // The int(...) casts here and below narrow size_t properties, because the attribute
        // interface reports a plain int. A property given a value above INT_MAX would not come
        // through intact.
        case cudaDevAttrMaxSharedMemoryPerBlock: *value = int(p.sharedMemPerBlock); break;
        case cudaDevAttrTotalConstantMemory: *value = int(p.totalConstMem); break;
        case cudaDevAttrWarpSize: *value = p.warpSize; break;
        case cudaDevAttrMaxPitch: *value = int(p.memPitch); break;
        case cudaDevAttrMaxRegistersPerBlock: *value = p.regsPerBlock; break;
        // The two clock rates are constants, not read from p, so editing the device's properties
        // does not change them. CUDA reports clock rates in kilohertz, which makes this one 1980
        // MHz.
        case cudaDevAttrClockRate: *value = 1980000; break;
        case cudaDevAttrMemoryClockRate: *value = 2619000; break;
        case cudaDevAttrTextureAlignment: *value = int(p.textureAlignment); break;
        case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; break;
        // Attributes answered with a literal, like this one, are the same for every simulated
        // device; those read from p can differ between devices.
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
        // The rest of the enum: an attribute is answered, never refused.
        case cudaDevAttrGpuOverlap: *value = p.asyncEngineCount > 0; break;
        // The array-valued limits below are indexed in the order width, height, then depth. Keep
        // the index in step with the attribute's name, since a wrong one still compiles and
        // returns a plausible number.
        case cudaDevAttrMaxTexture1DWidth: *value = p.maxTexture1D; break;
        case cudaDevAttrMaxTexture2DWidth: *value = p.maxTexture2D[0]; break;
        case cudaDevAttrMaxTexture2DHeight: *value = p.maxTexture2D[1]; break;
        case cudaDevAttrMaxTexture3DWidth: *value = p.maxTexture3D[0]; break;
        case cudaDevAttrMaxTexture3DHeight: *value = p.maxTexture3D[1]; break;
        case cudaDevAttrMaxTexture3DDepth: *value = p.maxTexture3D[2]; break;
        // For layered kinds the last element is the layer count: index 2 here for 2D, but index 1
        // for the 1D and cubemap forms, which have no separate height.
        case cudaDevAttrMaxTexture2DLayeredWidth: *value = p.maxTexture2DLayered[0]; break;
        case cudaDevAttrMaxTexture2DLayeredHeight: *value = p.maxTexture2DLayered[1]; break;
        case cudaDevAttrMaxTexture2DLayeredLayers: *value = p.maxTexture2DLayered[2]; break;
        case cudaDevAttrSurfaceAlignment: *value = int(p.surfaceAlignment); break;
        case cudaDevAttrTccDriver: *value = 0; break;
        case cudaDevAttrMaxTexture1DLayeredWidth: *value = p.maxTexture1DLayered[0]; break;
        case cudaDevAttrMaxTexture1DLayeredLayers: *value = p.maxTexture1DLayered[1]; break;
        case cudaDevAttrMaxTexture2DGatherWidth: *value = p.maxTexture2DGather[0]; break;
        case cudaDevAttrMaxTexture2DGatherHeight: *value = p.maxTexture2DGather[1]; break;
        case cudaDevAttrMaxTexture3DWidthAlt: *value = p.maxTexture3DAlt[0]; break;
        case cudaDevAttrMaxTexture3DHeightAlt: *value = p.maxTexture3DAlt[1]; break;
        case cudaDevAttrMaxTexture3DDepthAlt: *value = p.maxTexture3DAlt[2]; break;
        case cudaDevAttrTexturePitchAlignment: *value = int(p.texturePitchAlignment); break;
        case cudaDevAttrMaxTextureCubemapWidth: *value = p.maxTextureCubemap; break;
        case cudaDevAttrMaxTextureCubemapLayeredWidth: *value = p.maxTextureCubemapLayered[0]; break;
        case cudaDevAttrMaxTextureCubemapLayeredLayers: *value = p.maxTextureCubemapLayered[1]; break;
        case cudaDevAttrMaxSurface1DWidth: *value = p.maxSurface1D; break;
        case cudaDevAttrMaxSurface2DWidth: *value = p.maxSurface2D[0]; break;
        case cudaDevAttrMaxSurface2DHeight: *value = p.maxSurface2D[1]; break;
        case cudaDevAttrMaxSurface3DWidth: *value = p.maxSurface3D[0]; break;
        case cudaDevAttrMaxSurface3DHeight: *value = p.maxSurface3D[1]; break;
        case cudaDevAttrMaxSurface3DDepth: *value = p.maxSurface3D[2]; break;
        case cudaDevAttrMaxSurface1DLayeredWidth: *value = p.maxSurface1DLayered[0]; break;
        case cudaDevAttrMaxSurface1DLayeredLayers: *value = p.maxSurface1DLayered[1]; break;
        case cudaDevAttrMaxSurface2DLayeredWidth: *value = p.maxSurface2DLayered[0]; break;
        case cudaDevAttrMaxSurface2DLayeredHeight: *value = p.maxSurface2DLayered[1]; break;
        case cudaDevAttrMaxSurface2DLayeredLayers: *value = p.maxSurface2DLayered[2]; break;
        case cudaDevAttrMaxSurfaceCubemapWidth: *value = p.maxSurfaceCubemap; break;
        case cudaDevAttrMaxSurfaceCubemapLayeredWidth: *value = p.maxSurfaceCubemapLayered[0]; break;
        case cudaDevAttrMaxSurfaceCubemapLayeredLayers: *value = p.maxSurfaceCubemapLayered[1]; break;
        case cudaDevAttrMaxTexture1DLinearWidth: *value = 1 << 27; break;  // cudaDeviceProp no longer has it
        // The third element of the linear 2D limit is a pitch in bytes, not a depth or a layer
        // count.
        case cudaDevAttrMaxTexture2DLinearWidth: *value = p.maxTexture2DLinear[0]; break;
        case cudaDevAttrMaxTexture2DLinearHeight: *value = p.maxTexture2DLinear[1]; break;
        case cudaDevAttrMaxTexture2DLinearPitch: *value = p.maxTexture2DLinear[2]; break;
        case cudaDevAttrMaxTexture2DMipmappedWidth: *value = p.maxTexture2DMipmap[0]; break;
        case cudaDevAttrMaxTexture2DMipmappedHeight: *value = p.maxTexture2DMipmap[1]; break;
        case cudaDevAttrMaxTexture1DMipmappedWidth: *value = p.maxTexture1DMipmap; break;
        // Two devices count as separate boards only while their bus ids differ, so devices given
        // the same pciBusID would appear to share one group.
        case cudaDevAttrMultiGpuBoardGroupID: *value = p.pciBusID; break;  // one board per device
        case cudaDevAttrHostNativeAtomicSupported: *value = p.hostNativeAtomicSupported; break;
        case cudaDevAttrOnlyPartialHostNativeAtomicSupported: *value = 0; break;
        // A ratio, not a flag: 2 tells programs that single precision runs at twice the rate of
        // double precision.
        case cudaDevAttrSingleToDoublePrecisionPerfRatio: *value = 2; break;
        case cudaDevAttrCanFlushRemoteWrites: *value = 0; break;
        case cudaDevAttrPageableMemoryAccessUsesHostPageTables: *value = 0; break;
        case cudaDevAttrDirectManagedMemAccessFromHost: *value = 0; break;
        case cudaDevAttrSparseCudaArraySupported: *value = p.sparseCudaArraySupported; break;
        case cudaDevAttrHostRegisterReadOnlySupported: *value = 1; break;
        case cudaDevAttrTimelineSemaphoreInteropSupported: *value = 1; break;
        case cudaDevAttrGPUDirectRDMAFlushWritesOptions: *value = 0; break;
        case cudaDevAttrGPUDirectRDMAWritesOrdering: *value = 0; break;
        // A bit mask of handle types. With only this bit set, a program testing for another kind
        // of handle finds it unsupported.
        case cudaDevAttrMemoryPoolSupportedHandleTypes: *value = cudaMemHandleTypePosixFileDescriptor; break;
        case cudaDevAttrDeferredMappingCudaArraySupported: *value = p.deferredMappingCudaArraySupported; break;
        case cudaDevAttrIpcEventSupport: *value = p.ipcEventSupported; break;
        case cudaDevAttrMemSyncDomainCount: *value = 4; break;
        case cudaDevAttrMpsEnabled: *value = 0; break;
        case cudaDevAttrD3D12CigSupported: *value = 0; break;
        case cudaDevAttrVulkanCigSupported: *value = 0; break;
        case cudaDevAttrGpuPciDeviceId: *value = 0x233010de; break;  // H100 PCIe, NVIDIA's vendor id
        case cudaDevAttrGpuPciSubsystemId: *value = 0x16c110de; break;
        case cudaDevAttrHostNumaMemoryPoolsSupported: *value = 0; break;
        case cudaDevAttrHostNumaMultinodeIpcSupported: *value = 0; break;
        case cudaDevAttrHostMemoryPoolsSupported: *value = 0; break;
        // *value keeps whatever the caller had in it, so the returned code is the only sign that
        // nothing was answered.
        default: return cudaErrorInvalidValue;  // reserved values, and values outside the enum
    }
    return cudaSuccess;
}

}  // namespace

extern "C" {

// Never returns null, so callers can print the result directly. The text is a literal from a
// static table and must not be freed.
const char* cudaGetErrorName(cudaError_t error) {
    const char* name = lookup(kErrorNames, std::size(kErrorNames), int(error));
    return name ? name : "cudaErrorUnknown";
}

// Falls back in two steps. cudaErrorInvalidValue gives "invalid argument" from the text table;
// cudaErrorPeerAccessAlreadyEnabled has no text there, so its name is used if the name table has
// it; a code in neither gets the fixed sentence.
const char* cudaGetErrorString(cudaError_t error) {
    if (const char* text = lookup(kErrorTexts, std::size(kErrorTexts), int(error))) return text;
    if (const char* name = lookup(kErrorNames, std::size(kErrorNames), int(error))) return name;
    return "unrecognized error code";
}

// By CUDA's contract this call resets the stored error to cudaSuccess, while the peek below leaves
// it in place. Exchanging the two helpers would make errors vanish on a peek or persist after a
// get.
cudaError_t cudaGetLastError() { return takeLastError(); }
cudaError_t cudaPeekAtLastError() { return peekLastError(); }

// CUDA encodes a version as major * 1000 + minor * 10, so 13000 reads as 13.0.
cudaError_t cudaRuntimeGetVersion(int* runtimeVersion) {
    // These version calls do not run inside api(), so the failure is passed through record()
    // explicitly. The success path leaves the recorded error alone.
    if (runtimeVersion == nullptr) return record(cudaErrorInvalidValue);
    *runtimeVersion = kRuntimeVersion;
    return cudaSuccess;
}

// The driver's version comes from a function shared with code outside this namespace, not from
// kRuntimeVersion, so the two can differ and must be kept plausible together.
cudaError_t cudaDriverGetVersion(int* driverVersion) {
    if (driverVersion == nullptr) return record(cudaErrorInvalidValue);
    *driverVersion = vexol::sim::simulatedDriverVersion();
    return cudaSuccess;
}

// This call and the next three only wrap the device layer's method in api(). Arguments are handed
// on as they came and no parameter block is built here, so checks and reporting for them belong in
// that layer.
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
        // The parameter block is built before the body runs, so a callback can be given the flags
        // even when they are then refused.
        cudaSetDeviceFlags_v3020_params params{flags};
        return device().runtimeCall("cudaSetDeviceFlags",
                                    CUPTI_RUNTIME_TRACE_CBID_cudaSetDeviceFlags_v3020, &params,
                                    [&] {
                                        // Any bit outside the mask refuses the whole call. With
                                        // CUDA's header values the mask is 0x9f: 0x18 (map host
                                        // plus local memory resize) leaves nothing after & ~kKnown
                                        // and passes, while 0x20 remains and is an invalid value.
                                        constexpr unsigned kKnown = cudaDeviceScheduleMask |
                                                                    cudaDeviceMapHost |
                                                                    cudaDeviceLmemResizeToMax |
                                                                    cudaDeviceSyncMemops;
                                        return (flags & ~kKnown) ? cudaErrorInvalidValue
                                                                 : cudaSuccess;
                                    });
    });
}

// The answer is fixed and does not depend on earlier cudaSetDeviceFlags calls, which check their
// argument and store nothing.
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
                // The order of the checks decides which error is seen: a null value wins over a
                // bad device, and a bad device over an unknown attribute. attributeOf() relies on
                // the first two having passed.
                if (value == nullptr) return cudaErrorInvalidValue;
                // properties() gives null for a device that does not exist, so this lookup doubles
                // as the range check on dev.
                const cudaDeviceProp* prop = properties(dev);
                if (prop == nullptr) return cudaErrorInvalidDevice;
                return attributeOf(*prop, attr, value);
            });
    });
}

cudaError_t cudaDeviceGetPCIBusId(char* pciBusId, int len, int dev) {
    return api([&] {
        // The length must be positive before it is cast: a negative int turned into size_t would
        // become a huge buffer size for snprintf.
        if (pciBusId == nullptr || len <= 0) return cudaErrorInvalidValue;
        const cudaDeviceProp* prop = properties(dev);
        if (prop == nullptr) return cudaErrorInvalidDevice;
        // The full text is 16 characters, so it needs a 17-byte buffer. Domain 0, bus 0x1A, device
        // 0 gives 00000000:1A:00.0. A shorter buffer gets a cut but terminated string, for example
        // 00000000:1A: with len 13, and the call still succeeds.
        std::snprintf(pciBusId, size_t(len), "%08X:%02X:%02X.0", prop->pciDomainID, prop->pciBusID,
                      prop->pciDeviceID);
        return cudaSuccess;
    });
}

cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
    return api([&] {
        // In CUDA a smaller number means a higher priority, so the least priority is the larger
        // value. The range 0 to -5 gives six levels. Either pointer may be null when the caller
        // wants only one end.
        if (leastPriority) *leastPriority = 0;
        if (greatestPriority) *greatestPriority = -5;
        return cudaSuccess;
    });
}

// Answers whether access is possible, not whether it is switched on: the set in peerAccess() is
// not consulted. Every pair of different devices can reach each other, and a device is not its own
// peer.
cudaError_t cudaDeviceCanAccessPeer(int* canAccessPeer, int dev, int peerDev) {
    return api([&] {
        const int count = deviceCount();
        if (canAccessPeer == nullptr) return cudaErrorInvalidValue;
        // Both ordinals must lie in 0 to count - 1. With two devices, 0 and 1 are accepted and 2
        // is refused; with none, every ordinal is refused.
        if (dev < 0 || dev >= count || peerDev < 0 || peerDev >= count) return cudaErrorInvalidDevice;
        *canAccessPeer = dev != peerDev ? 1 : 0;
        return cudaSuccess;
    });
}

cudaError_t cudaDeviceEnablePeerAccess(int peerDevice, unsigned int flags) {
    return api([&] {
        cudaDeviceEnablePeerAccess_v4000_params params{peerDevice, flags};
        return device().runtimeCall(
            "cudaDeviceEnablePeerAccess", CUPTI_RUNTIME_TRACE_CBID_cudaDeviceEnablePeerAccess_v4000,
            &params, [&] {
                // CUDA reserves this argument and requires zero. It is checked before the device,
                // so a call wrong in both gets the invalid value error.
                if (flags != 0) return cudaErrorInvalidValue;
                // Access is granted from the current device, so the result depends on the
                // cudaSetDevice made beforehand. A device cannot be named as its own peer.
                const int self = currentDevice();
                if (peerDevice < 0 || peerDevice >= deviceCount() || peerDevice == self)
                    return cudaErrorInvalidDevice;
                std::lock_guard lock(peerAccess().mu);
                // insert() reports whether the pair was new, so test and change are one step under
                // the lock. Pairs have a direction: with device 0 current, enabling peer 1 stores
                // {0, 1}, and {1, 0} still needs its own call from device 1.
                return peerAccess().enabled.insert({self, peerDevice}).second
                           ? cudaSuccess
                           : cudaErrorPeerAccessAlreadyEnabled;
            });
    });
}

cudaError_t cudaDeviceDisablePeerAccess(int peerDevice) {
    return api([&] {
        cudaDeviceDisablePeerAccess_v4000_params params{peerDevice};
        return device().runtimeCall(
            "cudaDeviceDisablePeerAccess", CUPTI_RUNTIME_TRACE_CBID_cudaDeviceDisablePeerAccess_v4000,
            &params, [&] {
                const int self = currentDevice();
                // The same limits as when enabling, so a peer out of range is an invalid device
                // and not merely one that was not enabled.
                if (peerDevice < 0 || peerDevice >= deviceCount() || peerDevice == self)
                    return cudaErrorInvalidDevice;
                std::lock_guard lock(peerAccess().mu);
                // erase() returns the number of pairs removed, 1 or 0. A second disable in a row
                // therefore gets cudaErrorPeerAccessNotEnabled. Only the current device's
                // direction is dropped.
                return peerAccess().enabled.erase({self, peerDevice}) ? cudaSuccess
                                                                      : cudaErrorPeerAccessNotEnabled;
            });
    });
}

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
    return api([&] {
        cudaMemGetInfo_v3020_params params{free, total};
        return device().runtimeCall(
            "cudaMemGetInfo", CUPTI_RUNTIME_TRACE_CBID_cudaMemGetInfo_v3020, &params, [&] {
                // Both outputs are required, unlike in the calls that skip null pointers. The
                // check comes first so that neither is written on failure.
                if (free == nullptr || total == nullptr) return cudaErrorInvalidValue;
                const int dev = currentDevice();
                const cudaDeviceProp* prop = properties(dev);
                if (prop == nullptr) return cudaErrorInvalidDevice;
                // Tracked allocations may exceed the simulated capacity. The sizes are unsigned,
                // so the subtraction below is guarded: 100 used of 80 reports 0 free, where 80 -
                // 100 would wrap to an enormous number.
                const size_t used = device().allocatedBytes(dev);
                *total = prop->totalGlobalMem;
                *free = used < *total ? *total - used : 0;
                return cudaSuccess;
            });
    });
}

cudaError_t cudaDeviceSynchronize() {
    return api([&] {
        // The status is kept aside so that the host work is waited for even when the device
        // reports an error. The caller then gets the device's status, not that of the second wait.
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
                                        // Both waits finish before the call returns, so no earlier
                                        // work is still running when the program goes on. The
                                        // status of the first is dropped, and the reset itself
                                        // reports success.
                                        device().waitHostWork();
                                        return cudaSuccess;
                                    });
    });
}

cudaError_t cudaDeviceGetLimit(size_t* pValue, cudaLimit limit) {
    return api([&] {
        if (pValue == nullptr) return cudaErrorInvalidValue;
        // Sizes are in bytes: 1 << 20 is 1048576 (1 MiB) and 8 << 20 is 8388608 (8 MiB). They are
        // constants, the same for every device.
        switch (limit) {
            case cudaLimitStackSize: *pValue = 1024; break;
            case cudaLimitPrintfFifoSize: *pValue = 1 << 20; break;
            case cudaLimitMallocHeapSize: *pValue = 8 << 20; break;
            default: *pValue = 0; break;
        }
        return cudaSuccess;
    });
}

// Any limit and value are accepted and nothing is stored, so cudaDeviceGetLimit() keeps answering
// with its constants afterwards.
cudaError_t cudaDeviceSetLimit(cudaLimit /*limit*/, size_t /*value*/) {
    return api([&] { return cudaSuccess; });
}

// The body does nothing, but going through runtimeCall() gives the call its name and callback id
// like any other. The parameter block is null because the function takes no arguments.
cudaError_t cudaProfilerStart() {
    return api([&] {
        return device().runtimeCall("cudaProfilerStart",
                                    CUPTI_RUNTIME_TRACE_CBID_cudaProfilerStart_v4000, nullptr,
                                    [] { return cudaSuccess; });
    });
}

// Keeps no pairing with cudaProfilerStart(): a stop without a start, or several in a row, succeeds
// as well.
cudaError_t cudaProfilerStop() {
    return api([&] {
        return device().runtimeCall("cudaProfilerStop",
                                    CUPTI_RUNTIME_TRACE_CBID_cudaProfilerStop_v4000, nullptr,
                                    [] { return cudaSuccess; });
    });
}

}  // extern "C"

namespace vexol::sim::cudart {

// The same checks and lookup as cudaDeviceGetAttribute(), but without api() or runtimeCall(), so
// other parts of the simulator can read an attribute without it being reported as a program's
// call. The caller must handle the returned error itself.
cudaError_t deviceAttribute(int dev, cudaDeviceAttr attr, int* value) {
    if (value == nullptr) return cudaErrorInvalidValue;
    const cudaDeviceProp* prop = properties(dev);
    if (prop == nullptr) return cudaErrorInvalidDevice;
    return attributeOf(*prop, attr, value);
}

}  // namespace vexol::sim::cudart
