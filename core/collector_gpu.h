#pragma once
// The GPU calls the collector makes, provided by the backend: asking the
// GPU's tracing library for its filled buffers, and measuring and releasing
// the two events of a GPU-timed range. The collector knows no GPU library;
// the backend's implementation lives as long as the process, since the
// collector still measures ranges while the backend shuts down.

#include <driver_types.h>

namespace vexol {

class CollectorGpu {
public:
    virtual ~CollectorGpu() = default;
    // Hands over every filled activity buffer (their completions run on the
    // calling thread).
    virtual void flushActivity() = 0;
    // True while the stop event has not completed yet.
    virtual bool stopPending(cudaEvent_t stop) = 0;
    // Milliseconds between the two events (what the GPU gives; 0 when nothing).
    virtual float elapsedMs(cudaEvent_t start, cudaEvent_t stop) = 0;
    virtual void destroyEvent(cudaEvent_t event) = 0;
};

// The calls the collector uses (null: no GPU; ranges measure 0 and their
// events are left alone). Set by the monitor before it starts the collector.
void setCollectorGpu(CollectorGpu* gpu);
CollectorGpu* collectorGpu();

}  // namespace vexol
