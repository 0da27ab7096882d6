// Several streams ordered by events, and copies of every kind between
// pageable, pinned, registered, managed and device memory (and a second
// device), with memsets, inside one scope.
#include "sim_program.h"

#include <cstdlib>
#include <cstring>

__device__ float table[256];

__global__ void touch(float* x, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) x[i] += table[i % 256];
}

int main(int argc, char** argv) {
    simprog::openSession(argc, argv, "streams_copies");
    constexpr size_t kBytes = 1 << 20;
    constexpr int kFloats = int(kBytes / sizeof(float));

    cudaStream_t s1 = nullptr, s2 = nullptr, s3 = nullptr;
    SIM_CHECK(cudaStreamCreate(&s1));
    SIM_CHECK(cudaStreamCreateWithFlags(&s2, cudaStreamNonBlocking));
    SIM_CHECK(cudaStreamCreateWithFlags(&s3, cudaStreamNonBlocking));
    cudaEvent_t copied = nullptr, start = nullptr, stop = nullptr;
    SIM_CHECK(cudaEventCreateWithFlags(&copied, cudaEventDisableTiming));
    SIM_CHECK(cudaEventCreate(&start));
    SIM_CHECK(cudaEventCreate(&stop));

    float *dA = nullptr, *dB = nullptr, *pinned = nullptr, *hostAlloc = nullptr, *managed = nullptr;
    SIM_CHECK(cudaMalloc(&dA, kBytes));
    SIM_CHECK(cudaMalloc(&dB, kBytes));
    SIM_CHECK(cudaMallocHost(&pinned, kBytes));
    SIM_CHECK(cudaHostAlloc(&hostAlloc, kBytes, cudaHostAllocDefault));
    SIM_CHECK(cudaMallocManaged(&managed, kBytes));
    auto* pageable = static_cast<float*>(std::malloc(kBytes));
    auto* registered = static_cast<float*>(std::malloc(kBytes));
    std::memset(pageable, 0, kBytes);
    SIM_CHECK(cudaHostRegister(registered, kBytes, cudaHostRegisterDefault));

    float* peer = nullptr;
    SIM_CHECK(cudaSetDevice(1));
    SIM_CHECK(cudaMalloc(&peer, kBytes));
    SIM_CHECK(cudaSetDevice(0));

    {
        vexol::ScopedMonitor scope("copies");
        SIM_CHECK(cudaEventRecord(start, s1));
        // Host to device: pageable (synchronous), pinned and registered (asynchronous).
        SIM_CHECK(cudaMemcpy(dA, pageable, kBytes, cudaMemcpyHostToDevice));
        SIM_CHECK(cudaMemcpyAsync(dB, pinned, kBytes, cudaMemcpyHostToDevice, s1));
        SIM_CHECK(cudaMemcpyAsync(dB, registered, kBytes / 2, cudaMemcpyHostToDevice, s1));
        SIM_CHECK(cudaMemcpyToSymbol(table, pinned, sizeof(float) * 256));
        SIM_CHECK(cudaEventRecord(copied, s1));
        // s2 waits for s1's copies, then computes and copies back.
        SIM_CHECK(cudaStreamWaitEvent(s2, copied, 0));
        touch<<<kFloats / 256, 256, 0, s2>>>(dB, kFloats);
        SIM_CHECK(cudaGetLastError());
        SIM_CHECK(cudaMemcpyAsync(hostAlloc, dB, kBytes, cudaMemcpyDeviceToHost, s2));
        // Device to device, host to host, managed, 2D, peer, memsets.
        SIM_CHECK(cudaMemcpyAsync(dA, dB, kBytes, cudaMemcpyDeviceToDevice, s3));
        SIM_CHECK(cudaMemcpy(pageable, pinned, kBytes, cudaMemcpyHostToHost));
        SIM_CHECK(cudaMemcpy(managed, dA, kBytes, cudaMemcpyDefault));
        SIM_CHECK(cudaMemcpy2DAsync(dA, 1024, pinned, 512, 512, 64, cudaMemcpyHostToDevice, s3));
        SIM_CHECK(cudaMemcpyPeerAsync(peer, 1, dA, 0, kBytes, s3));
        SIM_CHECK(cudaMemset(dA, 0, kBytes));
        SIM_CHECK(cudaMemsetAsync(dB, 1, kBytes / 4, s2));
        SIM_CHECK(cudaEventRecord(stop, s2));
        SIM_CHECK(cudaEventSynchronize(stop));
        float ms = -1.f;
        SIM_CHECK(cudaEventElapsedTime(&ms, start, stop));
        if (!(ms >= 0.f)) {
            std::fprintf(stderr, "elapsed time %f\n", ms);
            return 1;
        }
        const cudaError_t pending = cudaStreamQuery(s1);
        if (pending != cudaSuccess && pending != cudaErrorNotReady) SIM_CHECK(pending);
        SIM_CHECK(cudaStreamSynchronize(s3));
        SIM_CHECK(cudaStreamSynchronize(s1));
        SIM_CHECK(cudaEventQuery(copied));
    }

    SIM_CHECK(cudaDeviceSynchronize());
    SIM_CHECK(cudaHostUnregister(registered));
    std::free(registered);
    std::free(pageable);
    SIM_CHECK(cudaFree(peer));
    SIM_CHECK(cudaFree(managed));
    SIM_CHECK(cudaFreeHost(hostAlloc));
    SIM_CHECK(cudaFreeHost(pinned));
    SIM_CHECK(cudaFree(dB));
    SIM_CHECK(cudaFree(dA));
    for (cudaEvent_t e : {copied, start, stop}) SIM_CHECK(cudaEventDestroy(e));
    for (cudaStream_t s : {s1, s2, s3}) SIM_CHECK(cudaStreamDestroy(s));
    vexol::shutdown();
    return 0;
}
