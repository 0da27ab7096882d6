#pragma once
// What the simulated stack's profilers report for kernels that never run: a
// simple, deterministic model built from each kernel's code in its cubin.
//
// PC sampling: every loaded kernel's instructions (16 bytes each, as on
// sm_70 and later) are sampled once per PC sampling stop, at pc offsets 0,
// 16, 32...; instruction i is charged 1 + i % 4 samples of the stall reason
// at position i % (number of reasons) of the device's stall-reason table.
// Kernels are sampled from their module's first use on (lazy loading).
// Every offset lies inside the kernel's code (its .text section), so
// SASS-to-source, which reads the cubin's own line table, names the kernel's
// lines when the program was built with -lineinfo.
//
// SASS metrics: each launch of a kernel while SASS metrics are enabled
// queues one record per instruction, whose value for every configured
// metric is the launch's warp count (blocks x warps per block).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <cuda_runtime_api.h>

#include "sim/stack/cudart/fatbin_reader.h"

namespace vexol::sim {
struct SimKernel;
}

namespace vexol::sim::cudart {

// Adds a loaded module's kernels to the PC-sampling model.
void modelModuleLoaded(std::string_view cubin,
                       const std::map<std::string, KernelResources, std::less<>>& kernels);

// Queues the SASS-metric records of one launch (when SASS metrics are on).
void modelLaunch(const SimKernel& kernel, dim3 grid, dim3 block);

}  // namespace vexol::sim::cudart
