// SASS metrics inside a scope: the engine's per-instruction rows with source
// lines for the kernel launched there, none for the one launched after.
#include "sim_program.h"

__global__ void stencil(const float* in, float* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i > 0 && i + 1 < n) out[i] = 0.25f * in[i - 1] + 0.5f * in[i] + 0.25f * in[i + 1];
}

int main(int argc, char** argv) {
    simprog::openSession(argc, argv, "sass_metrics", vexol::ProfilingEngine::SassMetrics);
    const int n = 1 << 15;
    float *in = nullptr, *out = nullptr;
    SIM_CHECK(cudaMalloc(&in, n * sizeof(float)));
    SIM_CHECK(cudaMalloc(&out, n * sizeof(float)));
    {
        vexol::ScopedMonitor scope("measured");
        stencil<<<n / 256, 256>>>(in, out, n);
        SIM_CHECK(cudaGetLastError());
        SIM_CHECK(cudaDeviceSynchronize());
    }
    stencil<<<n / 512, 512>>>(out, in, n);
    SIM_CHECK(cudaGetLastError());
    SIM_CHECK(cudaDeviceSynchronize());
    SIM_CHECK(cudaFree(out));
    SIM_CHECK(cudaFree(in));
    vexol::shutdown();
    return 0;
}
