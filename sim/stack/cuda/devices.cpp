// Devices: enumeration, names, identities, memory and attributes.

#include <cstdio>
#include <cstring>

#include "sim/stack/cuda/driver_api.h"

using namespace vexol::sim;
using namespace vexol::sim::driver;

// Answers questions about the simulated devices, taking nearly all facts from the runtime's
// property record for an ordinal. A null record means there is no such device and becomes
// CUDA_ERROR_INVALID_DEVICE. Simple lookups go straight to the shared device object, while the
// others run inside call, which checks initialisation and reports them with their parameter block.
// Nothing is stored here, so the calls may come in any order once CUDA is up.
VEXOL_DRIVER_EXPORT CUresult cuDeviceGet(CUdevice* dev, int ordinal) {
    return guarded([&] { return device().deviceGet(dev, ordinal); });
}

VEXOL_DRIVER_EXPORT CUresult cuDeviceGetCount(int* count) {
    // Answers "not initialised" before CUDA is up: tools ask this to learn
    // whether it is, without initialising it.
    if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // The null check above comes before call, so a null pointer gives CUDA_ERROR_INVALID_VALUE
    // even before initialisation, and that failure is not reported as a driver call.
    cuDeviceGetCount_params params{count};
    return call("cuDeviceGetCount", CUPTI_DRIVER_TRACE_CBID_cuDeviceGetCount, &params, [&] {
        *count = runtime().deviceCount();
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuDeviceGetName(char* name, int len, CUdevice dev) {
    return guarded([&] { return device().deviceGetName(name, len, dev); });
}

namespace {

// Common to both UUID entry points, which differ only in the name, callback id and parameter block
// they report. The output is written only after the pointer and the ordinal have passed.
CUresult uuidOf(CUuuid* uuid, CUdevice dev) {
    if (uuid == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const cudaDeviceProp* p = runtime().properties(dev);
    if (p == nullptr) return CUDA_ERROR_INVALID_DEVICE;
    // The size comes from the destination array, so the copy cannot run past the caller's
    // structure. The bytes are an identifier, not text, and get no terminator.
    std::memcpy(uuid->bytes, p->uuid.bytes, sizeof(uuid->bytes));
    return CUDA_SUCCESS;
}

}  // namespace

VEXOL_DRIVER_EXPORT CUresult cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice dev) {
    cuDeviceGetUuid_v2_params params{uuid, dev};
    return call("cuDeviceGetUuid_v2", CUPTI_DRIVER_TRACE_CBID_cuDeviceGetUuid_v2, &params,
                [&] { return uuidOf(uuid, dev); });
}

// The legacy ABI, which cuda.h maps onto the newest one by a macro.
#undef cuDeviceGetUuid
// With the macro active, the header's declaration took the newer name. This one gives the plain
// name a prototype with C linkage before it is defined.
extern "C" CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice dev);
VEXOL_DRIVER_EXPORT CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice dev) {
    cuDeviceGetUuid_params params{uuid, dev};
    return call("cuDeviceGetUuid", CUPTI_DRIVER_TRACE_CBID_cuDeviceGetUuid, &params,
                [&] { return uuidOf(uuid, dev); });
}

VEXOL_DRIVER_EXPORT CUresult cuDeviceTotalMem_v2(size_t* bytes, CUdevice dev) {
    cuDeviceTotalMem_v2_params params{bytes, dev};
    return call("cuDeviceTotalMem_v2", CUPTI_DRIVER_TRACE_CBID_cuDeviceTotalMem_v2, &params, [&] {
        if (bytes == nullptr) return CUDA_ERROR_INVALID_VALUE;
        // Reports the device's total memory, so the answer does not change as the program
        // allocates.
        const cudaDeviceProp* p = runtime().properties(dev);
        if (p == nullptr) return CUDA_ERROR_INVALID_DEVICE;
        *bytes = p->totalGlobalMem;
        return CUDA_SUCCESS;
    });
}

// Sorts attributes into three groups: features answered 1, features answered 0, and the rest,
// which are passed to the runtime. The first two groups check the pointer and the ordinal
// themselves, as they never reach the runtime's attribute query.
VEXOL_DRIVER_EXPORT CUresult cuDeviceGetAttribute(int* pi, CUdevice_attribute attrib, CUdevice dev) {
    cuDeviceGetAttribute_params params{pi, attrib, dev};
    return call("cuDeviceGetAttribute", CUPTI_DRIVER_TRACE_CBID_cuDeviceGetAttribute, &params, [&] {
        // The driver-only attributes (reserved ids in the runtime's enum) name
        // features whose calls this driver does not model (stream memory
        // operations, virtual memory management, shareable handles,
        // multicast, ...): absent, 0. Virtual memory management is modelled
        // (virtual_memory.cpp), with POSIX file descriptors as its shareable
        // handles and generic compression kept as a property of the
        // allocation (bytes are bytes here).
        switch (attrib) {
            case CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED:
            case CU_DEVICE_ATTRIBUTE_HANDLE_TYPE_POSIX_FILE_DESCRIPTOR_SUPPORTED:
            case CU_DEVICE_ATTRIBUTE_GENERIC_COMPRESSION_SUPPORTED:
                if (pi == nullptr) return CUDA_ERROR_INVALID_VALUE;
                // Without this check an ordinal that does not exist would be told that it supports
                // the feature.
                if (runtime().properties(dev) == nullptr) return CUDA_ERROR_INVALID_DEVICE;
                *pi = 1;
                return CUDA_SUCCESS;
            // These are answered here because the runtime's enum has only reserved ids for them.
            // An attribute whose feature becomes modelled has to move to the group above to be
            // answered 1.
            case CU_DEVICE_ATTRIBUTE_CAN_USE_STREAM_MEM_OPS_V1:
            case CU_DEVICE_ATTRIBUTE_CAN_USE_64_BIT_STREAM_MEM_OPS_V1:
            case CU_DEVICE_ATTRIBUTE_CAN_USE_STREAM_WAIT_VALUE_NOR_V1:
            case CU_DEVICE_ATTRIBUTE_COOPERATIVE_MULTI_DEVICE_LAUNCH:
            case CU_DEVICE_ATTRIBUTE_HANDLE_TYPE_WIN32_HANDLE_SUPPORTED:
            case CU_DEVICE_ATTRIBUTE_HANDLE_TYPE_WIN32_KMT_HANDLE_SUPPORTED:
            case CU_DEVICE_ATTRIBUTE_GPU_DIRECT_RDMA_WITH_CUDA_VMM_SUPPORTED:
            case CU_DEVICE_ATTRIBUTE_CAN_USE_64_BIT_STREAM_MEM_OPS:
            case CU_DEVICE_ATTRIBUTE_CAN_USE_STREAM_WAIT_VALUE_NOR:
            case CU_DEVICE_ATTRIBUTE_DMA_BUF_SUPPORTED:
            case CU_DEVICE_ATTRIBUTE_TENSOR_MAP_ACCESS_SUPPORTED:
            case CU_DEVICE_ATTRIBUTE_HANDLE_TYPE_FABRIC_SUPPORTED:
            case CU_DEVICE_ATTRIBUTE_UNIFIED_FUNCTION_POINTERS:
            case CU_DEVICE_ATTRIBUTE_MULTICAST_SUPPORTED:
            case CU_DEVICE_ATTRIBUTE_MEM_DECOMPRESS_ALGORITHM_MASK:
            case CU_DEVICE_ATTRIBUTE_MEM_DECOMPRESS_MAXIMUM_LENGTH:
            case CU_DEVICE_ATTRIBUTE_HOST_NUMA_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED:
            case CU_DEVICE_ATTRIBUTE_HOST_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED:
            case CU_DEVICE_ATTRIBUTE_HOST_ALLOC_DMA_BUF_SUPPORTED:
                if (pi == nullptr) return CUDA_ERROR_INVALID_VALUE;
                if (runtime().properties(dev) == nullptr) return CUDA_ERROR_INVALID_DEVICE;
                *pi = 0;
                return CUDA_SUCCESS;
            // Leaves the switch for the runtime query below. On that path pi and dev have not been
            // checked here, and the runtime's error is translated by toDriver, where an invalid
            // device stays an invalid device and an unlisted error becomes CUDA_ERROR_UNKNOWN.
            default: break;
        }
        // The runtime's attribute ids are the driver's.
        return toDriver(runtime().deviceAttribute(dev, cudaDeviceAttr(attrib), pi));
    });
}

VEXOL_DRIVER_EXPORT CUresult cuDeviceComputeCapability(int* major, int* minor, CUdevice dev) {
    cuDeviceComputeCapability_params params{major, minor, dev};
    return call("cuDeviceComputeCapability", CUPTI_DRIVER_TRACE_CBID_cuDeviceComputeCapability,
                &params, [&] {
                    // Both halves are required, so neither is written when one pointer is null. A
                    // device of compute capability 8.6 yields major 8 and minor 6.
                    if (major == nullptr || minor == nullptr) return CUDA_ERROR_INVALID_VALUE;
                    const cudaDeviceProp* p = runtime().properties(dev);
                    if (p == nullptr) return CUDA_ERROR_INVALID_DEVICE;
                    *major = p->major;
                    *minor = p->minor;
                    return CUDA_SUCCESS;
                });
}

VEXOL_DRIVER_EXPORT CUresult cuDeviceGetPCIBusId(char* pciBusId, int len, CUdevice dev) {
    cuDeviceGetPCIBusId_params params{pciBusId, len, dev};
    return call("cuDeviceGetPCIBusId", CUPTI_DRIVER_TRACE_CBID_cuDeviceGetPCIBusId, &params, [&] {
        // A length of zero or less must be refused before the cast to size_t below, which would
        // turn -1 into a huge buffer size.
        if (pciBusId == nullptr || len <= 0) return CUDA_ERROR_INVALID_VALUE;
        const cudaDeviceProp* p = runtime().properties(dev);
        if (p == nullptr) return CUDA_ERROR_INVALID_DEVICE;
        // Domain 0, bus 59 and device 0 print as 00000000:3B:00.0, in upper-case hexadecimal with
        // a fixed function number of 0. That is 16 characters, so the buffer needs 17 bytes with
        // the terminator; snprintf cuts the text to fit a shorter one and still terminates it.
        std::snprintf(pciBusId, size_t(len), "%08X:%02X:%02X.0", p->pciDomainID, p->pciBusID,
                      p->pciDeviceID);
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuDeviceCanAccessPeer(int* canAccessPeer, CUdevice dev, CUdevice peerDev) {
    cuDeviceCanAccessPeer_params params{canAccessPeer, dev, peerDev};
    return call("cuDeviceCanAccessPeer", CUPTI_DRIVER_TRACE_CBID_cuDeviceCanAccessPeer, &params, [&] {
        if (canAccessPeer == nullptr) return CUDA_ERROR_INVALID_VALUE;
        // Both ordinals must exist. After that any two different devices count as peers, in either
        // direction: 0 and 1 give 1, while 0 and 0 give 0.
        if (!runtime().properties(dev) || !runtime().properties(peerDev)) return CUDA_ERROR_INVALID_DEVICE;
        *canAccessPeer = dev != peerDev ? 1 : 0;
        return CUDA_SUCCESS;
    });
}
