/*
 * Counts concurrent kernel records as an independent CUPTI client, between a start and a stop
 * call. Starting subscribes if it can, registers the two buffer callbacks and enables the kernel
 * kind. CUPTI then takes buffers from bufferRequested and hands them back filled to
 * bufferCompleted, which adds to g_kernels and frees them.
 */
#include "other_profiler.h"

#include <cupti.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

CUpti_SubscriberHandle g_subscriber = nullptr;
// Atomic because CUPTI may deliver completed buffers on a thread of its own.
std::atomic<size_t> g_kernels{0};

void CUPTIAPI onCallback(void*, CUpti_CallbackDomain, CUpti_CallbackId, const void*) {}

void CUPTIAPI bufferRequested(uint8_t** buffer, size_t* size, size_t* maxRecords) {
    constexpr size_t kBytes = 1 << 20;
    *buffer = static_cast<uint8_t*>(std::aligned_alloc(8, kBytes));
    *size = kBytes;
    *maxRecords = 0;
}

void CUPTIAPI bufferCompleted(CUcontext, uint32_t, uint8_t* buffer, size_t, size_t validSize) {
    CUpti_Activity* record = nullptr;
    // The loop ends on the first status other than success, which is also how CUPTI reports that
    // no records are left.
    while (cuptiActivityGetNextRecord(buffer, validSize, &record) == CUPTI_SUCCESS) {
        if (record->kind == CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) g_kernels.fetch_add(1);
    }
    std::free(buffer);
}

}  // namespace

extern "C" int other_profiler_start() {
    const CUptiResult subscribed = cuptiSubscribe(&g_subscriber, &onCallback, nullptr);
    if (subscribed == CUPTI_SUCCESS) {
        cuptiEnableDomain(1, g_subscriber, CUPTI_CB_DOMAIN_RESOURCE);
    } else {
        g_subscriber = nullptr;
        std::fprintf(stderr, "other_profiler: cuptiSubscribe failed (%d); tracing without callbacks\n",
                     static_cast<int>(subscribed));
    }
    if (const CUptiResult st = cuptiActivityRegisterCallbacks(&bufferRequested, &bufferCompleted); st != CUPTI_SUCCESS)
        return static_cast<int>(st);
    return static_cast<int>(cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL));
}

extern "C" size_t other_profiler_stop() {
    // Records reach g_kernels only through bufferCompleted, so the forced flush must come before
    // the count is read.
    cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
    cuptiActivityDisable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
    if (g_subscriber != nullptr) {
        cuptiEnableDomain(0, g_subscriber, CUPTI_CB_DOMAIN_RESOURCE);
        cuptiUnsubscribe(g_subscriber);
        g_subscriber = nullptr;
    }
    return g_kernels.load();
}
