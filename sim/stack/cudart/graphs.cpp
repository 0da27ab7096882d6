// Graphs of the simulated runtime: explicit construction, clones,
// instantiation and launches, and stream capture. Copy and memset nodes move
// their bytes at each launch of the instantiated graph. Dependencies are
// taken in the order nodes are added (every node follows the one added
// before it), which holds for chains like those of the toolkit's samples.

#include <cstring>

#include "sim/stack/cudart/graphs.h"
#include "sim/stack/cudart/memory.h"
#include "sim/stack/cudart/registry.h"
#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim;
using namespace vexol::sim::cudart;

namespace {

using NodeSpec = SimulatedDevice::GraphNodeSpec;

// A copy node's spec: rows of `width` bytes from src to dst, moved at launch.
NodeSpec copyNode(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                  size_t rows, cudaMemcpyKind kind) {
    // The memory kinds are looked up now, when the node is added, while the bytes move later in
    // onLaunch. Both ranges must therefore still be valid at each launch, and what is copied is
    // what src holds then.
    NodeSpec spec;
    spec.type = CU_GRAPH_NODE_TYPE_MEMCPY;
    // Padding between rows is not counted: 4 rows of 100 bytes at a pitch of 256 give 400, though
    // they span 868 bytes.
    spec.copy.bytes = width * rows;
    spec.copy.kind = kind;
    spec.copy.srcKind = memoryKindOf(src);
    spec.copy.dstKind = memoryKindOf(dst);
    spec.onLaunch = [=] {
        for (size_t r = 0; r < rows; ++r)
            std::memmove(static_cast<char*>(dst) + r * dpitch, static_cast<const char*>(src) + r * spitch,
                         width);
    };
    return spec;
}

}  // namespace

namespace vexol::sim::cudart {

// The copy is a single row, so the pitch passed (count) is only ever multiplied by row 0. The
// ranges are taken as given here; checking them is up to the caller.
cudaError_t captureCopy(cudaGraph_t graph, void* dst, const void* src, size_t count,
                        cudaMemcpyKind kind) {
    // The captured call has no node handle to return, so this one is dropped once the node is in
    // the graph.
    cudaGraphNode_t node = nullptr;
    return device().graphAddNode(&node, graph, copyNode(dst, count, src, count, count, 1, kind));
}

cudaError_t captureMemset(cudaGraph_t graph, void* ptr, int value, size_t count) {
    NodeSpec spec;
    spec.type = CU_GRAPH_NODE_TYPE_MEMSET;
    spec.set.bytes = count;
    spec.set.value = value;
    spec.set.memoryKind = memoryKindOf(ptr);
    // std::memset uses only the low byte of value: 0x1FF fills with 0xFF, while the spec above
    // keeps the whole int.
    spec.onLaunch = [=] { std::memset(ptr, value, count); };
    cudaGraphNode_t node = nullptr;
    return device().graphAddNode(&node, graph, spec);
}

// A host node carries its function and argument as data instead of an onLaunch step. Only the
// userData pointer is kept, so what it points to has to live until the last launch that uses it.
cudaError_t captureHostFunc(cudaGraph_t graph, cudaHostFn_t fn, void* userData) {
    NodeSpec spec;
    spec.type = CU_GRAPH_NODE_TYPE_HOST;
    spec.fn = fn;
    spec.userData = userData;
    cudaGraphNode_t node = nullptr;
    return device().graphAddNode(&node, graph, spec);
}

cudaError_t captureKernel(cudaGraph_t graph, const SimKernel& kernel, dim3 grid, dim3 block,
                          size_t sharedMem) {
    NodeSpec spec;
    spec.type = CU_GRAPH_NODE_TYPE_KERNEL;
    // The spec points at the kernel rather than holding a copy, so the SimKernel must outlive the
    // spec's use.
    spec.kernel = &kernel;
    spec.grid = grid;
    spec.block = block;
    spec.dynSmem = sharedMem;
    cudaGraphNode_t node = nullptr;
    return device().graphAddNode(&node, graph, spec);
}

cudaError_t refuseWhileCapturing(cudaStream_t stream) {
    // The stream is tested first, so a call on a stream with no capture changes nothing. Callers
    // run this before their own work, so that a refusal leaves that work undone.
    if (device().capturingGraph(stream) == nullptr) return cudaSuccess;
    device().invalidateCapture(stream);
    return cudaErrorStreamCaptureUnsupported;
}

}  // namespace vexol::sim::cudart

extern "C" {

cudaError_t cudaGraphCreate(cudaGraph_t* pGraph, unsigned int flags) {
    return api([&] {
        if (flags != 0) return cudaErrorInvalidValue;
        return device().graphCreate(pGraph);
    });
}

cudaError_t cudaGraphAddKernelNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                   const cudaGraphNode_t* /*pDependencies*/,
                                   size_t /*numDependencies*/,
                                   const cudaKernelNodeParams* pNodeParams) {
    return api([&] {
        if (pNodeParams == nullptr) return cudaErrorInvalidValue;
        // The registry gives null for a func it does not know. For a known one, the node takes the
        // simulated kernel behind it, k->sim.
        Kernel* k = Registry::instance().kernel(pNodeParams->func);
        if (k == nullptr) return cudaErrorInvalidDeviceFunction;
        return device().graphAddKernelNode(pGraphNode, graph, k->sim, pNodeParams->gridDim,
                                           pNodeParams->blockDim, pNodeParams->sharedMemBytes);
    });
}

// This changes a node of the instantiated graph, not the graph it came from. A null parameter
// struct or an unknown kernel is refused before the device is called.
cudaError_t cudaGraphExecKernelNodeSetParams(cudaGraphExec_t hGraphExec, cudaGraphNode_t node,
                                             const cudaKernelNodeParams* pNodeParams) {
    return api([&] {
        cudaGraphExecKernelNodeSetParams_v10010_params params{hGraphExec, node, pNodeParams};
        if (pNodeParams == nullptr) return cudaErrorInvalidValue;
        Kernel* k = Registry::instance().kernel(pNodeParams->func);
        if (k == nullptr) return cudaErrorInvalidDeviceFunction;
        return device().graphExecKernelNodeSetParams(hGraphExec, node, k->sim, pNodeParams->gridDim,
                                                     pNodeParams->blockDim, pNodeParams->sharedMemBytes,
                                                     &params);
    });
}

cudaError_t cudaGraphAddMemcpyNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                   const cudaGraphNode_t* pDependencies, size_t numDependencies,
                                   const cudaMemcpy3DParms* pCopyParams) {
    return api([&] {
        cudaGraphAddMemcpyNode_v10000_params params{pGraphNode, graph, pDependencies,
                                                    numDependencies, pCopyParams};
        if (pCopyParams == nullptr) return cudaErrorInvalidValue;
        const cudaMemcpy3DParms& p = *pCopyParams;
        // Linear memory only: CUDA arrays are not simulated.
        if (p.srcArray || p.dstArray) return cudaErrorNotSupported;
        // A copy that starts at an offset is refused outright; dropping the offset would move the
        // wrong bytes.
        if (p.srcPos.x || p.srcPos.y || p.srcPos.z || p.dstPos.x || p.dstPos.y || p.dstPos.z)
            return cudaErrorNotSupported;
        const size_t rows = p.extent.height * p.extent.depth;
        // A row wider than its pitch would run into the next row, so the pitch must cover the
        // width on both sides, even for a single row.
        if (p.extent.width > p.srcPtr.pitch || p.extent.width > p.dstPtr.pitch)
            return cudaErrorInvalidPitchValue;
        // The range ends with the last row's bytes, not its padding: 4 rows of 100 at a pitch of
        // 256 need 3 * 256 + 100 = 868. With no rows, rows - 1 would wrap to a huge size_t, so the
        // pitch part is taken as zero.
        if (auto st = checkCopy(p.dstPtr.ptr, p.dstPtr.pitch * (rows ? rows - 1 : 0) + p.extent.width,
                                p.srcPtr.ptr, p.srcPtr.pitch * (rows ? rows - 1 : 0) + p.extent.width,
                                p.kind);
            st != cudaSuccess)
            return st;
        // graphAddNodeCall takes the call's name, callback id and parameters along with the node,
        // where the capture functions above use plain graphAddNode. copyNode takes the values out
        // of p, so the launch does not need the caller's struct.
        return device().graphAddNodeCall(
            "cudaGraphAddMemcpyNode", CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddMemcpyNode_v10000, &params,
            pGraphNode, graph,
            copyNode(p.dstPtr.ptr, p.dstPtr.pitch, p.srcPtr.ptr, p.srcPtr.pitch, p.extent.width,
                     rows, p.kind));
    });
}

cudaError_t cudaGraphAddMemcpyNode1D(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                     const cudaGraphNode_t* pDependencies, size_t numDependencies,
                                     void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    return api([&] {
        cudaGraphAddMemcpyNode1D_v11010_params params{pGraphNode, graph, pDependencies,
                                                      numDependencies, dst, src, count, kind};
        if (auto st = checkCopy(dst, count, src, count, kind); st != cudaSuccess) return st;
        return device().graphAddNodeCall(
            "cudaGraphAddMemcpyNode1D", CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddMemcpyNode1D_v11010,
            &params, pGraphNode, graph, copyNode(dst, count, src, count, count, 1, kind));
    });
}

cudaError_t cudaGraphAddMemsetNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                   const cudaGraphNode_t* pDependencies, size_t numDependencies,
                                   const cudaMemsetParams* pMemsetParams) {
    return api([&] {
        cudaGraphAddMemsetNode_v10000_params params{pGraphNode, graph, pDependencies,
                                                    numDependencies, pMemsetParams};
        if (pMemsetParams == nullptr) return cudaErrorInvalidValue;
        // Copied by value because the launch step below keeps it: the caller may reuse or free its
        // struct once this call returns.
        const cudaMemsetParams p = *pMemsetParams;
        if (p.elementSize != 1 && p.elementSize != 2 && p.elementSize != 4) return cudaErrorInvalidValue;
        const size_t rowBytes = size_t(p.elementSize) * p.width;
        // The pitch matters only with more than one row, so a single row may leave it unset. Three
        // rows of ten 4-byte elements at a pitch of 64 have rowBytes 40 and span 2 * 64 + 40 = 168
        // bytes.
        const size_t pitch = p.height > 1 ? p.pitch : rowBytes;
        if (p.height > 1 && pitch < rowBytes) return cudaErrorInvalidValue;
        // An empty memset has no range to check, and testing the height first keeps height - 1
        // from wrapping at zero.
        if (p.width > 0 && p.height > 0 && !isDeviceRange(p.dst, pitch * (p.height - 1) + rowBytes))
            return cudaErrorInvalidValue;
        NodeSpec spec;
        spec.type = CU_GRAPH_NODE_TYPE_MEMSET;
        // Only the bytes written are counted: 120 in the example above, not the 168 spanned.
        spec.set.bytes = rowBytes * p.height;
        spec.set.value = int(p.value);
        spec.set.memoryKind = memoryKindOf(p.dst);
        spec.onLaunch = [p, rowBytes, pitch] {
            // The value repeats per element of elementSize bytes.
            for (size_t r = 0; r < p.height; ++r) {
                char* row = static_cast<char*>(p.dst) + r * pitch;
                // Each copy takes the first elementSize bytes of value as they lie in memory, so a
                // little-endian host writes the low ones: 0x11223344 with elementSize 2 repeats 44
                // 33.
                for (size_t e = 0; e < p.width; ++e)
                    std::memcpy(row + e * p.elementSize, &p.value, p.elementSize);
            }
        };
        return device().graphAddNodeCall("cudaGraphAddMemsetNode",
                                         CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddMemsetNode_v10000,
                                         &params, pGraphNode, graph, spec);
    });
}

cudaError_t cudaGraphAddHostNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                 const cudaGraphNode_t* pDependencies, size_t numDependencies,
                                 const cudaHostNodeParams* pNodeParams) {
    return api([&] {
        cudaGraphAddHostNode_v10000_params params{pGraphNode, graph, pDependencies, numDependencies,
                                                  pNodeParams};
        // A launch needs a function to call, but userData may be null, as it is passed on unread.
        if (pNodeParams == nullptr || pNodeParams->fn == nullptr) return cudaErrorInvalidValue;
        NodeSpec spec;
        spec.type = CU_GRAPH_NODE_TYPE_HOST;
        spec.fn = pNodeParams->fn;
        spec.userData = pNodeParams->userData;
        return device().graphAddNodeCall("cudaGraphAddHostNode",
                                         CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddHostNode_v10000,
                                         &params, pGraphNode, graph, spec);
    });
}

cudaError_t cudaGraphGetNodes(cudaGraph_t graph, cudaGraphNode_t* nodes, size_t* numNodes) {
    return api([&] { return device().graphGetNodes(graph, nodes, numNodes); });
}

cudaError_t cudaGraphClone(cudaGraph_t* pGraphClone, cudaGraph_t originalGraph) {
    return api([&] { return device().graphClone(pGraphClone, originalGraph); });
}

cudaError_t cudaGraphInstantiate(cudaGraphExec_t* pGraphExec, cudaGraph_t graph,
                                 unsigned long long flags) {
    return api([&] {
        constexpr unsigned long long kKnown = cudaGraphInstantiateFlagAutoFreeOnLaunch |
                                              cudaGraphInstantiateFlagUpload |
                                              cudaGraphInstantiateFlagDeviceLaunch |
                                              cudaGraphInstantiateFlagUseNodePriority;
        // One unknown bit is enough for a refusal, even beside known ones: ~kKnown keeps just the
        // bits outside the four flags.
        if (flags & ~kKnown) return cudaErrorInvalidValue;
        return device().graphInstantiate(pGraphExec, graph);
    });
}

cudaError_t cudaGraphInstantiateWithFlags(cudaGraphExec_t* pGraphExec, cudaGraph_t graph,
                                          unsigned long long flags) {
    return cudaGraphInstantiate(pGraphExec, graph, flags);
}

// Nothing to move ahead of time on the simulated device: the upload checks
// what a launch would and then has nothing to do.
cudaError_t cudaGraphUpload(cudaGraphExec_t graphExec, cudaStream_t stream) {
    return api([&] {
        cudaGraphUpload_v10000_params params{graphExec, stream};
        return device().runtimeCall("cudaGraphUpload", CUPTI_RUNTIME_TRACE_CBID_cudaGraphUpload_v10000,
                                    &params, [&] {
                                        // An id of zero is taken as a bad handle. It is tested
                                        // before the stream, so a bad handle does not invalidate a
                                        // capture that is under way.
                                        if (device().graphExecId(graphExec) == 0) return cudaErrorInvalidValue;
                                        return refuseWhileCapturing(stream);
                                    });
    });
}

cudaError_t cudaGraphLaunch(cudaGraphExec_t graphExec, cudaStream_t stream) {
    return api([&] {
        if (auto st = refuseWhileCapturing(stream); st != cudaSuccess) return st;
        return cudaError_t(device().graphLaunch(graphExec, stream, SimGraphLaunchApi::CudaGraphLaunch));
    });
}

// The _ptsz names are those a program gets when built for per-thread default streams. perThread
// translates the stream handle first, and the last argument tells the device which entry was used.
cudaError_t cudaGraphLaunch_ptsz(cudaGraphExec_t graphExec, cudaStream_t stream) {
    return api([&] {
        return cudaError_t(device().graphLaunch(graphExec, perThread(stream),
                                                SimGraphLaunchApi::CudaGraphLaunchPtsz));
    });
}

cudaError_t cudaGraphExecDestroy(cudaGraphExec_t graphExec) {
    return api([&] { return device().graphExecDestroy(graphExec); });
}

cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
    return api([&] { return device().graphDestroy(graph); });
}

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
    return api([&] { return device().streamBeginCapture(stream, mode); });
}

cudaError_t cudaStreamBeginCapture_ptsz(cudaStream_t stream, cudaStreamCaptureMode mode) {
    return api([&] { return device().streamBeginCapture(perThread(stream), mode); });
}

// A capture into the program's own graph may end without asking for it
// back (the graph is the program's already).
cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* pGraph) {
    return api([&] {
        cudaGraph_t unused = nullptr;
        // endsCaptureToGraph must stay on the left of the &&: it also forgets the stream, and with
        // the null test first that would be skipped whenever the program passes pGraph. An
        // ordinary capture with a null pGraph hands the null on to streamEndCapture.
        if (endsCaptureToGraph(stream) && pGraph == nullptr) pGraph = &unused;
        return device().streamEndCapture(stream, pGraph);
    });
}

// The handle is translated before the shared code runs, so the capture that ends is the one
// cudaStreamBeginCapture_ptsz began on the same per-thread stream.
cudaError_t cudaStreamEndCapture_ptsz(cudaStream_t stream, cudaGraph_t* pGraph) {
    return cudaStreamEndCapture(perThread(stream), pGraph);
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* pCaptureStatus) {
    return api([&] {
        cudaStreamIsCapturing_v10000_params params{stream, pCaptureStatus};
        return device().runtimeCall("cudaStreamIsCapturing",
                                    CUPTI_RUNTIME_TRACE_CBID_cudaStreamIsCapturing_v10000, &params,
                                    [&] {
                                        // The status comes from capturingGraph alone: a graph
                                        // means active, null means none. The query itself does not
                                        // invalidate the capture, unlike the calls that go through
                                        // refuseWhileCapturing.
                                        if (pCaptureStatus == nullptr) return cudaErrorInvalidValue;
                                        *pCaptureStatus = device().capturingGraph(stream)
                                                              ? cudaStreamCaptureStatusActive
                                                              : cudaStreamCaptureStatusNone;
                                        return cudaSuccess;
                                    });
    });
}

}  // extern "C"
