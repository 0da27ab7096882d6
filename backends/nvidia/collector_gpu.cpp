/*
 * Stateless adapter: each override makes one platform call inside its own LibraryCall scope, so
 * nothing stays marked between two polls of stopPending.
 */
#include "backends/nvidia/collector_gpu.h"

#include "backends/nvidia/platform/gpu_platform.h"
#include "backends/nvidia/platform/library_calls.h"

namespace vexol::nvidia {
namespace {

class NvidiaCollectorGpu final : public CollectorGpu {
public:
    void flushActivity() override {
        platform::LibraryCall call;
        // 0 does not force out unfinished buffers; CuptiBackend::stop passes 1 for that.
        platform::gpu().activityFlushAll(0);
    }
    bool stopPending(cudaEvent_t stop) override {
        platform::LibraryCall call;
        // Success and errors alike give false, so a failing query never reads as pending.
        return platform::gpu().eventQuery(stop) == cudaErrorNotReady;
    }
    float elapsedMs(cudaEvent_t start, cudaEvent_t stop) override {
        // The call's status is dropped: 0 comes back when it writes nothing.
        float ms = 0.0f;
        platform::LibraryCall call;
        platform::gpu().eventElapsedTime(&ms, start, stop);
        return ms;
    }
    void destroyEvent(cudaEvent_t event) override {
        platform::LibraryCall call;
        platform::gpu().eventDestroy(event);
    }
};

}  // namespace

CollectorGpu& collectorGpu() {
    static NvidiaCollectorGpu gpu;
    return gpu;
}

}  // namespace vexol::nvidia
