#pragma once
// Device and context helpers shared by the CUPTI backend, its handlers, the
// occupancy calculation and the profiling engines. Every GPU call goes
// through the installed platform.

#include <cuda.h>
#include <cuda_occupancy.h>
#include <cupti.h>

#include <cstdint>
#include <string>

namespace vexol {

// Per-multiprocessor limits of one device. The initialisers are the values
// used when the device cannot be queried; a query that returns a
// non-positive value for a field also falls back to that field's default, so
// consumers can divide by any of these without checking.
struct SmProps {
    int32_t max_threads_per_sm = 2048;
    int32_t warp_size = 32;
    int32_t regs_per_sm = 65536;
    int32_t shared_mem_per_sm = 49152;
    int32_t max_blocks_per_sm = 32;
};

// The limits of `device`, queried once per device and process and cached.
SmProps GetSMProps(int32_t device);
// The same query's figures for the toolkit's occupancy calculator; false
// when the device could not be queried.
bool GetOccupancyDeviceProps(int32_t device, cudaOccDeviceProp* out);
int32_t GetMaxThreadsPerSM(int32_t device);

// True when `ctx` is non-null and is the calling thread's current context.
bool IsContextValid(CUcontext ctx);

// CUPTI's chip name of `device` (owned by CUPTI), or "" when unavailable.
const char* getChipName(uint32_t device);

// Reports a failed CUPTI call on the console (while debug output is on) as
//   [VEXOL-ERROR] <file>:<line>: [<scope>] <call> failed: <text> (<status>)
// Returns true when `result` is a failure.
bool LogCuptiErrorIfFailedImpl(const char* scope, const char* call, CUptiResult result,
                               const char* file, int32_t line);

// Held by fork()'s caller across the fork, so the child's copy is unlocked.
void LockSMPropsCacheForFork();
void UnlockSMPropsCacheAfterFork();

namespace detail {
// Forgets every cached SmProps entry. Only for tests that install platforms
// with different devices one after another.
void ResetSMPropsCacheForTesting();
}  // namespace detail

}  // namespace vexol
