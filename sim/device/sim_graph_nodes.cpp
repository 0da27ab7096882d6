// Graph nodes besides kernels (copies, memsets, host functions), node lists,
// graph clones and stream capture. Kernel nodes, instantiation and launches
// are in sim_graphs.cpp; a launch enqueues each node here through its
// `enqueue`, so copy and memset records carry the launch's correlation id and
// the graph and node ids, as kernel records do.

#include "sim/device/simulated_device.h"

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {
namespace {

// Handles are the addresses of the Impl objects themselves, so a handle and an Impl pointer both
// pass through here. Nothing is dereferenced, and null stays null, as for the missing dependency
// of a graph's first node.
CUgraph asCuGraph(const void* p) { return reinterpret_cast<CUgraph>(const_cast<void*>(p)); }
CUgraphNode asCuNode(const void* p) { return reinterpret_cast<CUgraphNode>(const_cast<void*>(p)); }

// The memory kinds a copy node reports, as for a direct copy.
CUpti_ActivityMemoryKind srcKindOf(const SimMemcpy& c) {
    // A kind given by the caller wins. Otherwise only the two host-source directions report
    // pageable memory, and every other direction, cudaMemcpyDefault included, counts as device
    // memory.
    if (c.srcKind) return *c.srcKind;
    return c.kind == cudaMemcpyHostToDevice || c.kind == cudaMemcpyHostToHost
               ? CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE
               : CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
}
CUpti_ActivityMemoryKind dstKindOf(const SimMemcpy& c) {
    if (c.dstKind) return *c.dstKind;
    return c.kind == cudaMemcpyDeviceToHost || c.kind == cudaMemcpyHostToHost
               ? CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE
               : CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
}
// Only pageable and pinned memory count as host here, so any other kind is taken as device. A copy
// with cudaMemcpyHostToDevice and no explicit kinds has a pageable source and a device
// destination, which gives HTOD.
CUpti_ActivityMemcpyKind copyKindOf(CUpti_ActivityMemoryKind src, CUpti_ActivityMemoryKind dst) {
    const bool srcHost = src == CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE || src == CUPTI_ACTIVITY_MEMORY_KIND_PINNED;
    const bool dstHost = dst == CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE || dst == CUPTI_ACTIVITY_MEMORY_KIND_PINNED;
    if (srcHost && dstHost) return CUPTI_ACTIVITY_MEMCPY_KIND_HTOH;
    if (srcHost) return CUPTI_ACTIVITY_MEMCPY_KIND_HTOD;
    if (dstHost) return CUPTI_ACTIVITY_MEMCPY_KIND_DTOH;
    return CUPTI_ACTIVITY_MEMCPY_KIND_DTOD;
}

}  // namespace

// Validates the spec, appends the node under mu, then reports it to the subscriber once mu is
// released. It fires no API callbacks of its own; graphAddNodeCall runs it as the body of a
// runtime call.
cudaError_t SimulatedDevice::graphAddNode(cudaGraphNode_t* node, cudaGraph_t graph,
                                          const GraphNodeSpec& spec) {
    if (!node) return cudaErrorInvalidValue;
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    if (!impl_->validDevice(device)) return cudaErrorNoDevice;
    if (spec.type == CU_GRAPH_NODE_TYPE_KERNEL) {
        if (!spec.kernel) return cudaErrorInvalidDeviceFunction;
        // The shape is checked when the node is added, so a bad grid or block (1) or too much
        // shared memory (2) fails before the graph changes.
        switch (impl_->checkShape(*spec.kernel, device, spec.grid, spec.block, spec.dynSmem)) {
            case 1: return cudaErrorInvalidConfiguration;
            case 2: return cudaErrorInvalidValue;
            default: break;
        }
    } else if (spec.type == CU_GRAPH_NODE_TYPE_HOST && !spec.fn) {
        return cudaErrorInvalidValue;
    }
    // Both pointers outlive the locked block, but after it only their addresses are used, as
    // handles in the callback data.
    Impl::GraphNode* n;
    Impl::GraphNode* last = nullptr;
    {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->graphs.find(key(graph));
        if (it == impl_->graphs.end()) return cudaErrorInvalidValue;
        auto owned = std::make_unique<Impl::GraphNode>();
        // The counter belongs to the device, not to the graph, and graphClone draws from it too,
        // so a node and its clone have different ids.
        owned->id = impl_->nextGraphNodeId++;
        owned->type = spec.type;
        if (spec.type == CU_GRAPH_NODE_TYPE_KERNEL) {
            // Kernel nodes leave enqueue empty. They keep the kernel's address as a key, not a
            // copy of the kernel, so it is registered under the same lock that publishes the node.
            impl_->registerKernelLocked(*spec.kernel);
            owned->kernel = spec.kernel;
            owned->grid = spec.grid;
            owned->block = spec.block;
            owned->dynSmem = spec.dynSmem;
        } else if (spec.type == CU_GRAPH_NODE_TYPE_MEMCPY) {
            // The kinds are settled once, when the node is added, and each launch reuses them. An
            // explicit copyKind overrides the one derived from source and destination.
            const auto src = srcKindOf(spec.copy);
            const auto dst = dstKindOf(spec.copy);
            const auto copyKind = spec.copy.copyKind.value_or(copyKindOf(src, dst));
            // Captures by value, because spec belongs to the caller and may be gone by the time a
            // launch runs this. Cloning a node copies the function together with these values.
            owned->enqueue = [copy = spec.copy, src, dst, copyKind, onLaunch = spec.onLaunch](
                                 Impl& impl, Impl::Stream& s, int dev, uint32_t corr, uint32_t graphId,
                                 uint64_t nodeId) -> std::function<void()> {
                // A launch calls enqueue with mu held, so onLaunch must not call a device method
                // that locks mu: the mutex is not recursive and the thread would block on itself.
                if (onLaunch) onLaunch();
                // The launch's id is passed both as the id of the call that made the work and as
                // the runtime call's id, since no separate driver call is made for the node.
                auto work = impl.copyWorkLocked(dev, s, src, dst, copyKind, copy.bytes, true,
                                                copy.durationNs, corr, corr, graphId, nodeId);
                return impl.scheduleLocked(s, std::move(work));
            };
        } else if (spec.type == CU_GRAPH_NODE_TYPE_MEMSET) {
            owned->enqueue = [set = spec.set, onLaunch = spec.onLaunch](
                                 Impl& impl, Impl::Stream& s, int dev, uint32_t corr, uint32_t graphId,
                                 uint64_t nodeId) -> std::function<void()> {
                if (onLaunch) onLaunch();
                // The captured set is const inside the lambda, so each launch changes its own
                // copy. The work is asynchronous whatever the caller's spec said.
                SimMemset asyncSet = set;
                asyncSet.async = true;
                auto work = impl.memsetWorkLocked(dev, s, asyncSet, corr, graphId, nodeId);
                return impl.scheduleLocked(s, std::move(work));
            };
        } else if (spec.type == CU_GRAPH_NODE_TYPE_HOST) {
            owned->enqueue = [fn = spec.fn, userData = spec.userData](
                                 Impl& impl, Impl::Stream& s, int, uint32_t, uint32_t,
                                 uint64_t) -> std::function<void()> {
                // The time is read under mu, while the stream's state is stable, but pushHostWork
                // must never run under mu, so the push waits in the returned function. If the
                // stream's earlier work ends at GPU time 5000, fn runs no earlier than 5000, even
                // if more work joins the stream before the push.
                const uint64_t readyAt = impl.readyTimeLocked(s);
                return [&impl, readyAt, fn, userData] {
                    impl.pushHostWork(readyAt, [fn, userData] { fn(userData); });
                };
            };
        } else if (spec.type == CU_GRAPH_NODE_TYPE_MEM_ALLOC || spec.type == CU_GRAPH_NODE_TYPE_MEM_FREE ||
                   spec.type == CU_GRAPH_NODE_TYPE_EMPTY || spec.type == CU_GRAPH_NODE_TYPE_CONDITIONAL) {
            // Stores the function, not the graphs it returns, so the body graphs are looked up
            // when someone asks for them.
            owned->bodies = spec.bodies;
            // No work and no record: the runtime's onLaunch maps or unmaps
            // the memory, in the graph's order.
            owned->enqueue = [onLaunch = spec.onLaunch](Impl&, Impl::Stream&, int, uint32_t, uint32_t,
                                                        uint64_t) -> std::function<void()> {
                if (onLaunch) onLaunch();
                return {};
            };
        } else {
            return cudaErrorNotSupported;
        }
        // Must come before the push_back, or the node would be reported as depending on itself.
        // The reported dependency is simply the node added before it: the third node names the
        // second, the first names none.
        if (!it->second->nodes.empty()) last = it->second->nodes.back().get();
        n = owned.get();
        // The vector may reallocate as it grows, but the nodes are held by unique_ptr, so handles
        // already given out stay valid.
        it->second->nodes.push_back(std::move(owned));
    }
    *node = reinterpret_cast<cudaGraphNode_t>(n);
    CUpti_GraphData data{};
    data.graph = asCuGraph(graph);
    data.node = asCuNode(n);
    data.nodeType = spec.type;
    data.dependency = asCuNode(last);
    // Fired after mu is released, because a subscriber's callback may call back into the device.
    impl_->fireResource(CUPTI_CBID_RESOURCE_GRAPHNODE_CREATED, ctx, nullptr, &data);
    return cudaSuccess;
}

cudaError_t SimulatedDevice::graphAddNodeCall(const char* function, CUpti_CallbackId cbid,
                                              const void* params, cudaGraphNode_t* node,
                                              cudaGraph_t graph, const GraphNodeSpec& spec) {
    return runtimeCall(function, cbid, params, [&] { return graphAddNode(node, graph, spec); });
}

// Serves both steps of the usual pattern: a call with null nodes returns the count, and a second
// call fills the array. On failure neither output is touched.
cudaError_t SimulatedDevice::graphGetNodes(cudaGraph_t graph, cudaGraphNode_t* nodes,
                                           size_t* numNodes) {
    cudaGraphGetNodes_v10000_params params{graph, nodes, numNodes};
    return runtimeCall("cudaGraphGetNodes", CUPTI_RUNTIME_TRACE_CBID_cudaGraphGetNodes_v10000,
                       &params, [&]() -> cudaError_t {
                           if (!numNodes) return cudaErrorInvalidValue;
                           std::lock_guard lock(impl_->mu);
                           auto it = impl_->graphs.find(key(graph));
                           if (it == impl_->graphs.end()) return cudaErrorInvalidValue;
                           const auto& all = it->second->nodes;
                           // With three nodes in the graph, *numNodes = 5 fills entries 0 to 2,
                           // nulls 3 and 4 and returns 3; *numNodes = 2 fills two entries and
                           // returns 2.
                           if (nodes) {
                               // As CUDA: up to *numNodes entries, the rest of
                               // the caller's array is nulled, the count set.
                               for (size_t i = 0; i < *numNodes; ++i)
                                   nodes[i] = i < all.size()
                                                  ? reinterpret_cast<cudaGraphNode_t>(all[i].get())
                                                  : nullptr;
                               *numNodes = std::min(*numNodes, all.size());
                           } else {
                               *numNodes = all.size();
                           }
                           return cudaSuccess;
                       });
}

cudaError_t SimulatedDevice::graphClone(cudaGraph_t* clone, cudaGraph_t original) {
    cudaGraphClone_v10000_params params{clone, original};
    return runtimeCall(
        "cudaGraphClone", CUPTI_RUNTIME_TRACE_CBID_cudaGraphClone_v10000, &params,
        [&]() -> cudaError_t {
            if (!clone) return cudaErrorInvalidValue;
            CUcontext ctx = impl_->runtimeContext();
            Impl::Graph* g;
            // Collected under mu and used after it is released, so that each clone can be reported
            // next to its source without holding the lock during callbacks.
            std::vector<std::pair<const Impl::GraphNode*, const Impl::GraphNode*>> pairs;
            {
                std::lock_guard lock(impl_->mu);
                auto it = impl_->graphs.find(key(original));
                if (it == impl_->graphs.end()) return cudaErrorInvalidValue;
                auto owned = std::make_unique<Impl::Graph>();
                owned->id = impl_->nextGraphId++;
                for (auto& n : it->second->nodes) {
                    // Copies the shape, the enqueue function and the bodies function; only the id
                    // is new. Body graphs of a conditional node are not cloned here.
                    auto copy = std::make_unique<Impl::GraphNode>(*n);
                    copy->id = impl_->nextGraphNodeId++;
                    pairs.emplace_back(copy.get(), n.get());
                    owned->nodes.push_back(std::move(copy));
                }
                g = owned.get();
                impl_->graphs.emplace(key(g), std::move(owned));
            }
            *clone = reinterpret_cast<cudaGraph_t>(g);
            CUpti_GraphData data{};
            data.graph = asCuGraph(g);
            data.originalGraph = asCuGraph(original);
            // The graph is announced before its nodes, so a subscriber already knows the clone
            // when the per-node events name it. Those follow in node order.
            impl_->fireResource(CUPTI_CBID_RESOURCE_GRAPH_CLONED, ctx, nullptr, &data);
            for (auto& [copy, from] : pairs) {
                CUpti_GraphData nd{};
                nd.graph = asCuGraph(g);
                nd.originalGraph = asCuGraph(original);
                nd.node = asCuNode(copy);
                nd.originalNode = asCuNode(from);
                nd.nodeType = copy->type;
                impl_->fireResource(CUPTI_CBID_RESOURCE_GRAPHNODE_CLONED, ctx, nullptr, &nd);
            }
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::streamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
    cudaStreamBeginCapture_v10000_params params{stream, mode};
    return runtimeCall(
        "cudaStreamBeginCapture", CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCapture_v10000, &params,
        [&]() -> cudaError_t {
            if (mode != cudaStreamCaptureModeGlobal && mode != cudaStreamCaptureModeThreadLocal &&
                mode != cudaStreamCaptureModeRelaxed)
                return cudaErrorInvalidValue;
            CUcontext ctx = impl_->runtimeContext();
            const int device = impl_->currentDevice();
            Impl::Graph* g;
            {
                std::lock_guard lock(impl_->mu);
                // The legacy default stream cannot capture.
                if (stream == nullptr || key(stream) == 0x1) return cudaErrorStreamCaptureUnsupported;
                if (!impl_->findStreamLocked(stream, device)) return cudaErrorInvalidResourceHandle;
                // A stream can be in one capture at a time. This also refuses a stream that joined
                // another stream's capture by waiting for an event.
                if (impl_->captures.count(key(stream))) return cudaErrorIllegalState;
                auto owned = std::make_unique<Impl::Graph>();
                owned->id = impl_->nextGraphId++;
                g = owned.get();
                impl_->graphs.emplace(key(g), std::move(owned));
                // The capture holds only a handle; graphs owns the graph from the start. The
                // origin flag keeps its default of true, which is what lets this stream end the
                // capture.
                impl_->captures[key(stream)] = {reinterpret_cast<cudaGraph_t>(g), mode, false};
            }
            CUpti_GraphData data{};
            data.graph = asCuGraph(g);
            impl_->fireResource(CUPTI_CBID_RESOURCE_GRAPH_CREATED, ctx, nullptr, &data);
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::streamEndCapture(cudaStream_t stream, cudaGraph_t* graph) {
    cudaStreamEndCapture_v10000_params params{stream, graph};
    return runtimeCall(
        "cudaStreamEndCapture", CUPTI_RUNTIME_TRACE_CBID_cudaStreamEndCapture_v10000, &params,
        [&]() -> cudaError_t {
            if (!graph) return cudaErrorInvalidValue;
            std::lock_guard lock(impl_->mu);
            auto it = impl_->captures.find(key(stream));
            if (it == impl_->captures.end()) return cudaErrorIllegalState;
            // A copy, because the erase_if below removes the entry that the iterator points to,
            // and c is still needed after that.
            const Impl::Capture c = it->second;
            // If stream A began the capture and B joined it, ending B fails here and both go on
            // capturing, while ending A stops both.
            if (!c.origin) return cudaErrorStreamCaptureUnmatched;
            // The streams that joined it stop capturing with it.
            std::erase_if(impl_->captures, [&](const auto& e) { return e.second.graph == c.graph; });
            // Without this, a later wait for one of these events would still find the finished
            // capture's graph. Events recorded in other captures keep their marks.
            std::erase_if(impl_->captureEvents, [&](const auto& e) { return e.second == c.graph; });
            // An invalidated capture yields no graph: it is destroyed with its nodes and the
            // caller gets null. The capture itself is over either way, so the stream can begin a
            // new one.
            if (c.invalidated) {
                impl_->graphs.erase(key(c.graph));
                *graph = nullptr;
                return cudaErrorStreamCaptureInvalidated;
            }
            *graph = c.graph;
            return cudaSuccess;
        });
}

// Captures into an existing graph, so no graph-created event is fired. New nodes go after those
// already there, and the first one captured reports the last existing node as its dependency.
cudaError_t SimulatedDevice::streamBeginCaptureToGraph(cudaStream_t stream, cudaGraph_t graph,
                                                       cudaStreamCaptureMode mode, const void* params) {
    return runtimeCall(
        "cudaStreamBeginCaptureToGraph", CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCaptureToGraph_v12030, params,
        [&]() -> cudaError_t {
            if (mode != cudaStreamCaptureModeGlobal && mode != cudaStreamCaptureModeThreadLocal &&
                mode != cudaStreamCaptureModeRelaxed)
                return cudaErrorInvalidValue;
            std::lock_guard lock(impl_->mu);
            if (stream == nullptr || key(stream) == 0x1) return cudaErrorStreamCaptureUnsupported;
            if (!impl_->findStreamLocked(stream, impl_->currentDevice())) return cudaErrorInvalidResourceHandle;
            if (impl_->captures.count(key(stream))) return cudaErrorIllegalState;
            if (!impl_->graphs.count(key(graph))) return cudaErrorInvalidValue;
            impl_->captures[key(stream)] = {graph, mode, false};
            return cudaSuccess;
        });
}

// Null means the stream is not capturing. An invalidated capture still returns its graph, since it
// lasts until streamEndCapture.
cudaGraph_t SimulatedDevice::capturingGraph(cudaStream_t stream) {
    std::lock_guard lock(impl_->mu);
    if (impl_->captures.empty()) return nullptr;
    auto it = impl_->captures.find(key(stream));
    return it == impl_->captures.end() ? nullptr : it->second.graph;
}

void SimulatedDevice::invalidateCapture(cudaStream_t stream) {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->captures.find(key(stream));
    if (it == impl_->captures.end()) return;
    const cudaGraph_t graph = it->second.graph;
    // Marks every stream of the capture, because streamEndCapture reads only the entry of the
    // stream that ends it. A fault on a joined stream would otherwise go unseen when the origin
    // ends the capture.
    for (auto& [s, c] : impl_->captures)
        if (c.graph == graph) c.invalidated = true;
}

// Returns true if the record became part of a capture. The latest record decides: recording the
// event again replaces its mark or, outside a capture, removes it, so a later wait does not join
// an old capture.
bool SimulatedDevice::captureEventRecord(cudaEvent_t event, cudaStream_t stream) {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->captures.find(key(stream));
    if (it == impl_->captures.end()) {
        impl_->captureEvents.erase(key(event));  // recorded outside any capture now
        return false;
    }
    impl_->captureEvents[key(event)] = it->second.graph;
    return true;
}

// Returns true if the wait belongs to a capture, either because the stream is already capturing or
// because it joins one here. False means that neither the stream nor the event ties the wait to a
// capture.
bool SimulatedDevice::captureStreamWaitEvent(cudaStream_t stream, cudaEvent_t event) {
    std::lock_guard lock(impl_->mu);
    auto capturing = impl_->captures.find(key(stream));
    auto recorded = impl_->captureEvents.find(key(event));
    if (capturing != impl_->captures.end()) return true;  // nodes follow in the order they are added
    if (recorded == impl_->captureEvents.end()) return false;
    // Joins the capture the event was recorded in.
    for (const auto& [s, c] : impl_->captures) {
        if (c.graph != recorded->second) continue;
        // Any stream of the capture will do as the model: the copy brings along the mode and the
        // invalidated flag, so joining an invalidated capture does not hide that state.
        Impl::Capture joined = c;
        joined.origin = false;
        impl_->captures[key(stream)] = joined;
        return true;
    }
    // Reached when the event's mark names a graph that no stream is capturing into; the result is
    // the same as for an event with no mark.
    return false;
}

}  // namespace vexol::sim
