// PC sampling inside a scope: the engine samples the kernels launched while
// the scope is open and writes their stall reasons with source lines.
#include "sim_program.h"

__global__ void hot(float* x, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    float v = i < n ? x[i] : 0.f;
    for (int k = 0; k < 64; ++k) v = v * 1.0001f + 0.5f;
    if (i < n) x[i] = v;
}

int main(int argc, char** argv) {
    simprog::openSession(argc, argv, "pc_sampling", vexol::ProfilingEngine::PcSampling);
    const int n = 1 << 16;
    float* x = nullptr;
    SIM_CHECK(cudaMalloc(&x, n * sizeof(float)));
    {
        vexol::ScopedMonitor scope("sampled");
        for (int i = 0; i < 3; ++i) hot<<<n / 256, 256>>>(x, n);
        SIM_CHECK(cudaGetLastError());
        SIM_CHECK(cudaDeviceSynchronize());
    }
    SIM_CHECK(cudaFree(x));
    vexol::shutdown();
    return 0;
}
