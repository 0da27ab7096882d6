// What a program asks about a capture in progress (PyTorch asks before
// most operations): its status, id, graph and the nodes the next captured
// work will depend on, and the thread's capture-interaction mode.

#include <vector>

#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim::cudart;

namespace {

// cudaStreamCaptureModeGlobal until the thread exchanges it.
thread_local cudaStreamCaptureMode tl_captureMode = cudaStreamCaptureModeGlobal;
// The dependency array handed out, valid until the thread's next query.
thread_local std::vector<cudaGraphNode_t> tl_dependencies;

// Every output except status is optional and is skipped when null. A null status returns before
// tl_dependencies is touched, so an array handed out by the thread's previous query survives that
// error.
cudaError_t captureInfo(cudaStream_t stream, cudaStreamCaptureStatus* status, unsigned long long* id,
                        cudaGraph_t* graph, const cudaGraphNode_t** dependencies,
                        const cudaGraphEdgeData** edgeData, size_t* numDependencies) {
    if (status == nullptr) return cudaErrorInvalidValue;
    cudaGraph_t capturing = device().capturingGraph(stream);
    *status = capturing ? cudaStreamCaptureStatusActive : cudaStreamCaptureStatusNone;
    if (id) *id = capturing ? device().graphId(capturing) : 0;
    if (graph) *graph = capturing;
    // Captured work is appended in order: the next node depends on the
    // graph's last one. No edge carries data.
    tl_dependencies.clear();
    // With no capture the list stays empty, so the caller gets a null array and a count of 0
    // together with cudaStreamCaptureStatusNone.
    if (capturing) {
        size_t n = 0;
        // Asked twice: the null array yields only the count, which sizes the vector for the second
        // call. With three nodes n is 3 and nodes[2] becomes the single dependency; an empty graph
        // has none.
        if (device().graphGetNodes(capturing, nullptr, &n) == cudaSuccess && n > 0) {
            std::vector<cudaGraphNode_t> nodes(n);
            if (device().graphGetNodes(capturing, nodes.data(), &n) == cudaSuccess)
                tl_dependencies.push_back(nodes[n - 1]);
        }
    }
    // Points into the thread-local vector, so the caller must neither free it nor keep it past its
    // next query on this thread.
    if (dependencies) *dependencies = tl_dependencies.empty() ? nullptr : tl_dependencies.data();
    if (edgeData) *edgeData = nullptr;
    if (numDependencies) *numDependencies = tl_dependencies.size();
    return cudaSuccess;
}

}  // namespace

extern "C" {

cudaError_t cudaStreamGetCaptureInfo(cudaStream_t stream, cudaStreamCaptureStatus* captureStatus_out,
                                     unsigned long long* id_out, cudaGraph_t* graph_out,
                                     const cudaGraphNode_t** dependencies_out,
                                     const cudaGraphEdgeData** edgeData_out, size_t* numDependencies_out) {
    return api([&] {
        // Aggregate initialisation fills the block by position, so the arguments must stay in the
        // field order of CUPTI's struct. The block lives on this stack frame and must not be kept
        // after the call returns.
        cudaStreamGetCaptureInfo_v12030_params params{stream, captureStatus_out, id_out, graph_out,
                                                      dependencies_out, edgeData_out, numDependencies_out};
        return device().runtimeCall("cudaStreamGetCaptureInfo",
                                    CUPTI_RUNTIME_TRACE_CBID_cudaStreamGetCaptureInfo_v12030, &params, [&] {
                                        return captureInfo(stream, captureStatus_out, id_out, graph_out,
                                                           dependencies_out, edgeData_out, numDependencies_out);
                                    });
    });
}

cudaError_t cudaStreamGetCaptureInfo_ptsz(cudaStream_t stream, cudaStreamCaptureStatus* captureStatus_out,
                                          unsigned long long* id_out, cudaGraph_t* graph_out,
                                          const cudaGraphNode_t** dependencies_out,
                                          const cudaGraphEdgeData** edgeData_out, size_t* numDependencies_out) {
    // Forwarding means both entry points are reported under the same name and callback id; only
    // the stream differs, replaced by its per-thread form.
    return cudaStreamGetCaptureInfo(perThread(stream), captureStatus_out, id_out, graph_out, dependencies_out,
                                    edgeData_out, numDependencies_out);
}

cudaError_t cudaThreadExchangeStreamCaptureMode(cudaStreamCaptureMode* mode) {
    return api([&] {
        cudaThreadExchangeStreamCaptureMode_v10010_params params{mode};
        return device().runtimeCall("cudaThreadExchangeStreamCaptureMode",
                                    CUPTI_RUNTIME_TRACE_CBID_cudaThreadExchangeStreamCaptureMode_v10010, &params,
                                    [&] {
                                        // Checked before the swap, so a refused call changes
                                        // neither the caller's variable nor the thread's mode.
                                        if (mode == nullptr || *mode > cudaStreamCaptureModeRelaxed)
                                            return cudaErrorInvalidValue;
                                        // The caller gets the old mode back in the same variable.
                                        // Passing Relaxed on a fresh thread leaves Global in
                                        // *mode, and a second call with that variable restores the
                                        // thread.
                                        std::swap(*mode, tl_captureMode);
                                        return cudaSuccess;
                                    });
    });
}

}  // extern "C"
