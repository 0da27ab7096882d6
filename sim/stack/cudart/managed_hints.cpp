// Unified-memory hints: prefetches, advice and stream attachment of managed
// memory. Managed memory is host memory here, always where every processor
// can reach it, so a hint that passes its checks changes nothing; the checks
// are CUDA's: the range must be managed memory, the location a device of the
// process or the host, the flags those the header allows.

#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim;
using namespace vexol::sim::cudart;

namespace {

// [p, p + bytes) within one managed allocation.
bool isManagedRange(const void* p, size_t bytes) {
    auto a = device().findAllocation(p);
    if (!a || a->kind != CUPTI_ACTIVITY_MEMORY_KIND_MANAGED) return false;
    const size_t offset = size_t(static_cast<const char*>(p) - static_cast<const char*>(a->base));
    return bytes <= a->bytes - offset;
}

// A device of the process or the host (any host NUMA node: one here).
cudaError_t checkLocation(const cudaMemLocation& location) {
    switch (location.type) {
        case cudaMemLocationTypeDevice:
            return location.id >= 0 && location.id < deviceCount() ? cudaSuccess : cudaErrorInvalidDevice;
        case cudaMemLocationTypeHost:
        case cudaMemLocationTypeHostNumaCurrent: return cudaSuccess;
        case cudaMemLocationTypeHostNuma: return location.id == 0 ? cudaSuccess : cudaErrorInvalidValue;
        default: return cudaErrorInvalidValue;
    }
}

cudaError_t prefetch(const void* devPtr, size_t count, cudaMemLocation location, unsigned int flags,
                     cudaStream_t stream, const char* name, CUpti_CallbackId cbid) {
    cudaMemPrefetchAsync_v12020_params params{devPtr, count, location, flags, stream};
    return device().runtimeCall(name, cbid, &params, [&] {
        if (flags != 0) return cudaErrorInvalidValue;  // "for future use, must be zero now"
        if (count == 0 || !isManagedRange(devPtr, count)) return cudaErrorInvalidValue;
        return checkLocation(location);
    });
}

}  // namespace

extern "C" {

cudaError_t cudaMemPrefetchAsync(const void* devPtr, size_t count, cudaMemLocation location,
                                 unsigned int flags, cudaStream_t stream) {
    return api([&] {
        return prefetch(devPtr, count, location, flags, stream, "cudaMemPrefetchAsync",
                        CUPTI_RUNTIME_TRACE_CBID_cudaMemPrefetchAsync_v12020);
    });
}

cudaError_t cudaMemPrefetchAsync_ptsz(const void* devPtr, size_t count, cudaMemLocation location,
                                      unsigned int flags, cudaStream_t stream) {
    return api([&] {
        return prefetch(devPtr, count, location, flags, perThread(stream), "cudaMemPrefetchAsync_ptsz",
                        CUPTI_RUNTIME_TRACE_CBID_cudaMemPrefetchAsync_ptsz_v12020);
    });
}

cudaError_t cudaMemAdvise(const void* devPtr, size_t count, cudaMemoryAdvise advice, cudaMemLocation location) {
    return api([&] {
        cudaMemAdvise_v12020_params params{devPtr, count, advice, location};
        return device().runtimeCall("cudaMemAdvise", CUPTI_RUNTIME_TRACE_CBID_cudaMemAdvise_v12020, &params, [&] {
            if (count == 0 || !isManagedRange(devPtr, count)) return cudaErrorInvalidValue;
            switch (advice) {
                case cudaMemAdviseSetReadMostly:
                case cudaMemAdviseUnsetReadMostly:
                case cudaMemAdviseUnsetPreferredLocation: return cudaSuccess;  // the location is ignored
                case cudaMemAdviseSetPreferredLocation:
                case cudaMemAdviseSetAccessedBy:
                case cudaMemAdviseUnsetAccessedBy: return checkLocation(location);
            }
            return cudaErrorInvalidValue;
        });
    });
}

cudaError_t cudaStreamAttachMemAsync(cudaStream_t stream, void* devPtr, size_t length, unsigned int flags) {
    return api([&] {
        cudaStreamAttachMemAsync_v6000_params params{stream, devPtr, length, flags};
        return device().runtimeCall(
            "cudaStreamAttachMemAsync", CUPTI_RUNTIME_TRACE_CBID_cudaStreamAttachMemAsync_v6000, &params, [&] {
                if (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost && flags != cudaMemAttachSingle)
                    return cudaErrorInvalidValue;
                // The whole allocation (length 0 or its size), from its start.
                auto a = device().findAllocation(devPtr);
                if (!a || a->kind != CUPTI_ACTIVITY_MEMORY_KIND_MANAGED || a->base != devPtr)
                    return cudaErrorInvalidValue;
                if (length != 0 && length != a->bytes) return cudaErrorInvalidValue;
                // Single-stream attachment needs a stream of its own.
                if (flags == cudaMemAttachSingle && (stream == nullptr || stream == cudaStreamLegacy))
                    return cudaErrorInvalidValue;
                return cudaSuccess;
            });
    });
}

cudaError_t cudaStreamAttachMemAsync_ptsz(cudaStream_t stream, void* devPtr, size_t length, unsigned int flags) {
    return cudaStreamAttachMemAsync(perThread(stream), devPtr, length, flags);
}

}  // extern "C"
