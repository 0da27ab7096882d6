// libcuda.so.1 of the simulated stack: only what tells a tool, without
// initialising anything, whether CUDA is initialised in this process. The
// simulated runtime loads it when it initialises CUDA, as the real runtime
// loads the driver library; the driver API proper is reached through the
// runtime's entry-point query (sim/stack/cudart/driver.cpp).
#include <cuda.h>

#include "sim/stack/process_device.h"

namespace {

bool initialised() {
    const vexol::sim::CudaInitState state = vexol::sim::cudaInitState();
    return state.initialised && !state.initialising;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CUresult cuDeviceGetCount(int* count) {
    if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (!initialised()) return CUDA_ERROR_NOT_INITIALIZED;
    *count = vexol::sim::processDevice().deviceCount();
    return CUDA_SUCCESS;
}

__attribute__((visibility("default"))) CUresult cuDriverGetVersion(int* version) {
    if (version == nullptr) return CUDA_ERROR_INVALID_VALUE;
    *version = 13000;
    return CUDA_SUCCESS;
}

}  // extern "C"
