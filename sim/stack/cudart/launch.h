#pragma once
// The one place every launch interface of the simulated runtime and driver
// goes through.

#include <cuda_runtime_api.h>

#include "sim/device/simulated_device.h"

namespace vexol::sim::cudart {

// Launches the kernel `func` names (host stub, cudaKernel_t or CUfunction)
// through the API `api` (each has its own callback id and parameter block)
// and returns that API's status: a cudaError_t for the runtime's, a CUresult
// for the driver's.
// On a capturing stream the launch becomes a kernel node of the capture's
// graph (the configs are the ExC / Ex parameter blocks, for its callbacks).
int launch(SimLaunchApi api, const void* func, dim3 grid, dim3 block, size_t sharedMem,
           cudaStream_t stream, void** args, const cudaLaunchConfig_t* rtConfig = nullptr,
           const CUlaunchConfig* drvConfig = nullptr);

bool isDriverApi(SimLaunchApi api);

}  // namespace vexol::sim::cudart
