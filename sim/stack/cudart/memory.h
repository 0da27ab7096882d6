#pragma once
// What the simulated runtime's memory knows, for the other parts of it.

#include <cuda_runtime_api.h>
#include <cupti_activity.h>

namespace vexol::sim::cudart {

// The memory kind CUPTI reports for an address (pageable when unknown).
CUpti_ActivityMemoryKind memoryKindOf(const void* p);
// Whether [p, p+bytes) lies in one device or managed allocation.
bool isDeviceRange(const void* p, size_t bytes);
// Checks a copy's direction against where its spans live.
cudaError_t checkCopy(void* dst, size_t dstSpan, const void* src, size_t srcSpan,
                      cudaMemcpyKind kind);

// An allocation is freed: its interprocess export, if any, ends (ipc.cpp).
void ipcFreed(const void* ptr);
// Events made with cudaEventInterprocess, which may be exported (ipc.cpp).
void ipcEventCreated(cudaEvent_t event);
void ipcEventDestroyed(cudaEvent_t event);

}  // namespace vexol::sim::cudart
