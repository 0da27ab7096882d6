// A CUDA program that uses another CUPTI-based profiler (other_profiler) for
// part of its run, for the tests of vexol beside it:
//
//   two_profilers inside-run        run by vexol-run: kernels, the other
//                                   profiler around more kernels, kernels
//   two_profilers before-init LOG   the other profiler started first, then
//                                   a vexol session of the program's own
//
// Prints "other profiler: N kernels" when the other profiler stops.
#include <vexol/vexol.h>

#include <cuda_runtime.h>

#include <cstdio>
#include <string>

#include "other_profiler.h"

__global__ void before_other() {}
__global__ void with_other() {}
__global__ void after_other() {}

namespace {

void check(cudaError_t status, const char* what) {
    if (status == cudaSuccess) return;
    std::fprintf(stderr, "two_profilers: %s failed: %s\n", what, cudaGetErrorName(status));
    std::exit(1);
}

void launchSome(void (*kernel)(), int n) {
    for (int i = 0; i < n; ++i) kernel<<<2, 32>>>();
    check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
}

void reportOther() { std::printf("other profiler: %zu kernels\n", other_profiler_stop()); }

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "inside-run") {
        launchSome(before_other, 3);
        if (other_profiler_start() != 0) return 3;
        launchSome(with_other, 4);
        reportOther();
        launchSome(after_other, 5);
        return 0;
    }
    if (mode == "before-init" && argc > 2) {
        check(cudaFree(nullptr), "cudaFree");
        if (other_profiler_start() != 0) return 3;
        vexol::InitOptions options;
        options.app_name = "two_profilers";
        options.log_path = argv[2];
        options.profiling_engine = vexol::ProfilingEngine::None;
        if (!vexol::init(options)) return 4;
        {
            vexol::ScopedMonitor scope("with_other");
            launchSome(with_other, 4);
        }
        vexol::shutdown();
        reportOther();
        return 0;
    }
    std::fprintf(stderr, "usage: two_profilers inside-run | before-init LOG\n");
    return 2;
}
