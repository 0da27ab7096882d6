// The launch interfaces besides <<<>>>: a cooperative launch,
// cudaLaunchKernelExC with launch attributes, and the driver's
// cuLaunchKernelEx reached through the runtime's entry-point query, each in
// its own scope.
#include "sim_program.h"

#include <cuda.h>
#include <cudaTypedefs.h>

__global__ void cooperative(float* x, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) x[i] = 1.f;
}

__global__ void extended(float* x, int n) {
    __shared__ float tile[64];
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    tile[threadIdx.x % 64] = i < n ? x[i] : 0.f;
    __syncthreads();
    if (i < n) x[i] = tile[(threadIdx.x + 1) % 64];
}

__global__ void driverLaunched(float* x, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) x[i] *= 3.f;
}

int main(int argc, char** argv) {
    simprog::openSession(argc, argv, "launch_variants");
    int n = 1 << 14;
    float* x = nullptr;
    SIM_CHECK(cudaMalloc(&x, n * sizeof(float)));
    void* args[] = {&x, &n};

    {
        vexol::ScopedMonitor scope("cooperative");
        SIM_CHECK(cudaLaunchCooperativeKernel(reinterpret_cast<const void*>(cooperative), dim3(16),
                                              dim3(128), args, 0, nullptr));
    }
    {
        vexol::ScopedMonitor scope("extended");
        cudaLaunchAttribute attrs[1] = {};
        attrs[0].id = cudaLaunchAttributePriority;
        attrs[0].val.priority = 0;
        cudaLaunchConfig_t config{};
        config.gridDim = dim3(32, 2);
        config.blockDim = dim3(64, 2);
        config.dynamicSmemBytes = 256;
        config.stream = nullptr;
        config.attrs = attrs;
        config.numAttrs = 1;
        SIM_CHECK(cudaLaunchKernelExC(&config, reinterpret_cast<const void*>(extended), args));
    }
    {
        vexol::ScopedMonitor scope("driver");
        void* entry = nullptr;
        cudaDriverEntryPointQueryResult found = cudaDriverEntryPointSymbolNotFound;
        SIM_CHECK(cudaGetDriverEntryPointByVersion("cuLaunchKernelEx", &entry, 12000,
                                                   cudaEnableDefault, &found));
        if (found != cudaDriverEntryPointSuccess || entry == nullptr) {
            std::fprintf(stderr, "cuLaunchKernelEx not found\n");
            return 1;
        }
        auto launchEx = reinterpret_cast<PFN_cuLaunchKernelEx_v11060>(entry);
        cudaFunction_t fn = nullptr;
        SIM_CHECK(cudaGetFuncBySymbol(&fn, reinterpret_cast<const void*>(driverLaunched)));
        CUlaunchConfig config{};
        config.gridDimX = 8;
        config.gridDimY = 1;
        config.gridDimZ = 1;
        config.blockDimX = 256;
        config.blockDimY = 1;
        config.blockDimZ = 1;
        config.sharedMemBytes = 0;
        config.hStream = nullptr;
        const CUresult status = launchEx(&config, reinterpret_cast<CUfunction>(fn), args, nullptr);
        if (status != CUDA_SUCCESS) {
            std::fprintf(stderr, "cuLaunchKernelEx failed: %d\n", int(status));
            return 1;
        }
    }
    SIM_CHECK(cudaDeviceSynchronize());
    SIM_CHECK(cudaFree(x));
    vexol::shutdown();
    return 0;
}
