// A graph captured from a stream and one built node by node (kernel, memset,
// memcpy and host nodes, cloned before instantiation), each launched inside
// a scope.
#include "sim_program.h"

#include <atomic>
#include <vector>

__global__ void produce(float* x, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) x[i] = float(i);
}

__global__ void consume(const float* x, float* y, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) y[i] = 2.f * x[i];
}

static std::atomic<int> g_hostCalls{0};
static void CUDART_CB hostStep(void*) { g_hostCalls.fetch_add(1); }

int main(int argc, char** argv) {
    simprog::openSession(argc, argv, "graphs");
    constexpr int n = 4096;
    float *x = nullptr, *y = nullptr, *host = nullptr;
    SIM_CHECK(cudaMalloc(&x, n * sizeof(float)));
    SIM_CHECK(cudaMalloc(&y, n * sizeof(float)));
    SIM_CHECK(cudaMallocHost(&host, n * sizeof(float)));
    cudaStream_t stream = nullptr;
    SIM_CHECK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));

    // Captured: two kernels and a copy back.
    cudaGraph_t captured = nullptr;
    SIM_CHECK(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal));
    produce<<<n / 256, 256, 0, stream>>>(x, n);
    consume<<<n / 128, 128, 0, stream>>>(x, y, n);
    SIM_CHECK(cudaMemcpyAsync(host, y, n * sizeof(float), cudaMemcpyDeviceToHost, stream));
    SIM_CHECK(cudaStreamEndCapture(stream, &captured));
    cudaGraphExec_t capturedExec = nullptr;
    SIM_CHECK(cudaGraphInstantiate(&capturedExec, captured, 0));

    // Built explicitly: memset -> kernel -> memcpy -> host function.
    cudaGraph_t built = nullptr;
    SIM_CHECK(cudaGraphCreate(&built, 0));
    cudaMemsetParams memsetParams{};
    memsetParams.dst = x;
    memsetParams.value = 0;
    memsetParams.elementSize = 4;
    memsetParams.width = n;
    memsetParams.height = 1;
    cudaGraphNode_t memsetNode = nullptr;
    SIM_CHECK(cudaGraphAddMemsetNode(&memsetNode, built, nullptr, 0, &memsetParams));

    int count = n;
    void* args[] = {&x, &count};
    cudaKernelNodeParams kernelParams{};
    kernelParams.func = reinterpret_cast<void*>(produce);
    kernelParams.gridDim = dim3(n / 512);
    kernelParams.blockDim = dim3(512);
    kernelParams.kernelParams = args;
    cudaGraphNode_t kernelNode = nullptr;
    SIM_CHECK(cudaGraphAddKernelNode(&kernelNode, built, &memsetNode, 1, &kernelParams));

    cudaMemcpy3DParms copyParams{};
    copyParams.srcPtr = make_cudaPitchedPtr(x, n * sizeof(float), n, 1);
    copyParams.dstPtr = make_cudaPitchedPtr(host, n * sizeof(float), n, 1);
    copyParams.extent = make_cudaExtent(n * sizeof(float), 1, 1);
    copyParams.kind = cudaMemcpyDeviceToHost;
    cudaGraphNode_t copyNode = nullptr;
    SIM_CHECK(cudaGraphAddMemcpyNode(&copyNode, built, &kernelNode, 1, &copyParams));

    cudaHostNodeParams hostParams{};
    hostParams.fn = hostStep;
    cudaGraphNode_t hostNode = nullptr;
    SIM_CHECK(cudaGraphAddHostNode(&hostNode, built, &copyNode, 1, &hostParams));

    size_t numNodes = 0;
    SIM_CHECK(cudaGraphGetNodes(built, nullptr, &numNodes));
    std::vector<cudaGraphNode_t> nodes(numNodes);
    SIM_CHECK(cudaGraphGetNodes(built, nodes.data(), &numNodes));
    if (numNodes != 4) {
        std::fprintf(stderr, "graph has %zu nodes\n", numNodes);
        return 1;
    }
    cudaGraph_t clone = nullptr;
    SIM_CHECK(cudaGraphClone(&clone, built));
    cudaGraphExec_t builtExec = nullptr;
    SIM_CHECK(cudaGraphInstantiate(&builtExec, clone, 0));

    {
        vexol::ScopedMonitor scope("captured");
        for (int i = 0; i < 2; ++i) SIM_CHECK(cudaGraphLaunch(capturedExec, stream));
    }
    {
        vexol::ScopedMonitor scope("built");
        SIM_CHECK(cudaGraphLaunch(builtExec, stream));
    }
    SIM_CHECK(cudaStreamSynchronize(stream));
    if (g_hostCalls.load() != 1) {
        std::fprintf(stderr, "host node ran %d times\n", g_hostCalls.load());
        return 1;
    }

    SIM_CHECK(cudaGraphExecDestroy(builtExec));
    SIM_CHECK(cudaGraphExecDestroy(capturedExec));
    SIM_CHECK(cudaGraphDestroy(clone));
    SIM_CHECK(cudaGraphDestroy(built));
    SIM_CHECK(cudaGraphDestroy(captured));
    SIM_CHECK(cudaStreamDestroy(stream));
    SIM_CHECK(cudaFreeHost(host));
    SIM_CHECK(cudaFree(y));
    SIM_CHECK(cudaFree(x));
    vexol::shutdown();
    return 0;
}
