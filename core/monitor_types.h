#pragma once
// Enumerations and options shared by the session API and the GPU backend, and
// the backend interface the monitor facade drives.

#include <cstdint>
#include <optional>
#include <string>

#include "model/events.h"
#include "vexol/options.h"

namespace vexol {

// Value 2 has no enumerator and is never produced.
// ApiEvent: one host API call (api_event).
enum class TraceType : uint8_t { Kernel = 0, ProfileSample = 1, Range = 3, Memcpy = 4, Memset = 5, ApiEvent = 6 };

struct MonitorOptions {
    bool enable_kernel_details = false;
    bool enable_debug_output = false;
    bool enable_stack_trace = false;
    // Launch calls also become api_event records (synchronising and
    // allocating calls always do).
    bool record_launch_api_events = false;
    int32_t kernel_sample_rate_ms = 0;
    int32_t sampling_period = 5000;
    ProfilingEngine profiling_engine = ProfilingEngine::None;
};

class CollectorGpu;  // core/collector_gpu.h

// How the backend's subscription to the GPU's tracing library went.
struct BackendSubscription {
    bool subscribed = false;
    // Another tool holds the library's only subscriber slot: no GPU records.
    bool refused = false;
    std::string refused_by;  // that tool's name, as the library gives it (may be empty)
};

class IMonitorBackend {
public:
    virtual ~IMonitorBackend() = default;
    virtual void initialize(const MonitorOptions& opts) = 0;
    virtual void shutdown() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool IsMonitoringMode() = 0;
    virtual bool IsProfilingMode() = 0;
    virtual void OnScopeStart(const char* name) = 0;
    virtual void OnScopeStop(const char* name) = 0;
    virtual void OnPerfScopeStart(const char* name) = 0;
    virtual void OnPerfScopeStop(const char* name) = 0;
    virtual std::optional<PerfMetricEvent> TakeLastPerfEvent() { return std::nullopt; }
    virtual BackendSubscription subscription() const { return {}; }
    // Starts tracing in the calling thread's current GPU context, one the
    // program created before the session opened (nothing announces it).
    virtual void attachToCurrentContext() {}
    // The GPU calls of the collector (process-lifetime; null: none).
    virtual CollectorGpu* collectorGpu() { return nullptr; }
};

}  // namespace vexol
