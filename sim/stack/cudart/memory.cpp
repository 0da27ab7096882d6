// Memory of the simulated runtime. Device, pinned and managed memory are all
// host memory, recorded in the device's memory table with their kind, so
// that copies and memsets really move bytes and report the memory kinds the
// program chose (host memory never allocated or registered here is
// pageable).

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sim/stack/cudart/graph_memory.h"
#include "sim/stack/cudart/graphs.h"
#include "sim/stack/cudart/memory.h"
#include "sim/stack/device_bytes.h"
#include "sim/stack/cudart/memory_pools.h"
#include "sim/stack/cudart/registry.h"
#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim;
using namespace vexol::sim::cudart;

namespace {

using Allocation = SimulatedDevice::Allocation;
constexpr size_t kAlignment = 256;  // cudaMalloc's guaranteed alignment

// Managed memory counts as device memory here, so it passes every check that asks for a
// device-side end; pinned memory does not.
bool isDeviceSide(CUpti_ActivityMemoryKind k) {
    return k == CUPTI_ACTIVITY_MEMORY_KIND_DEVICE || k == CUPTI_ACTIVITY_MEMORY_KIND_MANAGED;
}

// Shared by the device, managed and pinned allocators. The table records the size asked for, not
// the rounded one, so range checks stop at the program's own last byte. On failure *ptr is left as
// it was.
cudaError_t allocate(void** ptr, size_t size, CUpti_ActivityMemoryKind kind) {
    if (ptr == nullptr) return cudaErrorInvalidValue;
    // An empty request succeeds with a null pointer and leaves no record in the table; the free
    // calls accept that null in turn.
    if (size == 0) {
        *ptr = nullptr;
        return cudaSuccess;
    }
    // Rounds up to a multiple of 256: 1 becomes 256, 256 stays 256, 257 becomes 512.
    const size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
    // For sizes within 255 of the largest size_t the addition wraps and the result comes out
    // small; being less than size gives it away, and the request fails as out of memory.
    if (rounded < size) return cudaErrorMemoryAllocation;
    // Device and managed memory in pages of its own (device_bytes.h); pinned
    // host memory from the heap.
    const bool host = kind == CUPTI_ACTIVITY_MEMORY_KIND_PINNED;
    // aligned_alloc needs a size that is a multiple of the alignment, which the rounding provides.
    void* p = host ? std::aligned_alloc(kAlignment, rounded) : mapDeviceBytes(rounded);
    if (p == nullptr) return cudaErrorMemoryAllocation;
    // aligned_alloc leaves the bytes indeterminate, so the whole block is cleared, padding
    // included.
    if (host) std::memset(p, 0, rounded);
    // The owner is the device current at this moment; copy() later compares owners to tell a
    // peer-to-peer copy.
    device().addAllocation({p, size, kind, currentDevice()});
    *ptr = p;
    return cudaSuccess;
}

// Frees an allocation of one of `kinds`; registered host memory is not ours
// to free.
cudaError_t release(void* ptr, std::initializer_list<CUpti_ActivityMemoryKind> kinds) {
    // A graph's allocation keeps its bytes for the graph's next launch.
    if (isGraphAllocation(ptr)) return freeGraphAllocation(ptr);
    // The table also finds pointers into the middle of an allocation, so the base is compared as
    // well: only the address an allocator returned can be freed.
    auto a = device().findAllocation(ptr);
    if (!a || a->base != ptr || std::find(kinds.begin(), kinds.end(), a->kind) == kinds.end())
        return cudaErrorInvalidValue;
    // Device memory not allocated so (a module's variable, a virtual-memory
    // range) is not the program's to free.
    const bool pinned = a->kind == CUPTI_ACTIVITY_MEMORY_KIND_PINNED;
    // Pinned blocks come from the heap and would fail this page test, so it applies to the other
    // kinds only.
    if (!pinned && !isDeviceBytes(ptr)) return cudaErrorInvalidValue;
    // The record goes before the bytes. Once the memory is given back, another thread may receive
    // the same address and record it, and a late removal would then drop that thread's entry.
    device().removeAllocation(ptr);
    // Both are told of every block released here, whichever call allocated it, while its address
    // is still in use.
    poolFreed(ptr);
    ipcFreed(ptr);
    // Must mirror the choice in allocate(): heap blocks go to free, page-mapped ones to
    // unmapDeviceBytes.
    if (pinned) {
        std::free(ptr);
    } else {
        unmapDeviceBytes(ptr);
    }
    return cudaSuccess;
}

// Pinned host memory the program registered (cudaHostRegister) rather than
// allocated: the table marks it, the bytes stay the program's.
struct RegisteredRanges {
    // Guards ranges, which maps the start address of each registered range to its size in bytes.
    std::mutex mu;
    std::map<const void*, size_t> ranges;
};
// Created on first use and not destroyed, so a program that unregisters memory from a static
// destructor at exit still finds a valid table.
RegisteredRanges& registered() {
    static RegisteredRanges* const r = new RegisteredRanges;
    return *r;
}


// One-dimensional copies of every flavour end here. Asynchronous ones move their bytes before
// returning as well; async and stream only shape how the copy is reported and timed, except under
// capture, where the bytes wait for the graph.
cudaError_t copy(void* dst, const void* src, size_t count, cudaMemcpyKind kind, bool async,
                 cudaStream_t stream, const char* function = nullptr, CUpti_CallbackId cbid = 0,
                 const void* params = nullptr) {
    SimMemcpy c;
    c.bytes = count;
    c.kind = kind;
    c.async = async;
    c.stream = stream;
    c.dst = dst;
    c.src = src;
    c.function = function;
    c.cbid = cbid;
    c.params = params;
    // Kinds are looked up from the addresses, not taken from `kind`, so a copy declared as the
    // default direction still reports what memory it touched.
    c.srcKind = memoryKindOf(src);
    c.dstKind = memoryKindOf(dst);
    // Only these two directions can join two devices. With the source on device 0 and the
    // destination on device 1 the copy is marked peer-to-peer; with both on one device, or a host
    // end, copyKind keeps its initial value.
    if (kind == cudaMemcpyDefault || kind == cudaMemcpyDeviceToDevice) {
        // Between the memory of two devices: a peer-to-peer copy.
        auto from = device().findAllocation(src);
        auto to = device().findAllocation(dst);
        if (from && to && isDeviceSide(from->kind) && isDeviceSide(to->kind) && from->device != to->device)
            c.copyKind = CUPTI_ACTIVITY_MEMCPY_KIND_PTOP;
    }
    // The checks and the bytes go first; the device then reports and times
    // the copy (its callbacks bracket the whole call).
    if (count > 0 && (dst == nullptr || src == nullptr)) return cudaErrorInvalidValue;
    // The null test above is still needed, because checkCopy looks at no pointer for the default
    // or host-to-host directions.
    if (auto st = checkCopy(dst, count, src, count, kind); st != cudaSuccess) return st;
    if (cudaGraph_t graph = device().capturingGraph(stream)) {
        // Captured: the copy is a node, its bytes move when the graph runs;
        // the call still reports itself.
        if (!async) {
            // A synchronous copy must be finished when the call returns, which a graph node cannot
            // promise. The error also spoils the capture, so the program cannot end up with a
            // graph that lacks this copy.
            device().invalidateCapture(stream);
            return cudaErrorStreamCaptureUnsupported;
        }
        // Only asynchronous copies get this far, so the asynchronous parameter block and callback
        // id fit. The _ptsz entry point reports under this name too, with its stream already
        // resolved.
        cudaMemcpyAsync_v3020_params params{dst, src, count, kind, stream};
        return device().runtimeCall("cudaMemcpyAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyAsync_v3020,
                                    &params, [&] { return captureCopy(graph, dst, src, count, kind); });
    }
    // memmove because the two ranges may overlap, both being ordinary host memory. The count test
    // keeps null pointers of an empty copy away from it, as they are not valid arguments even for
    // zero bytes.
    if (count > 0) std::memmove(dst, src, count);
    return device().memcpy(c);
}

// Memsets follow the same order as copy(): check, capture, write, report. The target must be
// device or managed memory, and pinned memory is refused. An empty memset skips the check, so its
// pointer may be anything, null included.
cudaError_t set(void* ptr, int value, size_t count, bool async, cudaStream_t stream) {
    if (count > 0 && !isDeviceRange(ptr, count)) return cudaErrorInvalidValue;
    if (cudaGraph_t graph = device().capturingGraph(stream)) {
        // As for copies, a blocking memset has no place in a graph and invalidates the capture.
        if (!async) {
            device().invalidateCapture(stream);
            return cudaErrorStreamCaptureUnsupported;
        }
        cudaMemsetAsync_v3020_params params{ptr, value, count, stream};
        return device().runtimeCall("cudaMemsetAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemsetAsync_v3020,
                                    &params, [&] { return captureMemset(graph, ptr, value, count); });
    }
    // memset uses the low byte of value only: 0x1FF fills with 0xFF. The report below keeps the
    // full int.
    if (count > 0) std::memset(ptr, value, count);
    SimMemset s;
    s.bytes = count;
    s.value = value;
    s.async = async;
    s.stream = stream;
    s.ptr = ptr;
    // The pointer of an empty memset was not checked and may be in no allocation, where
    // memoryKindOf would answer pageable; device memory is reported instead.
    s.memoryKind = count > 0 ? memoryKindOf(ptr) : CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
    return device().memset(s);
}

// Copies height rows of width bytes, each side stepping by its own pitch. The gaps between rows
// are neither read nor written.
cudaError_t copy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                   size_t height, cudaMemcpyKind kind, bool async, cudaStream_t stream) {
    // A row wider than its pitch would run into the next row.
    if (width > dpitch || width > spitch) return cudaErrorInvalidPitchValue;
    // Must come before the spans, where height - 1 would wrap for a height of 0. An empty copy
    // returns here without being reported to the device.
    if (height == 0 || width == 0) return cudaSuccess;
    // Bytes from the first row's start to the last row's end; the last row needs no padding after
    // it. A pitch of 512, height 3 and width 100 give 512 * 2 + 100 = 1124, so a tightly sized
    // allocation still passes.
    const size_t dstSpan = dpitch * (height - 1) + width;
    const size_t srcSpan = spitch * (height - 1) + width;
    if (auto st = checkCopy(dst, dstSpan, src, srcSpan, kind); st != cudaSuccess) return st;
    if (device().capturingGraph(stream)) return cudaErrorNotSupported;  // 2D copies are not captured here
    for (size_t row = 0; row < height; ++row)
        std::memmove(static_cast<char*>(dst) + row * dpitch,
                     static_cast<const char*>(src) + row * spitch, width);
    SimMemcpy c;
    // Only the payload counts, not the padding: the 3 rows of 100 bytes above report 300.
    c.bytes = width * height;
    c.kind = kind;
    c.async = async;
    c.stream = stream;
    c.dst = dst;
    c.src = src;
    c.srcKind = memoryKindOf(src);
    c.dstKind = memoryKindOf(dst);
    // Both blocks are built at function scope because c.params keeps the address of one of them
    // until device().memcpy returns; a block declared inside a branch would be gone by then.
    cudaMemcpy2D_v3020_params sync{dst, dpitch, src, spitch, width, height, kind};
    cudaMemcpy2DAsync_v3020_params asyncParams{dst, dpitch, src, spitch, width, height, kind, stream};
    c.function = async ? "cudaMemcpy2DAsync" : "cudaMemcpy2D";
    c.cbid = async ? CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2DAsync_v3020
                   : CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2D_v3020;
    // The cast gives the conditional a common type, as the two blocks are unrelated structs.
    c.params = async ? static_cast<const void*>(&asyncParams) : &sync;
    return device().memcpy(c);
}

// A symbol's bytes [offset, offset+count), or null when out of range.
char* symbolBytes(const void* symbol, size_t count, size_t offset) {
    // The offset is tested first so that size - offset cannot wrap. For a variable of 16 bytes,
    // offset 12 leaves 4, so a count of 8 is refused; offset 16 with a count of 0 is still
    // accepted.
    Variable* v = Registry::instance().variable(symbol);
    if (v == nullptr || offset > v->size || count > v->size - offset) return nullptr;
    return v->storage.get() + offset;
}

// A copy to (toSymbol) or from a symbol, reported as the runtime call that
// made it: `other` is the host or device end of the copy.
cudaError_t symbolCopy(bool toSymbol, void* other, const void* symbol, size_t count, size_t offset,
                       cudaMemcpyKind kind, bool async, cudaStream_t stream, const char* function,
                       CUpti_CallbackId cbid, const void* params) {
    // The direction the call's name implies. It is accepted along with device-to-device and the
    // default; host-to-host and the opposite direction are refused.
    const cudaMemcpyKind toOther = toSymbol ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost;
    if (kind != toOther && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        return cudaErrorInvalidMemcpyDirection;
    char* bytes = symbolBytes(symbol, count, offset);
    // An unknown symbol and a range outside the variable give the same error, since symbolBytes
    // returns null for both.
    if (bytes == nullptr) return cudaErrorInvalidSymbol;
    // Only an explicit device-to-device copy demands that the other end be device or managed
    // memory; for the remaining directions it may be any memory.
    if (kind == cudaMemcpyDeviceToDevice && !isDeviceRange(other, count)) return cudaErrorInvalidValue;
    // When copying to the symbol, `other` is the program's source with its const cast away; it is
    // only read through src.
    void* dst = toSymbol ? static_cast<void*>(bytes) : other;
    const void* src = toSymbol ? static_cast<const void*>(other) : bytes;
    if (count > 0) std::memmove(dst, src, count);
    SimMemcpy c;
    c.bytes = count;
    // The default direction is reported as the one the call implies, even if the other end is
    // device memory; that end's real kind still shows in srcKind or dstKind.
    c.kind = kind == cudaMemcpyDefault ? toOther : kind;
    c.async = async;
    c.stream = stream;
    c.dst = dst;
    c.src = src;
    // The symbol's end is stated as device memory without asking the table; only the other end is
    // looked up.
    c.srcKind = toSymbol ? memoryKindOf(src) : CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
    c.dstKind = toSymbol ? CUPTI_ACTIVITY_MEMORY_KIND_DEVICE : memoryKindOf(dst);
    c.function = function;
    c.cbid = cbid;
    c.params = params;
    return device().memcpy(c);
}

}  // namespace

namespace vexol::sim::cudart {

// Works for addresses inside an allocation as well as at its start. An address missing from the
// table is plain host memory, so this has no failure result.
CUpti_ActivityMemoryKind memoryKindOf(const void* p) {
    auto a = device().findAllocation(p);
    return a ? a->kind : CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE;
}

// True when all the bytes lie in one device or managed allocation; a span running from one
// allocation into its neighbour fails even if the two are adjacent.
bool isDeviceRange(const void* p, size_t bytes) {
    auto a = device().findAllocation(p);
    // An empty span may start at the end of its allocation (a zero-byte copy
    // of an allocation's tail).
    if (!a && bytes == 0 && p != nullptr) {
        // The end address belongs to no allocation, so the byte before it is looked up. For 256
        // bytes at 0x1000, p = 0x1100 finds the block through 0x10ff, and since the block ends
        // exactly at p the empty span is accepted.
        a = device().findAllocation(static_cast<const char*>(p) - 1);
        if (a && static_cast<const char*>(a->base) + a->bytes != p) a.reset();
    }
    if (!a || !isDeviceSide(a->kind)) return false;
    const size_t offset = size_t(static_cast<const char*>(p) - static_cast<const char*>(a->base));
    // Compares with what is left instead of adding offset and bytes, which could wrap: offset 200
    // in a block of 256 leaves 56, so 57 bytes fail. The offset cannot exceed the size, as p lies
    // inside the block or at its end.
    return bytes <= a->bytes - offset;
}

// The pointers of a device-side end must lie in device or managed memory.
// (cudaMemcpyDefault takes the direction from the pointers: any memory.)
cudaError_t checkCopy(void* dst, size_t dstSpan, const void* src, size_t srcSpan,
                      cudaMemcpyKind kind) {
    // Relies on the directions being consecutive enum values from host-to-host up to the default,
    // and catches integers cast to the enum.
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
    const bool needDst = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool needSrc = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    // The spans may differ between the ends: copy2D passes one for each pitch, copy() passes the
    // same count twice.
    if (needDst && !isDeviceRange(dst, dstSpan)) return cudaErrorInvalidValue;
    if (needSrc && !isDeviceRange(src, srcSpan)) return cudaErrorInvalidValue;
    return cudaSuccess;
}

}  // namespace vexol::sim::cudart

extern "C" {

// The allocation runs inside runtimeCall, so the device can bracket it with the call's callbacks
// and the status it reports is the allocator's own.
cudaError_t cudaMalloc(void** devPtr, size_t size) {
    return api([&] {
        cudaMalloc_v3020_params params{devPtr, size};
        return device().runtimeCall("cudaMalloc", CUPTI_RUNTIME_TRACE_CBID_cudaMalloc_v3020, &params,
                                    [&] { return allocate(devPtr, size, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE); });
    });
}

cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height) {
    return api([&] {
        cudaMallocPitch_v3020_params params{devPtr, pitch, width, height};
        return device().runtimeCall(
            "cudaMallocPitch", CUPTI_RUNTIME_TRACE_CBID_cudaMallocPitch_v3020, &params, [&] {
                // Checked here because the pitch is written before allocate() tests devPtr.
                if (pitch == nullptr) return cudaErrorInvalidValue;
                *pitch = (width + 511) / 512 * 512;
                // The pitch is the width rounded up to 512: 1000 becomes 1024, and 4 rows then
                // take 4096 bytes. A zero width or height makes the product 0, which allocate()
                // answers with a null pointer and success.
                return allocate(devPtr, *pitch * height, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
            });
    });
}

cudaError_t cudaMallocManaged(void** devPtr, size_t size, unsigned int flags) {
    return api([&] {
        cudaMallocManaged_v6000_params params{devPtr, size, flags};
        return device().runtimeCall(
            "cudaMallocManaged", CUPTI_RUNTIME_TRACE_CBID_cudaMallocManaged_v6000, &params, [&] {
                // Attachment to a single stream is not a valid starting state; it can only be set
                // later, through cudaStreamAttachMemAsync.
                if (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost) return cudaErrorInvalidValue;
                // Stricter than cudaMalloc: without this test allocate() would return success and
                // a null pointer.
                if (size == 0) return cudaErrorInvalidValue;
                return allocate(devPtr, size, CUPTI_ACTIVITY_MEMORY_KIND_MANAGED);
            });
    });
}

// Stream-ordered allocation from `pool`; under capture an allocation node,
// owned by the graph.
static cudaError_t allocateFromPool(void** devPtr, size_t size, cudaMemPool_t pool, cudaStream_t stream) {
    // Under capture neither allocate() nor the pool is involved; the graph's own allocation
    // supplies the address in *devPtr.
    if (cudaGraph_t graph = device().capturingGraph(stream)) {
        // The node handle is needed only as an output argument; the program gets the address, not
        // the node.
        cudaGraphNode_t node = nullptr;
        return addGraphAllocNode(&node, graph, size, devPtr);
    }
    const cudaError_t st = allocate(devPtr, size, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
    // The pool is told only after success, when *devPtr has been written. An empty request also
    // succeeds, so it can see a null pointer with size 0.
    if (st == cudaSuccess) poolAllocated(pool, *devPtr, size);
    return st;
}

cudaError_t cudaMallocAsync(void** devPtr, size_t size, cudaStream_t hStream) {
    return api([&] {
        cudaMallocAsync_v11020_params params{devPtr, size, hStream};
        return device().runtimeCall("cudaMallocAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMallocAsync_v11020,
                                    &params, [&] {
                                        // The pool is looked up at call time, so changing the
                                        // device's current pool affects later allocations only.
                                        return allocateFromPool(devPtr, size, currentPool(currentDevice()),
                                                                hStream);
                                    });
    });
}

cudaError_t cudaMallocFromPoolAsync(void** ptr, size_t size, cudaMemPool_t memPool, cudaStream_t stream) {
    return api([&] {
        cudaMallocFromPoolAsync_v11020_params params{ptr, size, memPool, stream};
        return device().runtimeCall("cudaMallocFromPoolAsync",
                                    CUPTI_RUNTIME_TRACE_CBID_cudaMallocFromPoolAsync_v11020, &params, [&] {
                                        // Tested ahead of the capture branch, so an unknown handle
                                        // fails even where the graph would not use the pool.
                                        if (!isPool(memPool)) return cudaErrorInvalidValue;
                                        return allocateFromPool(ptr, size, memPool, stream);
                                    });
    });
}

cudaError_t cudaFree(void* devPtr) {
    return api([&] {
        // The device reports the call (and creates the context for
        // cudaFree(nullptr), the usual way of initialising CUDA).
        const cudaError_t st = device().free(devPtr);
        // A null pointer has nothing to release, and a failed report leaves the memory and its
        // record in place.
        if (st != cudaSuccess || devPtr == nullptr) return st;
        return release(devPtr, {CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, CUPTI_ACTIVITY_MEMORY_KIND_MANAGED});
    });
}

cudaError_t cudaFreeAsync(void* devPtr, cudaStream_t hStream) {
    return api([&] {
        cudaFreeAsync_v11020_params params{devPtr, hStream};
        return device().runtimeCall("cudaFreeAsync", CUPTI_RUNTIME_TRACE_CBID_cudaFreeAsync_v11020,
                                    &params, [&] {
                                        // Under capture: a free node, for a graph allocation only;
                                        // the bytes stay until the graph no longer needs them.
                                        if (cudaGraph_t graph = device().capturingGraph(hStream)) {
                                            cudaGraphNode_t node = nullptr;
                                            return addGraphFreeNode(&node, graph, devPtr);
                                        }
                                        // Outside a capture, freeing null is a successful no-op,
                                        // which matches the null that an empty allocation returns.
                                        if (devPtr == nullptr) return cudaSuccess;
                                        // Accepts device memory only, where cudaFree takes managed
                                        // memory too. The bytes go at once, without waiting on the
                                        // stream.
                                        return release(devPtr, {CUPTI_ACTIVITY_MEMORY_KIND_DEVICE});
                                    });
    });
}

cudaError_t cudaMallocHost(void** ptr, size_t size) {
    return api([&] {
        cudaMallocHost_v3020_params params{ptr, size};
        return device().runtimeCall("cudaMallocHost", CUPTI_RUNTIME_TRACE_CBID_cudaMallocHost_v3020,
                                    &params, [&] {
                                        // The pinned kind sends allocate() to the heap, and is
                                        // what later lets cudaFreeHost accept the pointer.
                                        return allocate(ptr, size, CUPTI_ACTIVITY_MEMORY_KIND_PINNED);
                                    });
    });
}

cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
    return api([&] {
        cudaHostAlloc_v3020_params params{pHost, size, flags};
        return device().runtimeCall(
            "cudaHostAlloc", CUPTI_RUNTIME_TRACE_CBID_cudaHostAlloc_v3020, &params, [&] {
                // The flags are validated but change nothing in the allocation. The three known
                // bits make 7, so a flag of 8 leaves 8 & ~7 = 8 and is refused.
                constexpr unsigned kKnown = cudaHostAllocPortable | cudaHostAllocMapped |
                                            cudaHostAllocWriteCombined;
                if (flags & ~kKnown) return cudaErrorInvalidValue;
                return allocate(pHost, size, CUPTI_ACTIVITY_MEMORY_KIND_PINNED);
            });
    });
}

cudaError_t cudaFreeHost(void* ptr) {
    return api([&] {
        cudaFreeHost_v3020_params params{ptr};
        return device().runtimeCall("cudaFreeHost", CUPTI_RUNTIME_TRACE_CBID_cudaFreeHost_v3020,
                                    &params, [&] {
                                        if (ptr == nullptr) return cudaSuccess;
                                        {
                                            // Registered memory sits in the table as pinned too,
                                            // so release() would accept it and free bytes it did
                                            // not allocate. The block ends the lock before
                                            // release() runs.
                                            std::lock_guard lock(registered().mu);
                                            if (registered().ranges.count(ptr)) return cudaErrorInvalidValue;
                                        }
                                        return release(ptr, {CUPTI_ACTIVITY_MEMORY_KIND_PINNED});
                                    });
    });
}

cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
    return api([&] {
        cudaHostRegister_v4000_params params{ptr, size, flags};
        return device().runtimeCall(
            "cudaHostRegister", CUPTI_RUNTIME_TRACE_CBID_cudaHostRegister_v4000, &params, [&] {
                constexpr unsigned kKnown = cudaHostRegisterPortable | cudaHostRegisterMapped |
                                            cudaHostRegisterIoMemory | cudaHostRegisterReadOnly;
                if (ptr == nullptr || size == 0 || (flags & ~kKnown)) return cudaErrorInvalidValue;
                const char* first = static_cast<const char*>(ptr);
                // Tests the first and the last byte of the range. Using first + size would refuse
                // a range that merely touches the allocation after it.
                if (device().findAllocation(first) || device().findAllocation(first + size - 1))
                    return cudaErrorHostMemoryAlreadyRegistered;
                // Held across both updates, and taken by cudaHostUnregister as well, so the list
                // of registered ranges and the device's table change together.
                std::lock_guard lock(registered().mu);
                registered().ranges[ptr] = size;
                // Recorded as pinned, so copies from this memory report as pinned and
                // cudaHostGetDevicePointer accepts it.
                device().addAllocation({ptr, size, CUPTI_ACTIVITY_MEMORY_KIND_PINNED, currentDevice()});
                return cudaSuccess;
            });
    });
}

cudaError_t cudaHostUnregister(void* ptr) {
    return api([&] {
        cudaHostUnregister_v4000_params params{ptr};
        return device().runtimeCall(
            "cudaHostUnregister", CUPTI_RUNTIME_TRACE_CBID_cudaHostUnregister_v4000, &params, [&] {
                std::lock_guard lock(registered().mu);
                // The key is the start address given at registration; a pointer inside the range
                // erases nothing and counts as not registered.
                if (registered().ranges.erase(ptr) == 0) return cudaErrorHostMemoryNotRegistered;
                // Only the record goes. The memory stays with the program, and copies report it as
                // pageable again.
                device().removeAllocation(ptr);
                return cudaSuccess;
            });
    });
}

cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags) {
    return api([&] {
        // This query and the pointer and symbol queries below answer directly, without
        // runtimeCall, so they make no report to the device.
        if (pDevice == nullptr || flags != 0) return cudaErrorInvalidValue;
        // Any address inside a pinned range will do, and the answer keeps its offset. Memory from
        // cudaHostRegister qualifies like allocated memory.
        auto a = device().findAllocation(pHost);
        if (!a || a->kind != CUPTI_ACTIVITY_MEMORY_KIND_PINNED) return cudaErrorInvalidValue;
        *pDevice = pHost;  // unified addressing: the same address
        return cudaSuccess;
    });
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr) {
    return api([&] {
        if (attributes == nullptr) return cudaErrorInvalidValue;
        *attributes = cudaPointerAttributes{};
        auto a = device().findAllocation(ptr);
        // An unknown address is an answer, not an error: the call succeeds and both pointers stay
        // null from the reset above.
        if (!a) {
            attributes->type = cudaMemoryTypeUnregistered;
            attributes->device = -2;  // what CUDA reports for unregistered memory
            return cudaSuccess;
        }
        attributes->device = a->device;
        // The pointers returned are the address asked about, not the base of its allocation.
        switch (a->kind) {
            case CUPTI_ACTIVITY_MEMORY_KIND_DEVICE:
                attributes->type = cudaMemoryTypeDevice;
                // hostPointer stays null: device memory is presented as unreachable from the host,
                // although its bytes are host memory here.
                attributes->devicePointer = const_cast<void*>(ptr);
                break;
            case CUPTI_ACTIVITY_MEMORY_KIND_MANAGED:
                attributes->type = cudaMemoryTypeManaged;
                attributes->devicePointer = const_cast<void*>(ptr);
                attributes->hostPointer = const_cast<void*>(ptr);
                break;
            // Pinned memory lands here, allocated or registered alike, and has an address on both
            // sides.
            default:
                attributes->type = cudaMemoryTypeHost;
                attributes->devicePointer = const_cast<void*>(ptr);
                attributes->hostPointer = const_cast<void*>(ptr);
                break;
        }
        return cudaSuccess;
    });
}

// --- copies ---

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    return api([&] { return copy(dst, src, count, kind, false, nullptr); });
}

cudaError_t cudaMemcpy_ptds(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    // The _ptds and _ptsz entry points serve programs built for per-thread default streams. A
    // blocking call takes that stream outright, while an asynchronous one passes its argument
    // through perThread().
    return api([&] { return copy(dst, src, count, kind, false, cudaStreamPerThread); });
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
    return api([&] { return copy(dst, src, count, kind, true, stream); });
}

cudaError_t cudaMemcpyAsync_ptsz(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                                 cudaStream_t stream) {
    return api([&] { return copy(dst, src, count, kind, true, perThread(stream)); });
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                         size_t height, cudaMemcpyKind kind) {
    return api([&] { return copy2D(dst, dpitch, src, spitch, width, height, kind, false, nullptr); });
}

cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch,
                              size_t width, size_t height, cudaMemcpyKind kind,
                              cudaStream_t stream) {
    return api([&] { return copy2D(dst, dpitch, src, spitch, width, height, kind, true, stream); });
}

cudaError_t cudaMemcpyPeer(void* dst, int dstDevice, const void* src, int srcDevice, size_t count) {
    return api([&] {
        // Both ends must be device or managed memory; an empty copy skips the test and is still
        // reported.
        if (count > 0 && (!isDeviceRange(dst, count) || !isDeviceRange(src, count)))
            return cudaErrorInvalidValue;
        if (count > 0) std::memmove(dst, src, count);
        return device().memcpyPeer(count, dstDevice, srcDevice, false, nullptr);
    });
}

cudaError_t cudaMemcpyPeerAsync(void* dst, int dstDevice, const void* src, int srcDevice,
                                size_t count, cudaStream_t stream) {
    return api([&] {
        if (count > 0 && (!isDeviceRange(dst, count) || !isDeviceRange(src, count)))
            return cudaErrorInvalidValue;
        // The bytes move here too, before the stream is told. Only the two last arguments below
        // set this apart from the blocking form.
        if (count > 0) std::memmove(dst, src, count);
        return device().memcpyPeer(count, dstDevice, srcDevice, true, stream);
    });
}

cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset,
                               cudaMemcpyKind kind) {
    return api([&] {
        cudaMemcpyToSymbol_v3020_params params{symbol, src, count, offset, kind};
        // The const cast only fits the shared signature: with toSymbol true, symbolCopy reads
        // through this pointer and writes to the variable.
        return symbolCopy(true, const_cast<void*>(src), symbol, count, offset, kind, false, nullptr,
                          "cudaMemcpyToSymbol", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyToSymbol_v3020, &params);
    });
}

cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, size_t count, size_t offset,
                                    cudaMemcpyKind kind, cudaStream_t stream) {
    return api([&] {
        cudaMemcpyToSymbolAsync_v3020_params params{symbol, src, count, offset, kind, stream};
        // Unlike copy(), symbolCopy receives the name, callback id and parameters from its caller,
        // since four entry points share it and the device needs to know which one ran.
        return symbolCopy(true, const_cast<void*>(src), symbol, count, offset, kind, true, stream,
                          "cudaMemcpyToSymbolAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyToSymbolAsync_v3020, &params);
    });
}

cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t count, size_t offset,
                                 cudaMemcpyKind kind) {
    return api([&] {
        cudaMemcpyFromSymbol_v3020_params params{dst, symbol, count, offset, kind};
        // With toSymbol false the variable is the source, and dst is the end that gets written.
        return symbolCopy(false, dst, symbol, count, offset, kind, false, nullptr,
                          "cudaMemcpyFromSymbol", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyFromSymbol_v3020, &params);
    });
}

cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, size_t count, size_t offset,
                                      cudaMemcpyKind kind, cudaStream_t stream) {
    return api([&] {
        cudaMemcpyFromSymbolAsync_v3020_params params{dst, symbol, count, offset, kind, stream};
        return symbolCopy(false, dst, symbol, count, offset, kind, true, stream,
                          "cudaMemcpyFromSymbolAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyFromSymbolAsync_v3020, &params);
    });
}

cudaError_t cudaGetSymbolAddress(void** devPtr, const void* symbol) {
    return api([&] {
        if (devPtr == nullptr) return cudaErrorInvalidValue;
        // The symbol's address serves as the key to the registry; its contents are not read here.
        Variable* v = Registry::instance().variable(symbol);
        if (v == nullptr) return cudaErrorInvalidSymbol;
        *devPtr = v->storage.get();
        return cudaSuccess;
    });
}

cudaError_t cudaGetSymbolSize(size_t* size, const void* symbol) {
    return api([&] {
        if (size == nullptr) return cudaErrorInvalidValue;
        Variable* v = Registry::instance().variable(symbol);
        // On an unknown symbol the output is left untouched.
        if (v == nullptr) return cudaErrorInvalidSymbol;
        *size = v->size;
        return cudaSuccess;
    });
}

// --- memsets ---

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
    // The null stream stands for the default stream; together with async = false it makes the
    // memset an error while that stream is capturing.
    return api([&] { return set(devPtr, value, count, false, nullptr); });
}

cudaError_t cudaMemset_ptds(void* devPtr, int value, size_t count) {
    return api([&] { return set(devPtr, value, count, false, cudaStreamPerThread); });
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
    return api([&] { return set(devPtr, value, count, true, stream); });
}

cudaError_t cudaMemsetAsync_ptsz(void* devPtr, int value, size_t count, cudaStream_t stream) {
    // The stream is resolved before set() sees it, so the capture test and the report both use the
    // calling thread's choice.
    return api([&] { return set(devPtr, value, count, true, perThread(stream)); });
}

}  // extern "C"
