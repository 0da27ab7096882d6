#pragma once
// The bytes of simulated device and managed memory, for either library of
// the stack (the runtime and the driver free what the other allocated).
// Each allocation is its own page-aligned anonymous mapping, zero-filled, so
// that one exported to another process (cudaIpcGetMemHandle) can be mapped
// over by a shared memory file without touching anything beside it.

#include <cstddef>

namespace vexol::sim {

// Null when the memory cannot be had.
void* mapDeviceBytes(size_t bytes);
// Whether `p` is the start of memory mapDeviceBytes gave (other device
// memory, a module's variables or a virtual-memory range, is not freed so).
bool isDeviceBytes(const void* p);
// False, doing nothing, for memory that is not such a start.
bool unmapDeviceBytes(void* p);
// The bytes a mapping of `bytes` spans (whole pages).
size_t deviceBytesSpan(size_t bytes);

}  // namespace vexol::sim
