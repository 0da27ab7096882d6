#pragma once
// Graph allocations: the memory of allocation nodes (cudaGraphAddMemAllocNode,
// cudaMallocAsync under capture). An allocation's address is fixed when its
// node is made and stays the same at every launch; its bytes live as long as
// a graph or an instantiated graph holds the node, and, once a launch made
// it, while it waits to be freed outside its graph. It is in the device's
// memory table while it may be accessed: from its node's creation (so that
// the nodes added after it can be checked) or its launch, until a free node
// (at creation, then at each launch) or a free outside the graph.

#include <cuda_runtime_api.h>

namespace vexol::sim::cudart {

// Adds an allocation node of `bytes` to `graph` and returns its address.
cudaError_t addGraphAllocNode(cudaGraphNode_t* node, cudaGraph_t graph, size_t bytes, void** dptr);
// Adds a free node for `dptr`, which must be a graph allocation not freed in
// a graph yet (cudaErrorInvalidValue otherwise).
cudaError_t addGraphFreeNode(cudaGraphNode_t* node, cudaGraph_t graph, void* dptr);
// Whether `ptr` is the address of a graph allocation.
bool isGraphAllocation(const void* ptr);
// Frees a graph allocation outside its graph (cudaFree, cudaFreeAsync): it
// leaves the memory table; its bytes stay for its graph's next launch.
cudaError_t freeGraphAllocation(void* ptr);
// Bytes of graph allocations in the memory table, and their high mark.
size_t graphMemoryInUse();
size_t graphMemoryHigh();
void resetGraphMemoryHigh();

}  // namespace vexol::sim::cudart
