#pragma once
// The one place every launch interface of the simulated runtime goes through.

#include <cuda_runtime_api.h>

namespace vexol::sim::cudart {

// Which interface made a launch (each has its own callback id on CUDA 13).
enum class LaunchApi {
    Stub,         // __cudaLaunchKernel (<<<>>>, cbid 505)
    StubPtsz,     // __cudaLaunchKernel_ptsz (506)
    Runtime,      // cudaLaunchKernel (211)
    RuntimePtsz,  // cudaLaunchKernel_ptsz (214)
    RuntimeEx,    // cudaLaunchKernelExC (430/431)
    Cooperative,  // cudaLaunchCooperativeKernel (269/270)
    Driver,       // cuLaunchKernel (307)
    DriverEx,     // cuLaunchKernelEx (652)
};

// Launches the kernel `func` names (host stub, cudaKernel_t or CUfunction).
cudaError_t launch(LaunchApi api, const void* func, dim3 grid, dim3 block, size_t sharedMem,
                   cudaStream_t stream);

}  // namespace vexol::sim::cudart
