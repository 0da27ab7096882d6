// An ordinary CUDA program with no vexol code in it: a tight loop of empty
// kernel launches from one call site. It prints the launching thread's CPU
// time per launch over the loop (after a warm-up that initialises CUDA and
// lets a monitor see the call site once). The launch benchmark runs it bare,
// under the minimal CUPTI tracer and under vexol-run.
//
//   launch_loop [COUNT]
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

__global__ void empty_kernel() {}

namespace {

void check(cudaError_t status, const char* what) {
    if (status == cudaSuccess) return;
    std::fprintf(stderr, "launch_loop: %s failed: %s\n", what, cudaGetErrorName(status));
    std::exit(1);
}

double threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

__attribute__((noinline)) void launchLoop(long count) {
    for (long i = 0; i < count; ++i) empty_kernel<<<1, 32>>>();
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 200000;
    launchLoop(1000);
    check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
    const double before = threadCpuNs();
    launchLoop(count);
    const double after = threadCpuNs();
    check(cudaGetLastError(), "launch");
    check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
    std::printf("launch_loop: %ld launches, %.1f ns CPU per launch\n", count, (after - before) / count);
    return 0;
}
