#pragma once
// Stream capture in the simulated runtime: work enqueued on a capturing
// stream becomes a node of the capture's graph (the caller fires the
// captured call's own API callbacks around it).

#include <cuda_runtime_api.h>

#include "sim/device/simulated_device.h"

namespace vexol::sim::cudart {

cudaError_t captureKernel(cudaGraph_t graph, const SimKernel& kernel, dim3 grid, dim3 block,
                          size_t sharedMem);
cudaError_t captureCopy(cudaGraph_t graph, void* dst, const void* src, size_t count,
                        cudaMemcpyKind kind);
cudaError_t captureMemset(cudaGraph_t graph, void* ptr, int value, size_t count);
cudaError_t captureHostFunc(cudaGraph_t graph, cudaHostFn_t fn, void* userData);

// A call that would wait for a capturing stream: the capture is invalidated
// and the call fails with cudaErrorStreamCaptureUnsupported (cudaSuccess when
// the stream is not capturing).
cudaError_t refuseWhileCapturing(cudaStream_t stream);

// Whether `stream` captures into a graph of the program's
// (cudaStreamBeginCaptureToGraph), forgetting it: its capture is ending
// (graph_conditionals.cpp).
bool endsCaptureToGraph(cudaStream_t stream);

}  // namespace vexol::sim::cudart
