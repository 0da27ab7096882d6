#pragma once
// The collector's GPU calls on NVIDIA's stack: CUPTI's flush and the runtime's
// event calls, each through the platform seam and marked as a library call
// (a fork waits for one call, never for a whole wait).

#include "core/collector_gpu.h"

namespace vexol::nvidia {

// Process-lifetime.
CollectorGpu& collectorGpu();

}  // namespace vexol::nvidia
