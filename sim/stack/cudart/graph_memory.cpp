#include "sim/stack/cudart/graph_memory.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim;

namespace vexol::sim::cudart {
namespace {

constexpr size_t kAlignment = 256;

struct GraphAllocation;

// Every graph allocation by address. Lock order: the device's graph lock
// (nodes die under it), then this one, then the device's memory table.
struct Registry {
    std::mutex mu;
    std::map<const void*, std::weak_ptr<GraphAllocation>> byBase;
    // Allocations a launch made that nothing in their graph frees: kept
    // until freed outside the graph.
    std::map<const void*, std::shared_ptr<GraphAllocation>> awaitingFree;
    size_t inUse = 0;
    size_t high = 0;
};
Registry& registry() {
    static Registry* const r = new Registry;  // used until the process ends
    return *r;
}

struct GraphAllocation {
    void* base = nullptr;
    size_t bytes = 0;
    int device = 0;
    cudaGraph_t owner = nullptr;  // the graph of its allocation node
    bool mapped = false;        // in the memory table (under Registry::mu)
    bool freedInGraph = false;  // a free node exists (under Registry::mu)

    ~GraphAllocation() {
        Registry& r = registry();
        {
            std::lock_guard lock(r.mu);
            unmapLocked(r);
            r.byBase.erase(base);
        }
        std::free(base);
    }
    void mapLocked(Registry& r) {
        if (mapped) return;
        mapped = true;
        r.inUse += bytes;
        r.high = std::max(r.high, r.inUse);
        cudart::device().addAllocation({base, bytes, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, device});
    }
    void unmapLocked(Registry& r) {
        if (!mapped) return;
        mapped = false;
        r.inUse -= bytes;
        cudart::device().removeAllocation(base);
    }
};

std::shared_ptr<GraphAllocation> find(const void* ptr) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.byBase.find(ptr);
    return it == r.byBase.end() ? nullptr : it->second.lock();
}

// Freed outside the graph, or by a free node: gone from the table, and no
// longer kept for a free that is now done. The reference is dropped outside
// the lock: it may be the last.
void release(const std::shared_ptr<GraphAllocation>& a) {
    Registry& r = registry();
    std::shared_ptr<GraphAllocation> dropped;
    {
        std::lock_guard lock(r.mu);
        a->unmapLocked(r);
        auto it = r.awaitingFree.find(a->base);
        if (it != r.awaitingFree.end()) {
            dropped = std::move(it->second);
            r.awaitingFree.erase(it);
        }
    }
}

}  // namespace

cudaError_t addGraphAllocNode(cudaGraphNode_t* node, cudaGraph_t graph, size_t bytes, void** dptr) {
    if (node == nullptr || dptr == nullptr || bytes == 0) return cudaErrorInvalidValue;
    const size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    if (rounded < bytes) return cudaErrorMemoryAllocation;
    void* p = std::aligned_alloc(kAlignment, rounded);
    if (p == nullptr) return cudaErrorMemoryAllocation;
    std::memset(p, 0, rounded);
    auto a = std::make_shared<GraphAllocation>();
    a->base = p;
    a->bytes = bytes;
    a->device = currentDevice();
    a->owner = graph;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        r.byBase[p] = a;
        a->mapLocked(r);
    }
    SimulatedDevice::GraphNodeSpec spec;
    spec.type = CU_GRAPH_NODE_TYPE_MEM_ALLOC;
    // Each launch makes the allocation accessible again; one that its graph
    // never frees then waits for a free outside the graph.
    spec.onLaunch = [a] {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        a->mapLocked(r);
        if (!a->freedInGraph) r.awaitingFree[a->base] = a;
    };
    const cudaError_t st = device().graphAddNode(node, graph, spec);
    if (st != cudaSuccess) return st;  // `a` frees the bytes
    *dptr = p;
    return cudaSuccess;
}

cudaError_t addGraphFreeNode(cudaGraphNode_t* node, cudaGraph_t graph, void* dptr) {
    if (node == nullptr) return cudaErrorInvalidValue;
    auto a = find(dptr);
    if (!a) return cudaErrorInvalidValue;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        if (a->freedInGraph) return cudaErrorInvalidValue;  // "an allocation twice"
    }
    SimulatedDevice::GraphNodeSpec spec;
    spec.type = CU_GRAPH_NODE_TYPE_MEM_FREE;
    spec.onLaunch = [a] { release(a); };
    const cudaError_t st = device().graphAddNode(node, graph, spec);
    if (st != cudaSuccess) return st;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        a->freedInGraph = true;
    }
    // Nodes of its own graph added after the free may no longer use it; in
    // another graph the free happens when that graph launches.
    if (graph == a->owner) release(a);
    return cudaSuccess;
}

bool isGraphAllocation(const void* ptr) { return find(ptr) != nullptr; }

cudaError_t freeGraphAllocation(void* ptr) {
    auto a = find(ptr);
    if (!a) return cudaErrorInvalidValue;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        // Freed in its graph, or not made by a launch (or freed already).
        if (a->freedInGraph || !a->mapped) return cudaErrorInvalidValue;
    }
    release(a);
    return cudaSuccess;
}

size_t graphMemoryInUse() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    return r.inUse;
}

size_t graphMemoryHigh() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    return r.high;
}

void resetGraphMemoryHigh() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.high = r.inUse;
}

}  // namespace vexol::sim::cudart
