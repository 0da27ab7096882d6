// The simulated device's graphs: creation, kernel nodes, instantiation (a
// clone of the graph's nodes) and launches. As in CUPTI, no callback fires per
// node at launch: the kernels of a graph launch arrive as ordinary kernel
// records carrying the launch's correlation id and the graph and node ids.

#include "sim/device/simulated_device.h"

#include <algorithm>

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {
namespace {

// Keeps graphs and their instantiated copies as heap objects in two maps of impl_, graphs and
// graphExecs; a handle is the address of such an object. A graph is created, given nodes and then
// instantiated; instantiation copies the nodes into a separate exec, and a launch walks that copy
// and puts its nodes on one stream. The maps, the id counters and the registered kernels are
// guarded by impl_->mu. Methods that fire resource callbacks or emit records finish their changes
// under the lock and release it first.
CUgraph asCuGraph(const void* p) { return reinterpret_cast<CUgraph>(const_cast<void*>(p)); }
CUgraphNode asCuNode(const void* p) { return reinterpret_cast<CUgraphNode>(const_cast<void*>(p)); }

}  // namespace

// The injected error is tested inside the body given to apiCall, so a forced failure passes
// through apiCall with the same name, parameters and correlation id as a real one.
cudaError_t SimulatedDevice::graphCreate(cudaGraph_t* graph) {
    auto injected = impl_->enter("cudaGraphCreate");
    CUcontext ctx = impl_->runtimeContext();
    const uint32_t corr = impl_->newCorrelation();
    cudaGraphCreate_v10000_params params{graph, 0};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaGraphCreate_v10000,
        "cudaGraphCreate", &params, nullptr, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!graph) return cudaErrorInvalidValue;
            Impl::Graph* g;
            {
                std::lock_guard lock(impl_->mu);
                auto owned = std::make_unique<Impl::Graph>();
                // Execs draw their ids from this same counter in graphInstantiate, so graphs and
                // execs are numbered in one sequence.
                owned->id = impl_->nextGraphId++;
                g = owned.get();
                impl_->graphs.emplace(key(g), std::move(owned));
            }
            *graph = reinterpret_cast<cudaGraph_t>(g);
            CUpti_GraphData data{};
            data.graph = asCuGraph(g);
            // Fired after mu is released and the handle is stored, so a callback can look the new
            // graph up with graphId, which takes the same lock.
            impl_->fireResource(CUPTI_CBID_RESOURCE_GRAPH_CREATED, ctx, nullptr, &data);
            return cudaSuccess;
        });
}

// Nodes form a chain: a new node is reported as depending on the node added just before it. The
// first node of a graph has a dependency count of 0; the third gets the second as its one
// dependency. The kernel is kept by address, so that address must go on identifying the same
// kernel.
cudaError_t SimulatedDevice::graphAddKernelNode(cudaGraphNode_t* node, cudaGraph_t graph,
                                                const SimKernel& kernel, dim3 grid, dim3 block,
                                                size_t dynSmem) {
    auto injected = impl_->enter("cudaGraphAddKernelNode");
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    cudaKernelNodeParams nodeParams{};
    nodeParams.func = const_cast<SimKernel*>(&kernel);
    nodeParams.gridDim = grid;
    nodeParams.blockDim = block;
    nodeParams.sharedMemBytes = unsigned(dynSmem);
    cudaGraphNode_t last = nullptr;
    {
        // The dependency is needed before apiCall because it is part of the parameter block. An
        // unknown graph is not an error yet: last stays null and the body reports it.
        std::lock_guard lock(impl_->mu);
        auto it = impl_->graphs.find(key(graph));
        if (it != impl_->graphs.end() && !it->second->nodes.empty())
            last = reinterpret_cast<cudaGraphNode_t>(it->second->nodes.back().get());
    }
    cudaGraphAddKernelNode_v10000_params params{node, graph, last ? &last : nullptr, last ? 1u : 0u,
                                                &nodeParams};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddKernelNode_v10000,
        "cudaGraphAddKernelNode", &params, nullptr, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!node) return cudaErrorInvalidValue;
            // Must come before checkShape, which indexes the device table without a range check.
            if (!impl_->validDevice(device)) return cudaErrorNoDevice;
            // 1 stands for a bad grid or block, 2 for too much shared memory. graphLaunch does not
            // repeat this test, so a bad shape has to be stopped here.
            switch (impl_->checkShape(kernel, device, grid, block, dynSmem)) {
                case 1: return cudaErrorInvalidConfiguration;
                case 2: return cudaErrorInvalidValue;
                default: break;
            }
            Impl::GraphNode* n;
            {
                std::lock_guard lock(impl_->mu);
                auto it = impl_->graphs.find(key(graph));
                if (it == impl_->graphs.end()) return cudaErrorInvalidValue;
                // A launch finds the kernel through the registry and skips a node whose kernel is
                // missing there, so it is registered before the node exists.
                impl_->registerKernelLocked(kernel);
                auto owned = std::make_unique<Impl::GraphNode>();
                owned->id = impl_->nextGraphNodeId++;
                owned->kernel = &kernel;
                owned->grid = grid;
                owned->block = block;
                owned->dynSmem = dynSmem;
                n = owned.get();
                it->second->nodes.push_back(std::move(owned));
            }
            *node = reinterpret_cast<cudaGraphNode_t>(n);
            CUpti_GraphData data{};
            data.graph = asCuGraph(graph);
            data.node = asCuNode(n);
            data.nodeType = CU_GRAPH_NODE_TYPE_KERNEL;
            data.dependency = asCuNode(last);
            impl_->fireResource(CUPTI_CBID_RESOURCE_GRAPHNODE_CREATED, ctx, nullptr, &data);
            return cudaSuccess;
        });
}

// The exec gets its own copies of the nodes, so nodes added to the graph later do not show up in
// it. Handles are collected under the lock and the callbacks follow afterwards: one per clone, in
// clone order, then one for the exec.
cudaError_t SimulatedDevice::graphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph) {
    auto injected = impl_->enter("cudaGraphInstantiate");
    CUcontext ctx = impl_->runtimeContext();
    const uint32_t corr = impl_->newCorrelation();
    cudaGraphInstantiate_v12000_params params{exec, graph, 0};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaGraphInstantiate_v12000,
        "cudaGraphInstantiate", &params, nullptr, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!exec) return cudaErrorInvalidValue;
            Impl::GraphExec* e;
            std::vector<std::pair<const void*, const void*>> clones;  // (clone, original)
            {
                std::lock_guard lock(impl_->mu);
                auto it = impl_->graphs.find(key(graph));
                if (it == impl_->graphs.end()) return cudaErrorInvalidValue;
                auto owned = std::make_unique<Impl::GraphExec>();
                owned->id = impl_->nextGraphId++;
                // A conditional node is followed by the clones of the bodies
                // it runs (a body may hold conditional nodes of its own).
                constexpr int kMaxNesting = 16;
                // Copies depth first, with mu held. A graph holding A, a conditional C with bodies
                // {X} and {Y}, and D yields A, C, X, Y, D. It is a std::function because a lambda
                // cannot name itself to recurse.
                std::function<void(const Impl::Graph&, int)> cloneNodes = [&](const Impl::Graph& g, int depth) {
                    for (auto& original : g.nodes) {
                        auto clone = std::make_unique<Impl::GraphNode>(*original);
                        clone->id = impl_->nextGraphNodeId++;
                        clone->original = original.get();
                        clones.emplace_back(clone.get(), original.get());
                        owned->nodes.push_back(std::move(clone));
                        // The depth starts at 0 and bodies are entered down to depth 16; there the
                        // node itself is still cloned but its bodies are not, which ends the
                        // recursion even if a body contains itself.
                        if (!original->bodies || depth >= kMaxNesting) continue;
                        for (cudaGraph_t body : original->bodies())
                            if (auto b = impl_->graphs.find(key(body)); b != impl_->graphs.end())
                                cloneNodes(*b->second, depth + 1);
                    }
                };
                cloneNodes(*it->second, 0);
                e = owned.get();
                impl_->graphExecs.emplace(key(e), std::move(owned));
            }
            *exec = reinterpret_cast<cudaGraphExec_t>(e);
            for (auto& [clone, original] : clones) {
                CUpti_GraphData data{};
                data.graph = asCuGraph(e);  // the instantiated graph
                // Clones from conditional bodies name the graph passed in here as well, not the
                // body they came from.
                data.originalGraph = asCuGraph(graph);
                data.node = asCuNode(clone);
                data.originalNode = asCuNode(original);
                data.nodeType = static_cast<const Impl::GraphNode*>(clone)->type;
                impl_->fireResource(CUPTI_CBID_RESOURCE_GRAPHNODE_CLONED, ctx, nullptr, &data);
            }
            CUpti_GraphData data{};
            data.graph = asCuGraph(graph);
            data.graphExec = reinterpret_cast<CUgraphExec>(e);
            impl_->fireResource(CUPTI_CBID_RESOURCE_GRAPHEXEC_CREATED, ctx, nullptr, &data);
            return cudaSuccess;
        });
}

// Rewrites one kernel node of an exec; node is the handle from the source graph, matched against
// the link stored in each clone. The source graph keeps its old values, and so do launches already
// enqueued, whose records were filled at launch time.
cudaError_t SimulatedDevice::graphExecKernelNodeSetParams(cudaGraphExec_t exec, cudaGraphNode_t node,
                                                          const SimKernel& kernel, dim3 grid, dim3 block,
                                                          size_t dynSmem, const void* params) {
    return runtimeCall(
        "cudaGraphExecKernelNodeSetParams", CUPTI_RUNTIME_TRACE_CBID_cudaGraphExecKernelNodeSetParams_v10010,
        params, [&]() -> cudaError_t {
            const int device = impl_->currentDevice();
            if (!impl_->validDevice(device)) return cudaErrorNoDevice;
            switch (impl_->checkShape(kernel, device, grid, block, dynSmem)) {
                case 1: return cudaErrorInvalidConfiguration;
                case 2: return cudaErrorInvalidValue;
                default: break;
            }
            // Held to the end so that a launch, which reads the nodes under mu, sees either the
            // old kernel and shape or the new ones, not a mix.
            std::lock_guard lock(impl_->mu);
            auto it = impl_->graphExecs.find(key(exec));
            if (it == impl_->graphExecs.end()) return cudaErrorInvalidValue;
            for (auto& clone : it->second->nodes) {
                // Compared by address and not dereferenced, since the source graph may already
                // have been destroyed.
                if (clone->original != reinterpret_cast<const Impl::GraphNode*>(node)) continue;
                // Rejected before anything is written, so the failed call leaves the node as it
                // was.
                if (clone->type != CU_GRAPH_NODE_TYPE_KERNEL) return cudaErrorInvalidValue;
                impl_->registerKernelLocked(kernel);
                clone->kernel = &kernel;
                clone->grid = grid;
                clone->block = block;
                clone->dynSmem = dynSmem;
                return cudaSuccess;
            }
            return cudaErrorInvalidValue;  // not a node of the graph it was instantiated from
        });
}

// The int is a cudaError_t for the runtime entry points and a CUresult for the driver ones, so the
// caller has to read it by api. A runtime launch wraps a driver launch, and the inner one does the
// work.
int SimulatedDevice::graphLaunch(cudaGraphExec_t exec, cudaStream_t stream, SimGraphLaunchApi api) {
    struct Info {
        bool runtime;
        CUpti_CallbackId cbid;
        const char* name;
    };
    auto infoOf = [](SimGraphLaunchApi a) -> Info {
        switch (a) {
            case SimGraphLaunchApi::CudaGraphLaunch:
                return {true, CUPTI_RUNTIME_TRACE_CBID_cudaGraphLaunch_v10000, "cudaGraphLaunch"};
            case SimGraphLaunchApi::CudaGraphLaunchPtsz:
                return {true, CUPTI_RUNTIME_TRACE_CBID_cudaGraphLaunch_ptsz_v10000, "cudaGraphLaunch_ptsz"};
            case SimGraphLaunchApi::CuGraphLaunch:
                return {false, CUPTI_DRIVER_TRACE_CBID_cuGraphLaunch, "cuGraphLaunch"};
            case SimGraphLaunchApi::CuGraphLaunchPtsz:
                return {false, CUPTI_DRIVER_TRACE_CBID_cuGraphLaunch_ptsz, "cuGraphLaunch_ptsz"};
        }
        return {true, CUPTI_RUNTIME_TRACE_CBID_cudaGraphLaunch_v10000, "cudaGraphLaunch"};
    };
    const Info info = infoOf(api);
    auto injected = impl_->enter(info.name);
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    const SimCudaBehaviour& cuda = impl_->opts.cuda;

    // The id the graph's records carry: the driver launch's.
    uint32_t recordCorr = corr;
    // Shared by both paths. It captures by reference, so it sees the value recordCorr has when it
    // runs, not when the lambda was defined.
    auto driverBody = [&](std::optional<int> status) -> CUresult {
        if (status) return CUresult(*status);
        if (!ctx || !impl_->validDevice(device)) return CUDA_ERROR_INVALID_CONTEXT;
        // Functions returned by the enqueue steps wait here until mu is released; an empty one is
        // dropped.
        std::vector<std::function<void()>> emits;
        {
            std::lock_guard lock(impl_->mu);
            auto it = impl_->graphExecs.find(key(exec));
            if (it == impl_->graphExecs.end()) return CUDA_ERROR_INVALID_VALUE;
            auto* s = impl_->findStreamLocked(stream, device);
            if (!s) return CUDA_ERROR_INVALID_HANDLE;
            const auto& e = *it->second;
            for (const auto& n : e.nodes) {
                if (n->enqueue) {  // copies, memsets, host functions (sim_graph_nodes.cpp)
                    if (auto emit = n->enqueue(*impl_, *s, device, recordCorr, e.id, n->id))
                        emits.push_back(std::move(emit));
                    continue;
                }
                auto k = impl_->kernels.find(n->kernel);
                // A node without an enqueue function whose kernel is not registered adds no work
                // and does not fail the launch.
                if (k == impl_->kernels.end()) continue;
                const char* symbol = impl_->intern(k->second.name);
                if (auto emit = impl_->enqueueKernelLocked(
                        k->second, symbol, device, *s, n->grid, n->block, n->dynSmem, recordCorr,
                        uint8_t(CUPTI_ACTIVITY_LAUNCH_TYPE_REGULAR), e.id, n->id))
                    emits.push_back(std::move(emit));
            }
        }
        for (auto& emit : emits) emit();
        return CUDA_SUCCESS;
    };

    if (!info.runtime) {
        cuGraphLaunch_params params{reinterpret_cast<CUgraphExec>(exec),
                                    reinterpret_cast<CUstream>(stream)};
        return int(impl_->apiCall<CUresult>(CUPTI_CB_DOMAIN_DRIVER_API, info.cbid, info.name, &params,
                                            nullptr, ctx, corr,
                                            [&]() -> CUresult { return driverBody(injected); }));
    }
    cudaGraphLaunch_v10000_params params{exec, stream};
    return int(impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, info.cbid, info.name, &params, nullptr, ctx, corr,
        [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            const bool ptsz = api == SimGraphLaunchApi::CudaGraphLaunchPtsz;
            const Info nested = infoOf(ptsz ? SimGraphLaunchApi::CuGraphLaunchPtsz
                                            : SimGraphLaunchApi::CuGraphLaunch);
            // The driver call enters under its own name, so a failure can be injected there
            // without touching the runtime call. It comes back through the mapping below: an
            // injected CUDA_ERROR_OUT_OF_MEMORY surfaces as cudaErrorLaunchFailure.
            auto driverInjected = impl_->enter(nested.name);
            const Impl::NestedIds ids = impl_->nestedIds(corr, false);
            // Has to be set before driverBody runs, or the records would carry the runtime call's
            // id.
            recordCorr = ids.record;
            CUresult drv;
            if (cuda.nestedDriverCallbacks) {
                cuGraphLaunch_params inner{reinterpret_cast<CUgraphExec>(exec),
                                           reinterpret_cast<CUstream>(stream)};
                drv = impl_->apiCall<CUresult>(CUPTI_CB_DOMAIN_DRIVER_API, nested.cbid, nested.name,
                                               &inner, nullptr, ctx, ids.callback,
                                               [&]() -> CUresult { return driverBody(driverInjected); });
            } else {
                drv = driverBody(driverInjected);
            }
            // Two driver errors keep their meaning; the rest, such as a missing context, collapse
            // into a launch failure.
            if (drv == CUDA_ERROR_INVALID_HANDLE) return cudaErrorInvalidResourceHandle;
            if (drv == CUDA_ERROR_INVALID_VALUE) return cudaErrorInvalidValue;
            return drv == CUDA_SUCCESS ? cudaSuccess : cudaErrorLaunchFailure;
        }));
}

cudaError_t SimulatedDevice::graphExecDestroy(cudaGraphExec_t exec) {
    auto injected = impl_->enter("cudaGraphExecDestroy");
    const uint32_t corr = impl_->newCorrelation();
    cudaGraphExecDestroy_v10000_params params{exec};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaGraphExecDestroy_v10000,
        "cudaGraphExecDestroy", &params, nullptr, nullptr, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            std::lock_guard lock(impl_->mu);
            // Work already enqueued keeps copies of what it needs.
            return impl_->graphExecs.erase(key(exec)) ? cudaSuccess : cudaErrorInvalidValue;
        });
}

// Frees the graph and its nodes, so node handles from it go stale. Execs made from it stay
// launchable, because they own clones.
cudaError_t SimulatedDevice::graphDestroy(cudaGraph_t graph) {
    auto injected = impl_->enter("cudaGraphDestroy");
    const uint32_t corr = impl_->newCorrelation();
    cudaGraphDestroy_v10000_params params{graph};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaGraphDestroy_v10000,
        "cudaGraphDestroy", &params, nullptr, nullptr, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            std::lock_guard lock(impl_->mu);
            return impl_->graphs.erase(key(graph)) ? cudaSuccess : cudaErrorInvalidValue;
        });
}

// Returns 0 for an unknown graph, the value ordinary launches put in the graph id of their
// records.
uint32_t SimulatedDevice::graphId(cudaGraph_t graph) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->graphs.find(key(graph));
    return it == impl_->graphs.end() ? 0 : it->second->id;
}

uint32_t SimulatedDevice::graphExecId(cudaGraphExec_t exec) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->graphExecs.find(key(exec));
    return it == impl_->graphExecs.end() ? 0 : it->second->id;
}

// Takes handles of graph nodes and of exec clones alike. There is no index by node, so it compares
// addresses through the graphs and then the execs, in time linear in their nodes. An unknown
// handle yields 0.
uint64_t SimulatedDevice::graphNodeId(cudaGraphNode_t node) const {
    std::lock_guard lock(impl_->mu);
    for (auto& [k, g] : impl_->graphs)
        for (auto& n : g->nodes)
            if (reinterpret_cast<cudaGraphNode_t>(n.get()) == node) return n->id;
    for (auto& [k, e] : impl_->graphExecs)
        for (auto& n : e->nodes)
            if (reinterpret_cast<cudaGraphNode_t>(n.get()) == node) return n->id;
    return 0;
}

// Lists the clones in launch order. The handles stay valid until graphExecDestroy; an unknown exec
// gives an empty list.
std::vector<cudaGraphNode_t> SimulatedDevice::graphExecNodes(cudaGraphExec_t exec) const {
    std::lock_guard lock(impl_->mu);
    std::vector<cudaGraphNode_t> out;
    auto it = impl_->graphExecs.find(key(exec));
    if (it == impl_->graphExecs.end()) return out;
    for (auto& n : it->second->nodes) out.push_back(reinterpret_cast<cudaGraphNode_t>(n.get()));
    return out;
}

}  // namespace vexol::sim
