// An ordinary CUDA program with no vexol code in it: a data loader's burst of
// many small asynchronous host-to-device copies on one stream, inside one
// NVTX range, then one wait for the stream. The burst benchmark runs it with
// and without vexol-run.
//
//   copy_burst COUNT
#include <cuda_runtime.h>
#include <nvtx3/nvToolsExt.h>

#include <cstdio>
#include <cstdlib>

namespace {

void check(cudaError_t status, const char* what) {
    if (status == cudaSuccess) return;
    std::fprintf(stderr, "copy_burst: %s failed: %s\n", what, cudaGetErrorName(status));
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 400000;
    constexpr size_t kBytes = 256;
    static char host[kBytes];
    void* dev = nullptr;
    cudaStream_t stream = nullptr;
    check(cudaMalloc(&dev, kBytes), "cudaMalloc");
    check(cudaStreamCreate(&stream), "cudaStreamCreate");
    nvtxRangePushA("load");
    for (long i = 0; i < count; ++i) check(cudaMemcpyAsync(dev, host, kBytes, cudaMemcpyHostToDevice, stream), "cudaMemcpyAsync");
    nvtxRangePop();
    check(cudaStreamSynchronize(stream), "cudaStreamSynchronize");
    check(cudaFree(dev), "cudaFree");
    return 0;
}
