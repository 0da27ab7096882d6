// vexol demo: a small training job, written as any CUDA program is. It has
// NVTX ranges and no vexol code at all: vexol-run attaches vexol to it.
//
//   vexol-run --log vexol-demo/demo -- demo            (on a GPU)
//   vexol-sim -- vexol-run --log vexol-demo/demo -- demo  (on the simulated GPU)
//
// Two host threads train one replica each on their own stream: every step
// copies a batch in (pinned and pageable host memory alternately), runs the
// forward kernels, clears the gradients with a memset, runs the backward
// kernels, applies the optimizer through a CUDA graph captured once, and
// copies the loss back. NVTX ranges mark epochs, steps and phases (the
// optimizer's in a domain of its own); a data-loading range starts on the
// main thread and ends on a worker.
#include <cuda_runtime.h>
#include <nvtx3/nvToolsExt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#define CHECK(call)                                                                                     \
    do {                                                                                                \
        const cudaError_t status = (call);                                                              \
        if (status != cudaSuccess) {                                                                    \
            std::fprintf(stderr, "demo: %s failed: %s\n", #call, cudaGetErrorString(status));          \
            std::exit(1);                                                                               \
        }                                                                                               \
    } while (0)

constexpr int kEpochs = 2;
constexpr int kSteps = 3;
constexpr int kBatch = 1 << 20;  // floats per batch
constexpr int kHidden = 1 << 16;
constexpr int kTile = 32;

extern "C" __global__ void embed(const float* in, float* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i % kHidden] += in[i];
}

extern "C" __global__ void gemm_tile(const float* a, const float* b, float* c, int n) {
    __shared__ float ta[kTile][kTile];
    __shared__ float tb[kTile][kTile];
    const int row = blockIdx.y * kTile + threadIdx.y;
    const int col = blockIdx.x * kTile + threadIdx.x;
    float sum = 0.f;
    for (int t = 0; t < n; t += kTile) {
        ta[threadIdx.y][threadIdx.x] = a[(row * n + t + threadIdx.x) % kHidden];
        tb[threadIdx.y][threadIdx.x] = b[((t + threadIdx.y) * n + col) % kHidden];
        __syncthreads();
        for (int k = 0; k < kTile; ++k) sum += ta[threadIdx.y][k] * tb[k][threadIdx.x];
        __syncthreads();
    }
    c[(row * n + col) % kHidden] = sum;
}

extern "C" __global__ void layernorm(float* x, int n) {
    extern __shared__ float partial[];
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    partial[threadIdx.x] = i < n ? x[i] : 0.f;
    __syncthreads();
    for (int s = blockDim.x / 2; s > 0; s >>= 1) {
        if (threadIdx.x < s) partial[threadIdx.x] += partial[threadIdx.x + s];
        __syncthreads();
    }
    if (i < n) x[i] -= partial[0] / blockDim.x;
}

extern "C" __global__ void softmax(float* x, float* loss, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        x[i] = __expf(x[i]);
        if (i == 0) *loss = x[0];
    }
}

extern "C" __global__ void grad(const float* x, float* g, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) g[i] += 0.5f * x[i];
}

extern "C" __global__ void adam_update(float* w, const float* g, float* m, float* v, int n, float lr) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        m[i] = 0.9f * m[i] + 0.1f * g[i];
        v[i] = 0.999f * v[i] + 0.001f * g[i] * g[i];
        w[i] -= lr * m[i] / (sqrtf(v[i]) + 1e-8f);
    }
}

// Plain C names, as the profiles show them.
namespace {

nvtxDomainHandle_t g_optimizerDomain = nullptr;

void pushDomainRange(const char* name) {
    nvtxEventAttributes_t attributes{};
    attributes.version = NVTX_VERSION;
    attributes.size = NVTX_EVENT_ATTRIB_STRUCT_SIZE;
    attributes.messageType = NVTX_MESSAGE_TYPE_ASCII;
    attributes.message.ascii = name;
    nvtxDomainRangePushEx(g_optimizerDomain, &attributes);
}

struct Replica {
    cudaStream_t stream = nullptr;
    float *batch = nullptr, *act = nullptr, *weights = nullptr, *grads = nullptr;
    float *m = nullptr, *v = nullptr, *loss = nullptr;
    float* pinned = nullptr;
    std::vector<float> pageable = std::vector<float>(kBatch, 1.f);
    cudaGraphExec_t optimizer = nullptr;  // null: launched kernel by kernel
};

void optimizerKernels(Replica& r) {
    adam_update<<<kHidden / 256, 256, 0, r.stream>>>(r.weights, r.grads, r.m, r.v, kHidden, 1e-3f);
    adam_update<<<kHidden / 512, 512, 0, r.stream>>>(r.act, r.grads, r.m, r.v, kHidden, 1e-4f);
}

void setUp(Replica& r) {
    CHECK(cudaStreamCreateWithFlags(&r.stream, cudaStreamNonBlocking));
    CHECK(cudaMalloc(&r.batch, kBatch * sizeof(float)));
    for (float** p : {&r.act, &r.weights, &r.grads, &r.m, &r.v}) CHECK(cudaMalloc(p, kHidden * sizeof(float)));
    CHECK(cudaMalloc(&r.loss, sizeof(float)));
    CHECK(cudaMallocHost(&r.pinned, kBatch * sizeof(float)));

    // The optimizer step is the same every time: capture it once as a graph
    // (where the CUDA stack cannot capture, it is launched kernel by kernel).
    cudaGraph_t graph = nullptr;
    const cudaError_t capture = cudaStreamBeginCapture(r.stream, cudaStreamCaptureModeThreadLocal);
    if (capture == cudaErrorNotSupported) {
        std::fprintf(stderr, "demo: no stream capture on this CUDA stack; the optimizer runs without a graph\n");
        return;
    }
    CHECK(capture);
    optimizerKernels(r);
    CHECK(cudaStreamEndCapture(r.stream, &graph));
    CHECK(cudaGraphInstantiate(&r.optimizer, graph, 0));
    CHECK(cudaGraphDestroy(graph));
}

void tearDown(Replica& r) {
    if (r.optimizer != nullptr) CHECK(cudaGraphExecDestroy(r.optimizer));
    for (float* p : {r.batch, r.act, r.weights, r.grads, r.m, r.v, r.loss}) CHECK(cudaFree(p));
    CHECK(cudaFreeHost(r.pinned));
    CHECK(cudaStreamDestroy(r.stream));
}

void trainStep(Replica& r, int step) {
    nvtxRangePushA("step");

    nvtxRangePushA("load_batch");
    if (step % 2 == 0) {
        CHECK(cudaMemcpyAsync(r.batch, r.pinned, kBatch * sizeof(float), cudaMemcpyHostToDevice, r.stream));
    } else {
        CHECK(cudaMemcpy(r.batch, r.pageable.data(), kBatch * sizeof(float), cudaMemcpyHostToDevice));
    }
    nvtxRangePop();

    nvtxRangePushA("forward");
    embed<<<kBatch / 256, 256, 0, r.stream>>>(r.batch, r.act, kBatch);
    gemm_tile<<<dim3(16, 16), dim3(kTile, kTile), 0, r.stream>>>(r.act, r.weights, r.act, 256);
    layernorm<<<kHidden / 512, 512, 512 * sizeof(float), r.stream>>>(r.act, kHidden);
    softmax<<<kHidden / 1024, 1024, 0, r.stream>>>(r.act, r.loss, kHidden);
    nvtxRangePop();

    nvtxRangePushA("backward");
    CHECK(cudaMemsetAsync(r.grads, 0, kHidden * sizeof(float), r.stream));
    grad<<<kHidden / 256, 256, 0, r.stream>>>(r.act, r.grads, kHidden);
    gemm_tile<<<dim3(16, 16), dim3(kTile, kTile), 0, r.stream>>>(r.grads, r.weights, r.grads, 256);
    nvtxRangePop();

    pushDomainRange("adam");
    if (r.optimizer != nullptr) CHECK(cudaGraphLaunch(r.optimizer, r.stream));
    else optimizerKernels(r);
    nvtxDomainRangePop(g_optimizerDomain);

    float loss = 0.f;
    CHECK(cudaMemcpyAsync(&loss, r.loss, sizeof(float), cudaMemcpyDeviceToHost, r.stream));
    CHECK(cudaStreamSynchronize(r.stream));
    nvtxRangePop();
}

void train(int rank, nvtxRangeId_t loading) {
    const std::string name = "train_rank" + std::to_string(rank);
    nvtxRangePushA(name.c_str());
    Replica replica;
    setUp(replica);
    // The data loader the main thread started is ready once a replica is.
    if (loading != 0) nvtxRangeEnd(loading);
    for (int epoch = 0; epoch < kEpochs; ++epoch) {
        nvtxRangePushA("epoch");
        for (int step = 0; step < kSteps; ++step) trainStep(replica, step);
        nvtxRangePop();
    }
    tearDown(replica);
    nvtxRangePop();
}

}  // namespace

int main() {
    g_optimizerDomain = nvtxDomainCreateA("optimizer");
    const nvtxRangeId_t loading = nvtxRangeStartA("data_loader_warmup");

    std::thread second(train, 1, nvtxRangeId_t{0});
    train(0, loading);
    second.join();
    CHECK(cudaDeviceSynchronize());

    std::printf("demo: 2 replicas x %d epochs x %d steps trained\n", kEpochs, kSteps);
    return 0;
}
