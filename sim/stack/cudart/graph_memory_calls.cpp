// The runtime's graph-memory calls: allocation and free nodes made
// explicitly, and the device's graph-memory attributes.

#include "sim/stack/cudart/graph_memory.h"
#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim::cudart;

namespace {

// What an allocation node may ask for: pinned device memory on a device of
// the process, without IPC handles.
cudaError_t checkAllocParams(const cudaMemAllocNodeParams& p) {
    // The first check that fails sets the error, and no memory is allocated or node added until
    // they have all passed.
    const cudaMemPoolProps& props = p.poolProps;
    if (props.allocType != cudaMemAllocationTypePinned) return cudaErrorInvalidValue;
    if (props.location.type != cudaMemLocationTypeDevice) return cudaErrorInvalidValue;
    // Ordinals start at zero: with two devices, 0 and 1 pass and 2 is refused.
    if (props.location.id < 0 || props.location.id >= deviceCount()) return cudaErrorInvalidValue;
    if (props.handleTypes != cudaMemHandleTypeNone) return cudaErrorInvalidValue;
    if (p.accessDescCount > size_t(deviceCount())) return cudaErrorInvalidValue;
    // An empty access list may come with a null pointer; a null pointer with a count above zero is
    // refused. The descriptors themselves are not read.
    if (p.accessDescCount > 0 && p.accessDescs == nullptr) return cudaErrorInvalidValue;
    if (p.bytesize == 0) return cudaErrorInvalidValue;
    return cudaSuccess;
}

}  // namespace

extern "C" {

// The checks run inside the inner function, so a refused allocation still goes through runtimeCall
// with its name and callback id. The dependency list only travels in the parameter block, a local
// that stays alive until runtimeCall returns; addGraphAllocNode is not given it.
cudaError_t cudaGraphAddMemAllocNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                     const cudaGraphNode_t* pDependencies, size_t numDependencies,
                                     cudaMemAllocNodeParams* nodeParams) {
    return api([&] {
        cudaGraphAddMemAllocNode_v11040_params params{pGraphNode, graph, pDependencies,
                                                      numDependencies, nodeParams};
        return device().runtimeCall(
            "cudaGraphAddMemAllocNode", CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddMemAllocNode_v11040,
            &params, [&] {
                if (nodeParams == nullptr) return cudaErrorInvalidValue;
                if (auto st = checkAllocParams(*nodeParams); st != cudaSuccess) return st;
                // The address goes back through the caller's own struct, which params also points
                // to. It is written only on success, so a failed call leaves dptr as it was.
                return addGraphAllocNode(pGraphNode, graph, nodeParams->bytesize, &nodeParams->dptr);
            });
    });
}

// The pointer must be the exact address an allocation node returned, since the lookup is by base
// address: base + 16 gives cudaErrorInvalidValue, and so does null.
cudaError_t cudaGraphAddMemFreeNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                    const cudaGraphNode_t* pDependencies, size_t numDependencies,
                                    void* dptr) {
    return api([&] {
        cudaGraphAddMemFreeNode_v11040_params params{pGraphNode, graph, pDependencies,
                                                     numDependencies, dptr};
        return device().runtimeCall("cudaGraphAddMemFreeNode",
                                    CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddMemFreeNode_v11040, &params,
                                    [&] { return addGraphFreeNode(pGraphNode, graph, dptr); });
    });
}

// Nothing is held back for reuse here: the memory not in use is already
// released.
cudaError_t cudaDeviceGraphMemTrim(int deviceOrdinal) {
    return api([&] {
        cudaDeviceGraphMemTrim_v11040_params params{deviceOrdinal};
        return device().runtimeCall("cudaDeviceGraphMemTrim",
                                    CUPTI_RUNTIME_TRACE_CBID_cudaDeviceGraphMemTrim_v11040, &params, [&] {
                                        if (deviceOrdinal < 0 || deviceOrdinal >= deviceCount())
                                            return cudaErrorInvalidDevice;
                                        return cudaSuccess;
                                    });
    });
}

// Used and reserved memory are the same here: the bytes of the graph
// allocations that may be accessed now.
cudaError_t cudaDeviceGetGraphMemAttribute(int deviceOrdinal, cudaGraphMemAttributeType attr, void* value) {
    return api([&] {
        cudaDeviceGetGraphMemAttribute_v11040_params params{deviceOrdinal, attr, value};
        return device().runtimeCall(
            "cudaDeviceGetGraphMemAttribute", CUPTI_RUNTIME_TRACE_CBID_cudaDeviceGetGraphMemAttribute_v11040,
            &params, [&] {
                if (deviceOrdinal < 0 || deviceOrdinal >= deviceCount()) return cudaErrorInvalidDevice;
                if (value == nullptr) return cudaErrorInvalidValue;
                // The result is written as an unsigned long long, so value must point to a
                // variable of that width whichever attribute is asked for.
                auto* out = static_cast<unsigned long long*>(value);
                switch (attr) {
                    case cudaGraphMemAttrUsedMemCurrent:
                    // Requested sizes are counted, not the rounded blocks behind them: a node of
                    // 1000 bytes takes a 1024-byte block and adds 1000 here.
                    case cudaGraphMemAttrReservedMemCurrent: *out = graphMemoryInUse(); return cudaSuccess;
                    case cudaGraphMemAttrUsedMemHigh:
                    // The peak outlasts a release: if nodes of 1000 and 500 bytes are accessible
                    // and the first is then freed, the current figure is 500 and this one stays
                    // 1500.
                    case cudaGraphMemAttrReservedMemHigh: *out = graphMemoryHigh(); return cudaSuccess;
                }
                return cudaErrorInvalidValue;
            });
    });
}

// Only the high marks can be set, and only to zero ("High watermark can only
// be reset to zero").
cudaError_t cudaDeviceSetGraphMemAttribute(int deviceOrdinal, cudaGraphMemAttributeType attr, void* value) {
    return api([&] {
        cudaDeviceSetGraphMemAttribute_v11040_params params{deviceOrdinal, attr, value};
        return device().runtimeCall(
            "cudaDeviceSetGraphMemAttribute", CUPTI_RUNTIME_TRACE_CBID_cudaDeviceSetGraphMemAttribute_v11040,
            &params, [&] {
                if (deviceOrdinal < 0 || deviceOrdinal >= deviceCount()) return cudaErrorInvalidDevice;
                if (value == nullptr) return cudaErrorInvalidValue;
                if (attr != cudaGraphMemAttrUsedMemHigh && attr != cudaGraphMemAttrReservedMemHigh)
                    return cudaErrorInvalidValue;
                if (*static_cast<const unsigned long long*>(value) != 0) return cudaErrorInvalidValue;
                // Both high attributes read one counter, so setting either resets both. The
                // counter drops to the memory in use, not to zero: with 500 bytes still
                // accessible, the next read gives 500.
                resetGraphMemoryHigh();
                return cudaSuccess;
            });
    });
}

}  // extern "C"
