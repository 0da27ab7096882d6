#pragma once
// Theoretical occupancy of a kernel launch, and its per-resource breakdown,
// once the kernel's activity record (registers, shared memory) is known.

#include "backends/nvidia/cupti_handler.h"
#include "core/activity_record.h"

namespace vexol {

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
