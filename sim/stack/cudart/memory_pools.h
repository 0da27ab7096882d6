#pragma once
// Memory pools of the simulated runtime: each device's default pool and the
// pools a program creates. An allocation from a pool is device memory like
// cudaMalloc's; the pool counts the bytes in use and keeps its attributes.
// Nothing is held back after a free (what a pool reserves is what is in
// use), so trimming has nothing to release.

#include <cuda_runtime_api.h>

#include <cstddef>

namespace vexol::sim::cudart {

// The pool cudaMallocAsync allocates from on `device` (cudaDeviceSetMemPool;
// the default pool until set).
cudaMemPool_t currentPool(int device);
// Whether `pool` is a live pool of this process.
bool isPool(cudaMemPool_t pool);
// The device a pool's memory lives on.
int poolDevice(cudaMemPool_t pool);
// Counts an allocation against its pool, and a free of it (any pointer: one
// not from a pool is ignored).
void poolAllocated(cudaMemPool_t pool, const void* ptr, size_t bytes);
void poolFreed(const void* ptr);

}  // namespace vexol::sim::cudart
