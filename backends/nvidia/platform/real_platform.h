#pragma once
// The platform that talks to the CUDA runtime and CUPTI the process uses.
//
// None of CUDA's libraries is a link dependency. The runtime and CUPTI are
// found at run time (cuda_libraries.h) and the driver API's entry points are
// fetched from the runtime at first use, so the library loads on a machine
// without a driver or a toolkit; an operation whose library is missing
// reports a failure status (CUPTI_ERROR_NOT_INITIALIZED,
// cudaErrorSharedObjectInitFailed, CUDA_ERROR_NOT_INITIALIZED).

#include "backends/nvidia/platform/cuda_libraries.h"
#include "backends/nvidia/platform/gpu_platform.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace vexol::platform {

// The driver entry points, fetched from the runtime (real_platform.cpp).
struct DriverCalls;

class RealPlatform final : public GpuPlatform {
public:
    // On the process's libraries (looked for at the first call), or on the
    // ones given (not owned; they must outlive the platform).
    explicit RealPlatform(const CudaLibraries* libraries = nullptr);
    ~RealPlatform() override;

    // True when every driver entry point the library uses was found in the
    // process's libraries. The lookup runs once per process.
    static bool driverAvailable();

    MissingLibraries missingLibraries() override;

    VEXOL_GPU_PLATFORM_OVERRIDES

private:
    // Every call passes here: after the first, one load and a branch.
    const CudaLibraries& libraries() {
        const CudaLibraries* found = libraries_.load(std::memory_order_acquire);
        return found != nullptr ? *found : processLibraries_();
    }
    const CudaLibraries& processLibraries_();
    const RuntimeCalls& runtime() { return libraries().runtime; }
    const CuptiCalls& cupti() { return libraries().cupti; }

    const DriverCalls& driver();

    std::atomic<const CudaLibraries*> libraries_;
    std::once_flag driverOnce_;
    std::unique_ptr<DriverCalls> driver_;
};

}  // namespace vexol::platform
