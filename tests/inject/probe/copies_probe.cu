// A CUDA program without vexol code that makes every runtime copy and
// memset kind inside an NVTX range, interleaves ranges of two NVTX domains
// around a kernel, then makes many small asynchronous copies in one range:
//
//   copies_probe COUNT
//
// It checks the levels NVTX returns itself (exit status 3 when one is
// wrong); the launcher test checks the records. Run on two devices.
#include <cuda_runtime.h>
#include <nvtx3/nvToolsExt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

__device__ float probe_table[64];
extern "C" __global__ void probe_between_domains() {}

namespace {

void check(cudaError_t status, const char* what) {
    if (status == cudaSuccess) return;
    std::fprintf(stderr, "copies_probe: %s failed: %s\n", what, cudaGetErrorName(status));
    std::exit(1);
}

void expectLevel(int got, int want, const char* what) {
    if (got == want) return;
    std::fprintf(stderr, "copies_probe: %s returned level %d, not %d\n", what, got, want);
    std::exit(3);
}

int pushIn(nvtxDomainHandle_t domain, const char* name) {
    nvtxEventAttributes_t a{};
    a.version = NVTX_VERSION;
    a.size = NVTX_EVENT_ATTRIB_STRUCT_SIZE;
    a.messageType = NVTX_MESSAGE_TYPE_ASCII;
    a.message.ascii = name;
    return nvtxDomainRangePushEx(domain, &a);
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 1000;
    constexpr size_t kBytes = 256;
    float host[64] = {};
    float *dev = nullptr, *peer = nullptr;
    cudaStream_t stream = nullptr;
    check(cudaMalloc(&dev, 4096), "cudaMalloc");
    check(cudaStreamCreate(&stream), "cudaStreamCreate");
    check(cudaSetDevice(1), "cudaSetDevice");
    check(cudaMalloc(&peer, 4096), "cudaMalloc");
    check(cudaSetDevice(0), "cudaSetDevice");

    expectLevel(nvtxRangePushA("copies"), 0, "push copies");
    check(cudaMemcpy(dev, host, kBytes, cudaMemcpyHostToDevice), "cudaMemcpy");
    check(cudaMemcpyAsync(dev, host, kBytes, cudaMemcpyHostToDevice, stream), "cudaMemcpyAsync");
    check(cudaMemcpy2D(dev, 64, host, 64, 64, 4, cudaMemcpyHostToDevice), "cudaMemcpy2D");
    check(cudaMemcpy2DAsync(host, 64, dev, 64, 64, 4, cudaMemcpyDeviceToHost, stream), "cudaMemcpy2DAsync");
    check(cudaMemcpyToSymbol(probe_table, host, kBytes), "cudaMemcpyToSymbol");
    check(cudaMemcpyFromSymbol(host, probe_table, kBytes), "cudaMemcpyFromSymbol");
    check(cudaMemcpyToSymbolAsync(probe_table, host, kBytes, 0, cudaMemcpyHostToDevice, stream),
          "cudaMemcpyToSymbolAsync");
    check(cudaMemcpyFromSymbolAsync(host, probe_table, kBytes, 0, cudaMemcpyDeviceToHost, stream),
          "cudaMemcpyFromSymbolAsync");
    check(cudaMemcpyPeer(peer, 1, dev, 0, kBytes), "cudaMemcpyPeer");
    check(cudaMemcpyPeerAsync(peer, 1, dev, 0, kBytes, stream), "cudaMemcpyPeerAsync");
    check(cudaMemset(dev, 0, kBytes), "cudaMemset");
    check(cudaMemsetAsync(dev, 1, kBytes, stream), "cudaMemsetAsync");
    expectLevel(nvtxRangePop(), 0, "pop copies");

    // Two domains interleaved on one thread: each has its own levels.
    nvtxDomainHandle_t lib = nvtxDomainCreateA("lib");
    expectLevel(nvtxRangePushA("A"), 0, "push A");
    expectLevel(pushIn(lib, "B"), 0, "push B in lib");
    expectLevel(nvtxRangePop(), 0, "pop A");
    expectLevel(nvtxRangePushA("C"), 0, "push C");
    probe_between_domains<<<1, 32>>>();
    check(cudaGetLastError(), "launch");
    expectLevel(nvtxRangePop(), 0, "pop C");
    expectLevel(nvtxDomainRangePop(lib), 0, "pop B");

    expectLevel(nvtxRangePushA("bulk"), 0, "push bulk");
    for (long i = 0; i < count; ++i) {
        check(cudaMemcpyAsync(dev, host, 16, cudaMemcpyHostToDevice, stream), "cudaMemcpyAsync");
    }
    expectLevel(nvtxRangePop(), 0, "pop bulk");
    check(cudaStreamSynchronize(stream), "cudaStreamSynchronize");
    return 0;
}
