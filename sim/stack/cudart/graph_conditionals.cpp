// Conditional graph nodes (IF, WHILE, SWITCH), the generic cudaGraphAddNode
// that creates them, and capture into an existing graph (how their bodies
// are filled).
//
// A conditional node's value is set by cudaGraphSetConditional in device
// code, and kernels never run on the simulated device. What the host gives
// is the handle's default: "Applied at the beginning of each graph
// execution if cudaGraphCondAssignDefault is set" (cuda_runtime_api.h,
// cudaGraphConditionalHandleCreate). So every launch sees the default when
// the flag is set, and 0 when it is not (nothing else ever sets the value).
// A WHILE whose value is non-zero would then loop for ever: its body runs
// VEXOL_SIM_CONDITIONAL_WHILE_RUNS times (default 1, as if the body's last
// kernel cleared the value), a switch since no header settles it.

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "sim/stack/cudart/registry.h"
#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim;
using namespace vexol::sim::cudart;

namespace {

struct Handle {
    cudaGraph_t graph = nullptr;
    unsigned int defaultValue = 0;
    unsigned int flags = 0;
};

struct Conditionals {
    std::mutex mu;
    std::map<cudaGraphConditionalHandle, Handle> handles;
    cudaGraphConditionalHandle next = 1;
    // Streams capturing into a graph of the program's (cudaStreamBeginCaptureToGraph).
    std::set<cudaStream_t> capturingToGraph;
};
Conditionals& conditionals() {
    static Conditionals* const c = new Conditionals;  // used until the process ends
    return *c;
}

unsigned whileRuns() {
    static const unsigned runs = [] {
        const char* v = std::getenv("VEXOL_SIM_CONDITIONAL_WHILE_RUNS");
        return v && *v ? unsigned(std::strtoul(v, nullptr, 10)) : 1u;
    }();
    return runs;
}

// The value every launch sees (see the top of this file).
unsigned launchValue(const Handle& h) { return (h.flags & cudaGraphCondAssignDefault) ? h.defaultValue : 0; }

// The body indices a node of `type` with `size` bodies runs for `value`.
std::vector<unsigned> bodiesRun(cudaGraphConditionalNodeType type, unsigned size, unsigned value) {
    switch (type) {
        case cudaGraphCondTypeIf:
            if (value != 0) return {0};
            if (size == 2) return {1};
            return {};
        case cudaGraphCondTypeWhile:
            return value != 0 ? std::vector<unsigned>(whileRuns(), 0) : std::vector<unsigned>{};
        case cudaGraphCondTypeSwitch:
            return value < size ? std::vector<unsigned>{value} : std::vector<unsigned>{};
    }
    return {};
}

cudaError_t addConditional(cudaGraphNode_t* node, cudaGraph_t graph, cudaConditionalNodeParams& p) {
    Handle h;
    {
        std::lock_guard lock(conditionals().mu);
        auto it = conditionals().handles.find(p.handle);
        if (it == conditionals().handles.end()) return cudaErrorInvalidValue;
        h = it->second;
    }
    // "Allowed values are 1 for cudaGraphCondTypeWhile, 1 or 2 for
    // cudaGraphCondTypeIf, or any value greater than zero for
    // cudaGraphCondTypeSwitch" (driver_types.h, cudaConditionalNodeParams).
    switch (p.type) {
        case cudaGraphCondTypeIf:
            if (p.size != 1 && p.size != 2) return cudaErrorInvalidValue;
            break;
        case cudaGraphCondTypeWhile:
            if (p.size != 1) return cudaErrorInvalidValue;
            break;
        case cudaGraphCondTypeSwitch:
            if (p.size == 0) return cudaErrorInvalidValue;
            break;
        default:
            return cudaErrorInvalidValue;
    }
    // The bodies are "CUDA-owned", valid for the lifetime of the node.
    auto bodies = std::make_shared<std::vector<cudaGraph_t>>(p.size);
    for (cudaGraph_t& body : *bodies)
        if (auto st = device().graphCreate(&body); st != cudaSuccess) return st;
    SimulatedDevice::GraphNodeSpec spec;
    spec.type = CU_GRAPH_NODE_TYPE_CONDITIONAL;
    const auto type = p.type;
    const unsigned size = p.size, value = launchValue(h);
    spec.bodies = [bodies, type, size, value] {
        std::vector<cudaGraph_t> run;
        for (unsigned i : bodiesRun(type, size, value)) run.push_back((*bodies)[i]);
        return run;
    };
    if (auto st = device().graphAddNode(node, graph, spec); st != cudaSuccess) return st;
    // The array is "CUDA-owned": it lives as long as the process here.
    static std::mutex arraysMu;
    static auto* arrays = new std::vector<std::shared_ptr<std::vector<cudaGraph_t>>>;
    {
        std::lock_guard lock(arraysMu);
        arrays->push_back(bodies);
    }
    p.phGraph_out = bodies->data();
    return cudaSuccess;
}

cudaError_t addNode(cudaGraphNode_t* node, cudaGraph_t graph, cudaGraphNodeParams* p) {
    if (node == nullptr || p == nullptr) return cudaErrorInvalidValue;
    if (p->reserved0[0] || p->reserved0[1] || p->reserved0[2] || p->reserved2) return cudaErrorInvalidValue;
    SimulatedDevice::GraphNodeSpec spec;
    switch (p->type) {
        case cudaGraphNodeTypeKernel: {
            const cudaKernelNodeParamsV2& k = p->kernel;
            // As for cudaGraphAddKernelNode: arguments in one form only.
            if (k.kernelParams && k.extra) return cudaErrorInvalidValue;
            Kernel* kernel = Registry::instance().kernel(k.func);
            if (kernel == nullptr) return cudaErrorInvalidDeviceFunction;
            spec.type = CU_GRAPH_NODE_TYPE_KERNEL;
            spec.kernel = &kernel->sim;
            spec.grid = k.gridDim;
            spec.block = k.blockDim;
            spec.dynSmem = k.sharedMemBytes;
            break;
        }
        case cudaGraphNodeTypeHost:
            if (p->host.fn == nullptr) return cudaErrorInvalidValue;
            spec.type = CU_GRAPH_NODE_TYPE_HOST;
            spec.fn = p->host.fn;
            spec.userData = p->host.userData;
            break;
        case cudaGraphNodeTypeEmpty:
            spec.type = CU_GRAPH_NODE_TYPE_EMPTY;
            break;
        case cudaGraphNodeTypeConditional:
            return addConditional(node, graph, p->conditional);
        default:
            return cudaErrorNotSupported;  // the other kinds through their own calls
    }
    return device().graphAddNode(node, graph, spec);
}

cudaError_t beginCaptureToGraph(cudaStream_t stream, cudaGraph_t graph, const cudaGraphNode_t* deps,
                                const cudaGraphEdgeData* edgeData, size_t numDeps, cudaStreamCaptureMode mode) {
    cudaStreamBeginCaptureToGraph_v12030_params params{stream, graph, deps, edgeData, numDeps, mode};
    if (numDeps > 0 && deps == nullptr) return cudaErrorInvalidValue;
    // Captured work is appended in order: dependencies other than the
    // graph's last node cannot be followed.
    if (numDeps > 1) return cudaErrorNotSupported;
    const cudaError_t st = device().streamBeginCaptureToGraph(stream, graph, mode, &params);
    if (st == cudaSuccess) {
        std::lock_guard lock(conditionals().mu);
        conditionals().capturingToGraph.insert(stream);
    }
    return st;
}

cudaError_t updateCaptureDependencies(cudaStream_t stream, const cudaGraphNode_t* deps, size_t numDeps,
                                      unsigned int flags) {
    if (flags != cudaStreamAddCaptureDependencies && flags != cudaStreamSetCaptureDependencies)
        return cudaErrorInvalidValue;
    if (numDeps > 0 && deps == nullptr) return cudaErrorInvalidValue;
    cudaGraph_t graph = device().capturingGraph(stream);
    if (graph == nullptr) return cudaErrorIllegalState;
    // The next captured node follows the graph's last one: a set naming
    // only that node (or adding nothing) is what the capture does anyway.
    size_t n = 0;
    if (auto st = device().graphGetNodes(graph, nullptr, &n); st != cudaSuccess) return st;
    std::vector<cudaGraphNode_t> nodes(n);
    if (n > 0)
        if (auto st = device().graphGetNodes(graph, nodes.data(), &n); st != cudaSuccess) return st;
    for (size_t i = 0; i < numDeps; ++i)
        if (n == 0 || deps[i] != nodes[n - 1]) return cudaErrorNotSupported;
    return cudaSuccess;
}

}  // namespace

namespace vexol::sim::cudart {

// The end of a capture into the program's graph may pass no graph pointer
// (NVIDIA's graphConditionalNodes does, and checks the status): true when
// `stream`'s capture is one, which then ends.
bool endsCaptureToGraph(cudaStream_t stream) {
    std::lock_guard lock(conditionals().mu);
    return conditionals().capturingToGraph.erase(stream) > 0;
}

}  // namespace vexol::sim::cudart

extern "C" {

cudaError_t cudaGraphConditionalHandleCreate(cudaGraphConditionalHandle* pHandle_out, cudaGraph_t graph,
                                             unsigned int defaultLaunchValue, unsigned int flags) {
    return api([&] {
        cudaGraphConditionalHandleCreate_v12030_params params{pHandle_out, graph, defaultLaunchValue, flags};
        return device().runtimeCall(
            "cudaGraphConditionalHandleCreate", CUPTI_RUNTIME_TRACE_CBID_cudaGraphConditionalHandleCreate_v12030,
            &params, [&] {
                // "Currently must be cudaGraphCondAssignDefault or 0."
                if (pHandle_out == nullptr || (flags != 0 && flags != cudaGraphCondAssignDefault))
                    return cudaErrorInvalidValue;
                if (device().graphId(graph) == 0) return cudaErrorInvalidValue;
                std::lock_guard lock(conditionals().mu);
                *pHandle_out = conditionals().next++;
                conditionals().handles[*pHandle_out] = {graph, defaultLaunchValue, flags};
                return cudaSuccess;
            });
    });
}

cudaError_t cudaGraphAddNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph, const cudaGraphNode_t* pDependencies,
                             const cudaGraphEdgeData* dependencyData, size_t numDependencies,
                             cudaGraphNodeParams* nodeParams) {
    return api([&] {
        cudaGraphAddNode_v12030_params params{pGraphNode,     graph,           pDependencies,
                                              dependencyData, numDependencies, nodeParams};
        return device().runtimeCall("cudaGraphAddNode", CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddNode_v12030, &params, [&] {
            if (numDependencies > 0 && pDependencies == nullptr) return cudaErrorInvalidValue;
            return addNode(pGraphNode, graph, nodeParams);
        });
    });
}

cudaError_t cudaStreamBeginCaptureToGraph(cudaStream_t stream, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                          const cudaGraphEdgeData* dependencyData, size_t numDependencies,
                                          cudaStreamCaptureMode mode) {
    return api([&] { return beginCaptureToGraph(stream, graph, dependencies, dependencyData, numDependencies, mode); });
}

cudaError_t cudaStreamBeginCaptureToGraph_ptsz(cudaStream_t stream, cudaGraph_t graph,
                                               const cudaGraphNode_t* dependencies,
                                               const cudaGraphEdgeData* dependencyData, size_t numDependencies,
                                               cudaStreamCaptureMode mode) {
    return api([&] {
        return beginCaptureToGraph(perThread(stream), graph, dependencies, dependencyData, numDependencies, mode);
    });
}

cudaError_t cudaStreamUpdateCaptureDependencies(cudaStream_t stream, cudaGraphNode_t* dependencies,
                                                const cudaGraphEdgeData* dependencyData, size_t numDependencies,
                                                unsigned int flags) {
    return api([&] {
        cudaStreamUpdateCaptureDependencies_v12030_params params{stream, dependencies, dependencyData, numDependencies,
                                                                 flags};
        return device().runtimeCall(
            "cudaStreamUpdateCaptureDependencies", CUPTI_RUNTIME_TRACE_CBID_cudaStreamUpdateCaptureDependencies_v12030,
            &params, [&] { return updateCaptureDependencies(stream, dependencies, numDependencies, flags); });
    });
}

cudaError_t cudaStreamUpdateCaptureDependencies_ptsz(cudaStream_t stream, cudaGraphNode_t* dependencies,
                                                     const cudaGraphEdgeData* dependencyData, size_t numDependencies,
                                                     unsigned int flags) {
    return cudaStreamUpdateCaptureDependencies(perThread(stream), dependencies, dependencyData, numDependencies, flags);
}

}  // extern "C"
