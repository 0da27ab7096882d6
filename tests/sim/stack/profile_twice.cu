// Profiling engines in sessions opened one after the other in one process:
// PC sampling twice, then SASS metrics twice, each with one scope around one
// kernel. Every session collects the same rows as the first.
#include "sim_program.h"

__global__ void saxpy(float a, const float* x, float* y, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) y[i] = a * x[i] + y[i];
}

int main(int argc, char** argv) {
    const int n = 1 << 14;
    for (vexol::ProfilingEngine engine : {vexol::ProfilingEngine::PcSampling, vexol::ProfilingEngine::PcSampling,
                                          vexol::ProfilingEngine::SassMetrics, vexol::ProfilingEngine::SassMetrics}) {
        simprog::openSession(argc, argv, "profile_twice", engine);
        float *x = nullptr, *y = nullptr;
        SIM_CHECK(cudaMalloc(&x, n * sizeof(float)));
        SIM_CHECK(cudaMalloc(&y, n * sizeof(float)));
        {
            vexol::ScopedMonitor scope("profiled");
            saxpy<<<n / 256, 256>>>(2.f, x, y, n);
            SIM_CHECK(cudaGetLastError());
            SIM_CHECK(cudaDeviceSynchronize());
        }
        SIM_CHECK(cudaFree(y));
        SIM_CHECK(cudaFree(x));
        vexol::shutdown();
    }
    return 0;
}
