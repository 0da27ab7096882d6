// <<<>>> launches from two threads, each in nested scopes on its own stream,
// and one launch outside any scope, in a GPU-timed range.
#include "sim_program.h"

#include <string>
#include <thread>

__global__ void scale(float* x, float a, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) x[i] *= a;
}

__global__ void add(float* x, const float* y, int n) {
    extern __shared__ float tile[];
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    tile[threadIdx.x] = i < n ? y[i] : 0.f;
    __syncthreads();
    if (i < n) x[i] += tile[threadIdx.x];
}

void worker(int id, float* x, const float* y, int n) {
    cudaStream_t stream = nullptr;
    SIM_CHECK(cudaStreamCreate(&stream));
    {
        vexol::ScopedMonitor outer("worker" + std::to_string(id));
        for (int step = 0; step < 2; ++step) {
            vexol::ScopedMonitor s("step");
            scale<<<64, 256, 0, stream>>>(x, 2.f, n);
            SIM_CHECK(cudaGetLastError());
            {
                vexol::ScopedMonitor inner("inner");
                add<<<dim3(8, 2), dim3(32, 4), 128 * sizeof(float), stream>>>(x, y, n);
                SIM_CHECK(cudaGetLastError());
            }
        }
    }
    SIM_CHECK(cudaStreamSynchronize(stream));
    SIM_CHECK(cudaStreamDestroy(stream));
}

int main(int argc, char** argv) {
    simprog::openSession(argc, argv, "launch_scopes");
    const int n = 64 * 256;
    float* x = nullptr;
    float* y = nullptr;
    SIM_CHECK(cudaMalloc(&x, n * sizeof(float)));
    SIM_CHECK(cudaMalloc(&y, n * sizeof(float)));

    std::thread a(worker, 0, x, y, n);
    std::thread b(worker, 1, x, y, n);
    a.join();
    b.join();

    vexol::Monitor::PushRange("timed");
    scale<<<1, 32>>>(x, 0.5f, 32);
    SIM_CHECK(cudaGetLastError());
    vexol::Monitor::PopRange();
    SIM_CHECK(cudaDeviceSynchronize());
    SIM_CHECK(cudaFree(x));
    SIM_CHECK(cudaFree(y));
    vexol::shutdown();
    return 0;
}
