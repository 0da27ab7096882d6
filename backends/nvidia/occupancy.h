#pragma once
// Theoretical occupancy of a kernel launch: the runtime's active-block figure
// at launch time, and the per-resource breakdown once the kernel's activity
// record (registers, shared memory) is known.

#include "backends/nvidia/cupti_handler.h"
#include "core/activity_record.h"

namespace vexol {

// Fills meta.max_active_blocks and meta.occupancy from the runtime's
// occupancy query for the launch's block size and dynamic shared memory.
// Leaves meta unchanged when func is null or the query fails. device is the
// launch's device when the caller knows it; negative asks the runtime for the
// current device. func is a host function or cudaKernel_t (the runtime's
// query), or with driver set a CUfunction (the driver's query). Sets
// meta.occupancy_known when the query answered.
void CalculateOccupancy(LaunchMeta& meta, const void* func, int device = -1, bool driver = false);

// Fills max_active_blocks and occupancy of a kernel record from its own
// resources (block size, registers, shared memory) and the device's figures
// cached at attach, with the toolkit's occupancy calculator (a simpler
// estimate when the device's figures are unknown): no CUDA call, so the
// launch path needs no occupancy query.
void OccupancyFromRecord(ActivityRecord& record);

// Fills the four per-resource ratios and the limiting resource of a kernel
// record whose launch had details. A device reporting a zero warp size or zero
// threads per multiprocessor yields zero ratios and "warps".
void ComputeOccupancyLimits(ActivityRecord& record, const LaunchMeta& meta);

}  // namespace vexol
