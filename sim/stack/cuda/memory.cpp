// Memory through the driver: allocations (the runtime's kinds in the one
// memory table, so either library frees what the other allocated), copies
// and memsets that move the bytes and are reported as the driver calls they
// are, and pointer attributes.

#include <cstdlib>
#include <cstring>

#include "sim/stack/cuda/driver_api.h"
#include "sim/stack/cudart/graphs.h"
#include "sim/stack/cudart/memory.h"
#include "sim/stack/device_bytes.h"

using namespace vexol::sim;
using namespace vexol::sim::driver;

namespace {

// Backs the driver's memory calls with memory of this process. Allocations go through allocate,
// which enters the block in the device's allocation table; frees go through release, which looks
// it up there, and the address and attribute queries read the same table. Copies and memsets go
// through copy and set, which change the bytes at once and then report the operation to the
// device. When the stream is being captured into a graph, an operation the graph can hold is
// recorded instead, and any other invalidates the capture and fails.
constexpr size_t kAlignment = 256;  // cuMemAlloc's guaranteed alignment

// A simulated device address is an address in this process, so the conversion keeps the number and
// the result can be read and written directly.
void* asPointer(CUdeviceptr p) { return reinterpret_cast<void*>(static_cast<uintptr_t>(p)); }

CUresult allocate(void** ptr, size_t bytes, CUpti_ActivityMemoryKind kind) {
    if (ptr == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // The driver refuses empty allocations (the runtime returns null).
    if (bytes == 0) return CUDA_ERROR_INVALID_VALUE;
    if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
    // Whole units of 256: 300 bytes become 512. std::aligned_alloc needs a size that is a multiple
    // of the alignment.
    const size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    // A request close to the largest size_t wraps in the line above and comes out small. Without
    // this test a tiny block would be handed out and recorded as a huge one.
    if (rounded < bytes) return CUDA_ERROR_OUT_OF_MEMORY;
    // As the runtime allocates (either frees what the other allocated).
    const bool host = kind == CUPTI_ACTIVITY_MEMORY_KIND_PINNED;
    // Pinned memory comes from the C library and the rest, managed memory included, from
    // mapDeviceBytes. release has to pair each with its own way of freeing.
    void* p = host ? std::aligned_alloc(kAlignment, rounded) : mapDeviceBytes(rounded);
    if (p == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
    // std::aligned_alloc leaves the contents undefined; after this, pinned memory starts as zeros
    // on every run.
    if (host) std::memset(p, 0, rounded);
    // The table gets the size asked for, not the rounded one, so a request of 300 shows as 300 in
    // the size queries. The owner is the calling thread's device.
    device().addAllocation({p, bytes, kind, device().threadDevice()});
    *ptr = p;
    return CUDA_SUCCESS;
}

// host says which family of free is calling: true for pinned memory, false for device and managed
// memory. Nothing is removed or freed until every check has passed.
CUresult release(void* ptr, bool host) {
    auto a = device().findAllocation(ptr);
    // The lookup also matches an address inside a block, so the comparison with base is what
    // refuses a free of base + 16.
    if (!a || a->base != ptr) return CUDA_ERROR_INVALID_VALUE;
    const bool pinned = a->kind == CUPTI_ACTIVITY_MEMORY_KIND_PINNED;
    // A pinned block given to cuMemFree_v2, or a device block given to cuMemFreeHost, stops here.
    if (pinned != host) return CUDA_ERROR_INVALID_VALUE;
    // Device memory not allocated so (a module's variable, a virtual-memory
    // range) is not the program's to free.
    if (!pinned && !isDeviceBytes(ptr)) return CUDA_ERROR_INVALID_VALUE;
    // The entry leaves the table before the memory is given back. In the other order another
    // thread could be handed the same address and enter it while the old entry is still there, and
    // the removal could then hit the new block.
    device().removeAllocation(ptr);
    if (pinned) {
        std::free(ptr);
    } else {
        unmapDeviceBytes(ptr);
    }
    return CUDA_SUCCESS;
}

// One copy as the driver call `name` makes it.
CUresult copy(const char* name, CUpti_CallbackId cbid, const void* params, void* dst, const void* src,
              size_t bytes, cudaMemcpyKind kind, bool async, CUstream stream) {
    return guarded([&]() -> CUresult {
        if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
        // Null pointers are accepted when there are no bytes to copy.
        if (bytes > 0 && (dst == nullptr || src == nullptr)) return CUDA_ERROR_INVALID_VALUE;
        // bytes is given as the extent of both sides, and the runtime's error code is turned into
        // the driver's.
        if (auto st = runtime().checkCopy(dst, bytes, src, bytes, kind); st != cudaSuccess) return toDriver(st);
        const cudaStream_t s = runtimeStream(stream);
        if (cudaGraph_t graph = device().capturingGraph(s)) {
            if (!async) {
                // A synchronous copy has to be finished when the call returns, which a graph
                // launched later cannot offer. The capture is given up and the call refused.
                device().invalidateCapture(s);
                return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
            }
            // Recording moves no bytes now. driverCall carries the name, callback id and params
            // that the immediate path below passes in SimMemcpy.
            return device().driverCall(name, cbid, params, [&] {
                return toDriver(runtime().captureCopy(graph, dst, src, bytes, kind));
            });
        }
        // memmove allows the two ranges to overlap. The bytes move before the operation is
        // reported, for the async forms too, and the size test keeps the null pointers of an empty
        // copy out of memmove.
        if (bytes > 0) std::memmove(dst, src, bytes);
        SimMemcpy c;
        c.bytes = bytes;
        c.kind = kind;
        c.async = async;
        c.stream = s;
        c.dst = dst;
        c.src = src;
        c.function = name;
        c.cbid = cbid;
        c.params = params;
        c.driverApi = true;
        // Both ends are classified by their addresses, which also describes a copy whose kind is
        // cudaMemcpyDefault.
        c.srcKind = runtime().memoryKindOf(src);
        c.dstKind = runtime().memoryKindOf(dst);
        return toDriver(device().memcpy(c));
    });
}

// A memset of `count` elements of `size` bytes, as the driver call `name`.
CUresult set(const char* name, CUpti_CallbackId cbid, const void* params, CUdeviceptr dst,
             unsigned value, size_t count, size_t size, bool async, CUstream stream) {
    return guarded([&]() -> CUresult {
        if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
        void* ptr = asPointer(dst);
        const size_t bytes = count * size;
        // The loop below writes straight through ptr, so the whole range has to be device memory
        // first. An empty memset skips this test.
        if (bytes > 0 && !runtime().isDeviceRange(ptr, bytes)) return CUDA_ERROR_INVALID_VALUE;
        // Wide elements must start on a multiple of their size: with size 4, address 4098 is
        // refused because 4098 % 4 is 2.
        if (size > 1 && (dst % size) != 0) return CUDA_ERROR_INVALID_VALUE;
        const cudaStream_t s = runtimeStream(stream);
        if (cudaGraph_t graph = device().capturingGraph(s)) {
            // captureMemset takes one value and a byte count but no element size, so just the
            // async one-byte form is recorded. The others invalidate the capture.
            if (!async || size != 1) {
                device().invalidateCapture(s);
                return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
            }
            return device().driverCall(name, cbid, params, [&] {
                return toDriver(runtime().captureMemset(graph, ptr, int(value), bytes));
            });
        }
        auto* bytesOut = static_cast<unsigned char*>(ptr);
        // Copies the first size bytes of value, which on a little-endian host are the low ones:
        // 0x1234 with size 2 writes 34 and then 12 into each element.
        for (size_t i = 0; i < count; ++i) std::memcpy(bytesOut + i * size, &value, size);
        SimMemset m;
        m.bytes = bytes;
        m.value = int(value);
        m.async = async;
        m.stream = s;
        m.ptr = ptr;
        // An empty memset has skipped the range check, so its pointer may belong to no allocation;
        // the kind is then given as device without a lookup.
        m.memoryKind = bytes > 0 ? runtime().memoryKindOf(ptr) : CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
        m.function = name;
        m.cbid = cbid;
        m.params = params;
        return toDriver(device().memset(m));
    });
}

}  // namespace

// ---- allocations -----------------------------------------------------------

VEXOL_DRIVER_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize) {
    cuMemAlloc_v2_params params{dptr, bytesize};
    return call("cuMemAlloc_v2", CUPTI_DRIVER_TRACE_CBID_cuMemAlloc_v2, &params, [&] {
        // The cast lets allocate write the address straight into the CUdeviceptr, which relies on
        // both being equally wide. A null dptr stays null and is refused there.
        return allocate(reinterpret_cast<void**>(dptr), bytesize, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
    });
}

VEXOL_DRIVER_EXPORT CUresult cuMemAllocManaged(CUdeviceptr* dptr, size_t bytesize, unsigned int flags) {
    cuMemAllocManaged_params params{dptr, bytesize, flags};
    return call("cuMemAllocManaged", CUPTI_DRIVER_TRACE_CBID_cuMemAllocManaged, &params, [&] {
        // Exactly one of the two flags is required: 0, or both together, is refused.
        if (flags != CU_MEM_ATTACH_GLOBAL && flags != CU_MEM_ATTACH_HOST) return CUDA_ERROR_INVALID_VALUE;
        return allocate(reinterpret_cast<void**>(dptr), bytesize, CUPTI_ACTIVITY_MEMORY_KIND_MANAGED);
    });
}

VEXOL_DRIVER_EXPORT CUresult cuMemAllocPitch_v2(CUdeviceptr* dptr, size_t* pPitch, size_t widthInBytes,
                                                size_t height, unsigned int elementSizeBytes) {
    cuMemAllocPitch_v2_params params{dptr, pPitch, widthInBytes, height, elementSizeBytes};
    return call("cuMemAllocPitch_v2", CUPTI_DRIVER_TRACE_CBID_cuMemAllocPitch_v2, &params, [&] {
        if (pPitch == nullptr || (elementSizeBytes != 4 && elementSizeBytes != 8 && elementSizeBytes != 16))
            return CUDA_ERROR_INVALID_VALUE;
        // Each row is widened to a multiple of 512 bytes: 1000 becomes 1024 and 512 stays 512. A
        // width of 0 gives a pitch of 0, and allocate then refuses the empty request.
        const size_t pitch = (widthInBytes + 511) / 512 * 512;
        *pPitch = pitch;
        return allocate(reinterpret_cast<void**>(dptr), pitch * height, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
    });
}

VEXOL_DRIVER_EXPORT CUresult cuMemFree_v2(CUdeviceptr dptr) {
    cuMemFree_v2_params params{dptr};
    return call("cuMemFree_v2", CUPTI_DRIVER_TRACE_CBID_cuMemFree_v2, &params, [&] {
        // Freeing a null pointer succeeds without a lookup in the table.
        if (dptr == 0) return CUDA_SUCCESS;
        return release(asPointer(dptr), false);
    });
}

VEXOL_DRIVER_EXPORT CUresult cuMemAllocHost_v2(void** pp, size_t bytesize) {
    cuMemAllocHost_v2_params params{pp, bytesize};
    return call("cuMemAllocHost_v2", CUPTI_DRIVER_TRACE_CBID_cuMemAllocHost_v2, &params,
                [&] { return allocate(pp, bytesize, CUPTI_ACTIVITY_MEMORY_KIND_PINNED); });
}

VEXOL_DRIVER_EXPORT CUresult cuMemHostAlloc(void** pp, size_t bytesize, unsigned int flags) {
    cuMemHostAlloc_params params{pp, bytesize, flags};
    return call("cuMemHostAlloc", CUPTI_DRIVER_TRACE_CBID_cuMemHostAlloc, &params, [&] {
        // Flags outside this mask are refused. The known ones do not change how the memory is
        // made: each combination gets the same zeroed block as cuMemAllocHost_v2.
        constexpr unsigned kKnown = CU_MEMHOSTALLOC_PORTABLE | CU_MEMHOSTALLOC_DEVICEMAP |
                                    CU_MEMHOSTALLOC_WRITECOMBINED;
        if (flags & ~kKnown) return CUDA_ERROR_INVALID_VALUE;
        return allocate(pp, bytesize, CUPTI_ACTIVITY_MEMORY_KIND_PINNED);
    });
}

VEXOL_DRIVER_EXPORT CUresult cuMemFreeHost(void* p) {
    cuMemFreeHost_params params{p};
    return call("cuMemFreeHost", CUPTI_DRIVER_TRACE_CBID_cuMemFreeHost, &params, [&] {
        if (p == nullptr) return CUDA_SUCCESS;
        return release(p, true);
    });
}

VEXOL_DRIVER_EXPORT CUresult cuMemHostGetDevicePointer_v2(CUdeviceptr* pdptr, void* p, unsigned int flags) {
    cuMemHostGetDevicePointer_v2_params params{pdptr, p, flags};
    return call("cuMemHostGetDevicePointer_v2", CUPTI_DRIVER_TRACE_CBID_cuMemHostGetDevicePointer_v2,
                &params, [&] {
                    if (pdptr == nullptr || flags != 0) return CUDA_ERROR_INVALID_VALUE;
                    auto a = device().findAllocation(p);
                    // An address inside a pinned block will do as well as its start, and the
                    // offset is kept because p itself is returned.
                    if (!a || a->kind != CUPTI_ACTIVITY_MEMORY_KIND_PINNED) return CUDA_ERROR_INVALID_VALUE;
                    *pdptr = CUdeviceptr(reinterpret_cast<uintptr_t>(p));  // one address space
                    return CUDA_SUCCESS;
                });
}

VEXOL_DRIVER_EXPORT CUresult cuMemGetInfo_v2(size_t* free, size_t* total) {
    cuMemGetInfo_v2_params params{free, total};
    return call("cuMemGetInfo_v2", CUPTI_DRIVER_TRACE_CBID_cuMemGetInfo_v2, &params, [&] {
        if (free == nullptr || total == nullptr) return CUDA_ERROR_INVALID_VALUE;
        CUdevice dev = 0;
        if (CUresult r = currentDevice(&dev); r != CUDA_SUCCESS) return r;
        const cudaDeviceProp* p = runtime().properties(dev);
        if (p == nullptr) return CUDA_ERROR_INVALID_DEVICE;
        // The comparison further down keeps the free amount from wrapping. size_t is unsigned, so
        // 1000 bytes in total with 1200 used must give 0 and not a huge number.
        const size_t used = device().allocatedBytes(dev);
        *total = p->totalGlobalMem;
        *free = used < *total ? *total - used : 0;
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuMemGetAddressRange_v2(CUdeviceptr* pbase, size_t* psize, CUdeviceptr dptr) {
    cuMemGetAddressRange_v2_params params{pbase, psize, dptr};
    return call("cuMemGetAddressRange_v2", CUPTI_DRIVER_TRACE_CBID_cuMemGetAddressRange_v2, &params, [&] {
        auto a = device().findAllocation(asPointer(dptr));
        // Pinned host memory counts as not found here, although it is in the table.
        if (!a || a->kind == CUPTI_ACTIVITY_MEMORY_KIND_PINNED) return CUDA_ERROR_NOT_FOUND;
        // Either output may be null when the caller wants just the other. The size is the one
        // asked for at allocation, not the rounded one.
        if (pbase) *pbase = CUdeviceptr(reinterpret_cast<uintptr_t>(a->base));
        if (psize) *psize = a->bytes;
        return CUDA_SUCCESS;
    });
}

namespace {

// One attribute of the allocation holding `ptr`.
CUresult pointerAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr) {
    // The attribute decides the type data is written through, so the caller's variable must be of
    // that type; nothing here can check its width.
    if (data == nullptr) return CUDA_ERROR_INVALID_VALUE;
    auto a = device().findAllocation(asPointer(ptr));
    if (!a) return CUDA_ERROR_INVALID_VALUE;  // memory CUDA does not know
    const bool host = a->kind == CUPTI_ACTIVITY_MEMORY_KIND_PINNED;
    const bool managed = a->kind == CUPTI_ACTIVITY_MEMORY_KIND_MANAGED;
    const auto base = CUdeviceptr(reinterpret_cast<uintptr_t>(a->base));
    switch (attribute) {
        // The context comes from the device recorded with the allocation, which need not be the
        // caller's current one.
        case CU_POINTER_ATTRIBUTE_CONTEXT:
            *static_cast<CUcontext*>(data) = device().primaryContext(a->device);
            return CUDA_SUCCESS;
        // Managed memory counts as device memory here; the IS_MANAGED attribute tells it apart.
        case CU_POINTER_ATTRIBUTE_MEMORY_TYPE:
            *static_cast<unsigned*>(data) = host ? CU_MEMORYTYPE_HOST : CU_MEMORYTYPE_DEVICE;
            return CUDA_SUCCESS;
        // Returns the address as asked, offset included, while RANGE_START_ADDR returns the start
        // of the block.
        case CU_POINTER_ATTRIBUTE_DEVICE_POINTER: *static_cast<CUdeviceptr*>(data) = ptr; return CUDA_SUCCESS;
        case CU_POINTER_ATTRIBUTE_HOST_POINTER:
            // Pinned and managed memory have the same address on the host; plain device memory has
            // no host pointer to give and is refused.
            if (!host && !managed) return CUDA_ERROR_INVALID_VALUE;
            *static_cast<void**>(data) = asPointer(ptr);
            return CUDA_SUCCESS;
        case CU_POINTER_ATTRIBUTE_IS_MANAGED: *static_cast<int*>(data) = managed; return CUDA_SUCCESS;
        case CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL: *static_cast<int*>(data) = a->device; return CUDA_SUCCESS;
        case CU_POINTER_ATTRIBUTE_RANGE_START_ADDR: *static_cast<CUdeviceptr*>(data) = base; return CUDA_SUCCESS;
        case CU_POINTER_ATTRIBUTE_RANGE_SIZE: *static_cast<size_t*>(data) = a->bytes; return CUDA_SUCCESS;
        // The start address serves as the id, so pointers into one block share a number and two
        // live blocks differ.
        case CU_POINTER_ATTRIBUTE_BUFFER_ID:
            *static_cast<unsigned long long*>(data) = static_cast<unsigned long long>(base);
            return CUDA_SUCCESS;
        case CU_POINTER_ATTRIBUTE_SYNC_MEMOPS:
        case CU_POINTER_ATTRIBUTE_IS_LEGACY_CUDA_IPC_CAPABLE:
        case CU_POINTER_ATTRIBUTE_IS_GPU_DIRECT_RDMA_CAPABLE:
        case CU_POINTER_ATTRIBUTE_ACCESS_FLAGS:
        case CU_POINTER_ATTRIBUTE_ALLOWED_HANDLE_TYPES:
            *static_cast<int*>(data) = 0;
            return CUDA_SUCCESS;
        case CU_POINTER_ATTRIBUTE_MAPPED: *static_cast<int*>(data) = 1; return CUDA_SUCCESS;
        case CU_POINTER_ATTRIBUTE_MEMPOOL_HANDLE: *static_cast<CUmemoryPool*>(data) = nullptr; return CUDA_SUCCESS;
        default: return CUDA_ERROR_NOT_SUPPORTED;
    }
}

}  // namespace

VEXOL_DRIVER_EXPORT CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr) {
    cuPointerGetAttribute_params params{data, attribute, ptr};
    return call("cuPointerGetAttribute", CUPTI_DRIVER_TRACE_CBID_cuPointerGetAttribute, &params,
                [&] { return pointerAttribute(data, attribute, ptr); });
}

VEXOL_DRIVER_EXPORT CUresult cuPointerGetAttributes(unsigned int numAttributes, CUpointer_attribute* attributes,
                                                    void** data, CUdeviceptr ptr) {
    cuPointerGetAttributes_params params{numAttributes, attributes, data, ptr};
    return call("cuPointerGetAttributes", CUPTI_DRIVER_TRACE_CBID_cuPointerGetAttributes, &params, [&] {
        if (numAttributes > 0 && (attributes == nullptr || data == nullptr)) return CUDA_ERROR_INVALID_VALUE;
        // Memory CUDA does not know is host memory: every attribute is
        // zeroed (the memory type 0) rather than refused.
        const bool known = device().findAllocation(asPointer(ptr)).has_value();
        for (unsigned i = 0; i < numAttributes; ++i) {
            // A null slot is skipped and the remaining attributes are still answered.
            if (data[i] == nullptr) continue;
            // pointerAttribute refuses unknown memory, so these slots are filled here without
            // calling it.
            if (!known) {
                std::memset(data[i], 0, attributes[i] == CU_POINTER_ATTRIBUTE_CONTEXT ? sizeof(CUcontext)
                                        : attributes[i] == CU_POINTER_ATTRIBUTE_RANGE_SIZE ? sizeof(size_t)
                                        : attributes[i] == CU_POINTER_ATTRIBUTE_DEVICE_POINTER ||
                                                  attributes[i] == CU_POINTER_ATTRIBUTE_RANGE_START_ADDR
                                            ? sizeof(CUdeviceptr)
                                            : sizeof(int));
                continue;
            }
            // The first attribute that fails ends the loop; slots already filled keep their
            // values.
            if (CUresult r = pointerAttribute(data[i], attributes[i], ptr); r != CUDA_SUCCESS) return r;
        }
        return CUDA_SUCCESS;
    });
}

// ---- copies ----------------------------------------------------------------

#define VEXOL_COPY(fn, cbidName, kind, async, stream, ...)                                              \
    {                                                                                                    \
        fn##_params params{__VA_ARGS__};                                                                 \
        return copy(#fn, CUPTI_DRIVER_TRACE_CBID_##cbidName, &params, dstP, srcP, ByteCount, kind, async, \
                    stream);                                                                             \
    }

// VEXOL_COPY uses dstP, srcP and ByteCount by name, so each function using it has to provide them.
// The arguments after the stream fill the params struct in field order, with dst and src as the
// caller gave them. The macro expands to a block that returns, so nothing may follow it.
VEXOL_DRIVER_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr dst, const void* src, size_t ByteCount) {
    void* dstP = asPointer(dst);
    const void* srcP = src;
    VEXOL_COPY(cuMemcpyHtoD_v2, cuMemcpyHtoD_v2, cudaMemcpyHostToDevice, false, nullptr, dst, src, ByteCount)
}
VEXOL_DRIVER_EXPORT CUresult cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, size_t ByteCount) {
    void* dstP = dst;
    const void* srcP = asPointer(src);
    VEXOL_COPY(cuMemcpyDtoH_v2, cuMemcpyDtoH_v2, cudaMemcpyDeviceToHost, false, nullptr, dst, src, ByteCount)
}
VEXOL_DRIVER_EXPORT CUresult cuMemcpyDtoD_v2(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount) {
    void* dstP = asPointer(dst);
    const void* srcP = asPointer(src);
    VEXOL_COPY(cuMemcpyDtoD_v2, cuMemcpyDtoD_v2, cudaMemcpyDeviceToDevice, false, nullptr, dst, src, ByteCount)
}
// The caller states no direction, so the kind is cudaMemcpyDefault and both addresses are
// converted as if they were device ones.
VEXOL_DRIVER_EXPORT CUresult cuMemcpy(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount) {
    void* dstP = asPointer(dst);
    const void* srcP = asPointer(src);
    VEXOL_COPY(cuMemcpy, cuMemcpy, cudaMemcpyDefault, false, nullptr, dst, src, ByteCount)
}
// With async true, a copy on a capturing stream is recorded in the graph instead of invalidating
// the capture. The params struct gains the stream as its last field.
VEXOL_DRIVER_EXPORT CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void* src, size_t ByteCount,
                                                  CUstream hStream) {
    void* dstP = asPointer(dst);
    const void* srcP = src;
    VEXOL_COPY(cuMemcpyHtoDAsync_v2, cuMemcpyHtoDAsync_v2, cudaMemcpyHostToDevice, true, hStream, dst, src,
               ByteCount, hStream)
}
VEXOL_DRIVER_EXPORT CUresult cuMemcpyDtoHAsync_v2(void* dst, CUdeviceptr src, size_t ByteCount,
                                                  CUstream hStream) {
    void* dstP = dst;
    const void* srcP = asPointer(src);
    VEXOL_COPY(cuMemcpyDtoHAsync_v2, cuMemcpyDtoHAsync_v2, cudaMemcpyDeviceToHost, true, hStream, dst, src,
               ByteCount, hStream)
}
VEXOL_DRIVER_EXPORT CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount,
                                                  CUstream hStream) {
    void* dstP = asPointer(dst);
    const void* srcP = asPointer(src);
    VEXOL_COPY(cuMemcpyDtoDAsync_v2, cuMemcpyDtoDAsync_v2, cudaMemcpyDeviceToDevice, true, hStream, dst, src,
               ByteCount, hStream)
}
VEXOL_DRIVER_EXPORT CUresult cuMemcpyAsync(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount,
                                           CUstream hStream) {
    void* dstP = asPointer(dst);
    const void* srcP = asPointer(src);
    VEXOL_COPY(cuMemcpyAsync, cuMemcpyAsync, cudaMemcpyDefault, true, hStream, dst, src, ByteCount, hStream)
}
#undef VEXOL_COPY

// ---- memsets ---------------------------------------------------------------

#define VEXOL_MEMSET(fn, type, size, async, stream, ...)                                          \
    {                                                                                              \
        fn##_params params{__VA_ARGS__};                                                           \
        return set(#fn, CUPTI_DRIVER_TRACE_CBID_##fn, &params, dstDevice, unsigned(value), N, size, \
                   async, stream);                                                                 \
    }

// VEXOL_MEMSET picks up dstDevice, value and N by name. N counts elements, not bytes, and value is
// widened to unsigned before set copies its first bytes.
VEXOL_DRIVER_EXPORT CUresult cuMemsetD8_v2(CUdeviceptr dstDevice, unsigned char value, size_t N) {
    VEXOL_MEMSET(cuMemsetD8_v2, unsigned char, 1, false, nullptr, dstDevice, value, N)
}
// Elements of 2 bytes: N = 8 fills 16 bytes, and dstDevice must be even.
VEXOL_DRIVER_EXPORT CUresult cuMemsetD16_v2(CUdeviceptr dstDevice, unsigned short value, size_t N) {
    VEXOL_MEMSET(cuMemsetD16_v2, unsigned short, 2, false, nullptr, dstDevice, value, N)
}
VEXOL_DRIVER_EXPORT CUresult cuMemsetD32_v2(CUdeviceptr dstDevice, unsigned int value, size_t N) {
    VEXOL_MEMSET(cuMemsetD32_v2, unsigned int, 4, false, nullptr, dstDevice, value, N)
}
// The one memset here that can be captured: async and with one-byte elements.
VEXOL_DRIVER_EXPORT CUresult cuMemsetD8Async(CUdeviceptr dstDevice, unsigned char value, size_t N,
                                             CUstream hStream) {
    VEXOL_MEMSET(cuMemsetD8Async, unsigned char, 1, true, hStream, dstDevice, value, N, hStream)
}
VEXOL_DRIVER_EXPORT CUresult cuMemsetD16Async(CUdeviceptr dstDevice, unsigned short value, size_t N,
                                              CUstream hStream) {
    VEXOL_MEMSET(cuMemsetD16Async, unsigned short, 2, true, hStream, dstDevice, value, N, hStream)
}
// Async, but with four-byte elements, so on a capturing stream set invalidates the capture and
// refuses the call.
VEXOL_DRIVER_EXPORT CUresult cuMemsetD32Async(CUdeviceptr dstDevice, unsigned int value, size_t N,
                                              CUstream hStream) {
    VEXOL_MEMSET(cuMemsetD32Async, unsigned int, 4, true, hStream, dstDevice, value, N, hStream)
}
#undef VEXOL_MEMSET

// ---- stream-ordered allocation: each device's default pool ------------------
// Allocations are made and freed when the call is made: kernels never run
// and copies move their bytes at the call, so nothing on the stream can
// touch the memory later. Under capture (where the work is deferred to the
// graph's launches) these calls are refused, never carried out early.

namespace {

// A device's default pool, as a handle: one byte of this array per device.
char g_pools[64];

// The address of the byte is the handle; the byte itself is neither read nor written. dev must be
// below 64, which defaultPool checks before it calls this.
CUmemoryPool poolOf(CUdevice dev) { return reinterpret_cast<CUmemoryPool>(&g_pools[dev]); }
// A handle is valid when it points at the byte of an existing device: with 2 devices, g_pools and
// g_pools + 1 pass and g_pools + 2 does not. The last bound matters when there are more than 64
// devices.
bool isPool(CUmemoryPool pool) {
    auto* p = reinterpret_cast<char*>(pool);
    return p >= g_pools && p < g_pools + runtime().deviceCount() && p < g_pools + sizeof g_pools;
}

CUresult defaultPool(CUmemoryPool* pool, CUdevice dev) {
    if (pool == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (!runtime().properties(dev) || dev >= int(sizeof g_pools)) return CUDA_ERROR_INVALID_DEVICE;
    *pool = poolOf(dev);
    return CUDA_SUCCESS;
}

// Returns CUDA_SUCCESS when the stream is not being captured, and callers go on in that case
// alone. Otherwise it invalidates the capture as well as returning the error.
CUresult refuseUnderCapture(CUstream stream) {
    if (device().capturingGraph(runtimeStream(stream)) == nullptr) return CUDA_SUCCESS;
    device().invalidateCapture(runtimeStream(stream));
    return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
}

}  // namespace

// The device's current pool is its default one: no other pool is made.
VEXOL_DRIVER_EXPORT CUresult cuDeviceGetMemPool(CUmemoryPool* pool, CUdevice dev) {
    cuDeviceGetMemPool_params params{pool, dev};
    return call("cuDeviceGetMemPool", CUPTI_DRIVER_TRACE_CBID_cuDeviceGetMemPool, &params,
                [&] { return defaultPool(pool, dev); });
}

VEXOL_DRIVER_EXPORT CUresult cuDeviceGetDefaultMemPool(CUmemoryPool* pool, CUdevice dev) {
    cuDeviceGetDefaultMemPool_params params{pool, dev};
    return call("cuDeviceGetDefaultMemPool", CUPTI_DRIVER_TRACE_CBID_cuDeviceGetDefaultMemPool, &params,
                [&] { return defaultPool(pool, dev); });
}

VEXOL_DRIVER_EXPORT CUresult cuMemPoolGetAttribute(CUmemoryPool pool, CUmemPool_attribute attr, void* value) {
    cuMemPoolGetAttribute_params params{pool, attr, value};
    return call("cuMemPoolGetAttribute", CUPTI_DRIVER_TRACE_CBID_cuMemPoolGetAttribute, &params, [&] {
        if (!isPool(pool) || value == nullptr) return CUDA_ERROR_INVALID_VALUE;
        // The width of the write depends on the attribute: an int for the three reuse flags, 64
        // bits for the rest.
        switch (attr) {
            case CU_MEMPOOL_ATTR_REUSE_FOLLOW_EVENT_DEPENDENCIES:
            case CU_MEMPOOL_ATTR_REUSE_ALLOW_OPPORTUNISTIC:
            case CU_MEMPOOL_ATTR_REUSE_ALLOW_INTERNAL_DEPENDENCIES: *static_cast<int*>(value) = 1; break;
            default: *static_cast<cuuint64_t*>(value) = 0; break;  // thresholds and byte counts
        }
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuMemPoolSetAttribute(CUmemoryPool pool, CUmemPool_attribute attr, void* value) {
    cuMemPoolSetAttribute_params params{pool, attr, value};
    return call("cuMemPoolSetAttribute", CUPTI_DRIVER_TRACE_CBID_cuMemPoolSetAttribute, &params, [&] {
        // Nothing is stored, so cuMemPoolGetAttribute goes on giving its fixed answers.
        return isPool(pool) && value != nullptr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
    });
}

// release gives memory back at the free itself, so a pool holds nothing to trim and minBytesToKeep
// has no effect.
VEXOL_DRIVER_EXPORT CUresult cuMemPoolTrimTo(CUmemoryPool pool, size_t minBytesToKeep) {
    cuMemPoolTrimTo_params params{pool, minBytesToKeep};
    return call("cuMemPoolTrimTo", CUPTI_DRIVER_TRACE_CBID_cuMemPoolTrimTo, &params,
                [&] { return isPool(pool) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE; });
}

VEXOL_DRIVER_EXPORT CUresult cuMemAllocFromPoolAsync(CUdeviceptr* dptr, size_t bytesize, CUmemoryPool pool,
                                                     CUstream hStream) {
    cuMemAllocFromPoolAsync_params params{dptr, bytesize, pool, hStream};
    return call("cuMemAllocFromPoolAsync", CUPTI_DRIVER_TRACE_CBID_cuMemAllocFromPoolAsync, &params, [&] {
        // The pool is checked first, so a wrong handle fails without invalidating a capture.
        if (!isPool(pool)) return CUDA_ERROR_INVALID_VALUE;
        if (CUresult r = refuseUnderCapture(hStream); r != CUDA_SUCCESS) return r;
        return allocate(reinterpret_cast<void**>(dptr), bytesize, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
    });
}

VEXOL_DRIVER_EXPORT CUresult cuMemAllocAsync(CUdeviceptr* dptr, size_t bytesize, CUstream hStream) {
    cuMemAllocAsync_params params{dptr, bytesize, hStream};
    return call("cuMemAllocAsync", CUPTI_DRIVER_TRACE_CBID_cuMemAllocAsync, &params, [&] {
        // Has to come before allocate. In the other order a refused call would leave a block in
        // the table while the caller is told that it failed.
        if (CUresult r = refuseUnderCapture(hStream); r != CUDA_SUCCESS) return r;
        return allocate(reinterpret_cast<void**>(dptr), bytesize, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
    });
}

VEXOL_DRIVER_EXPORT CUresult cuMemFreeAsync(CUdeviceptr dptr, CUstream hStream) {
    cuMemFreeAsync_params params{dptr, hStream};
    return call("cuMemFreeAsync", CUPTI_DRIVER_TRACE_CBID_cuMemFreeAsync, &params, [&] {
        if (CUresult r = refuseUnderCapture(hStream); r != CUDA_SUCCESS) return r;
        // There is no early return for 0 as in cuMemFree_v2; the address goes straight to release,
        // which wants the start of a device or managed block.
        return release(asPointer(dptr), false);
    });
}
