// The launch benchmark's baseline: a minimal CUPTI tracer of the kind every
// CUPTI-based tool is at least. Loaded through CUDA_INJECTION64_PATH, it
// subscribes, enables runtime and driver callbacks for the kernel launch ids
// only, counts each launch, and collects concurrent-kernel activity records
// in 64 KiB buffers (vexol's size), counting them. What it adds to a launch
// is what CUPTI itself costs on the same stack.
#include <cupti.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<unsigned long long> g_launches{0};
std::atomic<unsigned long long> g_kernels{0};
CUpti_SubscriberHandle g_subscriber = nullptr;

void CUPTIAPI onCallback(void*, CUpti_CallbackDomain, CUpti_CallbackId, const void* data) {
    const auto* info = static_cast<const CUpti_CallbackData*>(data);
    if (info->callbackSite == CUPTI_API_ENTER) g_launches.fetch_add(1, std::memory_order_relaxed);
}

void CUPTIAPI bufferRequested(uint8_t** buffer, size_t* size, size_t* maxRecords) {
    *size = 65536;
    *buffer = static_cast<uint8_t*>(std::aligned_alloc(8, *size));
    *maxRecords = 0;
}

void CUPTIAPI bufferCompleted(CUcontext, uint32_t, uint8_t* buffer, size_t, size_t validSize) {
    CUpti_Activity* record = nullptr;
    unsigned long long kernels = 0;
    while (validSize != 0 && cuptiActivityGetNextRecord(buffer, validSize, &record) == CUPTI_SUCCESS) {
        if (record->kind == CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) ++kernels;
    }
    g_kernels.fetch_add(kernels, std::memory_order_relaxed);
    std::free(buffer);
}

void atExit() {
    cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
    std::fprintf(stderr, "min_tracer: %llu launch callbacks, %llu kernel records\n", g_launches.load(),
                 g_kernels.load());
}

constexpr CUpti_CallbackId kRuntimeLaunches[] = {
    CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_ptsz_v7000,
    CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_v13000, CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_ptsz_v13000};
constexpr CUpti_CallbackId kDriverLaunches[] = {CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel,
                                                CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel_ptsz,
                                                CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx,
                                                CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx_ptsz};

}  // namespace

extern "C" __attribute__((visibility("default"))) int InitializeInjection() {
    static bool initialised = false;
    if (initialised) return 1;
    initialised = true;
    if (cuptiSubscribe(&g_subscriber, onCallback, nullptr) != CUPTI_SUCCESS) return 0;
    for (CUpti_CallbackId id : kRuntimeLaunches) cuptiEnableCallback(1, g_subscriber, CUPTI_CB_DOMAIN_RUNTIME_API, id);
    for (CUpti_CallbackId id : kDriverLaunches) cuptiEnableCallback(1, g_subscriber, CUPTI_CB_DOMAIN_DRIVER_API, id);
    cuptiActivityRegisterCallbacks(bufferRequested, bufferCompleted);
    cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
    std::atexit(atExit);
    return 1;
}
