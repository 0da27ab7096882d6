// Device telemetry on the simulated stack: the session, opened once the
// program has started CUDA, finds the stack's libnvidia-ml.so.1, samples
// every 50 ms, and the samples follow the work: an idle phase, then a phase
// of kernels queued for 600 ms of GPU time with 256 MiB held.
#include "sim_program.h"

#include <chrono>
#include <thread>

__global__ void spin(float* x, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) x[i] += 1.f;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // CUDA first: the session reads its devices (a session opened before
    // CUDA learns them at the program's first context).
    SIM_CHECK(cudaFree(nullptr));
    vexol::InitOptions options;
    options.app_name = "nvml_telemetry";
    options.log_path = std::string(argv[1]) + ".log";
    options.enable_kernel_details = true;
    options.profiling_engine = vexol::ProfilingEngine::None;
    options.system_sample_rate_ms = 50;
    options.sampling_auto_start = true;
    if (!vexol::init(options)) return 1;

    vexol::systemStart("idle");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    vexol::systemStop("idle");

    float* x = nullptr;
    const size_t bytes = size_t{256} << 20;
    SIM_CHECK(cudaMalloc(&x, bytes));
    vexol::systemStart("busy");
    {
        vexol::ScopedMonitor scope("kernels");
        // 2^34 threads each: 100 ms of GPU time per launch in the stack's
        // model (its longest).
        for (int i = 0; i < 6; ++i) {
            spin<<<1u << 24, 1024>>>(x, int(bytes / sizeof(float)));
            SIM_CHECK(cudaGetLastError());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        SIM_CHECK(cudaDeviceSynchronize());
    }
    vexol::systemStop("busy");
    SIM_CHECK(cudaFree(x));
    vexol::shutdown();
    return 0;
}
